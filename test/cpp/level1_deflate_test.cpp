#include "deflate/level1_deflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/threads.h"
#include "common/work_control.h"
#include "zlib_reference.h"

namespace ckpt {
namespace {

// zlib itself at level 1: one Z_FINISH pass into a deflateBound buffer.
Bytes zlib_level1(const Bytes& in) {
  Bytes out;
  EXPECT_TRUE(test_support::zlib_deflate(in.data(), in.size(), out));
  return out;
}

std::uint32_t zlib_crc(const Bytes& in) {
  return static_cast<std::uint32_t>(crc32(0L, in.data(), static_cast<uInt>(in.size())));
}

void put_f32(Bytes& b, float f) {
  std::uint32_t u;
  std::memcpy(&u, &f, 4);
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
}
void put_u32(Bytes& b, std::uint32_t u) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
}

// Geometry records like the models': a name, attribute bytes, quantised
// float32 positions, normals and texture coordinates of smooth surfaces, and
// a triangle index list; some records repeat earlier ones with small edits.
Bytes model_like(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b;
  std::vector<std::pair<std::size_t, std::size_t>> records;
  while (b.size() < size) {
    const std::size_t start = b.size();
    if (!records.empty() && rng() % 5 == 0) {
      const auto r = records[rng() % records.size()];
      b.insert(b.end(), b.begin() + static_cast<std::ptrdiff_t>(r.first),
               b.begin() + static_cast<std::ptrdiff_t>(r.first + r.second));
      for (int k = 0; k < 4; ++k) b[start + rng() % r.second] = static_cast<std::uint8_t>(rng());
      continue;
    }
    const std::string name = "mesh_" + std::to_string(rng() % 5000) + "_lod" + std::to_string(rng() % 3);
    b.insert(b.end(), name.begin(), name.end());
    b.push_back(0);
    for (int k = 0; k < 12; ++k) b.push_back(static_cast<std::uint8_t>(rng() % 4));
    const unsigned w = 8 + rng() % 40;
    const unsigned h = 8 + rng() % 40;
    const float fx = 0.05f + static_cast<float>(rng() % 100) / 400.0f;
    const float q = 1.0f / static_cast<float>(1 << (6 + rng() % 6));
    for (unsigned y = 0; y < h; ++y) {
      for (unsigned x = 0; x < w; ++x) {
        const float z = std::sin(static_cast<float>(x) * fx) * std::cos(static_cast<float>(y) * fx);
        put_f32(b, static_cast<float>(x));
        put_f32(b, static_cast<float>(y));
        put_f32(b, std::round(z / q) * q);
      }
    }
    for (unsigned i = 0; i < w * h; ++i) {
      put_f32(b, 0.0f);
      put_f32(b, std::round(std::sin(static_cast<float>(i) * fx) / q) * q);
      put_f32(b, 1.0f);
    }
    for (unsigned i = 0; i < w * h; ++i) {
      put_f32(b, static_cast<float>(i % w) / static_cast<float>(w));
      put_f32(b, static_cast<float>(i / w) / static_cast<float>(h));
    }
    for (unsigned y = 0; y + 1 < h; ++y) {
      for (unsigned x = 0; x + 1 < w; ++x) {
        const std::uint32_t v = y * w + x;
        put_u32(b, v);
        put_u32(b, v + 1);
        put_u32(b, v + w);
      }
    }
    records.emplace_back(start, b.size() - start);
  }
  b.resize(size);
  return b;
}

Bytes noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& c : b) c = static_cast<std::uint8_t>(rng());
  return b;
}

Bytes periodic(std::size_t n, std::size_t period) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(1 + i % period);
  return b;
}

