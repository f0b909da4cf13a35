#include "delta/manifest.h"

namespace ckpt {

void collect_changed_entries(const ArchiveIndex& base, const ArchiveIndex& target,
                             std::vector<const ArchiveEntry*>& changed) {
  changed.clear();
  for (const auto& [name, entry] : target.entries) {
    if (is_main_entry_name(name)) continue;
    const auto found = base.entries.find(name);
    // A base entry stands in for the target's only when it can be copied whole.
    if (found != base.entries.end() && found->second.crc32 == entry.crc32 && entry_is_whole(found->second)) {
      continue;
    }
    changed.push_back(&entry);
  }
}

}  // namespace ckpt
