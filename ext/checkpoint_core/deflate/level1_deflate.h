// Raw deflate of a whole buffer that is byte for byte the stream zlib makes
// with deflateInit2(level 1, Z_DEFLATED, -15, memLevel 8,
// Z_DEFAULT_STRATEGY) and one deflate(Z_FINISH) call over all of it, run on
// several threads for large inputs.
//
// The stream is zlib's for every input, whichever thread count is used, so
// a rebuilt "model.dat" is the same whether zlib or this encoder made it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/bytes.h"

namespace ckpt {

// Deflates `content` into `out` (resized to the stream's length). When `crc`
// is not null it receives the CRC-32 of `content` (zlib's crc32 from 0),
// computed alongside. Threads are started for the call and joined before it
// returns; their number follows the calling thread's budget
// (common/thread_budget.h), and small inputs are done on the calling thread
// alone. Content done on several threads reports its progress to the work
// control current on the calling thread, between rounds of one chunk per
// thread, and stops there when asked to. False when memory runs out in any
// thread or the work was stopped; `out` is then unspecified.
bool deflate_level1(ByteView content, Bytes& out, std::uint32_t* crc);

// The same with the split chosen by the caller, for tests: `threads` in all
// (1 = the one-pass encoder on the calling thread), `chunk_size` bytes of
// content per parse task, each task starting `overlap` bytes ahead of its
// chunk. Out-of-range values are clamped.
struct Level1Split {
  unsigned threads = 1;
  std::size_t chunk_size = 0;
  std::size_t overlap = 0;
};
bool deflate_level1_split(ByteView content, Bytes& out, std::uint32_t* crc, const Level1Split& split);

// The split deflate_level1 uses for `size` bytes when `threads` are
// available (a single thread below the size where threads stop paying).
Level1Split level1_split_for(std::size_t size, unsigned threads);

}  // namespace ckpt
