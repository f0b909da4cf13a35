// Whole-file reads and atomic file replacement by UTF-8 path.
//
// Paths are UTF-8 byte strings without zero bytes. They are turned into
// UTF-16 (ill-formed sequences become U+FFFD) only when a file is opened,
// moved or removed, so one path names the same file on Windows and POSIX.
// Every file opened here is closed before the function returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "io/bytes.h"

namespace ckpt {

// UTF-16 form of `path`; empty when the path is empty or cannot be converted.
std::u16string widen_path(const std::string& path);

// Reads the whole file into `out` (resized to exactly the file's length).
// Files of 1 to 2147483647 bytes are readable; an empty file is a failure.
// On failure the content of `out` is unspecified.
bool read_file_bytes(const std::string& path, Bytes& out);

// Replaces `path` with exactly the given bytes: written to an exclusively
// created temporary file beside the target ("<path>.tmp.<n>"), flushed to
// stable storage, then renamed over the target. `false` leaves the target as
// it was and no temporary file behind, with one exception: when the target
// had to be removed and the final rename still failed, the temporary file
// holds the only copy and is left in place.
bool write_file_atomic(const std::string& path, const std::uint8_t* data, std::size_t size);

// The same, for content given as consecutive pieces (written in order), so
// that callers need not assemble a large file in one more buffer.
bool write_file_atomic(const std::string& path, const ByteView* parts, std::size_t count);

}  // namespace ckpt
