// Whole-file reads and atomic replacement, written against io/platform.h.
#include "io/file_access.h"

#include <cstdint>
#include <string>
#include <utility>

#include "common/work_control.h"
#include "io/platform.h"

namespace ckpt {

namespace {

// Names already taken by leftovers of crashed writers, or by another writer
// at the same moment, are skipped; past this many the folder is not usable.
constexpr int kMaxTempAttempts = 100;

// A scanner or indexer that opens the new file holds it for a moment; about
// a second of retries outlasts that without making a real failure hang.
constexpr int kRenameAttempts = 20;
constexpr unsigned kRenamePauseMs = 50;

bool& trial_writes() {
  static thread_local bool trial = false;
  return trial;
}

// Whether the folder that holds `path` exists (the words for a failed
// create only).
bool folder_exists(const std::string& path) {
  const std::size_t cut = path.find_last_of("/\\");
  const std::string folder = cut == std::string::npos ? std::string(".") : path.substr(0, cut == 0 ? 1 : cut);
  const std::u16string wide = widen_path(folder);
  PathStatus st;
  return !wide.empty() && platform().status(wide, &st) && st.exists && st.folder;
}

// Reads and writes go in pieces of this size, so that a stop is seen and
// progress moves a few times a second even on a slow disk.
constexpr std::size_t kPieceSize = std::size_t{8} << 20;

// The system's reason for the operation that just failed.
void note_system(Failure* why, FailWhat what, const PlatformOps& ops) {
  if (why == nullptr) return;
  int code = 0;
  const SystemError e = ops.last_error(&code);
  note(why, what, e, code);
}

// Why a file that did not open for reading cannot be read: asked after the
// fact, and only for the words.
void note_open_failure(Failure* why, const PlatformOps& ops, const std::u16string& path) {
  if (why == nullptr) return;
  int code = 0;
  const SystemError e = ops.last_error(&code);
  PathStatus st;
  if (ops.status(path, &st)) {
    if (!st.exists) return note(why, Fail::missing);
    if (st.folder) return note(why, Fail::is_folder);
    if (!st.regular) return note(why, Fail::not_regular);
  }
  note(why, Fail::unreadable, e, code);
}

// Closes a stream on every way out, exceptions included.
class OwnedStream {
 public:
  OwnedStream(const PlatformOps& ops, std::FILE* f) : ops_(ops), f_(f) {}
  ~OwnedStream() {
    if (f_) ops_.close(f_);
  }
  OwnedStream(const OwnedStream&) = delete;
  OwnedStream& operator=(const OwnedStream&) = delete;

  std::FILE* get() const { return f_; }
  void reset(std::FILE* f) {
    if (f_) ops_.close(f_);
    f_ = f;
  }
  // Gives up ownership without closing.
  std::FILE* release() {
    std::FILE* f = f_;
    f_ = nullptr;
    return f;
  }
  // Closes now; false when the platform reported an error.
  bool close() {
    std::FILE* f = f_;
    f_ = nullptr;
    return f && ops_.close(f);
  }

