// Large buffers: their contents across the threshold where they move to the
// system's pages, zeroed arrays on both sides of it, and (on Linux) that a
// freed large buffer leaves the process's resident memory even after the C
// library has seen a larger block come and go.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

#include "common/bytes.h"
#include "common/large_memory.h"

namespace ckpt {
namespace {

TEST(LargeMemory, BytesKeepTheirContentsAcrossTheThreshold) {
  Bytes b;
  for (std::size_t i = 0; i < 3 * kLargeBlock; ++i) b.push_back(static_cast<std::uint8_t>(i * 7 + (i >> 12)));
  b.resize(b.size() + 12345);
  bool same = true;
  for (std::size_t i = 0; i < 3 * kLargeBlock; ++i) same &= b[i] == static_cast<std::uint8_t>(i * 7 + (i >> 12));
  EXPECT_TRUE(same);
  b.resize(100);
  b.shrink_to_fit();
  EXPECT_EQ(b[99], static_cast<std::uint8_t>(99 * 7));
}

TEST(LargeMemory, ZeroedArraysAndTheirOwner) {
  for (const std::size_t n : {std::size_t{1}, kLargeBlock / 4 - 1, kLargeBlock / 4, 5 * kLargeBlock / 4 + 3}) {
    LargeArray<std::uint32_t> a;
    ASSERT_TRUE(a.allocate(n, true)) << n;
    std::size_t nonzero = 0;
    for (std::size_t i = 0; i < n; ++i) nonzero += a[i] != 0;
    EXPECT_EQ(nonzero, 0u) << n;
    a[n - 1] = 7;
    LargeArray<std::uint32_t> b = std::move(a);
    EXPECT_FALSE(a);
    EXPECT_EQ(b.size(), n);
    EXPECT_EQ(b[n - 1], 7u);
  }
  LargeArray<std::uint64_t> none;
  EXPECT_FALSE(none.allocate(0));
  EXPECT_FALSE(none.allocate(static_cast<std::size_t>(-1) / 4));
  EXPECT_FALSE(none);
}

#if defined(__linux__)
std::size_t resident_bytes() {
  long pages = 0, resident = 0;
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return static_cast<std::size_t>(resident) * 4096;
}

TEST(LargeMemory, FreedBuffersLeaveResidentMemory) {
  if (!large_blocks_from_system()) GTEST_SKIP() << "the sanitizer's heap serves every block";
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  {
    // After this, the C library would serve blocks of up to its size from
    // its heap, and keep them there once freed.
    Bytes larger(30 * kMiB);
    std::memset(larger.data(), 1, larger.size());
  }
  Bytes b(24 * kMiB);
  std::memset(b.data(), 2, b.size());
  LargeArray<std::uint32_t> table;
  ASSERT_TRUE(table.allocate(4 * kMiB));
  std::memset(table.get(), 3, table.size() * sizeof(std::uint32_t));
  const std::size_t held = resident_bytes();
  Bytes().swap(b);
  table.reset();
  const std::size_t after = resident_bytes();
  ASSERT_GT(held, after);
  EXPECT_GE(held - after, 38 * kMiB);
}
#endif

}  // namespace
}  // namespace ckpt
