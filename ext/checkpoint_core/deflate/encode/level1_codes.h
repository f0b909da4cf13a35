// The deflate format's codes and the settings of zlib's level 1 that the
// encoder reproduces (raw deflate, 15 window bits, memLevel 8, default
// strategy): length and distance code tables, the fixed Huffman codes, and
// the one-word symbol the parse hands to the block coder. Constants only;
// every table is built at compile time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ckpt {
namespace deflate_detail {

// ---- What zlib's settings fix ----
constexpr std::size_t kWSize = 32768;  // 15 window bits
constexpr std::uint32_t kWMask = kWSize - 1;
constexpr std::uint32_t kHashSize = 32768;  // memLevel 8: 15 hash bits
constexpr std::uint32_t kHashMask = kHashSize - 1;
constexpr unsigned kMinMatch = 3;
constexpr unsigned kMaxMatch = 258;
constexpr std::size_t kMinLookahead = kMaxMatch + kMinMatch + 1;  // 262
constexpr std::size_t kMaxDist = kWSize - kMinLookahead;             // 32506
constexpr std::size_t kSlideAt = kWSize + kMaxDist;                  // 65274
constexpr std::size_t kWindowBytes = 2 * kWSize;
constexpr unsigned kNiceLength = 8;
static_assert(kNiceLength == 8, "the parse compares one 8-byte word per candidate");
constexpr unsigned kMaxChain = 4;
constexpr unsigned kMaxInsert = 4;
constexpr std::size_t kBlockSymbols = (std::size_t{1} << 14) - 1;  // lit_bufsize - 1

constexpr int kLiterals = 256;
constexpr int kLengthCodes = 29;
constexpr int kLCodes = kLiterals + 1 + kLengthCodes;  // 286
constexpr int kDCodes = 30;
constexpr int kBLCodes = 19;
constexpr int kHeapSize = 2 * kLCodes + 1;
constexpr int kMaxBits = 15;
constexpr int kMaxBLBits = 7;
constexpr int kEndBlock = 256;
constexpr int kRep3To6 = 16;
constexpr int kRepZ3To10 = 17;
constexpr int kRepZ11To138 = 18;

constexpr std::uint8_t kBLOrder[kBLCodes] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5,
                                             11, 4, 12, 3, 13, 2, 14, 1, 15};
constexpr std::uint8_t kExtraBLBits[kBLCodes] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                 0, 0, 0, 0, 0, 0, 2, 3, 7};

constexpr unsigned reverse_bits(unsigned code, int len) {
  unsigned res = 0;
  for (int i = 0; i < len; ++i) {
    res = (res << 1) | (code & 1);
    code >>= 1;
  }
  return res;
}

struct CodeTables {
  std::uint8_t length_code[256] = {};  // match length - 3 -> length code 0..28
  std::uint8_t length_base[kLengthCodes] = {};
  std::uint8_t length_extra[kLengthCodes] = {};
  std::uint8_t dist_code[512] = {};  // see dist_code_of
  std::uint16_t dist_base[kDCodes] = {};
  std::uint8_t dist_extra[kDCodes] = {};
  std::uint8_t static_lit_len[kLCodes + 2] = {};
  std::uint16_t static_lit_code[kLCodes + 2] = {};
  std::uint8_t static_dist_len[kDCodes] = {};
  std::uint16_t static_dist_code[kDCodes] = {};

  constexpr CodeTables() {
    int lc = 0;
    for (int code = 0; code < kLengthCodes - 1; ++code) {
      length_extra[code] = static_cast<std::uint8_t>(code < 8 ? 0 : (code - 4) / 4);
      length_base[code] = static_cast<std::uint8_t>(lc);
      for (int k = 0; k < (1 << length_extra[code]); ++k) {
        length_code[lc++] = static_cast<std::uint8_t>(code);
      }
    }
    // Length 258 has a code of its own, which takes the last slot.
    length_code[255] = kLengthCodes - 1;
    length_extra[kLengthCodes - 1] = 0;
    length_base[kLengthCodes - 1] = 255;

    int dist = 0;
    int code = 0;
    for (; code < 16; ++code) {
      dist_extra[code] = static_cast<std::uint8_t>(code < 4 ? 0 : (code - 2) / 2);
      dist_base[code] = static_cast<std::uint16_t>(dist);
      for (int k = 0; k < (1 << dist_extra[code]); ++k) dist_code[dist++] = static_cast<std::uint8_t>(code);
    }
    dist >>= 7;
    for (; code < kDCodes; ++code) {
      dist_extra[code] = static_cast<std::uint8_t>((code - 2) / 2);
      dist_base[code] = static_cast<std::uint16_t>(dist << 7);
      for (int k = 0; k < (1 << (dist_extra[code] - 7)); ++k) {
        dist_code[256 + dist++] = static_cast<std::uint8_t>(code);
      }
    }

    std::uint16_t count[kMaxBits + 1] = {};
    for (int n = 0; n < kLCodes + 2; ++n) {
      const int len = n < 144 ? 8 : n < 256 ? 9 : n < 280 ? 7 : 8;
      static_lit_len[n] = static_cast<std::uint8_t>(len);
      ++count[len];
    }
    std::uint16_t next[kMaxBits + 1] = {};
    unsigned c = 0;
    for (int bits = 1; bits <= kMaxBits; ++bits) {
      c = (c + count[bits - 1]) << 1;
      next[bits] = static_cast<std::uint16_t>(c);
    }
    for (int n = 0; n < kLCodes + 2; ++n) {
      const int len = static_lit_len[n];
      static_lit_code[n] = static_cast<std::uint16_t>(reverse_bits(next[len]++, len));
    }
    for (int n = 0; n < kDCodes; ++n) {
      static_dist_len[n] = 5;
      static_dist_code[n] = static_cast<std::uint16_t>(reverse_bits(static_cast<unsigned>(n), 5));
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
