// Lets an archive index outlive the model file bytes it was built from.
//
// index_archive leaves every header, payload and the preamble as views into
// the file. Once "model.dat" is decoded the rest of a call needs only a few
// small pieces of the file, yet those views would keep the whole compressed
// file (hundreds of MiB) alive until the call ends. detach_index copies the
// small pieces into storage the caller owns, so the file can be released.
#pragma once

#include "archive/archive_index.h"
#include "common/bytes.h"

namespace ckpt {

enum class DetachPayloads {
  keep,  // the other entries' stored data is copied too (the rebuild copies it out)
  drop,  // only headers are copied; the other entries' payload views are cleared
};

// Copies the preamble, every entry's local and central header and (with
// `keep`) every payload except the main entry's into `storage` (replaced;
// sized once) and points the index's views there. The main entry's payload
// view is left as it was: it still refers to the file, for the decode that
// follows; call forget_main_payload once the content no longer needs it.
//
// `file` is the buffer the index was built from. In a sound archive the
// copies add up to less than the file without the main entry's stored data;
// entries of a forged archive can share stored data and add up to far more.
// Then nothing is copied, the index is left unchanged and false is returned:
// the caller keeps the file instead.
bool detach_index(ArchiveIndex& index, ByteView file, DetachPayloads payloads, Bytes& storage);

// Clears the main entry's payload view, so that nothing in the index refers
// to the file any more.
void forget_main_payload(ArchiveIndex& index);

}  // namespace ckpt
