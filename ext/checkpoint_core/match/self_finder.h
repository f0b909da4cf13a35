// Matches of a segment's bytes in the target's own earlier bytes, nearby:
// the segment's positions searched so far and the kSelfLookBack target
// bytes before the segment.
//
// Positions are kept by the hash of their next kSelfKey bytes in buckets of
// kSelfWays positions and their keys, newest first, a bucket being one
// cache line: a search reads one bucket of the segment's table and, where
// the segment gave no match of kSelfBackBelow bytes, one of the look-back's,
// and reports the distances whose matches are longer than every nearer
// one's (the nearest source for each length, which is what a parse needs
// to price short matches against long ones). A bucket that is full drops
// its oldest position.
//
// The tables cost time to set up, which a segment that is mostly long
// matches (searched at few of its positions) never pays: searches find
// nothing and keep nothing until the segment has made kSelfStart of them at
// one position in kSelfDensity or more since its start; then the segment's
// table is made, and the look-back's (every position of it) once the same
// holds for kSelfWarmUp searches. Which searches see what depends only on
// the segment's own searches, and the look-back is target bytes, the same
// on any thread: what a segment finds does not depend on the thread count.
//
// Memory: two tables of 2^kSelfBucketBits buckets of 64 bytes (4 MiB in
// all), each allocated when first used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/bytes.h"

namespace ckpt {

constexpr std::size_t kSelfKey = 4;
constexpr std::size_t kSelfLookBack = std::size_t{512} << 10;
constexpr std::size_t kSelfBackBelow = 8;
constexpr std::size_t kSelfStart = std::size_t{1} << 10;
constexpr std::size_t kSelfWarmUp = std::size_t{16} << 10;
constexpr std::size_t kSelfDensity = 2;
constexpr unsigned kSelfBucketBits = 15;
constexpr std::size_t kSelfWays = 8;
// Distances reported by one search, at most.
constexpr std::size_t kSelfCandidates = 8;

struct SelfMatch {
  std::uint32_t dist;
  std::uint32_t length;  // within the segment, at most the search's `enough`
};

class SelfFinder {
 public:
  // For target positions in [begin, end) of `target`, which must outlive
  // the finder; `end` is at most 2^32 - 1.
  SelfFinder(ByteView target, std::size_t begin, std::size_t end);

  // Writes to `out` the matches of the bytes at `p` in earlier positions,
  // of kSelfKey bytes or more, nearest first, each longer than the one
  // before; returns their count. Lengths are counted up to `enough` bytes
  // (or the segment's end), and a search stops at a match that long. `p`
  // is then kept: the positions searched must increase, and any skipped
  // are never found.
  std::size_t find(std::size_t p, std::size_t enough, SelfMatch* out);

 private:
  struct Bucket {
    std::uint32_t pos[kSelfWays];  // positions + 1, newest first; 0: none
    std::uint32_t key[kSelfWays];  // their next kSelfKey bytes
  };

  static void keep(Bucket& b, std::size_t p, std::uint32_t key);
  void build_look_back();
  // Reports from bucket `b` as find() states; false once `enough` is
  // reached or `out` is full.
  bool search(const Bucket& b, std::uint32_t key, std::size_t p, std::size_t enough, SelfMatch* out,
              std::size_t& count, std::size_t& best) const;

  const std::uint8_t* data_;
  std::size_t size_;  // the target's
  std::size_t begin_;
  std::size_t end_;
  std::size_t searches_ = 0;
  std::unique_ptr<Bucket[]> near_;  // the segment's positions searched
  std::unique_ptr<Bucket[]> back_;  // the look-back's, once built
};

}  // namespace ckpt
