// Frames made from our own matches, decoded by plain libzstd streaming
// decompression with the base as a raw-content prefix.
#define ZSTD_STATIC_LINKING_ONLY
#include "match/matched_frame.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "delta/delta_format.h"
#include "delta/model_frame.h"
#include "match/repeat_blocks.h"
#include "match/segment_parse.h"
#include "noise_bytes.h"

namespace ckpt {
namespace {

// Arrays of floats on a smooth curve: what model content mostly holds.
Bytes floats(std::size_t count, std::uint64_t seed) {
  Bytes out(count * 4);
  float v = static_cast<float>(seed % 97);
  for (std::size_t i = 0; i < count; ++i) {
    v += 0.001f * static_cast<float>((i * 2654435761u + seed) % 1000);
    std::memcpy(out.data() + 4 * i, &v, 4);
  }
  return out;
}

Bytes cat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (ByteView p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

ByteView slice(const Bytes& b, std::size_t from, std::size_t size) { return ByteView{b.data() + from, size}; }

// Decodes with nothing but the library's streaming decoder, in small pieces.
bool plain_decode(const Bytes& frame, const Bytes& base, Bytes& out) {
  ZSTD_DCtx* d = ZSTD_createDCtx();
  bool good = d != nullptr && !ZSTD_isError(ZSTD_DCtx_setParameter(d, ZSTD_d_windowLogMax, 31)) &&
              !ZSTD_isError(ZSTD_DCtx_refPrefix_advanced(d, base.data(), base.size(), ZSTD_dct_rawContent));
  out.clear();
  std::uint8_t buf[1 << 16];
  ZSTD_inBuffer in{frame.data(), 0, 0};
  std::size_t r = 1;
  while (good && r != 0) {
    in.size = std::min(frame.size(), in.size + 7001);
    ZSTD_outBuffer o{buf, sizeof buf, 0};
    r = ZSTD_decompressStream(d, &o, &in);
    if (ZSTD_isError(r)) good = false;
    out.insert(out.end(), buf, buf + o.pos);
    if (r != 0 && in.pos == frame.size() && o.pos == 0 && in.size == frame.size()) good = false;
  }
  ZSTD_freeDCtx(d);
  return good && in.pos == frame.size();
}

bool decodes_to(const Bytes& frame, const Bytes& base, const Bytes& target) {
  Bytes out;
  return plain_decode(frame, base, out) && out == target;
}

Bytes matched(const Bytes& base, const Bytes& target, unsigned threads = 4, int window_log = 0) {
  MatchedFrameParams p;
  p.window_log = window_log != 0 ? window_log : frame_window_log(base.size(), target.size());
  p.threads = threads;
  Bytes frame;
  EXPECT_TRUE(compress_matched_frame(view_of(base), view_of(target), p, frame));
  return frame;
}

struct Edit {
  const char* name;
  std::function<Bytes(const Bytes&)> make;
};

TEST(MatchFrame, RoundTripsThroughPlainLibzstd) {
  const Bytes base = cat({view_of(floats(300000, 1)), view_of(noise(400000, 2)), view_of(floats(200000, 3))});
  const std::size_t n = base.size();
  const std::vector<Edit> edits = {
      {"same", [](const Bytes& b) { return b; }},
      {"insertion",
       [](const Bytes& b) {
         return cat({slice(b, 0, 500000), view_of(noise(3000, 9)), slice(b, 500000, b.size() - 500000)});
       }},
      {"deletion", [](const Bytes& b) { return cat({slice(b, 0, 700000), slice(b, 760000, b.size() - 760000)}); }},
      {"moved block", [n](const Bytes& b) { return cat({slice(b, 900000, n - 900000), slice(b, 0, 900000)}); }},
      {"duplicated block",
       [](const Bytes& b) {
         return cat({slice(b, 0, 800000), slice(b, 100000, 200000), slice(b, 800000, b.size() - 800000)});
       }},
      {"perturbed floats", [](const Bytes& b) {
         Bytes t = b;
         for (std::size_t i = 1000; i < 1200000; i += 4 * (7 + i % 13)) t[i] ^= 0x11;
         return t;
       }},
      {"fresh content repeated", [](const Bytes& b) {
         const Bytes fresh = noise(50000, 5);
         return cat({slice(b, 0, 100000), view_of(fresh), slice(b, 100000, 100000), view_of(fresh)});
       }},
      {"shorter than a match", [](const Bytes& b) { return Bytes(b.begin() + 10, b.begin() + 12); }},
      {"empty target", [](const Bytes&) { return Bytes(); }},
      {"all fresh", [](const Bytes&) { return noise(300000, 77); }},
  };
  for (const Edit& e : edits) {
    SCOPED_TRACE(e.name);
    const Bytes target = e.make(base);
    const Bytes frame = matched(base, target);
    Bytes out;
    ASSERT_TRUE(plain_decode(frame, base, out));
    EXPECT_TRUE(out == target);
    ASSERT_TRUE(decompress_model_frame(view_of(frame), view_of(base), out));
    EXPECT_TRUE(out == target);
    ZSTD_frameHeader h{};
    ASSERT_EQ(ZSTD_getFrameHeader(&h, frame.data(), frame.size()), 0u);
    EXPECT_EQ(h.frameContentSize, target.size());
    EXPECT_TRUE(h.checksumFlag);
  }
}

TEST(MatchFrame, EmptyBase) {
  const Bytes target = cat({view_of(floats(50000, 4)), view_of(floats(50000, 4))});
  const Bytes frame = matched(Bytes(), target);
  Bytes out;
  ASSERT_TRUE(plain_decode(frame, Bytes(), out));
  EXPECT_TRUE(out == target);
  EXPECT_LT(frame.size(), target.size() / 2);  // the repeat is found in the target itself
}

// Edits between floats leave short matches at one distance: they cost a few
// bytes each, far less than the library's level 1 makes of them.
TEST(MatchFrame, ShortMatchesAtOneDistanceAreCheap) {
  const Bytes base = floats(1 << 20, 8);
  Bytes target = base;
  std::size_t edits = 0;
  for (std::size_t i = 4 * 1000; i < target.size(); i += 4 * (5 + i % 7), ++edits) target[i + 1] ^= 0x40;
  const Bytes frame = matched(base, target);
  Bytes out;
  ASSERT_TRUE(plain_decode(frame, base, out));
  ASSERT_TRUE(out == target);
  // A full offset alone costs about four bytes.
  EXPECT_LT(frame.size(), edits * 2);
}

// Records that repeat every 12 bytes, a few of them slightly different:
// every key occurs all over the base, so only the distance the neighbourhood
// follows finds where a stretch came from. A near copy costs little more
// than a frame of repeats.
TEST(MatchFrame, NearCopyOfRepeatingRecords) {
  const Bytes wobble = noise(1 << 18, 41);
  Bytes base(12 * (1 << 18), 0);
  for (std::size_t r = 0; r < (1 << 18); ++r) {
    const std::uint8_t one[] = {wobble[r] < 20 ? std::uint8_t{0} : std::uint8_t{1}, 0x00, 0x80, 0x3f};
    std::memcpy(base.data() + 12 * r + 8, one, 4);
  }
  Bytes target = base;
  for (std::size_t i = 5000; i < target.size(); i += 300007) target[i] ^= 0x01;
  const Bytes frame = matched(base, target);
  Bytes out;
  ASSERT_TRUE(plain_decode(frame, base, out));
  ASSERT_TRUE(out == target);
  EXPECT_LT(frame.size(), 20 * (target.size() / kBlockSize + 1));
}

// One field changed to the same value in every record of a long run (a
// material index, say): each record is one literal and one match at one
// distance, which the library codes in a few bytes a block, however the
// parse's prices first lean.
TEST(MatchFrame, OneFieldChangedInEveryRecord) {
  constexpr std::size_t kRecords = 200000;
  Bytes base(12 * kRecords);
  for (std::size_t r = 0; r < kRecords; ++r) {
    const std::uint32_t fields[3] = {static_cast<std::uint32_t>(4 * r), 4, 1};
    std::memcpy(base.data() + 12 * r, fields, sizeof fields);
  }
  Bytes target = base;
  for (std::size_t r = 20000; r < 180000; ++r) target[12 * r + 8] = 0;
  const Bytes frame = matched(base, target);
  Bytes out;
  ASSERT_TRUE(plain_decode(frame, base, out));
  ASSERT_TRUE(out == target);
  EXPECT_LT(frame.size(), 40 * (target.size() / kBlockSize + 1));
}

// Fresh content that comes again a segment or more later is matched into
// the target's own earlier bytes, not coded twice.
TEST(MatchFrame, FreshContentAgainInALaterSegment) {
  const Bytes base = noise(100000, 51);
  const Bytes fresh = noise(300000, 52);
  const Bytes target = cat({view_of(fresh), view_of(noise(2 * kSegmentSize, 53)), view_of(fresh)});
  const Bytes frame = matched(base, target);
  Bytes out;
  ASSERT_TRUE(plain_decode(frame, base, out));
  ASSERT_TRUE(out == target);
  EXPECT_LT(frame.size(), fresh.size() + 2 * kSegmentSize + 20000);
}

// Fresh records whose middle fields repeat those of earlier fresh records
// in no order, a few to a few hundred KiB back and across a segment's start
// (vertices that share coordinates): each repeat is a short match at a
// distance of its own, which the target's own bytes nearby give. The frame
// is the same on any number of threads.
TEST(MatchFrame, FreshRecordsReusingEarlierFields) {
  constexpr std::size_t kRecords = 8000;
  constexpr std::size_t kRecord = 16;
  const Bytes base = noise(200000, 61);
  const Bytes first = noise(kRecords * kRecord, 63);
  const Bytes fresh = noise(kRecords * kRecord, 64);
  // The first records end 16000 bytes into the second segment.
  Bytes target = cat({view_of(noise(kSegmentSize + 16000 - first.size(), 62)), view_of(first)});
  for (std::size_t i = 0; i < kRecords; ++i) {
    std::uint8_t r[kRecord];
    std::memcpy(r, fresh.data() + i * kRecord, kRecord);
    std::memcpy(r + 4, first.data() + (i * 2654435761u) % kRecords * kRecord + 4, 8);
    target.insert(target.end(), r, r + kRecord);
  }
  const Bytes frame = matched(base, target, 1);
  Bytes out;
  ASSERT_TRUE(plain_decode(frame, base, out));
  ASSERT_TRUE(out == target);
  // Coded as literals, the repeated fields would cost 64000 bytes.
  EXPECT_LT(frame.size(), target.size() - 25000);
  for (unsigned threads : {2u, 3u, 15u}) {
    SCOPED_TRACE(threads);
    EXPECT_TRUE(matched(base, target, threads) == frame);
  }
}

TEST(MatchFrame, SameBytesOnAnyNumberOfThreads) {
  const Bytes base = cat({view_of(floats(900000, 1)), view_of(noise(300000, 2))});
  Bytes target = cat({slice(base, 100000, 2000000), view_of(noise(5000, 3)), slice(base, 0, 100000),
                      slice(base, 2100000, base.size() - 2100000)});
  for (std::size_t i = 0; i < target.size(); i += 4099) target[i] ^= 1;
  const Bytes one = matched(base, target, 1);
  for (unsigned threads : {2u, 3u, 15u}) {
    SCOPED_TRACE(threads);
    EXPECT_TRUE(matched(base, target, threads) == one);
  }
  Bytes out;
  ASSERT_TRUE(plain_decode(one, base, out));
  EXPECT_TRUE(out == target);
}

// A match that runs across segment cuts and block ends, with the target
// longer than several segments.
TEST(MatchFrame, MatchesAcrossSegmentsAndBlocks) {
  const Bytes base = noise(3 * kSegmentSize, 11);
  const Bytes target = cat({view_of(noise(1000, 12)), slice(base, 0, base.size())});
  const Bytes frame = matched(base, target, 3);
  Bytes out;
  ASSERT_TRUE(plain_decode(frame, base, out));
  EXPECT_TRUE(out == target);
  EXPECT_LT(frame.size(), 1000 + 20 * (target.size() / kBlockSize + 1));
}

// A window smaller than base and target together: offsets past it are never
// used once the target has passed the window's size, and the frame decodes.
TEST(MatchFrame, WindowSmallerThanBaseAndTarget) {
  const Bytes base = noise(100000, 21);
  const Bytes target = cat({slice(base, 0, base.size()), view_of(noise(50000, 22)), slice(base, 0, base.size())});
  const Bytes frame = matched(base, target, 2, 17);  // 128 KiB
  ZSTD_frameHeader h{};
  ASSERT_EQ(ZSTD_getFrameHeader(&h, frame.data(), frame.size()), 0u);
  EXPECT_EQ(h.windowSize, 1u << 17);
  Bytes out;
  ASSERT_TRUE(plain_decode(frame, base, out));
  EXPECT_TRUE(out == target);
}

// A target that repeats its base for many blocks on end: after the first
// few, each block costs 9 bytes (the library alone codes one in 11).
// Blocks of one byte value (coded as blocks of their own kind), edits, a new
// distance and a short last block break the runs, never the frame.
TEST(MatchFrame, LongRepeatsCostNineBytesABlock) {
  constexpr std::size_t kBlocks = 64;
  Bytes base = noise(kBlocks * kBlockSize, 71);
  std::memset(base.data() + 20 * kBlockSize, 0, 3 * kBlockSize);
  const std::size_t n = base.size();
  const std::vector<Edit> edits = {
      {"same", [](const Bytes& b) { return b; }},
      {"an edit every eight blocks",
       [](const Bytes& b) {
         Bytes t = b;
         for (std::size_t i = 777; i < t.size(); i += 8 * kBlockSize) t[i] ^= 0x5a;
         return t;
       }},
      {"halves swapped", [n](const Bytes& b) { return cat({slice(b, n / 2, n - n / 2), slice(b, 0, n / 2)}); }},
      {"short last block", [n](const Bytes& b) { return Bytes(b.begin(), b.begin() + static_cast<long>(n - 1000)); }},
  };
  for (const Edit& e : edits) {
    SCOPED_TRACE(e.name);
    const Bytes target = e.make(base);
    const Bytes frame = matched(base, target);
    EXPECT_TRUE(decodes_to(frame, base, target));
    EXPECT_LT(frame.size(), 11 * kBlocks);
  }
  EXPECT_LE(matched(base, base).size(), 9 * kBlocks + 40);
}

// Frames without such runs, cut short or not frames at all stay as they are.
TEST(MatchFrame, RepeatRecodingLeavesOtherFramesAlone) {
  const Bytes base = noise(600000, 81);
  const Bytes fresh = matched(base, noise(500000, 82));
  const Bytes repeats = matched(base, base);
  const std::vector<std::pair<const char*, Bytes>> frames = {
      {"fresh content", fresh},
      {"cut short", Bytes(repeats.begin(), repeats.begin() + static_cast<long>(repeats.size() / 2))},
      {"no frame", noise(5000, 83)},
      {"empty", Bytes()},
  };
  for (const auto& [name, frame] : frames) {
    SCOPED_TRACE(name);
    Bytes f = frame;
    shrink_repeat_blocks(f);
    EXPECT_TRUE(f == frame);
  }
}

// The check every segment passes before coding refuses what a decoder
// would not rebuild.
TEST(MatchFrame, CheckRefusesBadSequences) {
  const Bytes base = noise(1000, 31);
  const Bytes target = cat({slice(base, 0, 600), view_of(noise(400, 32))});
  ParseInput in;
  in.base = view_of(base);
  in.target = view_of(target);
  in.window = 1 << 20;
  const ZSTD_Sequence good[] = {{1000, 0, 600, 0}, {0, 400, 0, 0}};
  EXPECT_TRUE(sequences_reproduce(in, 0, target.size(), good, 2));
  const std::vector<SequenceList> bad = {
      {{999, 0, 600, 0}, {0, 400, 0, 0}},   // wrong bytes
      {{1001, 0, 600, 0}, {0, 400, 0, 0}},  // before the base
      {{1000, 0, 2, 0}, {0, 998, 0, 0}},    // too short
      {{1000, 0, 600, 0}, {0, 399, 0, 0}},  // block too short
      {{1000, 0, 600, 0}},                  // no delimiter
      {{1000, 0, 600, 0}, {0, 0, 0, 0}, {0, 400, 0, 0}, {0, 0, 0, 0}},  // an empty block
  };
  for (const auto& seqs : bad) EXPECT_FALSE(sequences_reproduce(in, 0, target.size(), seqs.data(), seqs.size()));
  // Blocks may be shorter than kBlockSize (cut ones), never longer.
  const ZSTD_Sequence cut[] = {{1000, 0, 300, 0}, {0, 0, 0, 0}, {1000, 0, 300, 0}, {0, 400, 0, 0}};
  EXPECT_TRUE(sequences_reproduce(in, 0, target.size(), cut, 4));
  const Bytes long_target = cat({view_of(base), view_of(noise(kBlockSize, 33))});
  in.target = view_of(long_target);
  const ZSTD_Sequence too_long[] = {{1000, 0, 1000, 0}, {0, kBlockSize, 0, 0}};
  EXPECT_FALSE(sequences_reproduce(in, 0, long_target.size(), too_long, 2));
}

}  // namespace
}  // namespace ckpt
