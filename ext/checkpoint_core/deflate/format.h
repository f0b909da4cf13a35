// The deflate format's tables and constants, for the encoder and the
// decoder alike: the window, the match lengths, the code alphabets, the
// code-length code and its order, the length and distance bases with their
// extra bits, and the fixed Huffman codes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ckpt {
namespace deflate_detail {

// The farthest a match may reach back.
constexpr std::size_t kWindowSize = 32768;

constexpr unsigned kMinMatch = 3;
constexpr unsigned kMaxMatch = 258;

// Literal/length alphabet: 256 literals, the end of the block, 29 length
// codes (286 in all). Distance alphabet: 30 codes.
constexpr int kLiterals = 256;
constexpr int kEndBlock = 256;
constexpr int kLengthCodes = 29;
constexpr int kLCodes = kLiterals + 1 + kLengthCodes;
constexpr int kDCodes = 30;
constexpr int kMaxBits = 15;  // longest literal/length or distance code

// The code-length code: 19 symbols of at most 7 bits, sent in this order;
// 16 repeats the previous length 3-6 times, 17 and 18 repeat a zero 3-10
// and 11-138 times, with the extra bits listed.
constexpr int kBLCodes = 19;
constexpr int kMaxBLBits = 7;
constexpr int kRep3To6 = 16;
constexpr int kRepZ3To10 = 17;
constexpr int kRepZ11To138 = 18;
constexpr std::uint8_t kBLOrder[kBLCodes] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5,
                                             11, 4, 12, 3, 13, 2, 14, 1, 15};
constexpr std::uint8_t kExtraBLBits[kBLCodes] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                 0, 0, 0, 0, 0, 0, 2, 3, 7};

// Lengths 3..258 and distances 1..32768 by code, with their extra bits.
constexpr std::uint16_t kLengthBase[kLengthCodes] = {3,  4,  5,  6,  7,  8,  9,  10,  11,  13,
                                                     15, 17, 19, 23, 27, 31, 35, 43,  51,  59,
                                                     67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::uint8_t kLengthExtra[kLengthCodes] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                     2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::uint16_t kDistanceBase[kDCodes] = {1,    2,    3,    4,    5,    7,     9,     13,
                                                  17,   25,   33,   49,   65,   97,    129,   193,
                                                  257,  385,  513,  769,  1025, 1537,  2049,  3073,
                                                  4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::uint8_t kDistanceExtra[kDCodes] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                  6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// The fixed codes: 288 literal/length symbols (two of them never used) and
// 32 distance symbols (two never used), all 5 bits long.
constexpr int kFixedLCodes = kLCodes + 2;
constexpr int kFixedDCodes = kDCodes + 2;
constexpr unsigned kFixedDistLength = 5;
constexpr unsigned fixed_lit_length(unsigned symbol) {
  return symbol < 144 ? 8 : symbol < 256 ? 9 : symbol < 280 ? 7 : 8;
}

// Codes are sent least significant bit first: the `len` low bits of
// `code`, reversed.
constexpr unsigned reverse_bits(unsigned code, unsigned len) {
  unsigned res = 0;
  for (unsigned i = 0; i < len; ++i) {
    res = (res << 1) | (code & 1);
    code >>= 1;
  }
  return res;
}

}  // namespace deflate_detail
}  // namespace ckpt
