// POSIX operations behind file_access.cpp.
//
// Paths arrive as UTF-16 and are encoded back to UTF-8 for the system calls.
// Because ill-formed input was replaced by U+FFFD on the way in, a name that
// is not valid UTF-8 lands on disk as the UTF-8 of U+FFFD, as it would on
// Windows, and the same path string finds the same file on both.
#ifndef _WIN32

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "io/platform.h"

namespace ckpt {

namespace {

constexpr char16_t kReplacement = 0xFFFD;

bool in_range(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }

// Decodes with the replacement policy of the Windows converter: each maximal
// prefix of a well-formed sequence that cannot be completed becomes one
// U+FFFD, and decoding resumes at the byte that broke it. Overlong forms,
// encoded surrogates and values above U+10FFFF are ill-formed.
bool posix_utf8_to_utf16(const char* data, std::size_t size, std::u16string& out) {
  out.clear();
  out.reserve(size);
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  std::size_t i = 0;
  while (i < size) {
    const unsigned char b0 = p[i];
    if (b0 < 0x80) {
      out.push_back(static_cast<char16_t>(b0));
      ++i;
      continue;
    }
    std::size_t need;  // continuation bytes after the lead
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the first continuation
    std::uint32_t cp;
    if (in_range(b0, 0xC2, 0xDF)) {
      need = 1;
      cp = b0 & 0x1F;
    } else if (in_range(b0, 0xE0, 0xEF)) {
      need = 2;
      cp = b0 & 0x0F;
      if (b0 == 0xE0) lo = 0xA0;  // below is overlong
      if (b0 == 0xED) hi = 0x9F;  // above is a surrogate
    } else if (in_range(b0, 0xF0, 0xF4)) {
      need = 3;
      cp = b0 & 0x07;
      if (b0 == 0xF0) lo = 0x90;  // below is overlong
      if (b0 == 0xF4) hi = 0x8F;  // above is beyond U+10FFFF
    } else {
      out.push_back(kReplacement);
      ++i;
      continue;
    }
    std::size_t k = 1;
    for (; k <= need && i + k < size; ++k) {
      const unsigned char c = p[i + k];
      if (!in_range(c, k == 1 ? lo : 0x80, k == 1 ? hi : 0xBF)) break;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (k <= need) {
      out.push_back(kReplacement);
      i += k;
      continue;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += need + 1;
  }
  return true;
}

// Unpaired surrogates cannot come from the decoder above; should one appear
// anyway it is written as U+FFFD rather than as an ill-formed name.
std::string narrow(const std::u16string& w) {
  std::string s;
  s.reserve(w.size() * 3);
  for (std::size_t i = 0; i < w.size(); ++i) {
    std::uint32_t cp = w[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < w.size() && w[i + 1] >= 0xDC00 &&
        w[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (w[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = kReplacement;
    }
    if (cp < 0x80) {
      s.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      s.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      s.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return s;
}

int close_keeping_errno(int fd) {
  const int saved = errno;
  const int rc = ::close(fd);
  errno = saved;
  return rc;
}

// Only regular files are read: a folder would open here (unlike on Windows)
// and report a meaningless size, and a FIFO would block the caller.
std::FILE* posix_open_read(const std::u16string& path) {
  const std::string name = narrow(path);
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return nullptr;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close_keeping_errno(fd);
    return nullptr;
  }
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
    close_keeping_errno(fd);
    return nullptr;
  }
  std::FILE* f = ::fdopen(fd, "rb");
  if (!f) close_keeping_errno(fd);
  return f;
}

bool posix_seek_end(std::FILE* f) { return std::fseek(f, 0, SEEK_END) == 0; }
long posix_tell(std::FILE* f) { return std::ftell(f); }
bool posix_seek_start(std::FILE* f) { return std::fseek(f, 0, SEEK_SET) == 0; }
std::size_t posix_read(std::FILE* f, void* data, std::size_t size) {
  return std::fread(data, 1, size, f);
}

CreateResult posix_create_exclusive(const std::u16string& path, std::FILE** out) {
  const std::string name = narrow(path);
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                        0666);
  if (fd < 0) return errno == EEXIST ? CreateResult::name_taken : CreateResult::failed;
  std::FILE* f = ::fdopen(fd, "wb");
  if (!f) {
    ::close(fd);
    ::unlink(name.c_str());
    return CreateResult::failed;
  }
  *out = f;
  return CreateResult::created;
}

bool posix_write(std::FILE* f, const void* data, std::size_t size) {
  return std::fwrite(data, 1, size, f) == size;
}

bool posix_flush(std::FILE* f) { return std::fflush(f) == 0 && ::fsync(::fileno(f)) == 0; }

bool posix_close(std::FILE* f) { return std::fclose(f) == 0; }

bool posix_rename_replace(const std::u16string& from, const std::u16string& to) {
  return std::rename(narrow(from).c_str(), narrow(to).c_str()) == 0;
}

// Must fail rather than replace when `to` exists, like MoveFileW: it runs
// only after the target was removed, and anything that appeared there since
// belongs to someone else.
bool posix_rename_plain(const std::u16string& from, const std::u16string& to) {
  const std::string a = narrow(from), b = narrow(to);
#if defined(__linux__) && defined(RENAME_NOREPLACE)
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
#endif
  // File systems without the flag: a hard link is never made over an
  // existing name, and dropping the old name then completes the move.
  if (::link(a.c_str(), b.c_str()) != 0) return false;
  ::unlink(a.c_str());
  return true;
}

bool posix_remove(const std::u16string& path) { return ::unlink(narrow(path).c_str()) == 0; }

bool posix_sync_parent_dir(const std::u16string& path) {
  const std::string name = narrow(path);
  const std::size_t slash = name.rfind('/');
  const std::string dir =
      slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : name.substr(0, slash);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

int posix_random() { return std::rand(); }

const PlatformOps kPosixOps = {
    posix_utf8_to_utf16, posix_open_read,     posix_seek_end,       posix_tell,
    posix_seek_start,    posix_read,          posix_create_exclusive, posix_write,
    posix_flush,         posix_close,         posix_rename_replace, posix_rename_plain,
    posix_remove,        posix_sync_parent_dir, posix_random,
};

}  // namespace

const PlatformOps& real_platform() { return kPosixOps; }

}  // namespace ckpt

#endif  // !_WIN32
