// Whole-file reads and atomic file replacement by UTF-8 path.
//
// Paths are UTF-8 byte strings without zero bytes. They are turned into
// UTF-16 (ill-formed sequences become U+FFFD) only when a file is opened,
// moved or removed, so one path names the same file on Windows and POSIX.
// Every file opened here is closed before the function returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "common/bytes.h"
#include "common/failure.h"

namespace ckpt {

// The largest file read_file_bytes takes (a signed 32-bit count), and so the
// largest that write_file_atomic writes: every file written can be read back.
constexpr std::size_t kMaxFileSize = 2147483647;

// UTF-16 form of `path`; empty when the path is empty or cannot be converted.
std::u16string widen_path(const std::string& path);

// Reads the whole file into `out` (resized to exactly the file's length).
// Regular files of 1 to kMaxFileSize bytes are readable; an empty file is a
// failure, and a FIFO or device is never opened. An allocation failure
// propagates as std::bad_alloc with the file closed.
// On failure the content of `out` is unspecified and `*why` (when given)
// says what was wrong. The read polls the current work control (see
// common/work_control.h) between pieces and reports its bytes.
bool read_file_bytes(const std::string& path, Bytes& out, Failure* why = nullptr);

// An open regular file for reads of parts of it (what a look at a file's
// headers needs, where reading all of it would cost the whole file's time).
struct FileRange {
  std::FILE* file = nullptr;
  std::size_t size = 0;
  FileRange() = default;
  ~FileRange();
  FileRange(const FileRange&) = delete;
  FileRange& operator=(const FileRange&) = delete;
};

// Opens the file as read_file_bytes would read it (the same checks, the
// same reasons), without reading it.
bool open_file_range(const std::string& path, FileRange& range, Failure* why = nullptr);

// Exactly `size` bytes from `offset` into `out`; false when they do not lie
// within the file or cannot be read.
bool read_file_range(FileRange& range, std::size_t offset, std::size_t size, std::uint8_t* out);

// Replaces `path` with exactly the given bytes: written to an exclusively
// created temporary file beside the target ("<path>.tmp.<n>", n drawn from
// the system's random source), flushed to stable storage, then renamed over
// the target in one step; the folder is synced after the rename. The target
// is never removed first. `false` (content over kMaxFileSize bytes, an
// existing target that is not a regular file, a failed write or rename)
// leaves the target as it was and no temporary file behind. On POSIX a
// replaced file keeps its permission bits.
// `*why` (when given) says what was wrong. The write polls the current work
// control between pieces: a stop ends it like a failed write.
bool write_file_atomic(const std::string& path, const std::uint8_t* data, std::size_t size,
                       Failure* why = nullptr);

// The same, for content given as consecutive pieces (written in order), so
// that callers need not assemble a large file in one more buffer.
bool write_file_atomic(const std::string& path, const ByteView* parts, std::size_t count,
                       Failure* why = nullptr);

// The checks of write_file_atomic that need no content, made before the
// work that makes it: the target is a regular file or absent (and absent
// when `keep_existing`: Fail::output_exists), and a temporary file can
// be created beside it (one is created and removed). True when the write
// would get as far as writing.
bool check_output_path(const std::string& path, bool keep_existing, Failure* why = nullptr);

// While an object of this class lives, write_file_atomic on this thread
// does everything but the final rename: the temporary file is written,
// flushed and removed, the target is left as it was, and the result is
// what the real write would have been up to the rename: a whole operation
// run this way says whether it would succeed, and leaves no trace.
class TrialWriteScope {
 public:
  TrialWriteScope();
  ~TrialWriteScope();
  TrialWriteScope(const TrialWriteScope&) = delete;
  TrialWriteScope& operator=(const TrialWriteScope&) = delete;

 private:
  bool previous_;
};

// True only when both paths name an existing regular file and it is the
// same file, however it is reached (hard or symbolic links, "./x" and "x", a
// linked folder, another letter case where the file system ignores case).
// Callers use it to refuse writing an output over one of their own inputs.
bool paths_name_same_file(const std::string& a, const std::string& b);

}  // namespace ckpt
