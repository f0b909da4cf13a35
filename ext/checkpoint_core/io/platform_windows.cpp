// Windows operations behind file_access.cpp: Win32 file handles turned into
// C runtime streams, the wide-character stream functions and the Win32
// rename call, with paths passed as given.
#ifdef _WIN32

// rand_s is declared only when this is set before the C runtime's headers.
#ifndef _CRT_RAND_S
#define _CRT_RAND_S
#endif

#include "common/windows_headers.h"

#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <stdlib.h>

#include <cerrno>
#include <climits>
#include <cstdint>

#include "io/platform.h"

namespace ckpt {

namespace {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "wide paths are UTF-16");

const wchar_t* wide(const std::u16string& s) { return reinterpret_cast<const wchar_t*>(s.c_str()); }

// Flags 0: ill-formed input is replaced by U+FFFD instead of failing.
bool win_utf8_to_utf16(const char* data, std::size_t size, std::u16string& out) {
  out.clear();
  if (size == 0) return true;
  if (size > static_cast<std::size_t>(INT_MAX)) return false;
  const int n = MultiByteToWideChar(CP_UTF8, 0, data, static_cast<int>(size), nullptr, 0);
  if (n <= 0) return false;
  out.assign(static_cast<std::size_t>(n), u'\0');
  const int m = MultiByteToWideChar(CP_UTF8, 0, data, static_cast<int>(size),
                                    reinterpret_cast<wchar_t*>(&out[0]), n);
  if (m != n) {
    out.clear();
    return false;
  }
  return true;
}

// A plain file on a disk: not a folder, pipe, console or other device, and
// not a raw volume (which also reports itself as a disk).
bool regular_handle(HANDLE h, BY_HANDLE_FILE_INFORMATION* info) {
  return GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, info) &&
         (info->dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
}

// Attribute access only, shared with everyone, so looking disturbs no other
// user of the file; links are followed, and folders open too (backup
// semantics) so that they can be told apart.
bool win_status(const std::u16string& path, PathStatus* out) {
  *out = PathStatus{};
  const HANDLE h = CreateFileW(wide(path), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
  }
  out->exists = true;
  BY_HANDLE_FILE_INFORMATION info;
  if (regular_handle(h, &info)) {
    out->regular = true;
    out->has_identity = true;
    out->volume = info.dwVolumeSerialNumber;
    out->file = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  } else if (GetFileInformationByHandle(h, &info)) {
    out->folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  }
  CloseHandle(h);
  return true;
}

// Opened as a handle first so that anything but a regular file is closed
// again unread; the sharing is that of _wfopen's "rb".
std::FILE* win_open_read(const std::u16string& path) {
  const HANDLE h = CreateFileW(wide(path), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  BY_HANDLE_FILE_INFORMATION info;
  if (!regular_handle(h, &info)) {
    CloseHandle(h);
    return nullptr;
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
  if (fd == -1) {
    CloseHandle(h);
    return nullptr;
  }
  std::FILE* f = _fdopen(fd, "rb");
  if (!f) _close(fd);  // closes the handle too
  return f;
}

bool win_seek_end(std::FILE* f) { return std::fseek(f, 0, SEEK_END) == 0; }
long win_tell(std::FILE* f) { return std::ftell(f); }
bool win_seek_start(std::FILE* f) { return std::fseek(f, 0, SEEK_SET) == 0; }
bool win_seek_to(std::FILE* f, long offset) { return std::fseek(f, offset, SEEK_SET) == 0; }
std::size_t win_read(std::FILE* f, void* data, std::size_t size) { return std::fread(data, 1, size, f); }

// "x" opens with CREATE_NEW: an existing file or link of that name makes the
// open fail instead of being truncated or followed.
// Permission bits do not exist here; a read-only target refuses the rename.
CreateResult win_create_exclusive(const std::u16string& path, const PathStatus&, std::FILE** out) {
  std::FILE* f = _wfopen(wide(path), L"wbx");
  if (f) {
    *out = f;
    return CreateResult::created;
  }
  const int err = errno;
  if (err == EEXIST) return CreateResult::name_taken;
  // A folder of that name reports access denied; it is taken all the same.
  if (err == EACCES && GetFileAttributesW(wide(path)) != INVALID_FILE_ATTRIBUTES) {
    return CreateResult::name_taken;
  }
  return CreateResult::failed;
}

bool win_write(std::FILE* f, const void* data, std::size_t size) {
  return std::fwrite(data, 1, size, f) == size;
}

bool win_flush(std::FILE* f) {
  if (std::fflush(f) != 0) return false;
  const intptr_t h = _get_osfhandle(_fileno(f));
  if (h == -1) return false;
  return FlushFileBuffers(reinterpret_cast<HANDLE>(h)) != 0;
}

bool win_close(std::FILE* f) { return std::fclose(f) == 0; }

// Sharing violations and access denied are what a scanner or indexer holding
// either file causes; they are worth a retry. Access denied is also the
// answer for a read-only target, which then fails after the retries.
RenameResult win_rename_replace(const std::u16string& from, const std::u16string& to) {
  if (MoveFileExW(wide(from), wide(to), MOVEFILE_REPLACE_EXISTING) != 0) return RenameResult::done;
  const DWORD err = GetLastError();
  return err == ERROR_SHARING_VIOLATION || err == ERROR_ACCESS_DENIED ? RenameResult::busy
                                                                      : RenameResult::failed;
}

bool win_remove(const std::u16string& path) { return _wremove(wide(path)) == 0; }

// NTFS journals the rename itself; there is no folder handle to flush.
bool win_sync_parent_dir(const std::u16string&) { return true; }

// The system's generator behind the C runtime (RtlGenRandom), unlike rand().
bool win_random(std::uint32_t* out) {
  unsigned int v = 0;
  if (rand_s(&v) != 0) return false;
  *out = v;
  return true;
}

void win_pause(unsigned milliseconds) { Sleep(milliseconds); }

// The Windows calls report through GetLastError, the C runtime's stream
// calls through errno (which they also set from a Windows error).
SystemError win_last_error(int* code) {
  const DWORD w = GetLastError();
  *code = static_cast<int>(w);
  switch (w) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return SystemError::not_found;
    case ERROR_ACCESS_DENIED:
      return SystemError::permission;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return SystemError::no_space;
    case ERROR_WRITE_PROTECT:
      return SystemError::read_only;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return SystemError::busy;
    case ERROR_FILENAME_EXCED_RANGE:
      return SystemError::name_too_long;
    default:
      break;
  }
  const int e = errno;
  *code = e;
  switch (e) {
    case 0:
      return SystemError::none;
    case ENOENT:
      return SystemError::not_found;
    case EACCES:
      return SystemError::permission;
    case ENOSPC:
      return SystemError::no_space;
    case EROFS:
      return SystemError::read_only;
    case EIO:
      return SystemError::io_error;
    default:
      return SystemError::other;
  }
}

const PlatformOps kWindowsOps = {
    win_utf8_to_utf16, win_status,          win_open_read,
    win_seek_end,      win_tell,            win_seek_start, win_seek_to,
    win_read,          win_create_exclusive, win_write,
    win_flush,         win_close,           win_rename_replace,
    win_remove,        win_sync_parent_dir, win_random,
    win_pause,         win_last_error,
};

}  // namespace

const PlatformOps& real_platform() { return kWindowsOps; }

}  // namespace ckpt

#endif  // _WIN32
