/*
 * Appends bit strings that begin on a byte boundary to a sink standing at any bit offset, by
 * 64-bit words and then bytes for the tail.
 */
#include "deflate/encode/bit_sink.h"

namespace ckpt {
namespace deflate_detail {

void BitSink::append(const std::uint8_t* src, std::uint64_t nbits) {
  flush();
  const unsigned s = bits_;
  const std::size_t words = static_cast<std::size_t>(nbits / 64);
  std::uint8_t* dst = p_ + pos_;
  // Kept apart because the carry's shift by 64 - s would be undefined for s = 0.
  if (s == 0) {
    std::memcpy(dst, src, words * 8);
  } else {
    std::uint64_t carry = acc_;
    for (std::size_t i = 0; i < words; ++i) {
      const std::uint64_t w = load_u64le(src + 8 * i);
      store_u64le(dst + 8 * i, carry | (w << s));
      // With s = 3, the top 3 bits of each word wait here to become the low bits of the next.
      carry = w >> (64 - s);
    }
    acc_ = carry;
  }
  pos_ += words * 8;
  src += words * 8;
  unsigned rest = static_cast<unsigned>(nbits - std::uint64_t{words} * 64);
  while (rest != 0) {
    const unsigned n = rest < 8 ? rest : 8;
    flush();
    put(*src++ & ((1u << n) - 1), n);
    rest -= n;
  }
}

void join_bits(BitSink& sink, const std::uint8_t* src, const GroupBits& group) {
  sink.reserve(static_cast<std::size_t>(group.bits / 8) + 16);
  if (!group.marked) {
    sink.append(src, group.bits);
    return;
  }
  sink.append(src, group.mark_bits);
  sink.align();
  // Source bits between mark_bits and byte mark_pos are skipped, since align has already padded
  // the sink at its own offset.
  sink.append(src + group.mark_pos, group.bits - std::uint64_t{group.mark_pos} * 8);
}

}  // namespace deflate_detail
}  // namespace ckpt
