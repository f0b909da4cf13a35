/*
 * Guesses where a deflate block begins by scanning the input byte by byte and testing the bit
 * positions in each. find_block_start masks out positions with the wrong type bits, runs a cheap
 * table-based check on the rest and parses the full header only for survivors. Stored blocks are
 * recognised by their length fields instead. A hit leaves the decoder set up on that block;
 * same_start later tells whether the real boundary agrees.
 */
#include "deflate/decode/inflate_finder.h"

#include <algorithm>

namespace ckpt {
namespace deflate_detail {
namespace {

// 64 bits from byte `byte` on, zeros past the end.
std::uint64_t word_at(const std::uint8_t* data, std::size_t size, std::size_t byte) {
  if (byte + 8 <= size) return load_u64le(data + byte);
  std::uint64_t w = 0;
  for (std::size_t i = 0; i < 8 && byte + i < size; ++i) w |= std::uint64_t{data[byte + i]} << (8 * i);
  return w;
}

std::uint64_t bits_at(const std::uint8_t* data, std::size_t size, std::uint64_t bit) {
  const std::size_t byte = static_cast<std::size_t>(bit >> 3);
  const unsigned shift = static_cast<unsigned>(bit & 7);
  std::uint64_t v = word_at(data, size, byte) >> shift;
  if (shift != 0) v |= word_at(data, size, byte + 8) << (64 - shift);
  return v;
}

unsigned len_field(const std::uint8_t* p) { return p[0] | (unsigned{p[1]} << 8); }

bool stored_lengths_match(const std::uint8_t* p) { return (len_field(p) ^ len_field(p + 2)) == 0xFFFFu; }

// A stored block whose LEN is at byte j: its header bits end just before j.
bool stored_candidate(const std::uint8_t* data, std::size_t size, std::size_t j, bool& last) {
  if (j == 0 || j + 4 > size) return false;
  if ((data[j - 1] >> 6) != 0) return false;  // the block type bits
  if (!stored_lengths_match(data + j)) return false;
  last = ((data[j - 1] >> 5) & 1) != 0;
  const std::size_t next = j + 4 + len_field(data + j);
  if (next > size) return false;
  if (last || next == size) return true;
  const unsigned type = (data[next] >> 1) & 3;
  if (type == 3) return false;
  // A following stored block starts at bit 0 here, so its LEN is one byte on; it is compared only
  // when all four length bytes are in the input.
  if (type == 0 && next + 5 <= size && !stored_lengths_match(data + next + 1)) return false;
  return true;
}

// Kraft sums of four 3-bit code lengths at once, in 128ths.
struct KraftTable {
  std::uint16_t sum[4096];
  KraftTable() {
    for (unsigned i = 0; i < 4096; ++i) {
      unsigned total = 0;
      for (unsigned k = 0; k < 4; ++k) {
        const unsigned len = (i >> (3 * k)) & 7;
        // A code of length len takes 128 >> len of the space: 1, 2, 3, 3 gives 64 + 32 + 16 + 16 =
        // 128, a complete code.
        if (len != 0) total += 128u >> len;
      }
      sum[i] = static_cast<std::uint16_t>(total);
    }
  }
};

const KraftTable& kraft_table() {
  static const KraftTable table;
  return table;
}

// The cheap part of the dynamic-header check: sizes in range and a complete
// code-length code. `v` holds the 64 bits from the candidate on, `lens` the
// 64 from 17 bits further (where the code-length code's lengths start).
bool dynamic_prefilter(const KraftTable& kraft, std::uint64_t v, std::uint64_t lens) {
  if (((v >> 3) & 31) > kLCodes - kLiterals - 1 || ((v >> 8) & 31) > kDCodes - 1) return false;
  const unsigned ncode = static_cast<unsigned>((v >> 13) & 15) + 4;
  // Bits past the ncode lengths belong to later data and would spoil the sum: ncode 4 keeps 12
  // bits, 19 keeps 57.
  const std::uint64_t used = ncode == kBLCodes ? ~std::uint64_t{0} >> 7 : (std::uint64_t{1} << (3 * ncode)) - 1;
  lens &= used;
  const unsigned total = kraft.sum[lens & 0xFFF] + kraft.sum[(lens >> 12) & 0xFFF] +
                         kraft.sum[(lens >> 24) & 0xFFF] + kraft.sum[(lens >> 36) & 0xFFF] +
                         kraft.sum[(lens >> 48) & 0xFFF];
  return total == 128;
}

bool dynamic_candidate(deflate_detail::Decoder& d, const std::uint8_t* data, std::size_t size,
                       std::uint64_t bit) {
  // Restarts first, since a rejected candidate may have left the decoder midway. The type bits are
  // skipped below because the caller's mask has already matched them.
  deflate_detail::start_at_header(d, data, size, bit);
  d.last = d.in.take(1) != 0;
  d.in.consume(2);
  return deflate_detail::read_dynamic_header(d);
}

}  // namespace

bool find_block_start(deflate_detail::Decoder& d, const std::uint8_t* data, std::size_t size,
                      std::uint64_t from, std::uint64_t to, BlockStart& found,
                      const std::atomic<bool>* cancel) {
  const KraftTable& kraft = kraft_table();
  const std::uint64_t end = std::min<std::uint64_t>(to, std::uint64_t{size} * 8);
  for (std::uint64_t byte = from >> 3; byte * 8 < end; ++byte) {
    // Polled once per 4096 bytes; a cancelled search returns false just as an exhausted one does.
    if ((byte & 0xFFF) == 0 && cancel != nullptr && cancel->load(std::memory_order_relaxed)) {
      return false;
    }
    const std::size_t b = static_cast<std::size_t>(byte);
    const std::uint64_t lo = word_at(data, size, b);
    const std::uint64_t hi = word_at(data, size, b + 8);
    // Bit positions in this byte whose two type bits read "dynamic", and
    // the one whose stored LEN would start at the next byte.
    unsigned dynamic = static_cast<unsigned>((~lo >> 1) & (lo >> 2) & 0xFF);
    const std::uint64_t first = byte * 8;
    if (first < from) dynamic &= ~0u << (from - first);
    if (end - first < 8) dynamic &= (1u << (end - first)) - 1;
    // Headers at first - 2 to first + 5 all round up to the same LEN byte, so first >= from + 2
    // keeps the earliest of them in range.
    bool stored_here = first + 5 >= from && first + 5 < end && first >= from + 2;
    while (dynamic != 0 || stored_here) {
      // Candidates go in ascending bit order, the stored one at bit 5; 8 means no dynamic position
      // remains and avoids the undefined __builtin_ctz(0).
      const unsigned shift = dynamic != 0 ? static_cast<unsigned>(__builtin_ctz(dynamic)) : 8;
      if (stored_here && shift >= 5) {
        bool last = false;
        if (stored_candidate(data, size, b + 1, last)) {
          deflate_detail::start_in_stored(d, data, size, b + 1, last);
          found = BlockStart{first + 5, true, b + 1, last};
          return true;
        }
        stored_here = false;
        if (shift == 8) break;
      }
      dynamic &= dynamic - 1;
      const std::uint64_t v = shift == 0 ? lo : (lo >> shift) | (hi << (64 - shift));
      // The fields before the lengths take 3 + 5 + 5 + 4 = 17 bits; unlike for `v`, a zero shift
      // needs no special case.
      const std::uint64_t lens = (lo >> (shift + 17)) | (hi << (64 - shift - 17));
      if (dynamic_prefilter(kraft, v, lens) && dynamic_candidate(d, data, size, first + shift)) {
        found = BlockStart{first + shift, false, 0, false};
        return true;
      }
    }
  }
  return false;
}

bool same_start(const std::uint8_t* data, std::size_t size, std::uint64_t at,
                const BlockStart& start) {
  if (!start.stored) return at == start.bit;
  // Skips the three header bits and rounds up to a byte: bit 13 gives byte 2, bit 14 gives byte 3.
  if ((at + 3 + 7) / 8 != start.len_byte) return false;
  const std::uint64_t v = bits_at(data, size, at);
  // The candidate's final bit was read at the latest possible header position, so a header that
  // really starts earlier must be checked for its own.
  return (v & 6) == 0 && ((v & 1) != 0) == start.last;
}

}  // namespace deflate_detail
}  // namespace ckpt
