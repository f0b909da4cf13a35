/*
 * Estimates the bits that literals and sequences will take, adapting to what a parse has emitted.
 * The counting methods tally symbols, refresh() fades those tallies and turns them into prices,
 * and the pricing methods read the result. Counting alone changes no price before the next
 * refresh().
 */
#include "match/prices.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>

namespace ckpt {
namespace {

inline unsigned highbit(std::uint32_t v) { return 31u - static_cast<unsigned>(__builtin_clz(v)); }

struct Code {
  unsigned code;
  unsigned extra_bits;
};

// Literal lengths 16 to 63 share codes 16 to 24 by these starts.
constexpr std::uint32_t kLiteralStarts[] = {16, 18, 20, 22, 24, 28, 32, 40, 48, 64};
constexpr unsigned kLiteralExtra[] = {1, 1, 1, 1, 2, 2, 3, 3, 4};
// Match lengths less 3 of 32 to 127 share codes 32 to 42.
constexpr std::uint32_t kMatchStarts[] = {32, 34, 36, 38, 40, 44, 48, 56, 64, 80, 96, 128};
constexpr unsigned kMatchExtra[] = {1, 1, 1, 1, 2, 2, 3, 3, 4, 4, 5};

Code literal_length_code(std::uint32_t ll) {
  if (ll < 16) return {ll, 0};
  // From 64 on, each code covers one power of two: 100 gives code 25 with 6 extra bits. A length
  // of 2^17 or more would index past the 36 prices.
  if (ll >= 64) return {highbit(ll) + 19, highbit(ll)};
  unsigned i = 0;
  while (ll >= kLiteralStarts[i + 1]) ++i;
  return {16 + i, kLiteralExtra[i]};
}

Code match_length_code(std::uint32_t ml) {
  // A length below 3 would wrap to a huge value here and give a code past the price table.
  const std::uint32_t m = ml - 3;
  if (m < 32) return {m, 0};
  if (m >= 128) return {highbit(m) + 36, highbit(m)};
  unsigned i = 0;
  while (m >= kMatchStarts[i + 1]) ++i;
  return {32 + i, kMatchExtra[i]};
}

// 16 log2(x), to within a sixteenth of a bit.
int log2_16(std::uint64_t x) {
  constexpr unsigned kTableBits = 12;
  static const auto table = [] {
    std::array<int, (1u << kTableBits) + 1> t{};
    for (std::size_t i = 1; i < t.size(); ++i) {
      t[i] = static_cast<int>(std::log2(static_cast<double>(i)) * kPriceUnit + 0.5);
    }
    return t;
  }();
  int shift = 0;
  // Each halving takes one from the logarithm, and `shift` adds it back: 10000 becomes 2500 after
  // two, giving 181 + 32 = 213, about 13.3 bits.
  while (x > (1u << kTableBits)) {
    x >>= 1;
    ++shift;
  }
  return table[x] + shift * kPriceUnit;
}

// Divides the counts by a power of two, so that they sum to less than
// 2^(log + 1).
template <std::size_t N>
void keep_recent(std::uint32_t (&count)[N], unsigned log) {
  std::uint64_t total = 0;
  for (std::uint32_t c : count) total += c;
  const std::uint64_t over = total >> log;
  if (over <= 1) return;
  // With log 9 and a total of 5000, `over` is 9 and the shift 3, leaving at most 625; counts below
  // 8 drop to zero.
  const unsigned shift = 63u - static_cast<unsigned>(__builtin_clzll(over));
  for (std::uint32_t& c : count) c >>= shift;
}

// Prices of symbols by their counts, one more than seen each, between
// `low` and `high`.
template <std::size_t N>
void prices_of(const std::uint32_t (&count)[N], int (&price)[N], int low, int high) {
  // Starting at N matches the one added to each count, so an unseen symbol still has a finite
  // price.
  std::uint64_t total = N;
  for (std::uint32_t c : count) total += c;
  const int all = log2_16(total);
  for (std::size_t i = 0; i < N; ++i) price[i] = std::clamp(all - log2_16(std::uint64_t{count[i]} + 1), low, high);
}

}  // namespace

Prices::Prices() {
  std::fill(std::begin(literal_), std::end(literal_), 7 * kPriceUnit);
  std::fill(std::begin(ll_), std::end(ll_), 1 * kPriceUnit);
  std::fill(std::begin(ml_), std::end(ml_), 1 * kPriceUnit);
  std::fill(std::begin(of_), std::end(of_), 5 * kPriceUnit);
  // Codes 0 and 1 hold offset bases 1 to 3, the repeat offsets, which start cheaper than new
  // distances.
  of_[0] = of_[1] = 3 * kPriceUnit;
  table_lengths();
}

int Prices::head(std::uint32_t ll, std::uint32_t off_base) const {
  const Code l = literal_length_code(ll);
  const unsigned o = highbit(off_base);
  // An offset's code is also its number of extra bits, so `o` serves as both index and bit count.
  return ll_[l.code] + of_[o] + static_cast<int>(l.extra_bits + o) * kPriceUnit;
}

int Prices::match_length_beyond(std::uint32_t ml) const {
  const Code m = match_length_code(ml);
  return ml_[m.code] + static_cast<int>(m.extra_bits) * kPriceUnit;
}

void Prices::table_lengths() {
  for (std::uint32_t ml = 3; ml < kTabledLengths; ++ml) ml_length_[ml] = match_length_beyond(ml);
}

void Prices::count_literals(const std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) ++literal_count_[p[i]];
}

void Prices::count_sequence(std::uint32_t ll, std::uint32_t ml, std::uint32_t off_base) {
  ++ll_count_[literal_length_code(ll).code];
  ++ml_count_[match_length_code(ml).code];
  ++of_count_[highbit(off_base)];
}

void Prices::refresh() {
  keep_recent(literal_count_, kKeptLiteralLog);
  keep_recent(ll_count_, kKeptSequenceLog);
  keep_recent(ml_count_, kKeptSequenceLog);
  keep_recent(of_count_, kKeptSequenceLog);
  prices_of(literal_count_, literal_, kPriceUnit, 10 * kPriceUnit);
  prices_of(ll_count_, ll_, kPriceUnit / 2, 8 * kPriceUnit);
  prices_of(ml_count_, ml_, kPriceUnit / 2, 8 * kPriceUnit);
  prices_of(of_count_, of_, kPriceUnit / 2, 8 * kPriceUnit);
  // Has to follow the new ml_ prices, or short matches would keep their old cost.
  table_lengths();
}

}  // namespace ckpt
