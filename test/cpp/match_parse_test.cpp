// The segment parse's candidates and prices, seen through the frames and
// prices they give.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "delta/delta_format.h"
#include "delta/model_frame.h"
#include "common/thread_team.h"
#include "match/base_index.h"
#include "match/block_split.h"
#include "match/matched_frame.h"
#include "match/prices.h"
#include "match/segment_parse.h"
#include "match/sequence_coder.h"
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

// Two halves that the library would code with different tables: words of a
// small vocabulary (short matches and letters) and then bytes of a narrow
// range in a stride pattern. The block is cut, the cut sequences still
// rebuild the target, and the frame of them is smaller.
TEST(MatchSplit, BlockOfTwoKindsIsCut) {
  const Bytes fresh = noise(kBlockSize, 71);
  std::string words;
  const char* vocabulary[] = {"mesh", "vertex", "normal", "uv", "face", "edge", "material", "group"};
  std::uint64_t x = 5;
  while (words.size() < kBlockSize) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    words += vocabulary[(x >> 33) % 8];
    words += static_cast<char>('0' + (x >> 40) % 10);
    words += ' ';
  }
  Bytes target(words.begin(), words.begin() + kBlockSize / 2);
  for (std::size_t i = 0; target.size() < kBlockSize; ++i) {
    target.push_back(static_cast<std::uint8_t>(i % 4 == 3 ? 0x3f : 0x80 + fresh[i] % 6));
  }
  Team team(1);
  BaseIndex index;
  ASSERT_TRUE(index.build(ByteView{}, team));
  ParseInput in;
  in.target = view_of(target);
  in.index = &index;
  in.window = std::uint64_t{1} << 20;
  SequenceList seqs;
  parse_segment(in, 0, target.size(), false, seqs);
  SequenceList cut = seqs;
  SequenceCoder coder;
  ASSERT_TRUE(split_blocks(in, 0, target.size(), 20, coder, cut));
  ASSERT_TRUE(sequences_reproduce(in, 0, target.size(), cut.data(), cut.size()));
  std::size_t blocks = 0;
  for (const ZSTD_Sequence& s : cut) blocks += s.matchLength == 0 ? 1 : 0;
  EXPECT_GE(blocks, 2u);
  Bytes whole_frame;
  Bytes cut_frame;
  ASSERT_TRUE(code_sequences(coder.get(), seqs.data(), seqs.size(), in.target, whole_frame));
  ASSERT_TRUE(code_sequences(coder.get(), cut.data(), cut.size(), in.target, cut_frame));
  EXPECT_LT(cut_frame.size(), whole_frame.size());
  Bytes out(target.size());
  ASSERT_EQ(ZSTD_decompress(out.data(), out.size(), cut_frame.data(), cut_frame.size()), target.size());
  EXPECT_TRUE(out == target);
}

}  // namespace
}  // namespace ckpt
