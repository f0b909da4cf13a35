// Whole-file reads and atomic replacement, written against io/platform.h.
#include "io/file_access.h"

#include <climits>
#include <cstdint>

#include "io/platform.h"

namespace ckpt {

namespace {

// Names already taken by leftovers of crashed writers, or by another writer
// at the same moment, are skipped; past this many the folder is not usable.
constexpr int kMaxTempAttempts = 100;

std::u16string temp_name_for(const std::string& path, unsigned n, std::string& narrow_out) {
  narrow_out = path;
  narrow_out += ".tmp.";
  narrow_out += std::to_string(n);
  return widen_path(narrow_out);
}

// Creates "<path>.tmp.<n>" exclusively; `wide_out` names it on success.
std::FILE* create_temp(const PlatformOps& ops, const std::string& path, std::u16string& wide_out) {
  std::string narrow;
  for (int attempt = 0; attempt < kMaxTempAttempts; ++attempt) {
    // rand() is never negative; the cast keeps the digits unsigned anyway.
    const unsigned n = static_cast<unsigned>(ops.random()) % 100000u;
    const std::u16string wide = temp_name_for(path, n, narrow);
    if (wide.empty()) return nullptr;
    std::FILE* f = nullptr;
    switch (ops.create_exclusive(wide, &f)) {
      case CreateResult::created:
        wide_out = wide;
        return f;
      case CreateResult::name_taken:
        continue;
      case CreateResult::failed:
        return nullptr;
    }
  }
  return nullptr;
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
  std::FILE* f = ops.open_read(wide);
  if (!f) return false;
  if (!ops.seek_end(f)) {
    ops.close(f);
    return false;
  }
  const long size = ops.tell(f);
  // The count is a signed 32-bit one wherever `long` is wider.
  if (size <= 0 || static_cast<unsigned long>(size) > static_cast<unsigned long>(INT32_MAX) ||
      !ops.seek_start(f)) {
    ops.close(f);
    return false;
  }
  const auto n = static_cast<std::size_t>(size);
  out.clear();
  out.resize(n);
  const std::size_t got = ops.read(f, out.data(), n);
  ops.close(f);
  return got == n;
}

bool write_file_atomic(const std::string& path, const std::uint8_t* data, std::size_t size) {
  const ByteView part{data, size};
  return write_file_atomic(path, &part, 1);
}

bool write_file_atomic(const std::string& path, const ByteView* parts, std::size_t count) {
  const PlatformOps& ops = platform();
  const std::u16string target = widen_path(path);
  if (target.empty()) return false;

  std::u16string temp;
  std::FILE* f = create_temp(ops, path, temp);
  if (!f) return false;

  bool ok = true;
  for (std::size_t i = 0; ok && i < count; ++i) {
    if (parts[i].size != 0) ok = ops.write(f, parts[i].data, parts[i].size);
  }
  // The bytes must be on disk before the rename makes them the target, or a
  // crash could leave an empty or partial target where the old one was.
  if (ok) ok = ops.flush(f);
  // A failed close may mean lost buffered data: the same as a short write.
  if (!ops.close(f)) ok = false;
  if (!ok) {
    ops.remove(temp);
    return false;
  }

  if (!ops.rename_replace(temp, target)) {
    const bool target_removed = ops.remove(target);
    if (!ops.rename_plain(temp, target)) {
      // With the target gone the temporary file is the only copy left of
      // anything; it stays for whoever recovers it.
      if (!target_removed) ops.remove(temp);
      return false;
    }
  }
  // The content is in place whatever this reports; the sync only makes the
  // rename itself survive a crash where the file system needs it.
  ops.sync_parent_dir(target);
  return true;
}

}  // namespace ckpt