 private:
  const PlatformOps& ops_;
  std::FILE* f_;
};

// The temporary file of one write: closed and removed on every way out
// unless it has become the target.
class TempFile {
 public:
  explicit TempFile(const PlatformOps& ops) : ops_(ops), stream_(ops, nullptr) {}
  ~TempFile() {
    stream_.reset(nullptr);  // closed before the removal, which Windows needs
    if (name_.empty()) return;
    // The path conversion inside the removal allocates; running out of
    // memory here must not end the process from a destructor.
    try {
      discard();
    } catch (...) {
    }
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // Creates "<path>.tmp.<n>" exclusively, with the permission bits of the
  // target it is to replace.
  bool create(const std::string& path, const PathStatus& target, Failure* why) {
    std::string narrow;
    for (int attempt = 0; attempt < kMaxTempAttempts; ++attempt) {
      std::uint32_t r;
      if (!ops_.random(&r)) {
        note_system(why, Fail::cannot_create, ops_);
        return false;
      }
      narrow = path;
      narrow += ".tmp.";
      narrow += std::to_string(r % 100000u);
      std::u16string wide = widen_path(narrow);
      if (wide.empty()) {
        note(why, Fail::bad_path);
        return false;
      }
      std::FILE* f = nullptr;
      switch (ops_.create_exclusive(wide, target, &f)) {
        case CreateResult::created:
          stream_.reset(f);
          name_ = std::move(wide);
          return true;
        case CreateResult::name_taken:
          continue;
        case CreateResult::failed: {
          int code = 0;
          const SystemError e = ops_.last_error(&code);
          if (e == SystemError::not_found) {
            note(why, folder_exists(path) ? Fail::folder_takes_no_files : Fail::folder_missing);
          } else {
            note(why, Fail::cannot_create, e, code);
          }
          return false;
        }
      }
    }
    note(why, Fail::no_temporary_name);
    return false;
  }

  std::FILE* stream() const { return stream_.get(); }
  bool close() { return stream_.close(); }
  const std::u16string& name() const { return name_; }
  // The file now stands at the target: no longer ours to remove.
  void release() { name_.clear(); }

 private:
  // Whatever held the file and made the rename busy may hold it a moment
  // longer; a file that is gone already needs nothing more.
  void discard() {
    for (int attempt = 1; !ops_.remove(name_); ++attempt) {
      PathStatus st;
      if (attempt == kRenameAttempts || !ops_.status(name_, &st) || !st.exists) return;
      ops_.pause(kRenamePauseMs);
    }
  }

  const PlatformOps& ops_;
  OwnedStream stream_;
  std::u16string name_;
};

// Renames the temporary file onto the target, waiting out a file held open
// for a moment by another process.
bool rename_onto(const PlatformOps& ops, const std::u16string& temp, const std::u16string& target,
                 Failure* why) {
  for (int attempt = 1;; ++attempt) {
    switch (ops.rename_replace(temp, target)) {
      case RenameResult::done:
        return true;
      case RenameResult::failed:
        note_system(why, Fail::rename_failed, ops);
        return false;
      case RenameResult::busy:
        if (attempt == kRenameAttempts) {
          note(why, Fail::rename_failed, SystemError::busy);
          return false;
        }
        ops.pause(kRenamePauseMs);
        break;
    }
  }
}

}  // namespace

std::u16string widen_path(const std::string& path) {
  std::u16string out;
  if (path.empty()) return out;
  if (!platform().utf8_to_utf16(path.data(), path.size(), out)) out.clear();
  return out;
}

namespace {

// Opens the file and measures it: the checks of every read.
std::FILE* open_measured(const PlatformOps& ops, const std::string& path, std::size_t* size_out,
                         Failure* why) {
  const std::u16string wide = widen_path(path);
  if (wide.empty()) {
    note(why, Fail::bad_path);
    return nullptr;
  }
  std::FILE* f = ops.open_read(wide);
  if (!f) {
    note_open_failure(why, ops, wide);
    return nullptr;
  }
  OwnedStream owned(ops, f);
  if (!ops.seek_end(f)) {
    note_system(why, Fail::read_error, ops);
    return nullptr;
  }
  const long size = ops.tell(f);
  // The count is a signed 32-bit one wherever `long` is wider.
  if (size == 0) {
    note(why, Fail::empty);
    return nullptr;
  }
  if (size < 0 || static_cast<unsigned long>(size) > kMaxFileSize) {
    note(why, Fail::too_large);
    return nullptr;
  }
  if (!ops.seek_start(f)) {
    note_system(why, Fail::read_error, ops);
    return nullptr;
  }
  *size_out = static_cast<std::size_t>(size);
  owned.release();
  return f;
}

}  // namespace

FileRange::~FileRange() {
  if (file) platform().close(file);
}

bool open_file_range(const std::string& path, FileRange& range, Failure* why) {
  const PlatformOps& ops = platform();
  std::size_t size = 0;
  std::FILE* f = open_measured(ops, path, &size, why);
  if (!f) return false;
  if (range.file) ops.close(range.file);
  range.file = f;
  range.size = size;
  return true;
}

bool read_file_range(FileRange& range, std::size_t offset, std::size_t size, std::uint8_t* out) {
  if (range.file == nullptr || offset > range.size || size > range.size - offset) return false;
  if (size == 0) return true;
  const PlatformOps& ops = platform();
  return ops.seek_to(range.file, static_cast<long>(offset)) && ops.read(range.file, out, size) == size;
}

bool read_file_bytes(const std::string& path, Bytes& out, Failure* why) {
  const PlatformOps& ops = platform();
  std::size_t n = 0;
  OwnedStream f(ops, open_measured(ops, path, &n, why));
  if (!f.get()) return false;
  out.clear();
  out.resize(n);  // may throw; `f` is closed on the way out
  WorkControl* work = current_work();
  for (std::size_t done = 0; done < n;) {
    if (work_stopped(work)) {
      note(why, Fail::stopped);
      return false;
    }
    const std::size_t piece = n - done < kPieceSize ? n - done : kPieceSize;
    if (ops.read(f.get(), out.data() + done, piece) != piece) {
      note_system(why, Fail::read_error, ops);
      return false;
    }
    done += piece;
    work_report(work, WorkStep::reading, done, n);
  }
  return true;
}

namespace {

// Only a regular file is replaced: a rename would put a file where a FIFO,
// socket or device node stood. Checked before anything is created.
bool check_target(const PlatformOps& ops, const std::string& path, std::u16string& target, PathStatus& existing,
                  Failure* why) {
  target = widen_path(path);
  if (target.empty()) {
    note(why, Fail::bad_path);
    return false;
  }
  if (!ops.status(target, &existing)) {
    note_system(why, Fail::cannot_create, ops);
    return false;
  }
  if (existing.exists && !existing.regular) {
    note(why, existing.folder ? Fail::output_is_folder : Fail::output_not_regular);
    return false;
  }
  return true;
}

}  // namespace

bool check_output_path(const std::string& path, bool keep_existing, Failure* why) {
  const PlatformOps& ops = platform();
  std::u16string target;
  PathStatus existing;
  if (!check_target(ops, path, target, existing, why)) return false;
  if (keep_existing && existing.exists) {
    note(why, Fail::output_exists);
    return false;
  }
  // Made and removed again: the write makes its own when the work is done.
  TempFile probe(ops);
  return probe.create(path, existing, why);
}

bool write_file_atomic(const std::string& path, const std::uint8_t* data, std::size_t size,
                       Failure* why) {
  const ByteView part{data, size};
  return write_file_atomic(path, &part, 1, why);
}

bool write_file_atomic(const std::string& path, const ByteView* parts, std::size_t count,
                       Failure* why) {
  // A file the extension could not read back is of no use to anyone.
  std::size_t total = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (parts[i].size > kMaxFileSize - total) {
      note(why, Fail::output_too_large);
      return false;
    }
    total += parts[i].size;
  }

