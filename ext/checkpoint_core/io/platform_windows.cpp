// Windows operations behind file_access.cpp: the C runtime's wide-character
// stream functions and the Win32 rename calls, with paths passed as given.
#ifdef _WIN32

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <io.h>
#include <stdio.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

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

std::FILE* win_open_read(const std::u16string& path) { return _wfopen(wide(path), L"rb"); }

bool win_seek_end(std::FILE* f) { return std::fseek(f, 0, SEEK_END) == 0; }
long win_tell(std::FILE* f) { return std::ftell(f); }
bool win_seek_start(std::FILE* f) { return std::fseek(f, 0, SEEK_SET) == 0; }
std::size_t win_read(std::FILE* f, void* data, std::size_t size) { return std::fread(data, 1, size, f); }

// "x" opens with CREATE_NEW: an existing file or link of that name makes the
// open fail instead of being truncated or followed.
CreateResult win_create_exclusive(const std::u16string& path, std::FILE** out) {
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

bool win_rename_replace(const std::u16string& from, const std::u16string& to) {
  return MoveFileExW(wide(from), wide(to), MOVEFILE_REPLACE_EXISTING) != 0;
}

bool win_rename_plain(const std::u16string& from, const std::u16string& to) {
  return MoveFileW(wide(from), wide(to)) != 0;
}

bool win_remove(const std::u16string& path) { return _wremove(wide(path)) == 0; }

// NTFS journals the rename itself; there is no folder handle to flush.
bool win_sync_parent_dir(const std::u16string&) { return true; }

int win_random() { return std::rand(); }

const PlatformOps kWindowsOps = {
    win_utf8_to_utf16, win_open_read,      win_seek_end,         win_tell,
    win_seek_start,    win_read,           win_create_exclusive, win_write,
    win_flush,         win_close,          win_rename_replace,   win_rename_plain,
    win_remove,        win_sync_parent_dir, win_random,
};

}  // namespace

const PlatformOps& real_platform() { return kWindowsOps; }

}  // namespace ckpt

#endif  // _WIN32
