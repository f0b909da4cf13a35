// The finder of a segment's matches in the target's own nearby bytes.
#include "match/self_finder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "common/bytes.h"
#include "noise_bytes.h"

namespace ckpt {
namespace {

std::vector<SelfMatch> search(SelfFinder& f, std::size_t p, std::size_t enough = 1 << 20) {
  SelfMatch out[kSelfCandidates];
  const std::size_t n = f.find(p, enough, out);
  return std::vector<SelfMatch>(out, out + n);
}

// Searches every position of [from, to) but `last`, then returns what `last`
// finds (last >= to means it is searched after them).
std::vector<SelfMatch> after_warm_up(SelfFinder& f, std::size_t from, std::size_t to, std::size_t last,
                                     std::size_t enough = 1 << 20) {
  for (std::size_t p = from; p < to; ++p) {
    if (p != last) search(f, p, enough);
  }
  return search(f, last, enough);
}

// A segment of noise with copies of one 24-byte piece at rising lengths
// nearer and nearer the position searched: each nearer copy that is shorter
// than a farther one is still reported, nearest first, and a copy no longer
// than a nearer one is not.
TEST(SelfFinder, NearestSourceOfEachLength) {
  Bytes t = noise(kSelfStart + 40000, 1);
  const std::size_t p = kSelfStart + 30000;
  const Bytes piece = noise(32, 2);
  std::memcpy(t.data() + p, piece.data(), 24);
  struct Copy {
    std::size_t at;
    std::size_t length;
  };
  // Farthest first.
  const Copy copies[] = {{p - 20000, 24}, {p - 15000, 6}, {p - 9000, 12}, {p - 5000, 5}, {p - 3000, 8}};
  for (const Copy& c : copies) {
    std::memcpy(t.data() + c.at, piece.data(), c.length);
    t[c.at + c.length] = static_cast<std::uint8_t>(piece[c.length] ^ 0xFF);
  }
  SelfFinder f(view_of(t), 0, t.size());
  const std::vector<SelfMatch> got = after_warm_up(f, 0, p, p);
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> want = {{3000, 8}, {9000, 12}, {20000, 24}};
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t k = 0; k < want.size(); ++k) {
    EXPECT_EQ(got[k].dist, want[k].first) << k;
    EXPECT_EQ(got[k].length, want[k].second) << k;
  }
  // A search stops at a match of `enough` bytes, and counts no further.
  SelfFinder g(view_of(t), 0, t.size());
  const std::vector<SelfMatch> first = after_warm_up(g, 0, p, p, 10);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[1].dist, 9000u);
  EXPECT_EQ(first[1].length, 10u);
}

// Lengths stop at the segment's end; positions never searched and the first
// kSelfStart searches are never found.
TEST(SelfFinder, BoundsOfWhatIsFound) {
  const Bytes piece = noise(64, 3);
  Bytes t = noise(kSelfStart + 20000, 4);
  const std::size_t a = kSelfStart + 1000;
  const std::size_t b = kSelfStart + 9000;
  std::memcpy(t.data() + a, piece.data(), piece.size());
  std::memcpy(t.data() + b, piece.data(), piece.size());
  {
    SelfFinder f(view_of(t), 0, b + 20);  // the segment ends 20 bytes into the copy
    const std::vector<SelfMatch> got = after_warm_up(f, 0, b, b);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].dist, b - a);
    EXPECT_EQ(got[0].length, 20u);
  }
  {
    SelfFinder f(view_of(t), 0, t.size());
    for (std::size_t p = 0; p < b; ++p) {
      if (p != a) search(f, p);
    }
    EXPECT_TRUE(search(f, b).empty());  // a was skipped
  }
  {
    // The source among the first kSelfStart searches.
    Bytes u = t;
    std::memcpy(u.data() + 100, piece.data(), piece.size());
    std::memcpy(u.data() + a, noise(64, 5).data(), 64);
    SelfFinder f(view_of(u), 0, u.size());
    EXPECT_TRUE(after_warm_up(f, 0, b, b).empty());
  }
}

// A segment searched at fewer than one position in kSelfDensity (one mostly
// covered by long matches) never sets up its tables and finds nothing; once
// its searches are dense enough they do.
TEST(SelfFinder, SparseSearchesFindNothing) {
  const Bytes piece = noise(16, 9);
  Bytes t;
  for (std::size_t k = 0; k < 3 * kSelfStart; ++k) t.insert(t.end(), piece.begin(), piece.end());
  SelfFinder f(view_of(t), 0, t.size());
  std::size_t p = 0;
  for (; p < t.size() / 2; p += kSelfDensity + 1) EXPECT_TRUE(search(f, p).empty()) << p;
  std::size_t found = 0;
  for (; p < t.size() - 16; ++p) found += search(f, p).size();
  EXPECT_GT(found, 0u);
}

// Bytes before the segment are found once the segment has made kSelfWarmUp
// searches, back to kSelfLookBack bytes before its start and no further.
TEST(SelfFinder, LookBackBeforeTheSegment) {
  const std::size_t begin = kSelfLookBack + 100000;
  Bytes t = noise(begin + kSelfWarmUp + 1000, 6);
  const std::size_t p = begin + kSelfWarmUp + 10;
  const Bytes near_piece = noise(32, 7);
  const Bytes far_piece = noise(32, 8);
  std::memcpy(t.data() + begin - 5000, near_piece.data(), 32);
  std::memcpy(t.data() + p, near_piece.data(), 32);
  std::memcpy(t.data() + begin - kSelfLookBack - 10, far_piece.data(), 32);
  std::memcpy(t.data() + p + 100, far_piece.data(), 32);
  SelfFinder f(view_of(t), begin, t.size());
  const std::vector<SelfMatch> got = after_warm_up(f, begin, p, p);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].dist, p - (begin - 5000));
  EXPECT_EQ(got[0].length, 32u);
  for (std::size_t q = p + 1; q < p + 100; ++q) search(f, q);
  EXPECT_TRUE(search(f, p + 100).empty());  // beyond the look-back

  // Before the warm-up the look-back is not searched.
  SelfFinder early(view_of(t), begin, t.size());
  const std::size_t q = begin + kSelfStart + 10;
  std::memcpy(t.data() + q, near_piece.data(), 32);
  EXPECT_TRUE(after_warm_up(early, begin, q, q).empty());
}

// The target's last bytes, fewer than a key: nothing is read past its end.
TEST(SelfFinder, TargetEndShorterThanAKey) {
  Bytes t(kSelfStart + 10, 0x5A);
  SelfFinder f(view_of(t), 0, t.size());
  for (std::size_t p = 0; p < t.size(); ++p) {
    const std::vector<SelfMatch> got = search(f, p);
    if (p >= kSelfStart && p + kSelfKey <= t.size()) {
      ASSERT_FALSE(got.empty()) << p;
      EXPECT_EQ(got[0].dist, 1u);
      EXPECT_EQ(got[0].length, t.size() - p);
    } else {
      EXPECT_TRUE(got.empty()) << p;
    }
  }
}

}  // namespace
}  // namespace ckpt
