// The Ruby-free half of the geometry fingerprint: the model file read and
// indexed, and its "model.dat" located. Hashing is done by the caller (the
// interpreter's digest library), which decodes the entry where it wants the
// bytes to end up.
#pragma once

#include <string>

#include "archive/archive_index.h"
#include "common/bytes.h"

namespace ckpt {

struct GeometrySource {
  Bytes file;                          // the whole model file
  ArchiveIndex index;                  // views into `file`
  const ArchiveEntry* main = nullptr;  // "model.dat" inside `index`
};

// Reads and indexes the model file. False for an unreadable file or an
// archive without "model.dat", and when the stored data of "model.dat" does
// not lie within the file.
bool open_geometry_source(const std::string& path, GeometrySource& source);

}  // namespace ckpt
