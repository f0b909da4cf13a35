// The delta manifest as plain records: what the writer puts into the JSON
// text and what the reader takes out of it. Turning these into JSON and back
// is the job of the Ruby-facing layer (the interpreter's JSON library).
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "archive/archive_index.h"
#include "io/bytes.h"

namespace ckpt {

// What the writer describes. Everything points into the target's index and
// file bytes, alive for the whole call.
struct ManifestSource {
  const std::vector<std::string>* order = nullptr;  // target directory order
  std::vector<const ArchiveEntry*> changed;         // ascending byte order of names
  ByteView preamble;                                // 69 bytes
};

// Target entries other than "model.dat" that the base lacks, holds with
// another CRC-32 or holds only in part, in the target index's map order.
void collect_changed_entries(const ArchiveIndex& base, const ArchiveIndex& target,
                             std::vector<const ArchiveEntry*>& changed);

// What the reader took from a manifest. The ByteViews of `carried` entries
// and `preamble` point into `storage`, which this record owns.
struct DeltaManifest {
  std::vector<std::string> order;
  EntryMap carried;
  ByteView preamble;
  std::deque<Bytes> storage;  // a deque never moves its elements

  // Keeps `bytes` alive with the manifest and returns a view of them.
  ByteView keep(Bytes&& bytes) {
    storage.push_back(std::move(bytes));
    return view_of(storage.back());
  }
};

}  // namespace ckpt