// Stretches of noise, zeros, copies of earlier data, small alphabets and
// short repeated patterns: stored, fixed and dynamic blocks side by side.
Bytes mixed(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b;
  while (b.size() < n) {
    const std::size_t len = 1 + rng() % 40000;
    switch (rng() % 5) {
      case 0:
        for (std::size_t i = 0; i < len; ++i) b.push_back(static_cast<std::uint8_t>(rng()));
        break;
      case 1:
        b.insert(b.end(), len, 0);
        break;
      case 2:
        if (b.size() > len) {
          const std::size_t from = rng() % (b.size() - len);
          for (std::size_t i = 0; i < len; ++i) b.push_back(b[from + i]);
        }
        break;
      case 3:
        for (std::size_t i = 0; i < len; ++i) b.push_back(static_cast<std::uint8_t>(rng() % 3));
        break;
      default: {
        const std::size_t period = 1 + rng() % 12;
        const std::uint8_t base = static_cast<std::uint8_t>(rng());
        for (std::size_t i = 0; i < len; ++i) b.push_back(static_cast<std::uint8_t>(base + i % period));
      }
    }
  }
  b.resize(n);
  return b;
}

struct Split {
  const char* name;
  unsigned threads;
  std::size_t chunk;
  std::size_t overlap;
};

unsigned machine_threads() {
  const unsigned hw = hardware_threads();
  return hw < 2 ? 2 : hw;
}

std::vector<Split> splits() {
  return {
      {"one pass", 1, 0, 0},
      {"2 threads", 2, 256 << 10, 128 << 10},
      {"3 threads", 3, 192 << 10, 128 << 10},
      {"8 threads, overlap past the previous chunk", 8, 96 << 10, 128 << 10},
      {"machine's threads", machine_threads(), 160 << 10, 128 << 10},
      // Too little overlap for agreement: every chunk carried on in order.
      {"3 threads, no agreement possible", 3, 64 << 10, 16 << 10},
  };
}

void expect_identical(const Bytes& in, const Split& sp) {
  SCOPED_TRACE(sp.name);
  Bytes out;
  std::uint32_t crc = 0;
  Level1Split s;
  s.threads = sp.threads;
  s.chunk_size = sp.chunk;
  s.overlap = sp.overlap;
  ASSERT_TRUE(deflate_level1_split(ByteView{in.data(), in.size()}, out, &crc, s));
  const Bytes ref = zlib_level1(in);
  ASSERT_EQ(out.size(), ref.size());
  EXPECT_TRUE(out == ref) << "streams differ";
  EXPECT_EQ(crc, zlib_crc(in));
}

// The comparisons below are against the zlib this binary links; they mean
// nothing if its header belongs to another version (a build pointed at a
// second zlib, with the system's header found first).
TEST(Level1Deflate, LinkedZlibIsTheOneItsHeaderNames) {
  EXPECT_STREQ(zlibVersion(), ZLIB_VERSION);
}

TEST(Level1Deflate, SameBytesAsZlibForEveryKindOfDataAndSplit) {
  const struct {
    const char* name;
    Bytes data;
  } cases[] = {
      {"model-like", model_like(3 << 20, 7)},
      {"noise (stored blocks)", noise(1 << 20, 3)},
      {"zeros", Bytes(2 << 20, 0)},
      {"9-byte period", periodic(2 << 20, 9)},
      {"mixed", mixed(2 << 20, 11)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const Split& sp : splits()) expect_identical(c.data, sp);
  }
}

TEST(Level1Deflate, SameBytesAsZlibAtWindowAndBlockBoundaries) {
  // Window slides at 65274/65275 bytes in and every 32 KiB after; blocks
  // end every 16383 symbols (bytes, for noise); matches reach 258 bytes.
  const std::size_t lengths[] = {0,     1,     2,     3,     4,      8,      9,      257,    258,
                                 259,   262,   263,   16383, 16384,  32505,  32506,  32507,  32767,
                                 32768, 32769, 49151, 65273, 65274,  65275,  65276,  65535,  65536,
                                 65537, 65799, 98042, 98043, 131071, 131072, 163840, 196608, 262144};
  const Bytes model = model_like(262144, 5);
  const Bytes rnd = noise(262144, 9);
  const Bytes mix = mixed(262144, 13);
  const Split one{"one pass", 1, 0, 0};
  const Split small{"small chunks", 3, 64 << 10, 40 << 10};
  for (const std::size_t n : lengths) {
    SCOPED_TRACE("length " + std::to_string(n));
    for (const Bytes* src : {&model, &rnd, &mix}) {
      const Bytes in(src->begin(), src->begin() + static_cast<std::ptrdiff_t>(n));
      expect_identical(in, one);
      expect_identical(in, small);
    }
  }
}

