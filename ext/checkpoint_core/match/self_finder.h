// Matches of a segment's bytes in the target's own earlier bytes, nearby:
// a hash chain over the segment and the kSelfLookBack target bytes before
// it.
//
// Every position is chained to the last earlier one whose next kSelfKey
// bytes hash alike. A search walks the chain from the nearest position for
// at most kSelfDepth steps and reports the distances whose matches are
// longer than every nearer one's: the nearest source for each length, which
// is what a parse needs to price short matches against long ones. The
// target bytes before the segment are read only, and the same on any
// thread, so what a segment finds does not depend on the thread count.
//
// Memory: 4 bytes per position of the segment and its look-back, and a head
// table of 2^kSelfHeadBits slots (about 2.5 MiB for a 512 KiB segment).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/bytes.h"

namespace ckpt {

constexpr std::size_t kSelfKey = 4;
constexpr std::size_t kSelfLookBack = std::size_t{64} << 10;
constexpr unsigned kSelfHeadBits = 16;
constexpr std::size_t kSelfDepth = 16;
// Distances reported by one search, at most.
constexpr std::size_t kSelfCandidates = 8;

struct SelfMatch {
  std::uint32_t dist;
  std::uint32_t length;  // within the segment
};

class SelfFinder {
 public:
  // For target positions in [begin, end) of `target`, which must outlive
  // the finder; the look-back before `begin` is chained at once.
  SelfFinder(ByteView target, std::size_t begin, std::size_t end);

  // Writes to `out` the matches of the bytes at `p` in earlier positions,
  // of kSelfKey bytes or more, nearest first, each longer than the one
  // before; returns their count. A search stops once a match reaches `enough` bytes. `p` is then
  // chained: the positions searched must increase, and any skipped are
  // never found.
  std::size_t find(std::size_t p, std::size_t enough, SelfMatch* out);

 private:
  void insert(std::size_t p);

  const std::uint8_t* data_;
  std::size_t size_;  // the target's
  std::size_t from_;  // the first position chained
  std::size_t end_;
  std::vector<std::uint32_t> head_;   // by hash: the last position chained, from_-relative, + 1
  std::unique_ptr<std::uint32_t[]> chain_;  // by position: the one before it of the same hash, likewise
};

}  // namespace ckpt
