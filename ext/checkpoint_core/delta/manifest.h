// The delta manifest as plain records: what the writer puts into the JSON
// text and what the reader takes out of it. Turning these into JSON and back
// is the job of the Ruby-facing layer (the interpreter's JSON library).
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "archive/archive_index.h"
#include "archive/model_layout.h"
#include "io/bytes.h"

namespace ckpt {

// What the writer describes. Everything points into the target's index and
// file bytes, alive for the whole call.
struct ManifestSource {
  const std::vector<std::string>* order = nullptr;  // target directory order
  std::vector<const ArchiveEntry*> changed;         // ascending byte order of names
  ByteView preamble;                                // 69 bytes
};

// Target entries other than "model.dat" that the base lacks or holds with
// another CRC-32, in the target index's map order. A base entry held only in
// part must not stand in for the target's: drop such entries from the base
// index first (forget_partial_entries).
void collect_changed_entries(const ArchiveIndex& base, const ArchiveIndex& target,
                             std::vector<const ArchiveEntry*>& changed);

// False when the names and the base64 texts of `source` alone are longer
// than kMaxManifestTextSize: the text could not be read back, and it is
// refused before the generator makes Strings of 2 GiB or more (which the
// interpreter on 64-bit Windows cannot hold).
bool manifest_text_may_fit(const ManifestSource& source);

// Limits of a manifest text, the same for the writer and the reader so that
// every manifest the writer accepts is read back.
//
// The parser turns every value (string, number, literal, array, object) into
// an interpreter object of about a hundred bytes, so a text of tiny values
// costs far more memory than its length: the count of values is bounded by
// what a manifest of kMaxArchiveEntries entries holds. That is the top
// object with its three keys, the "order" array, the "files" object and the
// "h69" string, then per entry its name in "order" and, carried, its key in
// "files", its object and seven keys with their values. Strings count once whatever their length,
// so carried data of any size passes.
constexpr std::size_t kMaxManifestValues = 1 + 3 + 1 + 1 + 1 + kMaxArchiveEntries * (1 + 1 + 1 + 7 + 7);
// The writer nests three levels; beyond the JSON parser's own default
// (100) the text is refused here rather than raising there.
constexpr std::size_t kMaxManifestDepth = 100;
// The interpreter's String length is a `long`, 32 bits on 64-bit Windows:
// the same limit on every platform.
constexpr std::size_t kMaxManifestTextSize = 0x7FFFFFFF;

// A linear scan of the text as the JSON parser reads it (strings with their
// escapes, /* */ and // comments, runs of number and literal characters).
// False when the text is too long, holds more than kMaxManifestValues
// values or nests deeper than kMaxManifestDepth. A text that is not JSON may
// pass: the parser then reports it, having allocated no more than counted.
bool manifest_text_within_bounds(ByteView text);

// True when a manifest of `target` can be read back and rebuilt: at most
// kMaxArchiveEntries names, none with a zero byte (the reader cannot take
// such a name from the interpreter).
bool manifest_can_describe(const ArchiveIndex& target);

// Removes from `base.entries` every entry other than "model.dat" whose
// headers or stored data do not lie whole in the file, so that a damaged base
// cannot make a target entry count as unchanged and lose its data.
void forget_partial_entries(ArchiveIndex& base);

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
