#include "fingerprint/geometry_source.h"

#include "io/file_access.h"

namespace ckpt {

bool open_geometry_source(const std::string& path, GeometrySource& source) {
  if (!read_file_bytes(path, source.file)) return false;
  if (!index_archive(view_of(source.file), source.index)) return false;
  const auto found = source.index.entries.find(kMainEntryName);
  if (found == source.index.entries.end()) return false;
  const ArchiveEntry& main = found->second;
  if (main.payload.empty() && main.compressed_size != 0) return false;
  source.main = &main;
  return true;
}

}  // namespace ckpt
