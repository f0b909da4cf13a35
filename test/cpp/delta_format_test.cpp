/*
 * Checks that the window log covers base plus target within 27 to 31: twice 512 MiB is 2^30 and
 * gives 30, while 6 GiB would need 33 and gives 31.
 */
#include "delta/delta_format.h"

#include <gtest/gtest.h>

namespace ckpt {
namespace {

TEST(FrameWindowLog, CoversBaseAndTargetWithinBounds) {
  struct Case {
    std::uint64_t base, target;
    int expected;
  } cases[] = {
      {0, 0, 27},
      {1u << 20, 1u << 20, 27},
      {64ull << 20, 64ull << 20, 27},       // exactly 128 MiB
      {64ull << 20, (64ull << 20) + 1, 28},
      {512ull << 20, 512ull << 20, 30},
      {3ull << 30, 3ull << 30, 31},         // capped
  };
  for (const auto& c : cases) {
    EXPECT_EQ(frame_window_log(c.base, c.target), c.expected) << c.base << " + " << c.target;
  }
}

}  // namespace
}  // namespace ckpt
