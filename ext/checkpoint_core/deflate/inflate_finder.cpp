/*
 * Scans a deflate stream bit by bit for a place where a block could start, so that decoding can
 * begin mid-stream. Cheap bit tests reject most positions, and only survivors get the full dynamic
 * header read. The caller's decoder is set up as part of a hit. A hit is only plausible;
 * same_start tells whether a known block position agrees with it.
 */
#include "deflate/inflate_finder.h"

#include <algorithm>

namespace ckpt {
namespace inflate_finder {
namespace {

using inflate_bits::load_le64;

// 64 bits from byte `byte` on, zeros past the end.
std::uint64_t word_at(const std::uint8_t* data, std::size_t size, std::size_t byte) {
  if (byte + 8 <= size) return load_le64(data + byte);
  std::uint64_t w = 0;
  for (std::size_t i = 0; i < 8 && byte + i < size; ++i) w |= std::uint64_t{data[byte + i]} << (8 * i);
  return w;
}

std::uint64_t bits_at(const std::uint8_t* data, std::size_t size, std::uint64_t bit) {
  const std::size_t byte = static_cast<std::size_t>(bit >> 3);
  const unsigned shift = static_cast<unsigned>(bit & 7);
  std::uint64_t v = word_at(data, size, byte) >> shift;
  // Shifting by 64 is undefined, so a byte-aligned position must skip the second word.
  if (shift != 0) v |= word_at(data, size, byte + 8) << (64 - shift);
  return v;
}

unsigned len_field(const std::uint8_t* p) { return p[0] | (unsigned{p[1]} << 8); }

// The second field is the complement of the first: 0x0005 pairs with 0xFFFA.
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
  // The next header starts on a byte boundary, so its type is in bits 1 and 2. Type 3 is invalid,
  // and a stored block has its LEN one byte on.
  const unsigned type = (data[next] >> 1) & 3;
  if (type == 3) return false;
  if (type == 0 && next + 5 <= size && !stored_lengths_match(data + next + 1)) return false;
  return true;
}

// The cheap part of the dynamic-header check: sizes in range and a complete
// code-length code. `v` holds the 64 bits from the candidate on, `lens` the
// 64 from 17 bits further (where the code-length code's lengths start).
bool dynamic_prefilter(std::uint64_t v, std::uint64_t lens) {
  if ((v & 6) != 4) return false;
  if (((v >> 3) & 31) > 29 || ((v >> 8) & 31) > 29) return false;
  const unsigned ncode = static_cast<unsigned>((v >> 13) & 15) + 4;
  // A code of length len takes 128 >> len of a space of 128: two of length 1 give 64 + 64, a
  // complete code.
  unsigned kraft = 0;
  for (unsigned i = 0; i < ncode; ++i) {
    const unsigned len = static_cast<unsigned>((lens >> (3 * i)) & 7);
    if (len != 0) kraft += 128u >> len;
  }
  return kraft == 128;
}

bool dynamic_candidate(inflate_chunk::Decoder& d, const std::uint8_t* data, std::size_t size,
                       std::uint64_t bit) {
  inflate_chunk::start_at_header(d, data, size, bit);
  d.last = d.in.take(1) != 0;
  d.in.consume(2);
  return inflate_chunk::read_dynamic_header(d);
}

}  // namespace

bool find_block_start(inflate_chunk::Decoder& d, const std::uint8_t* data, std::size_t size,
                      std::uint64_t from, std::uint64_t to, BlockStart& found,
                      const std::atomic<bool>* cancel) {
  const std::uint64_t end = std::min<std::uint64_t>(to, std::uint64_t{size} * 8);
  for (std::uint64_t byte = from >> 3; byte * 8 < end; ++byte) {
    // Polled every 4096 bytes; a cancelled search returns false, just like one that found nothing.
    if ((byte & 0xFFF) == 0 && cancel != nullptr && cancel->load(std::memory_order_relaxed)) {
      return false;
    }
    const std::size_t b = static_cast<std::size_t>(byte);
    const std::uint64_t lo = word_at(data, size, b);
    const std::uint64_t hi = word_at(data, size, b + 8);
    for (unsigned shift = 0; shift < 8; ++shift) {
      const std::uint64_t bit = byte * 8 + shift;
      if (bit < from) continue;
      if (bit >= end) return false;
      // Padding hides where a stored header began: with b = 10, LEN at byte 11 fits any start from
      // bit 78 to 85. The + 2 keeps the earliest of these at or past `from`.
      if (shift == 5 && byte * 8 >= from + 2) {
        bool last = false;
        if (stored_candidate(data, size, b + 1, last)) {
          inflate_chunk::start_in_stored(d, data, size, b + 1, last);
          found = BlockStart{bit, true, b + 1, last};
          return true;
        }
      }
      const std::uint64_t v = shift == 0 ? lo : (lo >> shift) | (hi << (64 - shift));
      if ((v & 6) != 4) continue;
      // Here the shift is at least 17, so neither side reaches 64.
      const std::uint64_t lens = (lo >> (shift + 17)) | (hi << (64 - shift - 17));
      if (dynamic_prefilter(v, lens) && dynamic_candidate(d, data, size, bit)) {
        found = BlockStart{bit, false, 0, false};
        return true;
      }
    }
  }
  return false;
}

bool same_start(const std::uint8_t* data, std::size_t size, std::uint64_t at,
                const BlockStart& start) {
  if (!start.stored) return at == start.bit;
  // A stored hit holds the latest possible header bit, so any start that rounds up to the same LEN
  // byte matches if type and final flag agree.
  if ((at + 3 + 7) / 8 != start.len_byte) return false;
  const std::uint64_t v = bits_at(data, size, at);
  return (v & 6) == 0 && ((v & 1) != 0) == start.last;
}

}  // namespace inflate_finder
}  // namespace ckpt
