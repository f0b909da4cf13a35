// The segment parse's candidates and prices, seen through the frames and
// prices they give.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "delta/delta_format.h"
#include "delta/model_frame.h"
#include "match/matched_frame.h"
#include "match/prices.h"
#include "noise_bytes.h"

namespace ckpt {
namespace {

// Short pieces of random content, each from its own place in the base: only
// the base index finds them, position by position, and each costs about one
// sequence with a full offset. The target spans segments and ends inside a
// piece, so the lookups run across the cuts and up to the target's end.
TEST(MatchParse, ShortPiecesFromScatteredBasePlaces) {
  const Bytes base = noise(std::size_t{2} << 20, 61);
  Bytes target;
  std::uint64_t x = 12345;
  std::size_t pieces = 0;
  while (target.size() < kSegmentSize * 5 / 2) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    const std::size_t length = 20 + (x >> 59) * 3;  // 20 to 113 bytes
    const std::size_t from = (x >> 20) % (base.size() - length);
    target.insert(target.end(), base.begin() + from, base.begin() + from + length);
    ++pieces;
  }
  target.resize(target.size() - 5);
  MatchedFrameParams p;
  p.window_log = frame_window_log(base.size(), target.size());
  p.threads = 3;
  Bytes frame;
  ASSERT_TRUE(compress_matched_frame(view_of(base), view_of(target), p, frame));
  Bytes out;
  ASSERT_TRUE(decompress_model_frame(view_of(frame), view_of(base), out));
  ASSERT_TRUE(out == target);
  EXPECT_LT(frame.size(), pieces * 7);
}

// A match length chosen often gets cheaper when the prices are set again,
// whether its price is kept in the table of short lengths or not.
TEST(MatchPrices, RefreshReachesEveryMatchLength) {
  for (std::uint32_t ml : {3u, 4u, 20u, 35u, 130u, 131u, 132u, 1000u, 70000u}) {
    SCOPED_TRACE(ml);
    Prices prices;
    const int before = prices.match_length(ml);
    for (int k = 0; k < 200; ++k) prices.count_sequence(2, ml, 1000);
    prices.count_sequence(40, ml == 3 ? 4 : 3, 1);
    prices.refresh();
    EXPECT_LT(prices.match_length(ml), before);
  }
}

}  // namespace
}  // namespace ckpt
