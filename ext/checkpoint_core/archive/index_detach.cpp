#include "archive/index_detach.h"

#include <algorithm>
#include <cstring>

namespace ckpt {
namespace {

// Calls `visit` with every view detach_index copies, in the order of their
// copies in the new storage (the copying pass; the sizing pass before it
// adds up the same views).
template <typename Visit>
void for_each_copied_view(ArchiveIndex& index, DetachPayloads payloads, Visit visit) {
  visit(index.preamble);
  for (auto& [name, entry] : index.entries) {
    visit(entry.local_header);
    visit(entry.central_header);
    if (is_main_entry_name(name)) continue;
    if (payloads == DetachPayloads::keep) {
      visit(entry.payload);
    } else {
      entry.payload = ByteView{};
    }
  }
}

}  // namespace

bool detach_index(ArchiveIndex& index, ByteView file, DetachPayloads payloads, Bytes& storage) {
  // Sizing pass: reads only, clears nothing (payload views are cleared in the
  // copying pass, once the detach is certain).
  // In a sound archive the copied pieces are disjoint stretches of the file
  // outside the main entry's stored data, so they fit in what is left of it.
  std::size_t budget = file.size;
  const auto main = index.entries.find(kMainEntryName);
  if (main != index.entries.end()) budget -= std::min(budget, main->second.payload.size);
  std::size_t total = 0;
  bool too_large = false;
  auto add = [&](std::size_t size) {
    if (too_large || size > budget - total) {
      too_large = true;
      return;
    }
    total += size;
  };
  add(index.preamble.size);
  for (const auto& [name, entry] : index.entries) {
    add(entry.local_header.size);
    add(entry.central_header.size);
    if (!is_main_entry_name(name) && payloads == DetachPayloads::keep) add(entry.payload.size);
  }
  if (too_large) return false;

  Bytes fresh;
  fresh.resize(total);
  std::size_t at = 0;
  for_each_copied_view(index, payloads, [&](ByteView& view) {
    if (view.size == 0) {
      view = ByteView{};
      return;
    }
    std::memcpy(fresh.data() + at, view.data, view.size);
    view = ByteView{fresh.data() + at, view.size};
    at += view.size;
  });
  // Moving a vector keeps its storage where it is, so the views stay valid.
  storage.swap(fresh);
  return true;
}

void forget_main_payload(ArchiveIndex& index) {
  const auto it = index.entries.find(kMainEntryName);
  if (it != index.entries.end()) it->second.payload = ByteView{};
}

}  // namespace ckpt