  const PlatformOps& ops = platform();
  std::u16string target;
  PathStatus existing;
  if (!check_target(ops, path, target, existing, why)) return false;

  TempFile temp(ops);
  if (!temp.create(path, existing, why)) return false;

  WorkControl* work = current_work();
  std::size_t written = 0;
  bool ok = true;
  for (std::size_t i = 0; ok && i < count; ++i) {
    for (std::size_t at = 0; ok && at < parts[i].size;) {
      if (work_stopped(work)) {
        note(why, Fail::stopped);
        return false;
      }
      const std::size_t piece = parts[i].size - at < kPieceSize ? parts[i].size - at : kPieceSize;
      ok = ops.write(temp.stream(), parts[i].data + at, piece);
      at += piece;
      written += piece;
      work_report(work, WorkStep::writing, written, total);
    }
  }
  // The bytes must be on disk before the rename makes them the target, or a
  // crash could leave an empty or partial target where the old one was.
  if (ok) ok = ops.flush(temp.stream());
  if (!ok) note_system(why, Fail::write_failed, ops);
  // A failed close may mean lost buffered data: the same as a short write.
  if (!temp.close()) {
    if (ok) note_system(why, Fail::write_failed, ops);
    ok = false;
  }
  if (ok && !trial_writes()) work_at_rename(work, false);
  // A stop that came during the flush still leaves the target as it was.
  if (ok && work_stopped(work)) {
    note(why, Fail::stopped);
    return false;
  }
  // A trial ends here; the temporary file goes with `temp`.
  if (ok && trial_writes()) return true;
  // The target is replaced in one step or not at all; removing it first
  // to make room would lose the old content whenever the rename then fails.
  if (!ok || !rename_onto(ops, temp.name(), target, why)) return false;
  temp.release();
  work_at_rename(work, true);
  // The content is in place whatever this reports; the sync only makes the
  // rename itself survive a crash where the file system needs it.
  ops.sync_parent_dir(target);
  return true;
}

TrialWriteScope::TrialWriteScope() : previous_(trial_writes()) { trial_writes() = true; }
TrialWriteScope::~TrialWriteScope() { trial_writes() = previous_; }

bool paths_name_same_file(const std::string& a, const std::string& b) {
  const PlatformOps& ops = platform();
  const std::u16string wa = widen_path(a), wb = widen_path(b);
  if (wa.empty() || wb.empty()) return false;
  PathStatus sa, sb;
  if (!ops.status(wa, &sa) || !ops.status(wb, &sb)) return false;
  return sa.regular && sb.regular && sa.has_identity && sb.has_identity && sa.volume == sb.volume &&
         sa.file == sb.file;
}

}  // namespace ckpt
