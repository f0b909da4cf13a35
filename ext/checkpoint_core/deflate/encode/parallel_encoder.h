// The level-1 encoder on several threads, giving the one-pass stream bit
// for bit.
//
// Work proceeds in rounds of one chunk per thread. Each task parses its
// chunk starting `overlap` bytes early with empty tables and a guessed base,
// then, still in parallel, searches the point where it may take over from
// its predecessor's parse (agreement_walk.h); the search is redone in order
// only when that predecessor itself took over later than where the search
// began. Where no such point is found before the predecessor's stream ends,
// its state is carried on in order through the next chunk (still watching
// for the point), so the result is exactly the one-pass stream.
//
// Blocks are cut from that stream every 16383 symbols, coded in parallel
// into separate bit buffers and joined with bit shifts; the join of one
// round runs beside the next round's parse. Memory per thread is fixed: a
// symbol buffer of (chunk + overlap) entries, its fallback twin when needed,
// the two 128 KiB hash tables and the bit buffer of one chunk's blocks.
//
// Between rounds the encoder reports its progress to the work control
// current on the calling thread and stops when it is asked to.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/bytes.h"
#include "common/thread_team.h"

namespace ckpt {
namespace deflate_detail {

// Deflates data[0, n) on `team` in chunks of `chunk` bytes, each parsed from
// `overlap` bytes early, into `out` (resized to the stream), with the CRC-32
// of the data in *crc when crc is not null. n must exceed chunk and fit
// 32-bit positions. False when a task fails (out of memory) or the work
// control current on the calling thread asks to stop; `out` is then
// unspecified.
bool deflate_parallel(const std::uint8_t* data, std::size_t n, Team& team, std::size_t chunk, std::size_t overlap,
                      Bytes& out, std::uint32_t* crc);

}  // namespace deflate_detail
}  // namespace ckpt
