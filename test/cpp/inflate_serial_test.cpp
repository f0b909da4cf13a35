// The one-thread raw-deflate decoder against zlib: on every stream here it
// must either give zlib's bytes or decline, never finish a stream zlib
// rejects nor write past its region; and on the sound streams that fit it
// must finish (a decoder that always declines would pass the first rule
// alone).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/work_control.h"
#include "deflate/decode/inflate_serial.h"
#include "inflate_streams.h"

namespace ckpt {
namespace {

using deflate_detail::Verdict;
using namespace inflate_streams;

constexpr std::size_t kGuard = 64;

struct Result {
  Verdict verdict;
  bool zlib_ok;
  std::size_t zlib_size;
};

// Decodes `stream` into a region of zlib's output size plus `extra` (or of
// `capacity` when given) and holds the decoder to zlib's verdict; the bytes
// after the region must stay as they were.
Result decode_checked(const std::string& stream, long extra = 0, long capacity = -1) {
  std::string ref;
  const bool zlib_ok = zlib_inflate_raw(stream, ref);
  const long room_l = capacity >= 0 ? capacity : std::max(0L, static_cast<long>(ref.size()) + extra);
  const std::size_t room = static_cast<std::size_t>(room_l);
  std::vector<std::uint8_t> out(room + kGuard, 0xA5);
  std::size_t produced = 12345;
  const Verdict v = deflate_detail::inflate_serial(reinterpret_cast<const std::uint8_t*>(stream.data()),
                                                   stream.size(), out.data(), room, &produced);
  if (v == Verdict::done) {
    EXPECT_TRUE(zlib_ok) << "finished a stream zlib rejects";
    EXPECT_EQ(produced, ref.size());
    EXPECT_TRUE(produced == ref.size() && std::memcmp(ref.data(), out.data(), ref.size()) == 0)
        << "bytes differ from zlib's";
  } else {
    EXPECT_EQ(produced, 0u);
  }
  for (std::size_t i = room; i < out.size(); ++i) {
    if (out[i] != 0xA5) {
      ADD_FAILURE() << "wrote " << (i - room + 1) << " bytes past the region";
      break;
    }
  }
  return {v, zlib_ok, ref.size()};
}

void expect_done(const std::string& stream, long extra = 0) {
  const Result r = decode_checked(stream, extra);
  ASSERT_TRUE(r.zlib_ok);
  EXPECT_EQ(r.verdict, Verdict::done);
}

void expect_declined(const std::string& stream, long extra = 0) {
  EXPECT_EQ(decode_checked(stream, extra).verdict, Verdict::declined);
}

struct Content {
  const char* name;
  std::string data;
};

std::vector<Content> contents() {
  return {
      {"model", model_content(400 * 1024, 11)},
      {"text", text(200 * 1024)},
      {"random", random_bytes(100 * 1024)},
      {"period 1", periodic(70 * 1024, 1)},
      {"period 3", periodic(70 * 1024, 3)},
      {"period 7", periodic(70 * 1024, 7)},
      {"period 12", periodic(70 * 1024, 12)},
      {"period 15", periodic(70 * 1024, 15)},
      {"period 23", periodic(70 * 1024, 23)},
  };
}

// Every level and strategy zlib has, one block or many; the region exact
// and with room to spare.
TEST(InflateSerial, GivesZlibsBytesForEveryLevelAndStrategy) {
  struct Way {
    const char* name;
    DeflateOptions options;
  };
  const Way ways[] = {
      {"level 0", {0, Z_DEFAULT_STRATEGY, 0}},
      {"level 1", {1, Z_DEFAULT_STRATEGY, 0}},
      {"level 6", {6, Z_DEFAULT_STRATEGY, 0}},
      {"level 9", {9, Z_DEFAULT_STRATEGY, 0}},
      {"fixed codes", {6, Z_FIXED, 0}},
      {"huffman only", {6, Z_HUFFMAN_ONLY, 0}},
      {"rle", {6, Z_RLE, 0}},
      {"many small blocks", {6, Z_DEFAULT_STRATEGY, 1000}},
      {"stored and coded blocks", {0, Z_DEFAULT_STRATEGY, 3000}},
  };
  for (const Content& c : contents()) {
    for (const Way& w : ways) {
      SCOPED_TRACE(std::string(c.name) + ", " + w.name);
      const std::string stream = raw_deflate(c.data, w.options);
      expect_done(stream);
      expect_done(stream, 1000);
    }
  }
}

// Streams whose every length near the ends of the input and the output
// crosses from the fast loop to the careful one: output ending exactly at
// the region's end is done, one byte more than the region holds is not.
TEST(InflateSerial, RegionBoundsAreExact) {
  const std::string model = model_content(3000, 4);
  for (std::size_t n = 0; n <= 700; n += n < 40 ? 1 : 13) {
    for (const int level : {1, 9}) {
      SCOPED_TRACE("content " + std::to_string(n) + ", level " + std::to_string(level));
      const std::string stream = raw_deflate(model.substr(0, n), {level, Z_DEFAULT_STRATEGY, 0});
      expect_done(stream);
      if (n > 0) expect_declined(stream, -1);
    }
  }
  // A long stream one byte over its region, and with the region a byte
  // short at a match's end and at a literal's.
  const std::string big = raw_deflate(model_content(300 * 1024, 2), {6, Z_DEFAULT_STRATEGY, 0});
  expect_declined(big, -1);
  expect_declined(big, -300);
  expect_declined(big, -100 * 1024);
}

// The format's extremes: a 258-byte match reaching the whole window back
// and one reaching a byte too far, distance-1 runs across block ends, a
// stream of nothing.
TEST(InflateSerial, WindowExtremes) {
  const std::string window = random_bytes(32768, 8);
  const auto far_match = [&window](std::size_t literals) {
    BitWriter w;
    w.put(1, 1);
    w.put(1, 2);  // fixed codes
    for (std::size_t i = 0; i < literals; ++i) w.fixed_symbol(static_cast<unsigned char>(window[i]));
    w.fixed_symbol(285);     // length 258
    w.put_code(29, 5);       // distance code 29: 24577 + 13 extra bits
    w.put(32768 - 24577, 13);
    w.fixed_symbol(256);
    return w.bytes;
  };
  expect_done(far_match(32768));
  const Result too_far = decode_checked(far_match(32767), 0, 40000);
  EXPECT_FALSE(too_far.zlib_ok);
  EXPECT_EQ(too_far.verdict, Verdict::declined);

  // Runs at distance 1, each 258 long, over several fixed blocks.
  BitWriter runs;
  for (int block = 0; block < 3; ++block) {
    runs.put(block == 2 ? 1 : 0, 1);
    runs.put(1, 2);
    runs.fixed_symbol('x' + block);
    for (int i = 0; i < 500; ++i) {
      runs.fixed_symbol(285);
      runs.put_code(0, 5);  // distance 1
    }
    runs.fixed_symbol(256);
  }
  expect_done(runs.bytes);
  expect_declined(runs.bytes, -1);

  // One final fixed block with nothing in it: done with no output, even
  // with no room.
  BitWriter empty;
  empty.put(1, 1);
  empty.put(1, 2);
  empty.fixed_symbol(256);
  expect_done(empty.bytes);
}

// A sound stream cut anywhere, or with any bit of its opening or its end
// flipped: zlib's verdict whatever it is, never bytes zlib does not give.
TEST(InflateSerial, TruncatedAndCorruptStreams) {
  const std::string model = model_content(200 * 1024, 9);
  for (const int level : {0, 1, 6}) {
    const std::string good = raw_deflate(model, {level, Z_DEFAULT_STRATEGY, 0});
    for (const std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{9}, std::size_t{100},
                                  good.size() / 3, good.size() - 17, good.size() - 2, good.size() - 1}) {
      SCOPED_TRACE("level " + std::to_string(level) + " cut to " + std::to_string(cut));
      const Result r = decode_checked(good.substr(0, cut), 0, static_cast<long>(model.size()));
      EXPECT_FALSE(r.zlib_ok);
      EXPECT_EQ(r.verdict, Verdict::declined);
    }
    for (const std::size_t bit : {0u, 1u, 2u, 3u, 5u, 17u, 40u, 77u, 130u, 300u}) {
      for (const std::size_t at : {bit / 8, good.size() - 1 - bit / 8}) {
        SCOPED_TRACE("level " + std::to_string(level) + " bit " + std::to_string(bit % 8) + " of byte " +
                     std::to_string(at));
        std::string bad = good;
        bad[at] = static_cast<char>(bad[at] ^ (1 << (bit % 8)));
        const Result r = decode_checked(bad, 0, static_cast<long>(model.size() + 4096));
        if (r.zlib_ok && r.zlib_size <= model.size() + 4096) {
          EXPECT_EQ(r.verdict, Verdict::done);
        }
      }
    }
  }
}

// Codes the format reserves and headers zlib refuses: declined, and zlib
// rejects each of them too.
TEST(InflateSerial, DeclinesWhatZlibRejects) {
  const auto fixed_block = [](const std::vector<unsigned>& symbols, const std::vector<unsigned>& distance_codes) {
    BitWriter w;
    w.put(1, 1);
    w.put(1, 2);
    std::size_t d = 0;
    for (const unsigned s : symbols) {
      w.fixed_symbol(s);
      if (s > 256) w.put_code(distance_codes[d++], 5);
    }
    w.fixed_symbol(256);
    return w.bytes;
  };
  BitWriter reserved_type;
  reserved_type.put(1, 1);
  reserved_type.put(3, 2);
  BitWriter bad_stored;
  bad_stored.put(1, 1);
  bad_stored.put(0, 2);
  bad_stored.put(0, 5);  // to the byte
  bad_stored.put(5, 16);
  bad_stored.put(5, 16);  // NLEN not ~LEN
  bad_stored.bytes += "abcde";
  BitWriter stored_short;  // LEN says more than follows
  stored_short.put(1, 1);
  stored_short.put(0, 2);
  stored_short.put(0, 5);
  stored_short.put(50, 16);
  stored_short.put(50 ^ 0xFFFF, 16);
  stored_short.bytes += "only a few bytes";
  BitWriter not_final;  // a sound block, then nothing
  not_final.put(0, 1);
  not_final.put(1, 2);
  not_final.fixed_symbol('a');
  not_final.fixed_symbol(256);
  const std::pair<const char*, std::string> cases[] = {
      {"literal/length symbol 286", fixed_block({'a', 286}, {0})},
      {"literal/length symbol 287", fixed_block({'a', 287}, {0})},
      {"distance code 30", fixed_block({'a', 257}, {30})},
      {"distance code 31", fixed_block({'a', 257}, {31})},
      {"distance before the output", fixed_block({257}, {0})},
      {"block type 3", reserved_type.bytes},
      {"stored LEN and NLEN disagree", bad_stored.bytes},
      {"stored block past the input", stored_short.bytes},
      {"no final block", not_final.bytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    const Result r = decode_checked(c.second, 0, 1000);
    EXPECT_FALSE(r.zlib_ok);
    EXPECT_EQ(r.verdict, Verdict::declined);
  }
}

// A stopped call ends at once; one that is not stopped says what it did.
TEST(InflateSerial, StopsWhenTheWorkIsStopped) {
  const std::string model = model_content(6 * 1024 * 1024, 3);
  const std::string stream = raw_deflate(model, {1, Z_DEFAULT_STRATEGY, 0});
  std::vector<std::uint8_t> out(model.size());
  for (const bool stop : {false, true}) {
    WorkControl control;
    control.stop = stop;
    const WorkScope scope(&control);
    std::size_t produced = 0;
    const Verdict v = deflate_detail::inflate_serial(reinterpret_cast<const std::uint8_t*>(stream.data()),
                                                     stream.size(), out.data(), out.size(), &produced);
    EXPECT_EQ(v, stop ? Verdict::declined : Verdict::done);
    if (!stop) {
      EXPECT_EQ(control.step.load(), static_cast<int>(WorkStep::inflating));
      EXPECT_EQ(control.done.load(), stream.size());
    }
  }
}

}  // namespace
}  // namespace ckpt
