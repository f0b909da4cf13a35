// The bytes a decoder has when it reaches a target position: the base, then
// the target itself. Positions in the history count from the base's first
// byte, so a match of target position p at distance d starts at history
// position base.size + p - d.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/bytes.h"

namespace ckpt {

inline std::uint64_t load_u64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Equal bytes at the start of a and b, at most `max`.
inline std::size_t common_run(const std::uint8_t* a, const std::uint8_t* b, std::size_t max) {
  std::size_t n = 0;
  while (n + 8 <= max) {
    const std::uint64_t x = load_u64(a + n) ^ load_u64(b + n);
    if (x != 0) return n + (static_cast<std::size_t>(__builtin_ctzll(x)) >> 3);
    n += 8;
  }
  while (n < max && a[n] == b[n]) ++n;
  return n;
}

struct History {
  ByteView base;
  ByteView target;

  std::uint8_t at(std::uint64_t v) const {
    return v < base.size ? base.data[v] : target.data[v - base.size];
  }

  // Equal bytes from history position `src` and target position `p`, at
  // most `max`.
  std::size_t forward(std::uint64_t src, std::size_t p, std::size_t max) const {
    std::size_t n = 0;
    if (src < base.size) {
      const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(max, base.size - src));
      n = common_run(base.data + src, target.data + p, room);
      if (n < room || n == max) return n;
    }
    const std::size_t from = static_cast<std::size_t>(src + n - base.size);
    return n + common_run(target.data + from, target.data + p + n, max - n);
  }

  // Equal bytes just before `src` and `p`, at most `max`.
  std::size_t backward(std::uint64_t src, std::size_t p, std::size_t max) const {
    std::size_t n = 0;
    max = static_cast<std::size_t>(std::min<std::uint64_t>(max, src));
    while (n < max && at(src - 1 - n) == target.data[p - 1 - n]) ++n;
    return n;
  }
};

}  // namespace ckpt
