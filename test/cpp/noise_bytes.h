// Seeded bytes that no match finder finds anything in: the fresh content of
// the match finder's tests.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/bytes.h"

namespace ckpt {

inline Bytes noise(std::size_t size, std::uint64_t seed) {
  Bytes out(size);
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 7;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return out;
}

}  // namespace ckpt
