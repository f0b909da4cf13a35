// What the frame format spends on literals and sequences, in 1/16 bits, as
// a parse learns it from what it has already chosen.
//
// A sequence is three codes (literal length, match length, offset), each
// entropy coded, followed by their extra bits; literals are Huffman coded
// byte by byte. The prices start from a fixed model and are set again from
// the counts of the codes and literal bytes seen lately whenever refresh()
// is called, so that the parse of a stretch weighs what its neighbourhood
// makes cheap. "Lately": refresh() first scales each table's counts down
// to below 2^(kKeptSequenceLog + 1) sequences (2^(kKeptLiteralLog + 1)
// literals), as the library's coder makes its tables for each block anew.
// A rare symbol costs at most 8 bits for a code and 10 for a literal byte:
// the coder's tables give every symbol they hold at least one state of
// 2^9 (a code of at most 11 bits for a literal), and a symbol priced far
// beyond that would never be chosen again once it had been rare.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ckpt {

constexpr int kPriceUnit = 16;  // prices are in 1/16 bits
constexpr unsigned kKeptSequenceLog = 9;
constexpr unsigned kKeptLiteralLog = 11;

class Prices {
 public:
  Prices();

  int literal(std::uint8_t b) const { return literal_[b]; }
  // A sequence after `ll` literals, of match length `ml` (3 or more) and
  // offset base `off_base` (1 to 3: a repeat offset; else distance + 3).
  int sequence(std::uint32_t ll, std::uint32_t ml, std::uint32_t off_base) const {
    return head(ll, off_base) + match_length(ml);
  }
  // The two parts of sequence(), which adds them: what the literal length
  // and the offset cost, and what the match length costs. A parse pricing
  // one match at many lengths takes the first once.
  int head(std::uint32_t ll, std::uint32_t off_base) const;
  int match_length(std::uint32_t ml) const {
    return ml < kTabledLengths ? ml_length_[ml] : match_length_beyond(ml);
  }

  void count_literals(const std::uint8_t* p, std::size_t n);
  void count_sequence(std::uint32_t ll, std::uint32_t ml, std::uint32_t off_base);
  void refresh();

 private:
  static constexpr int kLiteralCodes = 36;
  static constexpr int kMatchCodes = 53;
  static constexpr int kOffsetCodes = 32;
  // Match lengths below this have their price in a table.
  static constexpr std::uint32_t kTabledLengths = 131;

  int match_length_beyond(std::uint32_t ml) const;
  void table_lengths();

  int literal_[256];
  int ll_[kLiteralCodes];
  int ml_[kMatchCodes];
  int of_[kOffsetCodes];
  int ml_length_[kTabledLengths] = {};  // match_length() of lengths 3 and more
  std::uint32_t literal_count_[256] = {};
  std::uint32_t ll_count_[kLiteralCodes] = {};
  std::uint32_t ml_count_[kMatchCodes] = {};
  std::uint32_t of_count_[kOffsetCodes] = {};
};

}  // namespace ckpt
