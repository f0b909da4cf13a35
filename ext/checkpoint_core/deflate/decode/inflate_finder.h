// Finds where a block of a raw deflate stream may start, from an arbitrary
// bit, without knowing what came before.
//
// Only dynamic and stored blocks are looked for (a fixed block's header is
// three bits and proves nothing). A dynamic candidate must describe code
// sets zlib accepts in full; a stored candidate must have LEN = ~NLEN and
// be followed, where the input shows it, by something that can be a block
// header. A candidate is only ever a guess: the driver trusts it once the
// decode before it ends on the same boundary.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "deflate/decode/inflate_chunk.h"

namespace ckpt {
namespace deflate_detail {

struct BlockStart {
  std::uint64_t bit = 0;      // the header's first bit (for stored: the latest it can be)
  bool stored = false;
  std::size_t len_byte = 0;   // stored: where LEN lies
  bool last = false;          // stored: the final-block bit
};

// The first candidate with its header at or after bit `from` and before
// bit `to`; on success the decoder stands ready to decode its block. A
// stored candidate is taken only when every header position that leads to
// its LEN lies at or after `from`.
bool find_block_start(deflate_detail::Decoder& d, const std::uint8_t* data, std::size_t size,
                      std::uint64_t from, std::uint64_t to, BlockStart& found,
                      const std::atomic<bool>* cancel);

// Whether decoding from a block boundary at bit `at` is the same decode as
// from candidate `start`: the same bit, or for a stored block the same
// final bit and LEN field (the padding before LEN is read by no rule).
bool same_start(const std::uint8_t* data, std::size_t size, std::uint64_t at,
                const BlockStart& start);

}  // namespace deflate_detail
}  // namespace ckpt
