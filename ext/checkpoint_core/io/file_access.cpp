// Whole-file reads and atomic replacement, written against io/platform.h.
#include "io/file_access.h"

#include <cstdint>
#include <string>
#include <utility>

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
  bool create(const std::string& path, const PathStatus& target) {
    std::string narrow;
    for (int attempt = 0; attempt < kMaxTempAttempts; ++attempt) {
      std::uint32_t r;
      if (!ops_.random(&r)) return false;
      narrow = path;
      narrow += ".tmp.";
      narrow += std::to_string(r % 100000u);
      std::u16string wide = widen_path(narrow);
      if (wide.empty()) return false;
      std::FILE* f = nullptr;
      switch (ops_.create_exclusive(wide, target, &f)) {
        case CreateResult::created:
          stream_.reset(f);
          name_ = std::move(wide);
          return true;
        case CreateResult::name_taken:
          continue;
        case CreateResult::failed:
          return false;
      }
    }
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
bool rename_onto(const PlatformOps& ops, const std::u16string& temp, const std::u16string& target) {
  for (int attempt = 1;; ++attempt) {
    switch (ops.rename_replace(temp, target)) {
      case RenameResult::done:
        return true;
      case RenameResult::failed:
        return false;
      case RenameResult::busy:
        if (attempt == kRenameAttempts) return false;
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

bool read_file_bytes(const std::string& path, Bytes& out) {
  const PlatformOps& ops = platform();
  const std::u16string wide = widen_path(path);
  if (wide.empty()) return false;
  OwnedStream f(ops, ops.open_read(wide));
  if (!f.get() || !ops.seek_end(f.get())) return false;
  const long size = ops.tell(f.get());
  // The count is a signed 32-bit one wherever `long` is wider.
  if (size <= 0 || static_cast<unsigned long>(size) > kMaxFileSize || !ops.seek_start(f.get())) {
    return false;
  }
  const auto n = static_cast<std::size_t>(size);
  out.clear();
  out.resize(n);  // may throw; `f` is closed on the way out
  return ops.read(f.get(), out.data(), n) == n;
}

bool write_file_atomic(const std::string& path, const std::uint8_t* data, std::size_t size) {
  const ByteView part{data, size};
  return write_file_atomic(path, &part, 1);
}

bool write_file_atomic(const std::string& path, const ByteView* parts, std::size_t count) {
  // A file the extension could not read back is of no use to anyone.
  std::size_t total = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (parts[i].size > kMaxFileSize - total) return false;
    total += parts[i].size;
  }

  const PlatformOps& ops = platform();
  const std::u16string target = widen_path(path);
  if (target.empty()) return false;

  // Only a regular file is replaced: a rename would put a file where a FIFO,
  // socket or device node stood. Checked before anything is created.
  PathStatus existing;
  if (!ops.status(target, &existing)) return false;
  if (existing.exists && !existing.regular) return false;

  TempFile temp(ops);
  if (!temp.create(path, existing)) return false;

  bool ok = true;
  for (std::size_t i = 0; ok && i < count; ++i) {
    if (parts[i].size != 0) ok = ops.write(temp.stream(), parts[i].data, parts[i].size);
  }
  // The bytes must be on disk before the rename makes them the target, or a
  // crash could leave an empty or partial target where the old one was.
  if (ok) ok = ops.flush(temp.stream());
  // A failed close may mean lost buffered data: the same as a short write.
  if (!temp.close()) ok = false;
  // The target is replaced in one step or not at all; removing it first
  // to make room would lose the old content whenever the rename then fails.
  if (!ok || !rename_onto(ops, temp.name(), target)) return false;
  temp.release();
  // The content is in place whatever this reports; the sync only makes the
  // rename itself survive a crash where the file system needs it.
  ops.sync_parent_dir(target);
  return true;
}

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
