// The count of trailing zero bytes of a word, for the parse's word compares
// (the words themselves are loaded with common/bytes.h's load_u64le).
#pragma once

#include <cstdint>

namespace ckpt {
namespace deflate_detail {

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
