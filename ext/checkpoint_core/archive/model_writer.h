// Rebuilds a model file: preamble, then every entry's local header and
// stored data back to back (with a data descriptor after entries whose local
// header has flag bit 3), the central directory and a 22-byte end record.
// "model.dat" gets `content` deflated afresh (raw deflate, level 1); every
// other entry is copied as stored, from `carried` or else from `base`.
#pragma once

#include <string>
#include <vector>

#include "archive/archive_index.h"
#include "archive/model_layout.h"
#include "common/bytes.h"

namespace ckpt {

// `order` empty means the base's directory order plus carried names the base
// lacks. `preamble` is used only when it holds exactly 69 bytes, else the
// base's; `target_main` likewise only when usable (archive/model_layout.h),
// else the base's "model.dat" headers. True exactly when the rebuilt file was
// written to `output_path`; else `*why` (when given) says what was wrong.
bool write_model_archive(const ArchiveIndex& base, const std::vector<std::string>& order,
                         const EntryMap& carried, ByteView preamble, ByteView content,
                         const std::string& output_path, Failure* why = nullptr,
                         const MainHeaders& target_main = MainHeaders{});

}  // namespace ckpt
