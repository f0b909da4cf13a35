// The bit reader of the deflate decoder: least significant bit first, over
// the whole compressed input, at any bit position.
//
// Reading on past the end yields zero bits, so that the decoder's fast path
// needs no bounds check per code; a decode that has consumed bits past the
// end has failed (the stream ends early), which the decoder checks before
// it accepts a block end, and past_end() bounds every loop that reads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/bytes.h"

namespace ckpt {
namespace deflate_detail {

struct BitReader {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::size_t next = 0;    // next byte to load (may pass `size`: zeros)
  std::uint64_t bits = 0;  // loaded, not yet consumed, lowest first
  unsigned count = 0;      // how many of `bits` are valid

  void start(const std::uint8_t* d, std::size_t n, std::uint64_t bit) {
    data = d;
    size = n;
    next = static_cast<std::size_t>(bit >> 3);
    bits = 0;
    count = 0;
    refill();
    consume(static_cast<unsigned>(bit & 7));
  }

  // At least 56 valid bits afterwards.
  void refill() {
    if (next + 8 <= size) {
      bits |= load_u64le(data + next) << count;
      next += (63 - count) >> 3;
      count |= 56;
      return;
    }
    while (count <= 56) {
      const std::uint64_t byte = next < size ? data[next] : 0;
      bits |= byte << count;
      ++next;
      count += 8;
    }
  }

  std::uint32_t peek(unsigned n) const { return static_cast<std::uint32_t>(bits & ((std::uint64_t{1} << n) - 1)); }
  void consume(unsigned n) {
    bits >>= n;
    count -= n;
  }
  std::uint32_t take(unsigned n) {
    const std::uint32_t v = peek(n);
    consume(n);
    return v;
  }

  std::uint64_t bit_pos() const { return std::uint64_t{next} * 8 - count; }
  // Every valid bit left is a padding zero: the decode has read past the
  // end of its input.
  bool past_end() const { return next > size + 8; }
  bool within_input() const { return bit_pos() <= std::uint64_t{size} * 8; }
};

}  // namespace deflate_detail
}  // namespace ckpt
