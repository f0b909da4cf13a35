#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <random>

#include "deflate/level1_deflate.h"
#include "zlib_reference.h"

namespace ckpt {
namespace {

// A chunk's own parse may take over only once its insertions have agreed
// with the one-pass parse over the whole reach of a lookup, 32506 bytes: a
// difference one byte further back must still be seen.
//
// The one-pass parse copies 10 bytes at Y from far back (skipping the
// positions inside the match); the chunk's parse, started with empty tables
// 33000 bytes before its chunk, cannot see that far back and emits literals
// there (inserting every position). From X = Y + 10 on both agree. At
// X + 32505 the bytes at X - 1 come again: only the chunk's parse has X - 1
// in its tables, at exactly the largest distance a lookup reaches, so taking
// over one byte too early gives a match zlib does not make.
TEST(Level1DeflateTakeover, DifferenceAtTheFarEdgeOfTheReachIsSeen) {
  const std::size_t chunk = 40000;
  const std::size_t overlap = 33000;  // just over the window
  const std::size_t start = chunk - overlap;
  const std::size_t from = 100;
  const std::size_t y = start + 2000;
  const std::size_t x = y + 10;
  const std::size_t repeat = x + 32505;

  std::mt19937 rng(20260601);
  Bytes data(2 * chunk);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  for (std::size_t i = 0; i < 10; ++i) data[y + i] = data[from + i];
  data[x] = static_cast<std::uint8_t>(data[from + 10] ^ 1);  // the copy is exactly 10 bytes
  for (std::size_t i = 0; i < 6; ++i) data[repeat + i] = data[x - 1 + i];
  data[repeat + 6] = static_cast<std::uint8_t>(data[x + 5] ^ 1);

  Bytes expected;
  ASSERT_TRUE(test_support::zlib_deflate(data.data(), data.size(), expected));
  Level1Split split;
  split.threads = 2;
  split.chunk_size = chunk;
  split.overlap = overlap;
  Bytes out;
  std::uint32_t crc = 0;
  ASSERT_TRUE(deflate_level1_split(ByteView{data.data(), data.size()}, out, &crc, split));
  EXPECT_TRUE(out == expected) << "streams differ";
  EXPECT_EQ(crc, static_cast<std::uint32_t>(crc32(0L, data.data(), static_cast<uInt>(data.size()))));
}

}  // namespace
}  // namespace ckpt
