// Size arithmetic on untrusted values: sums and products that stop at the
// largest value instead of wrapping, and range tests that cannot overflow.
// A saturated result is always larger than any real buffer, so comparing it
// with a limit gives the right answer.
#pragma once

#include <cstdint>
#include <limits>

namespace ckpt {

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

inline std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  return a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a ? std::numeric_limits<std::uint64_t>::max()
                                                                       : a * b;
}

// Whether `len` bytes from `pos` lie within `size` bytes; compared by
// subtraction, so no sum can wrap.
inline bool range_fits(std::uint64_t pos, std::uint64_t len, std::uint64_t size) {
  return pos <= size && len <= size - pos;
}

}  // namespace ckpt
