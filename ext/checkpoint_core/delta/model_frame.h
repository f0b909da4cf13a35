// The Zstandard model frame of a delta: the target's "model.dat" content
// compressed against the base's content as a raw-content prefix.
#pragma once

#include "io/bytes.h"

namespace ckpt {

// Compresses `target` into one finished frame (content size and checksum in
// the frame) with `base` as the prefix. `frame` is replaced.
bool compress_model_frame(ByteView base, ByteView target, Bytes& frame);

// The same with an explicit number of worker threads (0: all work on the
// calling thread); the plain form uses kFrameWorkers.
bool compress_model_frame(ByteView base, ByteView target, int workers, Bytes& frame);

// Decodes exactly one frame against `base` into `content`, replacing it;
// `frame` must hold that frame and nothing else. Fails on any decoder error,
// on a frame that is not finished when the input ends, on bytes after the
// frame, on a checksum mismatch (frames without a checksum are accepted), and
// on content past 4 GiB - 1 bytes; `content` is empty after a failure. A
// content size stated in the header is trusted for sizing only as far as the
// inputs make it plausible.
bool decompress_model_frame(ByteView frame, ByteView base, Bytes& content);

}  // namespace ckpt
