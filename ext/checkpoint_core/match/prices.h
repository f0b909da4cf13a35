// What the frame format spends on literals and sequences, in 1/16 bits, as
// a parse learns it from what it has already chosen.
//
// A sequence is three codes (literal length, match length, offset), each
// entropy coded, followed by their extra bits; literals are Huffman coded
// byte by byte. The prices start from a fixed model and are set again from
// the counts of the codes and literal bytes seen so far whenever refresh()
// is called, so that the parse of a stretch weighs what its neighbourhood
// makes cheap.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ckpt {

constexpr int kPriceUnit = 16;  // prices are in 1/16 bits

class Prices {
 public:
  Prices();

  int literal(std::uint8_t b) const { return literal_[b]; }
  // A sequence after `ll` literals, of match length `ml` (3 or more) and
  // offset base `off_base` (1 to 3: a repeat offset; else distance + 3).
  int sequence(std::uint32_t ll, std::uint32_t ml, std::uint32_t off_base) const;

  void count_literals(const std::uint8_t* p, std::size_t n);
  void count_sequence(std::uint32_t ll, std::uint32_t ml, std::uint32_t off_base);
  void refresh();

 private:
  static constexpr int kLiteralCodes = 36;
  static constexpr int kMatchCodes = 53;
  static constexpr int kOffsetCodes = 32;

  int literal_[256];
  int ll_[kLiteralCodes];
  int ml_[kMatchCodes];
  int of_[kOffsetCodes];
  std::uint32_t literal_count_[256] = {};
  std::uint32_t ll_count_[kLiteralCodes] = {};
  std::uint32_t ml_count_[kMatchCodes] = {};
  std::uint32_t of_count_[kOffsetCodes] = {};
};

}  // namespace ckpt
