/*
 * Describes a delta without decoding its model frame. describe_delta opens the file as a range,
 * lets read_delta_head fill the manifest, has list_entries turn that into rows and reads the
 * frame's facts last, since finding the frame needs the head.
 */
#include "delta/delta_info.h"

#include "delta/delta_failure.h"
#include "io/file_access.h"

namespace ckpt {
namespace {

void list_entries(DeltaInfo& info) {
  const DeltaManifest& m = info.head.manifest;
  info.order_given = order_is_given(m.order);
  info.preamble_from_base = !preamble_replaces_base(m.preamble);
  for (const std::string& name : m.order) {
    const EntrySource source = entry_source(name, m.carried);
    const auto c = m.carried.find(name);
    // Rows hold pointers into info.head.manifest, so they are valid only while it lives
    // unmodified; a copied DeltaInfo still points into the original.
    info.entries.push_back(DeltaEntryInfo{&name, source, c == m.carried.end() ? nullptr : &c->second, true});
  }
  for (const auto& [name, entry] : m.carried) {
    const bool written = carried_entry_written(m.order, name);
    if (written && info.order_given) continue;  // listed above
    // When an order is given, a row added here has written false.
    info.entries.push_back(DeltaEntryInfo{&name, EntrySource::carried, &entry, written});
  }
}

}  // namespace

DeltaRead describe_delta(const std::string& path, const ManifestParser& parser, DeltaInfo& info, Failure* why,
                         WorkControl* work) {
  const WorkScope scope(work != nullptr ? work : current_work());
  if (why != nullptr) why->input = Role::delta;
  FileRange file;
  if (!open_file_range(path, file, why)) return DeltaRead::failed;
  const DeltaBytes bytes = delta_bytes_of(file);
  const DeltaRead read = read_delta_head(bytes, parser, info.head, why);
  if (read != DeltaRead::ok) return read;
  list_entries(info);
  DeltaSlice slice{};
  if (!describe_delta_frame(delta_frame(bytes, info.head, slice), info.frame, why)) return DeltaRead::failed;
  return DeltaRead::ok;
}

}  // namespace ckpt
