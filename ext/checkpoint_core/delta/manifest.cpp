#include "delta/manifest.h"

namespace ckpt {

void collect_changed_entries(const ArchiveIndex& base, const ArchiveIndex& target,
                             std::vector<const ArchiveEntry*>& changed) {
  changed.clear();
  for (const auto& [name, entry] : target.entries) {
    if (is_main_entry_name(name)) continue;
    const auto found = base.entries.find(name);
    if (found != base.entries.end() && found->second.crc32 == entry.crc32) continue;
    changed.push_back(&entry);
  }
}

}  // namespace ckpt
