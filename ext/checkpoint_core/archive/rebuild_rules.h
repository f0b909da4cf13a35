// What a rebuild takes from a delta's manifest and what from the base: the
// rules that write_model_archive follows and that a description of a delta
// states.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "archive/archive_index.h"
#include "common/bytes.h"

namespace ckpt {

// The preamble given is used when it holds exactly kPreambleSize bytes;
// any other (none included) leaves the base's.
inline bool preamble_replaces_base(ByteView preamble) { return preamble.size == kPreambleSize; }

// A list of names given is the rebuilt file's order as it stands: carried
// entries it leaves out are not written. An empty list gives the base's
// order, with every carried entry the base lacks after it.
inline bool order_is_given(const std::vector<std::string>& order) { return !order.empty(); }

inline bool carried_entry_written(const std::vector<std::string>& order, const std::string& name) {
  return !order_is_given(order) || std::find(order.begin(), order.end(), name) != order.end();
}

// Where a listed name's bytes come from.
enum class EntrySource : std::uint8_t { frame, carried, base };

inline EntrySource entry_source(const std::string& name, const EntryMap& carried) {
  if (is_main_entry_name(name)) return EntrySource::frame;
  return carried.count(name) != 0 ? EntrySource::carried : EntrySource::base;
}

}  // namespace ckpt
