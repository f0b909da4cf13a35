// zlib's level-1 parse, reproduced exactly on the caller's buffer in
// absolute positions, and the buffers its symbols go into.
//
// zlib's level 1 is a greedy parse: at each position it inserts the 3-byte
// string there into a hash chain, looks at up to 4 earlier positions with
// the same hash, takes the longest match of at least 3 bytes (stopping at
// one of 8 or more), and otherwise emits a literal. After a match of at
// most 4 bytes the positions inside it are inserted too; after a longer one
// they are skipped. Every 16383 symbols the block is flushed (the block
// coder's business). Where zlib's sliding 64 KiB window shows in its
// choices, the parse follows it:
//
// - zlib keeps window-relative 16-bit positions and slides the window by
//   32 KiB when the next symbol starts 65275 bytes into it (at the end of the
//   input: when fewer than 262 bytes are left and it is 65274 bytes in).
//   Sliding drops positions that no lookup can reach any more, with one
//   exception that shows: window index 0 doubles as the chain terminator, so
//   the string at the window's first byte is never a candidate. We track the
//   window base ("base") exactly and reject candidates at or below it.
// - A candidate is tried when the chain head is at most 32506 bytes back;
//   the chain is followed while entries are less than 32506 back.
// - Bytes beyond the end of the data never change a decision: zlib caps the
//   "nice" length and the result at the bytes left, so comparing only real
//   bytes up to that cap gives the same choices.
// - A block may be stored only while its first byte is still in zlib's window
//   (block_start >= 0 after slides), i.e. when the block starts at or after
//   the window base in effect at the flush.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/bytes.h"
#include "deflate/encode/level1_codes.h"

namespace ckpt {
namespace deflate_detail {

struct MatchTables {
  std::uint32_t head[kHashSize];
  std::uint32_t prev[kWSize];
};

// A slide of zlib's window, at the loop top of symbol `index`.
struct Slide {
  std::size_t index;
  std::size_t pos;
  std::size_t base_after;
};

constexpr std::size_t kCheckpointEvery = 256;  // symbols between recorded positions

// Symbols of one stretch of parse, with what is needed to find positions
// in it and the window base at any symbol.
// Written before read, so not zero-filled.
using Words = std::vector<std::uint32_t, DefaultInitAllocator<std::uint32_t>>;

struct SymBuffer {
  Words syms;
  Words checkpoints;  // position of symbol k * kCheckpointEvery
  std::vector<Slide> slides;
  std::size_t count = 0;
  std::size_t start_pos = 0;   // where symbol 0 starts
  std::size_t start_base = 0;  // window base before the loop top of symbol 0
  std::size_t end_pos = 0;     // after the last symbol: where the parse continues
  std::size_t end_base = 0;

  void allocate(std::size_t cap) {
    if (syms.size() < cap) {
      syms.resize(cap);
      checkpoints.resize(cap / kCheckpointEvery + 2);
    }
  }
  std::size_t capacity() const { return syms.size(); }
  void start(std::size_t pos, std::size_t base) {
    count = 0;
    slides.clear();
    start_pos = end_pos = pos;
    start_base = end_base = base;
  }
  std::size_t pos_of(std::size_t k) const {
    if (k >= count) return end_pos;
    std::size_t i = k - k % kCheckpointEvery;
    std::size_t p = checkpoints[i / kCheckpointEvery];
    for (; i < k; ++i) p += symbol_length(syms[i]);
    return p;
  }
  // Window base before the loop top of symbol k.
  std::size_t base_before(std::size_t k) const {
    std::size_t b = start_base;
    for (const Slide& s : slides) {
      if (s.index >= k) break;
      b = s.base_after;
    }
    return b;
  }
  // First symbol index whose position is at least `target` (count if none).
  std::size_t index_at(std::size_t target, std::size_t& pos) const {
    if (count == 0 || target <= start_pos) {
      pos = count == 0 ? end_pos : start_pos;
      return 0;
    }
    std::size_t lo = 0;
    std::size_t hi = (count - 1) / kCheckpointEvery;
    while (lo < hi) {
      const std::size_t mid = (lo + hi + 1) / 2;
      if (checkpoints[mid] <= target) {
        lo = mid;
      } else {
        hi = mid - 1;
      }
    }
    std::size_t k = lo * kCheckpointEvery;
    std::size_t p = checkpoints[lo];
    while (k < count && p < target) p += symbol_length(syms[k++]);
    pos = p;
    return k;
  }
};

// Window base zlib would most likely have when a symbol starts at `pos`;
// only a guess for a parse that starts there, checked before it is trusted.
std::size_t guess_base(std::size_t pos);

class Parser {
 public:
  Parser(const std::uint8_t* data, std::size_t n) : data_(data), n_(n) {}

  // Continues the parse of `buf` (from buf.end_pos, base buf.end_base) while
  // the next symbol starts before `stop` and fewer than `cap` symbols are
  // held. When the parse reaches the end of the data with room left, it
  // takes zlib's last look at the window there, which can slide it once more.
  void run(MatchTables& t, SymBuffer& buf, std::size_t stop, std::size_t cap) const;

 private:
  std::size_t refill_point(std::size_t base) const;
  // zlib's fill_window at a loop top: it runs when fewer than 262 bytes are
  // ahead in the window, and slides when the position is far enough in.
  bool slide_due(std::size_t pos, std::size_t base) const;

  // longest_match with at least 8 bytes ahead; `sv` holds them.
  unsigned longest_match_fast(const MatchTables& t, std::size_t pos, std::uint32_t cur, std::size_t base,
                              std::size_t avail, std::uint64_t sv, std::size_t& match) const;
  unsigned longest_match(const MatchTables& t, std::size_t pos, std::uint32_t cur, std::size_t base, std::size_t avail,
                         std::size_t& match) const;

  const std::uint8_t* data_;
  std::size_t n_;
};

// A stretch [from, to) of one buffer's symbols; the final stream is a list
// of them.
struct Piece {
  const SymBuffer* buf;
  std::size_t from;
  std::size_t to;
};

// Hands the `count` symbols of `stream` from symbol `idx` of piece `piece`
// on to `visit(first, n)` as runs within one buffer, and leaves piece and
// idx after them (at the next piece's first symbol when a piece ends and
// another follows).
template <typename Visit>
void walk_pieces(const std::vector<Piece>& stream, std::size_t& piece, std::size_t& idx, std::size_t count,
                 Visit visit) {
  while (count > 0) {
    const std::size_t here = std::min(count, stream[piece].to - idx);
    visit(stream[piece].buf->syms.data() + idx, here);
    count -= here;
    idx += here;
    if (idx == stream[piece].to && piece + 1 < stream.size()) {
      ++piece;
      idx = stream[piece].from;
    }
  }
}

}  // namespace deflate_detail
}  // namespace ckpt