// A dynamic block that ends in a long, far match with rare (long) codes
// leaves up to 63 bits in the bit writer after its end-of-block code; a
// stored block right after it pads those to a byte boundary, which once
// lost the held bits' last byte and broke the stream. The data: random
// bytes (stored blocks), then short copies at varied distances until the
// third block ends with a 257-byte copy from 30000 bytes back at `last`,
// then random bytes again (a stored block). The offsets come from the parse
// of this exact data; the cases hold 58, 60 and 62 bits at the pad.
Bytes dynamic_then_stored(unsigned seed, unsigned spread, std::size_t last) {
  std::mt19937 rng(seed);
  Bytes b(33000);
  for (auto& c : b) c = static_cast<std::uint8_t>(rng());
  while (b.size() < last) {
    for (int i = 0; i < 3; ++i) b.push_back(static_cast<std::uint8_t>(rng()));
    const std::size_t from = b.size() - 100 - rng() % spread;
    for (std::size_t i = 0; i < 10; ++i) b.push_back(b[from + i]);
  }
  b.resize(last);
  for (std::size_t i = 0; i < 257; ++i) b.push_back(b[last - 30000 + i]);
  for (int i = 0; i < 30000; ++i) b.push_back(static_cast<std::uint8_t>(rng()));
  return b;
}

TEST(Level1Deflate, SameBytesAsZlibWhenAStoredBlockFollowsManyHeldBits) {
  const struct {
    unsigned seed;
    unsigned spread;
    std::size_t last;
  } cases[] = {{5, 3000, 77800}, {2, 50, 77668}, {10, 3000, 77720}};
  for (const auto& c : cases) {
    SCOPED_TRACE("seed " + std::to_string(c.seed));
    const Bytes in = dynamic_then_stored(c.seed, c.spread, c.last);
    expect_identical(in, Split{"one pass", 1, 0, 0});
    expect_identical(in, Split{"2 threads", 2, 48 << 10, 40 << 10});
  }
}

TEST(Level1Deflate, DefaultEntrySameBytesAsZlibWithCrc) {
  for (const std::size_t n : {std::size_t{0}, std::size_t{100000}, std::size_t{5} << 20}) {
    SCOPED_TRACE("length " + std::to_string(n));
    const Bytes in = model_like(n, 21);
    Bytes out;
    std::uint32_t crc = 0;
    ASSERT_TRUE(deflate_level1(ByteView{in.data(), in.size()}, out, &crc));
    EXPECT_TRUE(out == zlib_level1(in));
    EXPECT_EQ(crc, zlib_crc(in));
    Bytes again;
    ASSERT_TRUE(deflate_level1(ByteView{in.data(), in.size()}, again, nullptr));
    EXPECT_TRUE(again == out);
  }
}

// On several threads the encoder tells the calling thread's work control
// how far it has got, and gives up between rounds when asked to.
TEST(Level1Deflate, ReportsProgressAndStopsWhenAsked) {
  const Bytes in = model_like(3 << 20, 17);
  Level1Split split;
  split.threads = 3;
  split.chunk_size = 256 << 10;
  split.overlap = 128 << 10;
  {
    WorkControl control;
    const WorkScope scope(&control);
    Bytes out;
    ASSERT_TRUE(deflate_level1_split(ByteView{in.data(), in.size()}, out, nullptr, split));
    EXPECT_TRUE(out == zlib_level1(in));
    EXPECT_EQ(control.step.load(), static_cast<int>(WorkStep::deflating));
    EXPECT_EQ(control.done.load(), in.size());
    EXPECT_EQ(control.total.load(), in.size());
  }
  {
    WorkControl control;
    control.stop = true;
    const WorkScope scope(&control);
    Bytes out;
    EXPECT_FALSE(deflate_level1_split(ByteView{in.data(), in.size()}, out, nullptr, split));
  }
}

}  // namespace
}  // namespace ckpt
