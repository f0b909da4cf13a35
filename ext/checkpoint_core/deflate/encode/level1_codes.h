// The settings of zlib's level 1 that the encoder reproduces (raw deflate,
// 15 window bits, memLevel 8, default strategy), the encoder's length and
// distance code lookups and fixed codes, built at compile time from the
// format's tables, the stream's room, and the one-word symbol the parse
// hands to the block coder.
#pragma once

#include <cstddef>
#include <cstdint>

#include "deflate/format.h"

namespace ckpt {
namespace deflate_detail {

// ---- What zlib's settings fix ----
constexpr std::size_t kWSize = kWindowSize;  // 15 window bits: the whole window
constexpr std::uint32_t kWMask = kWSize - 1;
constexpr std::uint32_t kHashSize = 32768;  // memLevel 8: 15 hash bits
constexpr std::uint32_t kHashMask = kHashSize - 1;
constexpr std::size_t kMinLookahead = kMaxMatch + kMinMatch + 1;  // 262
constexpr std::size_t kMaxDist = kWSize - kMinLookahead;             // 32506
constexpr std::size_t kSlideAt = kWSize + kMaxDist;                  // 65274
constexpr std::size_t kWindowBytes = 2 * kWSize;
constexpr unsigned kNiceLength = 8;
static_assert(kNiceLength == 8, "the parse compares one 8-byte word per candidate");
constexpr unsigned kMaxChain = 4;
constexpr unsigned kMaxInsert = 4;
constexpr std::size_t kBlockSymbols = (std::size_t{1} << 14) - 1;  // lit_bufsize - 1

constexpr int kHeapSize = 2 * kLCodes + 1;

struct CodeTables {
  std::uint8_t length_code[256] = {};  // match length - 3 -> length code 0..28
  std::uint8_t length_base[kLengthCodes] = {};
  std::uint8_t length_extra[kLengthCodes] = {};
  std::uint8_t dist_code[512] = {};  // see dist_code_of
  std::uint16_t dist_base[kDCodes] = {};
  std::uint8_t dist_extra[kDCodes] = {};
  std::uint8_t static_lit_len[kFixedLCodes] = {};
  std::uint16_t static_lit_code[kFixedLCodes] = {};
  std::uint8_t static_dist_len[kDCodes] = {};
  std::uint16_t static_dist_code[kDCodes] = {};

  constexpr CodeTables() {
    int lc = 0;
    for (int code = 0; code < kLengthCodes - 1; ++code) {
      length_extra[code] = kLengthExtra[code];
      length_base[code] = static_cast<std::uint8_t>(kLengthBase[code] - kMinMatch);
      for (int k = 0; k < (1 << length_extra[code]); ++k) {
        length_code[lc++] = static_cast<std::uint8_t>(code);
      }
    }
    // Length 258 has a code of its own, which takes the last slot.
    length_code[255] = kLengthCodes - 1;
    length_extra[kLengthCodes - 1] = kLengthExtra[kLengthCodes - 1];
    length_base[kLengthCodes - 1] = static_cast<std::uint8_t>(kLengthBase[kLengthCodes - 1] - kMinMatch);

    int dist = 0;
    int code = 0;
    for (; code < 16; ++code) {
      dist_extra[code] = kDistanceExtra[code];
      dist_base[code] = static_cast<std::uint16_t>(kDistanceBase[code] - 1);
      for (int k = 0; k < (1 << dist_extra[code]); ++k) dist_code[dist++] = static_cast<std::uint8_t>(code);
    }
    dist >>= 7;
    for (; code < kDCodes; ++code) {
      dist_extra[code] = kDistanceExtra[code];
      dist_base[code] = static_cast<std::uint16_t>(kDistanceBase[code] - 1);
      for (int k = 0; k < (1 << (dist_extra[code] - 7)); ++k) {
        dist_code[256 + dist++] = static_cast<std::uint8_t>(code);
      }
    }

    std::uint16_t count[kMaxBits + 1] = {};
    for (int n = 0; n < kFixedLCodes; ++n) {
      const int len = static_cast<int>(fixed_lit_length(static_cast<unsigned>(n)));
      static_lit_len[n] = static_cast<std::uint8_t>(len);
      ++count[len];
    }
    std::uint16_t next[kMaxBits + 1] = {};
    unsigned c = 0;
    for (int bits = 1; bits <= kMaxBits; ++bits) {
      c = (c + count[bits - 1]) << 1;
      next[bits] = static_cast<std::uint16_t>(c);
    }
    for (int n = 0; n < kFixedLCodes; ++n) {
      const int len = static_lit_len[n];
      static_lit_code[n] = static_cast<std::uint16_t>(reverse_bits(next[len]++, len));
    }
    for (int n = 0; n < kDCodes; ++n) {
      static_dist_len[n] = kFixedDistLength;
      static_dist_code[n] = static_cast<std::uint16_t>(reverse_bits(static_cast<unsigned>(n), kFixedDistLength));
    }
  }

  // Code of a match distance minus one.
  unsigned dist_code_of(unsigned d) const { return d < 256 ? dist_code[d] : dist_code[256 + (d >> 7)]; }
};

inline constexpr CodeTables kCodes{};

// Room for the whole stream: zlib's deflateBound for these settings, plus
// the bit writer's slack.
inline std::size_t stream_capacity(std::size_t n) { return n + (n >> 12) + (n >> 14) + (n >> 25) + 7 + 64; }

// ---- Symbols ----
//
// One 32-bit word per symbol: bits 0-7 the literal byte or the match length
// minus 3, bits 8-23 the match distance (0 for a literal).

inline unsigned symbol_length(std::uint32_t s) { return s < 256 ? 1u : (s & 0xFFu) + kMinMatch; }

struct SymSpan {
  const std::uint32_t* p;
  std::size_t n;
};

}  // namespace deflate_detail
}  // namespace ckpt
