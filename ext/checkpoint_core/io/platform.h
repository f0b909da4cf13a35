// The operating-system operations behind file_access.cpp, one table per
// platform.
//
// Paths reach this layer as UTF-16. On Windows they go to the wide-character
// functions as they are; on POSIX they are turned back into UTF-8 first, so
// one path names the same file on both. Streams are std::FILE* on both
// platforms; every stream handed out here is closed with `close`.
//
// The table is an indirection so that tests can make single operations fail
// (a full disk, a rename the platform refuses) and see the order of the
// calls. Production code never installs an override; only file_access.cpp
// calls through `platform()`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "common/failure.h"

namespace ckpt {

// What a path names, following symbolic links.
struct PathStatus {
  bool exists = false;
  // A plain file: not a folder, FIFO, socket or device.
  bool regular = false;
  bool folder = false;
  // Two paths name the same file exactly when both have an identity and
  // the pairs are equal (device and inode; volume serial and file index).
  bool has_identity = false;
  std::uint64_t volume = 0;
  std::uint64_t file = 0;
  // POSIX permission bits (rwx for owner, group, others); 0 on Windows.
  std::uint32_t permissions = 0;
};

enum class CreateResult {
  created,     // a new file was made and is open for writing
  name_taken,  // something (file, link, folder) already has that name
  failed,      // any other reason: missing folder, no permission, ...
};

enum class RenameResult {
  done,
  // Refused for the moment because another process holds one of the files
  // open (on Windows a virus scanner or indexer looking at the new file);
  // the same rename may succeed a little later.
  busy,
  failed,
};

struct PlatformOps {
  // UTF-8 to UTF-16; each maximal ill-formed subsequence becomes one U+FFFD.
  // False when the input cannot be converted at all (for instance when its
  // length does not fit the platform's 32-bit count).
  bool (*utf8_to_utf16)(const char* data, std::size_t size, std::u16string& out);

  // Fills `out` for `path`. A path that names nothing (also when a folder
  // on the way is missing) is `exists == false` and true; false when the
  // platform cannot tell (no permission to look, a loop of links, ...).
  bool (*status)(const std::u16string& path, PathStatus* out);

  // Opens an existing regular file for binary reading; null on failure and
  // for anything that is not a regular file, which is never opened for
  // reading (a FIFO would block, a device has no end).
  std::FILE* (*open_read)(const std::u16string& path);
  // Seeks to the end, reports the position, seeks back to the start.
  bool (*seek_end)(std::FILE* f);
  long (*tell)(std::FILE* f);
  bool (*seek_start)(std::FILE* f);
  // Seeks to `offset` bytes from the start (offsets stay below 2 GiB).
  bool (*seek_to)(std::FILE* f, long offset);
  // One read of `size` bytes; returns the count actually read.
  std::size_t (*read)(std::FILE* f, void* data, std::size_t size);

  // Creates `path` for binary writing only if no entry of that name exists;
  // never truncates or follows an existing file or link. The new file gets
  // the permission bits of `replacing` when that exists (POSIX), else the
  // usual ones for a new file. `*out` is set only on `created`.
  CreateResult (*create_exclusive)(const std::u16string& path, const PathStatus& replacing,
                                   std::FILE** out);
  // Writes all `size` bytes; false on a short write.
  bool (*write)(std::FILE* f, const void* data, std::size_t size);
  // Pushes buffered data to the file and the file to stable storage.
  bool (*flush)(std::FILE* f);
  // Closes the stream in every case; false when the platform reported an
  // error doing so (buffered data may then be lost).
  bool (*close)(std::FILE* f);

  // Renames `from` onto `to` in one step, replacing an existing file `to`.
  // `to` is never removed first: on any result other than `done` it is as
  // it was.
  RenameResult (*rename_replace)(const std::u16string& from, const std::u16string& to);
  // Deletes a file (never a folder).
  bool (*remove)(const std::u16string& path);
  // Makes a completed rename of `path` durable where the platform needs the
  // containing folder synced for that; a no-op elsewhere.
  bool (*sync_parent_dir)(const std::u16string& path);

  // A number from the system's random source (not a seeded generator, so
  // that processes do not all draw the same sequence); false when the
  // source fails.
  bool (*random)(std::uint32_t* out);
  // Sleeps for about `milliseconds`.
  void (*pause)(unsigned milliseconds);

  // The kind of the last refusal on this thread (errno, GetLastError), to
  // be asked right after an operation above failed; `*code` gets the
  // platform's own number.
  SystemError (*last_error)(int* code);
};

// The platform's own operations.
const PlatformOps& real_platform();

// The operations in effect: the real ones unless a test has overridden them.
const PlatformOps& platform();

// For tests: installs `ops` for the lifetime of this object. `ops` must
// outlive it. Overrides nest; destroying restores the previous table.
class ScopedPlatformOverride {
 public:
  explicit ScopedPlatformOverride(const PlatformOps& ops);
  ~ScopedPlatformOverride();
  ScopedPlatformOverride(const ScopedPlatformOverride&) = delete;
  ScopedPlatformOverride& operator=(const ScopedPlatformOverride&) = delete;

 private:
  const PlatformOps* previous_;
};

}  // namespace ckpt
