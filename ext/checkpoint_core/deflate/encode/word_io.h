// Unaligned little-endian 64-bit loads and stores and a count of trailing
// zero bytes, for the parse's word compares and the bit writer.
#pragma once

#include <cstdint>
#include <cstring>

namespace ckpt {
namespace deflate_detail {

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr bool kLittleEndian = true;
#else
constexpr bool kLittleEndian = false;
#endif

inline std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  if (!kLittleEndian) {
    std::uint64_t r = 0;
    for (int i = 7; i >= 0; --i) r = (r << 8) | p[i];
    v = r;
  }
  return v;
}

inline void store64(std::uint8_t* p, std::uint64_t v) {
  if (kLittleEndian) {
    std::memcpy(p, &v, 8);
  } else {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
}

inline unsigned trailing_zero_bytes(std::uint64_t x) {
#if defined(__GNUC__) || defined(__clang__)
  return static_cast<unsigned>(__builtin_ctzll(x)) >> 3;
#else
  unsigned n = 0;
  while ((x & 0xFF) == 0) {
    x >>= 8;
    ++n;
  }
  return n;
#endif
}

}  // namespace deflate_detail
}  // namespace ckpt
