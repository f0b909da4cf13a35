#include "deflate/decode/inflate_huffman.h"

#include <array>

namespace ckpt {
namespace deflate_detail {
namespace {

// Lengths 3..258 and distances 1..32768 as the format lays them out.
constexpr std::uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,
                                           15, 17, 19, 23, 27, 31, 35, 43, 51,  59,
                                           67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::uint16_t kDistanceBase[30] = {1,    2,    3,    4,    5,    7,     9,     13,
                                             17,   25,   33,   49,   65,   97,    129,   193,
                                             257,  385,  513,  769,  1025, 1537,  2049,  3073,
                                             4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::uint8_t kDistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                             6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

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
      if (sym < 256) return make_entry(bits, kLiteral, 0, sym);
      if (sym == 256) return make_entry(bits, kEnd, 0, 0);
      if (sym < 286) return make_entry(bits, kBase, kLengthExtra[sym - 257], kLengthBase[sym - 257]);
      return make_entry(bits, kInvalid, 0, 0);
    case CodeSet::distances:
      if (sym < 30) return make_entry(bits, kBase, kDistanceExtra[sym], kDistanceBase[sym]);
      return make_entry(bits, kInvalid, 0, 0);
  }
  return make_entry(bits, kInvalid, 0, 0);
}

unsigned reverse_bits(unsigned code, unsigned len) {
  unsigned r = 0;
  for (unsigned i = 0; i < len; ++i) {
    r = (r << 1) | (code & 1);
    code >>= 1;
  }
  return r;
}

}  // namespace

bool build_table(const std::uint8_t* lengths, unsigned count, CodeSet set, std::uint32_t* table) {
  const unsigned root = root_bits(set);
  unsigned counts[kMaxCodeBits + 1] = {};
  for (unsigned s = 0; s < count; ++s) ++counts[lengths[s]];
  counts[0] = 0;
  unsigned max = kMaxCodeBits;
  while (max > 0 && counts[max] == 0) --max;

  const std::uint32_t invalid = make_entry(1, kInvalid, 0, 0);
  for (unsigned i = 0; i < (1u << root); ++i) table[i] = invalid;
  if (max == 0) return set == CodeSet::distances;

  int left = 1;
  for (unsigned len = 1; len <= kMaxCodeBits; ++len) {
    left = left * 2 - static_cast<int>(counts[len]);
    if (left < 0) return false;  // over-subscribed
  }
  if (left > 0 && (set == CodeSet::code_lengths || max != 1)) return false;  // incomplete

  // Canonical codes: shorter first, then by symbol.
  unsigned next[kMaxCodeBits + 1] = {};
  for (unsigned len = 1, code = 0; len <= kMaxCodeBits; ++len) {
    next[len] = code;
    code = (code + counts[len]) << 1;
  }

  // Width of each second-level table: the longest code under that root
  // prefix, less the root.
  std::array<std::uint8_t, 1u << kLiteralRootBits> sub_width{};
  unsigned codes[288];
  {
    unsigned walk[kMaxCodeBits + 1];
    for (unsigned len = 1; len <= kMaxCodeBits; ++len) walk[len] = next[len];
    for (unsigned s = 0; s < count; ++s) {
      const unsigned len = lengths[s];
      if (len == 0) continue;
      codes[s] = reverse_bits(walk[len]++, len);
      if (len > root) {
        const unsigned prefix = codes[s] & ((1u << root) - 1);
        if (len - root > sub_width[prefix]) sub_width[prefix] = static_cast<std::uint8_t>(len - root);
      }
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
      for (unsigned i = codes[s]; i < (1u << root); i += 1u << len) table[i] = e;
    } else {
      const std::uint32_t link = table[codes[s] & ((1u << root) - 1)];
      const unsigned width = entry_extra(link);
      const unsigned base = entry_value(link);
      for (unsigned i = codes[s] >> root; i < (1u << width); i += 1u << (len - root)) {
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
    std::uint8_t lengths[288];
    for (unsigned s = 0; s < 288; ++s) lengths[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
    build_table(lengths, 288, CodeSet::literals, literals);
    for (unsigned s = 0; s < 32; ++s) lengths[s] = 5;
    build_table(lengths, 32, CodeSet::distances, distances);
  }
};

const FixedTables& fixed_tables() {
  static const FixedTables tables;
  return tables;
}

}  // namespace

const std::uint32_t* fixed_literal_table() { return fixed_tables().literals; }
const std::uint32_t* fixed_distance_table() { return fixed_tables().distances; }

}  // namespace deflate_detail
}  // namespace ckpt
