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
#if defined(__linux__) && __has_include(<sys/random.h>)
#include <sys/random.h>
#define CKPT_HAVE_GETRANDOM 1
#endif

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>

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

void fill_status(const struct stat& st, PathStatus* out) {
  out->exists = true;
  out->regular = S_ISREG(st.st_mode);
  out->folder = S_ISDIR(st.st_mode);
  out->has_identity = true;
  out->volume = static_cast<std::uint64_t>(st.st_dev);
  out->file = static_cast<std::uint64_t>(st.st_ino);
  out->permissions = static_cast<std::uint32_t>(st.st_mode & 0777);
}

// stat, not lstat: a link to a file is judged by that file, so a link to an
// input is that input.
bool posix_status(const std::u16string& path, PathStatus* out) {
  *out = PathStatus{};
  const std::string name = narrow(path);
  struct stat st;
  if (::stat(name.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR;
  fill_status(st, out);
  return true;
}

// Only regular files are read: a folder would open here (unlike on Windows)
// and report a meaningless size, a FIFO would block the caller and opening a
// device can have effects of its own. The kind is checked before the open,
// and again on the open file in case the name was swapped in between (the
// open does not wait for a FIFO's writer).
std::FILE* posix_open_read(const std::u16string& path) {
  const std::string name = narrow(path);
  struct stat st;
  if (::stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return nullptr;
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
bool posix_seek_to(std::FILE* f, long offset) { return std::fseek(f, offset, SEEK_SET) == 0; }
std::size_t posix_read(std::FILE* f, void* data, std::size_t size) {
  return std::fread(data, 1, size, f);
}

// A replacement is created with the bits of the file it replaces (the umask
// can only take bits away, so it is never more open than that file, even
// for a moment) and then given exactly those bits; a new file gets 0666
// less the umask, as any new file does.
CreateResult posix_create_exclusive(const std::u16string& path, const PathStatus& replacing,
                                    std::FILE** out) {
  const std::string name = narrow(path);
  const mode_t mode = replacing.exists ? static_cast<mode_t>(replacing.permissions & 0777) : 0666;
  const int fd =
      ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode);
  if (fd < 0) return errno == EEXIST ? CreateResult::name_taken : CreateResult::failed;
  bool ok = true;
  if (replacing.exists) {
    // Only when the bits differ: file systems with fixed modes (FAT) refuse
    // a change, and there every file has the same bits anyway.
    struct stat st;
    ok = ::fstat(fd, &st) == 0 && ((st.st_mode & 0777) == mode || ::fchmod(fd, mode) == 0);
  }
  std::FILE* f = ok ? ::fdopen(fd, "wb") : nullptr;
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

// rename(2) replaces the target in one step; nothing here is worth a retry.
RenameResult posix_rename_replace(const std::u16string& from, const std::u16string& to) {
  return std::rename(narrow(from).c_str(), narrow(to).c_str()) == 0 ? RenameResult::done
                                                                    : RenameResult::failed;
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

bool read_urandom(std::uint32_t* out) {
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  ssize_t got;
  do {
    got = ::read(fd, out, sizeof *out);
  } while (got < 0 && errno == EINTR);
  ::close(fd);
  return got == static_cast<ssize_t>(sizeof *out);
}

bool posix_random(std::uint32_t* out) {
#ifdef CKPT_HAVE_GETRANDOM
  ssize_t got;
  do {
    got = ::getrandom(out, sizeof *out, 0);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof *out)) return true;
  if (got >= 0 || errno != ENOSYS) return false;
  // Kernels before 3.17 lack the call; the device gives the same numbers.
#endif
  return read_urandom(out);
}

void posix_pause(unsigned milliseconds) {
  struct timespec t;
  t.tv_sec = static_cast<std::time_t>(milliseconds / 1000);
  t.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  while (::nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

SystemError posix_last_error(int* code) {
  const int e = errno;
  *code = e;
  switch (e) {
    case 0:
      return SystemError::none;
    case ENOENT:
    case ENOTDIR:
      return SystemError::not_found;
    case EACCES:
    case EPERM:
      return SystemError::permission;
    case ENOSPC:
      return SystemError::no_space;
#ifdef EDQUOT
    case EDQUOT:
      return SystemError::quota;
#endif
    case EROFS:
      return SystemError::read_only;
    case EIO:
      return SystemError::io_error;
    case EISDIR:
      return SystemError::is_folder;
    case ENAMETOOLONG:
      return SystemError::name_too_long;
    case EBUSY:
    case ETXTBSY:
      return SystemError::busy;
    default:
      return SystemError::other;
  }
}

const PlatformOps kPosixOps = {
    posix_utf8_to_utf16, posix_status,        posix_open_read,
    posix_seek_end,      posix_tell,          posix_seek_start, posix_seek_to,
    posix_read,          posix_create_exclusive, posix_write,
    posix_flush,         posix_close,         posix_rename_replace,
    posix_remove,        posix_sync_parent_dir, posix_random,
    posix_pause,         posix_last_error,
};

}  // namespace

const PlatformOps& real_platform() { return kPosixOps; }

}  // namespace ckpt

#endif  // !_WIN32
