// A delta described as apply would read it, from its headers alone: the
// container, the manifest with what the rebuild takes from where, and the
// model frame's header and block headers (its content is never read).
#pragma once

#include <string>
#include <vector>

#include "archive/rebuild_rules.h"
#include "delta/delta_reader.h"
#include "common/work_control.h"

namespace ckpt {

struct DeltaEntryInfo {
  const std::string* name;
  EntrySource source;
  const ArchiveEntry* carried;  // the carried record, or null
  bool written;                 // whether the rebuild writes it
};

struct DeltaInfo {
  DeltaHead head;
  bool order_given = false;
  // With an order: its names, then carried entries it leaves out. Without:
  // the carried entries, which follow the base's order.
  std::vector<DeltaEntryInfo> entries;
  bool preamble_from_base = true;
  FrameInfo frame;
};

// ok: `info` is filled. failed: `*why` says why apply would refuse the
// delta before decoding its frame. stopped: the parser asked to stop.
DeltaRead describe_delta(const std::string& path, const ManifestParser& parser, DeltaInfo& info,
                         Failure* why = nullptr, WorkControl* work = nullptr);

}  // namespace ckpt
