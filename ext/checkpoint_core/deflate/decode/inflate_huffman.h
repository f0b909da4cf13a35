// Decoding tables for the Huffman codes of a deflate stream.
//
// One table entry is a 32-bit word: the bits it consumes, what it decodes to
// (a literal byte, a length or distance base with its extra bits, the end of
// the block, an invalid symbol, or a link to a second-level table) and a
// 16-bit value. Codes up to the root width are decoded with one lookup,
// longer ones with two.
//
// Which code sets are accepted is the decoder's contract with the rest of
// the project: exactly the sets zlib's inflate accepts, so that a stream we
// decode is never one zlib would reject. That is: no set may be
// over-subscribed; the code-length code must be complete; a literal/length
// or distance code may be incomplete only when it is a single code of
// length 1 (its unused half then decodes as invalid), and a distance code
// may have no codes at all (any distance then is invalid).
#pragma once

#include <cstddef>
#include <cstdint>

#include "deflate/format.h"

namespace ckpt {
namespace deflate_detail {

enum Kind : std::uint32_t {
  kLiteral = 0,  // value: the byte (or, in the code-length code, the symbol)
  kBase = 1,     // value: a length or distance base; extra: its extra bits
  kEnd = 2,      // end of block
  kInvalid = 3,  // a symbol the format reserves, or an unused code
  kLink = 4,     // value: offset of the second-level table; extra: its width
};

inline std::uint32_t entry_bits(std::uint32_t e) { return e & 0xFF; }
inline std::uint32_t entry_extra(std::uint32_t e) { return (e >> 8) & 0xF; }
inline std::uint32_t entry_kind(std::uint32_t e) { return (e >> 12) & 0xF; }
inline std::uint32_t entry_value(std::uint32_t e) { return e >> 16; }
inline std::uint32_t make_entry(std::uint32_t bits, std::uint32_t kind, std::uint32_t extra,
                                std::uint32_t value) {
  return bits | (extra << 8) | (kind << 12) | (value << 16);
}

enum class CodeSet { code_lengths, literals, distances };

constexpr unsigned kLiteralRootBits = 10;
constexpr unsigned kDistanceRootBits = 8;
constexpr unsigned kCodeLengthRootBits = 7;

// Room for the largest table each set can need: the root plus a
// second-level table of at most 2^(15 - root) entries for each code longer
// than the root.
constexpr std::size_t kLiteralTableSize = (1u << kLiteralRootBits) + kFixedLCodes * (1u << (kMaxBits - kLiteralRootBits));
constexpr std::size_t kDistanceTableSize = (1u << kDistanceRootBits) + kFixedDCodes * (1u << (kMaxBits - kDistanceRootBits));
constexpr std::size_t kCodeLengthTableSize = 1u << kCodeLengthRootBits;

// The canonical codes of a set of `count` code lengths (each 0..15), bit
// reversed as they are read from the stream: shorter codes first, then by
// symbol. False when the set is one zlib rejects (see above); an empty set
// (`max` 0) is accepted only for distances.
struct CanonicalCodes {
  unsigned max = 0;       // the longest length; 0: no codes
  bool complete = false;  // whether the codes fill the whole code space
  unsigned code[kFixedLCodes];  // of each symbol whose length is not 0
};
bool canonical_codes(const std::uint8_t* lengths, unsigned count, CodeSet set, CanonicalCodes& out);

// Builds the table for `count` code lengths (each 0..15). False when the
// set is one zlib rejects. An empty code-length code is rejected too: zlib
// takes it but every stream using it then fails.
bool build_table(const std::uint8_t* lengths, unsigned count, CodeSet set, std::uint32_t* table);

// The tables of a fixed-code block, built once.
const std::uint32_t* fixed_literal_table();
const std::uint32_t* fixed_distance_table();

}  // namespace deflate_detail
}  // namespace ckpt
