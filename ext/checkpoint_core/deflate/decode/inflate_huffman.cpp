/*
 * Turns lists of code lengths into lookup tables for decoding. canonical_codes checks that the
 * lengths form an acceptable set and gives each symbol its bit-reversed code; build_table then
 * spreads those codes over a root table, with second-level tables for codes longer than the root.
 * symbol_entry packs a symbol's meaning into the word stored in its slots. The fixed-block tables
 * take the same path once and are shared afterwards.
 */
#include "deflate/decode/inflate_huffman.h"

#include <array>

namespace ckpt {
namespace deflate_detail {
namespace {

unsigned root_bits(CodeSet set) {
  switch (set) {
    case CodeSet::code_lengths: return kCodeLengthRootBits;
    case CodeSet::literals: return kLiteralRootBits;
    case CodeSet::distances: return kDistanceRootBits;
  }
  return kLiteralRootBits;
}

// What symbol `sym` decodes to, with `bits` the bits it consumes.
std::uint32_t symbol_entry(CodeSet set, unsigned sym, unsigned bits) {
  switch (set) {
    case CodeSet::code_lengths:
      return make_entry(bits, kLiteral, 0, sym);
    case CodeSet::literals:
      if (sym < kLiterals) return make_entry(bits, kLiteral, 0, sym);
      if (sym == kEndBlock) return make_entry(bits, kEnd, 0, 0);
      if (sym < kLCodes) {
        return make_entry(bits, kBase, kLengthExtra[sym - kEndBlock - 1], kLengthBase[sym - kEndBlock - 1]);
      }
      // Reserved symbols can own codes, as in the fixed set, so they get an invalid entry instead
      // of an index past the base tables.
      return make_entry(bits, kInvalid, 0, 0);
    case CodeSet::distances:
      if (sym < kDCodes) return make_entry(bits, kBase, kDistanceExtra[sym], kDistanceBase[sym]);
      return make_entry(bits, kInvalid, 0, 0);
  }
  return make_entry(bits, kInvalid, 0, 0);
}

}  // namespace

bool canonical_codes(const std::uint8_t* lengths, unsigned count, CodeSet set, CanonicalCodes& out) {
  unsigned counts[kMaxBits + 1] = {};
  for (unsigned s = 0; s < count; ++s) ++counts[lengths[s]];
  counts[0] = 0;
  unsigned max = kMaxBits;
  while (max > 0 && counts[max] == 0) --max;
  out.max = max;
  out.complete = false;
  if (max == 0) return set == CodeSet::distances;

  int left = 1;
  for (unsigned len = 1; len <= kMaxBits; ++len) {
    // `left` counts the codes still free at this length: lengths 1, 2, 2 give 1, then 0, while a
    // lone length 1 leaves a positive remainder.
    left = left * 2 - static_cast<int>(counts[len]);
    if (left < 0) return false;  // over-subscribed
  }
  if (left > 0 && (set == CodeSet::code_lengths || max != 1)) return false;  // incomplete
  out.complete = left == 0;

  unsigned next[kMaxBits + 1] = {};
  for (unsigned len = 1, code = 0; len <= kMaxBits; ++len) {
    // The first code of each length: for 1, 2, 2 the symbols get binary 0, 10 and 11 before
    // reversal.
    next[len] = code;
    code = (code + counts[len]) << 1;
  }
  for (unsigned s = 0; s < count; ++s) {
    const unsigned len = lengths[s];
    if (len != 0) out.code[s] = reverse_bits(next[len]++, len);
  }
  return true;
}

bool build_table(const std::uint8_t* lengths, unsigned count, CodeSet set, std::uint32_t* table) {
  const unsigned root = root_bits(set);
  const std::uint32_t invalid = make_entry(1, kInvalid, 0, 0);
  // Filled before the lengths are checked, so an empty distance code returns a table whose lookups
  // are all invalid.
  for (unsigned i = 0; i < (1u << root); ++i) table[i] = invalid;
  CanonicalCodes c;
  if (!canonical_codes(lengths, count, set, c)) return false;
  if (c.max == 0) return true;
  const unsigned* const codes = c.code;

  // Width of each second-level table: the longest code under that root
  // prefix, less the root.
  std::array<std::uint8_t, 1u << kLiteralRootBits> sub_width{};
  for (unsigned s = 0; s < count; ++s) {
    const unsigned len = lengths[s];
    if (len > root) {
      const unsigned prefix = codes[s] & ((1u << root) - 1);
      // With a root of 10, lengths 12 and 13 under one prefix give width 3, a table of 8 entries.
      if (len - root > sub_width[prefix]) sub_width[prefix] = static_cast<std::uint8_t>(len - root);
    }
  }
  std::uint32_t used = 1u << root;
  for (unsigned prefix = 0; prefix < (1u << root); ++prefix) {
    if (sub_width[prefix] == 0) continue;
    const unsigned width = sub_width[prefix];
    table[prefix] = make_entry(root, kLink, width, used);
    for (unsigned i = 0; i < (1u << width); ++i) table[used + i] = invalid;
    used += 1u << width;
  }
  for (unsigned s = 0; s < count; ++s) {
    const unsigned len = lengths[s];
    if (len == 0) continue;
    const std::uint32_t e = symbol_entry(set, s, len);
    if (len <= root) {
      // The index bits above the code belong to whatever follows it, so each combination gets the
      // entry: length 8 under a root of 10 fills 4 slots, 256 apart.
      for (unsigned i = codes[s]; i < (1u << root); i += 1u << len) table[i] = e;
    } else {
      const std::uint32_t link = table[codes[s] & ((1u << root) - 1)];
      const unsigned width = entry_extra(link);
      const unsigned base = entry_value(link);
      for (unsigned i = codes[s] >> root; i < (1u << width); i += 1u << (len - root)) {
        // The entry carries the full length len, though the index here uses just the bits after
        // the root.
        table[base + i] = e;
      }
    }
  }
  return true;
}

namespace {

struct FixedTables {
  std::uint32_t literals[kLiteralTableSize];
  std::uint32_t distances[kDistanceTableSize];
  FixedTables() {
    std::uint8_t lengths[kFixedLCodes];
    for (unsigned s = 0; s < kFixedLCodes; ++s) lengths[s] = static_cast<std::uint8_t>(fixed_lit_length(s));
    build_table(lengths, kFixedLCodes, CodeSet::literals, literals);
    for (unsigned s = 0; s < kFixedDCodes; ++s) lengths[s] = kFixedDistLength;
    build_table(lengths, kFixedDCodes, CodeSet::distances, distances);
  }
};

const FixedTables& fixed_tables() {
  // Built on the first call, with concurrent callers waiting for it; the tables are not changed
  // afterwards, so readers need no lock.
  static const FixedTables tables;
  return tables;
}

}  // namespace

const std::uint32_t* fixed_literal_table() { return fixed_tables().literals; }
const std::uint32_t* fixed_distance_table() { return fixed_tables().distances; }

}  // namespace deflate_detail
}  // namespace ckpt
