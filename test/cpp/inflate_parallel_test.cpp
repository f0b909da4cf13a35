// The parallel raw-deflate decoder against zlib: on every stream here it
// must either give zlib's bytes or decline, never finish a stream zlib
// rejects; and on the sound streams it must finish (a decoder that always
// declines would pass the first rule alone).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/threads.h"
#include "deflate/decode/inflate_parallel.h"
#include "inflate_streams.h"

namespace ckpt {
namespace {

using deflate_detail::Settings;
using deflate_detail::Verdict;
using namespace inflate_streams;

struct Result {
  Verdict verdict;
  bool zlib_ok;
};

// Decodes `stream` with the parallel decoder into a region of zlib's output
// size plus `extra`, and holds it to zlib's verdict.
Result decode_checked(const std::string& stream, Settings settings, long extra = 0) {
  std::string ref;
  const bool zlib_ok = zlib_inflate_raw(stream, ref);
  const long room = std::max(0L, static_cast<long>(ref.size()) + extra);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(room) + 1);
  std::size_t produced = 12345;
  const Verdict v =
      deflate_detail::inflate_raw(reinterpret_cast<const std::uint8_t*>(stream.data()), stream.size(),
                                    out.data(), static_cast<std::size_t>(room), settings, &produced);
  if (v == Verdict::done) {
    EXPECT_TRUE(zlib_ok) << "finished a stream zlib rejects";
    EXPECT_EQ(produced, ref.size());
    EXPECT_TRUE(produced == ref.size() && std::memcmp(ref.data(), out.data(), ref.size()) == 0)
        << "bytes differ from zlib's";
  } else {
    EXPECT_EQ(produced, 0u);
  }
  return {v, zlib_ok};
}

void expect_done(const std::string& stream, Settings settings, long extra = 0) {
  const Result r = decode_checked(stream, settings, extra);
  ASSERT_TRUE(r.zlib_ok);
  EXPECT_EQ(r.verdict, Verdict::done);
}

unsigned machine_threads() { return std::max(1u, hardware_threads()); }

struct Content {
  const char* name;
  std::string data;
};

std::vector<Content> contents() {
  return {{"model", model_content(400 * 1024)},
          {"random", random_bytes(300 * 1024)},
          {"zeros", std::string(600 * 1024, '\0')},
          {"text", text(300 * 1024)},
          {"periodic", periodic(300 * 1024, 251)}};
}

TEST(InflateParallel, SoundStreamsGiveZlibsBytesAtEveryThreadCountAndChunkSize) {
  const DeflateOptions streams[] = {{1, Z_DEFAULT_STRATEGY, 0}, {6, Z_DEFAULT_STRATEGY, 0},
                                    {9, Z_DEFAULT_STRATEGY, 0}, {6, Z_FIXED, 0},
                                    {6, Z_HUFFMAN_ONLY, 0},     {6, Z_RLE, 0},
                                    {0, Z_DEFAULT_STRATEGY, 0}};
  // Compressed bytes a chunk and symbols a chunk buffer: tiny chunks cross
  // many boundaries, a tiny buffer pauses decodes mid-block.
  const std::pair<std::size_t, std::size_t> chunkings[] = {{0, 0}, {997, 0}, {4096, 2048}, {333, 700}};
  const unsigned thread_counts[] = {1, 2, 3, 8, machine_threads()};
  for (const Content& c : contents()) {
    for (const DeflateOptions& o : streams) {
      const std::string stream = raw_deflate(c.data, o);
      for (const auto& ch : chunkings) {
        for (const unsigned t : thread_counts) {
          SCOPED_TRACE(std::string(c.name) + " level " + std::to_string(o.level) + " strategy " +
                       std::to_string(o.strategy) + " chunk " + std::to_string(ch.first) + "/" +
                       std::to_string(ch.second) + " threads " + std::to_string(t));
          expect_done(stream, Settings{t, ch.first, ch.second});
        }
      }
    }
  }
}

TEST(InflateParallel, BlocksStartingAtEveryBitOffsetOfAChunkBoundary) {
  const std::string data = model_content(200 * 1024, 11) + text(100 * 1024);
  std::vector<std::uint64_t> starts;
  const std::string stream = raw_deflate(data, {6, Z_DEFAULT_STRATEGY, 1777}, &starts);
  bool offsets[8] = {};
  for (const std::uint64_t s : starts) offsets[s & 7] = true;
  for (int b = 0; b < 8; ++b) ASSERT_TRUE(offsets[b]) << "no block starts at bit offset " << b;
  // A chunk boundary on the byte of a block start, and one byte either side.
  for (std::size_t i = 0; i < starts.size(); i += 3) {
    for (const long delta : {-1L, 0L, 1L}) {
      const std::size_t chunk = static_cast<std::size_t>(static_cast<long>(starts[i] / 8) + delta);
      if (chunk < 16) continue;
      SCOPED_TRACE("chunk " + std::to_string(chunk) + " start bit " + std::to_string(starts[i]));
      expect_done(stream, Settings{3, chunk, 0});
    }
  }
}

TEST(InflateParallel, FalseBlockStartsInLiteralDataAreThrownAway) {
  // Content full of deflate headers: compressed streams, stored verbatim or
  // coded as literals, so that every chunk's first candidate is a false one.
  std::string planted;
  for (unsigned seed = 0; planted.size() < 400 * 1024; ++seed) {
    planted += raw_deflate(text(3000, seed), {seed % 2 ? 9 : 1, Z_DEFAULT_STRATEGY, 0});
    planted += raw_deflate(model_content(2000, seed), {6, Z_DEFAULT_STRATEGY, 0});
  }
  for (const DeflateOptions& o : {DeflateOptions{0, Z_DEFAULT_STRATEGY, 0},
                                  DeflateOptions{6, Z_HUFFMAN_ONLY, 0},
                                  DeflateOptions{1, Z_DEFAULT_STRATEGY, 0}}) {
    const std::string stream = raw_deflate(planted, o);
    for (const std::size_t chunk : {std::size_t{700}, std::size_t{5000}}) {
      for (const unsigned t : {2u, 8u}) {
        SCOPED_TRACE("level " + std::to_string(o.level) + " chunk " + std::to_string(chunk));
        expect_done(stream, Settings{t, chunk, 0});
      }
    }
  }
}

TEST(InflateParallel, TruncationsAndBitFlipsAtChunkBoundariesGetZlibsVerdict) {
  const std::size_t chunk = 1500;
  for (const int level : {1, 6}) {
    const std::string good = raw_deflate(model_content(120 * 1024, 9) + text(40 * 1024), {level, Z_DEFAULT_STRATEGY, 0});
    for (std::size_t boundary = chunk; boundary < good.size() && boundary <= 8 * chunk; boundary += chunk) {
      for (std::size_t p = boundary - 4; p <= boundary + 4 && p < good.size(); ++p) {
        SCOPED_TRACE("level " + std::to_string(level) + " byte " + std::to_string(p));
        const Result cut = decode_checked(good.substr(0, p), Settings{3, chunk, 0});
        EXPECT_FALSE(cut.zlib_ok);
        for (int bit = 0; bit < 8; ++bit) {
          std::string bad = good;
          bad[p] = static_cast<char>(bad[p] ^ (1 << bit));
          decode_checked(bad, Settings{3, chunk, 0});
        }
      }
    }
    // Ending one byte early fails; bytes after the final block are ignored.
    EXPECT_NE(decode_checked(good.substr(0, good.size() - 1), Settings{2, chunk, 0}).verdict, Verdict::done);
    expect_done(good + std::string("trailing bytes"), Settings{2, chunk, 0});
  }
}

// A fixed block that copies `distance` bytes back after `literals` literals.
std::string fixed_match_stream(unsigned literals, unsigned distance) {
  BitWriter w;
  w.put(1, 1);  // final
  w.put(1, 2);  // fixed codes
  for (unsigned i = 0; i < literals; ++i) w.fixed_symbol('a' + i % 26);
  w.fixed_symbol(257);  // length 3
  // distance code: 1..4 are codes 0..3 without extra bits
  w.put_code(distance - 1, 5);
  w.fixed_symbol(256);
  return w.bytes;
}

TEST(InflateParallel, MatchesReachingBeforeTheOutputAreRejected) {
  EXPECT_NE(decode_checked(fixed_match_stream(0, 1), Settings{1, 0, 0}).verdict, Verdict::done);
  EXPECT_NE(decode_checked(fixed_match_stream(1, 2), Settings{1, 0, 0}).verdict, Verdict::done);
  EXPECT_NE(decode_checked(fixed_match_stream(3, 4), Settings{1, 0, 0}).verdict, Verdict::done);
  expect_done(fixed_match_stream(2, 2), Settings{1, 0, 0});
  expect_done(fixed_match_stream(4, 4), Settings{1, 0, 0});

  // The same in a later chunk: a short stored block, then blocks compressed
  // against a preset dictionary, whose matches reach back into nothing.
  const std::string dict = text(32 * 1024, 21);
  z_stream s{};
  ASSERT_EQ(deflateInit2(&s, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  ASSERT_EQ(deflateSetDictionary(&s, reinterpret_cast<const Bytef*>(dict.data()), static_cast<uInt>(dict.size())), Z_OK);
  const std::string body = text(60 * 1024, 21);
  std::string tail(body.size() + 1024, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  s.avail_in = static_cast<uInt>(body.size());
  s.next_out = reinterpret_cast<Bytef*>(&tail[0]);
  s.avail_out = static_cast<uInt>(tail.size());
  ASSERT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
  tail.resize(s.total_out);
  deflateEnd(&s);
  const std::string head = raw_deflate(std::string(200, 'x'), {0, Z_DEFAULT_STRATEGY, 0});
  // The head's stored block is final; clear that bit so the tail follows.
  std::string stream = head;
  stream[0] = static_cast<char>(stream[0] & ~1);
  stream += tail;
  for (const std::size_t chunk : {std::size_t{0}, std::size_t{64}, std::size_t{300}}) {
    const Result r = decode_checked(stream, Settings{4, chunk, 0});
    EXPECT_FALSE(r.zlib_ok);
    EXPECT_NE(r.verdict, Verdict::done);
  }
}

TEST(InflateParallel, OutputPastTheRegionIsDeclined) {
  const std::string stream = raw_deflate(model_content(300 * 1024, 4), {6, Z_DEFAULT_STRATEGY, 0});
  for (const std::size_t chunk : {std::size_t{0}, std::size_t{2000}}) {
    expect_done(stream, Settings{3, chunk, 0}, 0);
    EXPECT_EQ(decode_checked(stream, Settings{3, chunk, 0}, -1).verdict, Verdict::declined);
    EXPECT_EQ(decode_checked(stream, Settings{3, chunk, 0}, -100000).verdict, Verdict::declined);
  }
}

TEST(InflateParallel, GarbageIsDeclined) {
  for (unsigned seed = 0; seed < 20; ++seed) {
    const std::string junk = random_bytes(50 * 1024 + seed * 977, seed);
    decode_checked(junk, Settings{4, 1000, 0});
    decode_checked(junk, Settings{2, 0, 0});
  }
}

}  // namespace
}  // namespace ckpt
