/*
 * Decides whether a stretch decoded before its window was known may stand at a given output
 * offset, and turns its symbols into bytes once that window is there.
 */
#include "deflate/decode/inflate_resolve.h"

#include "deflate/decode/inflate_chunk.h"

namespace ckpt {
namespace deflate_detail {

bool references_within(std::size_t lowest_ref, std::uint64_t start) {
  if (lowest_ref >= kWindow || start >= kWindow) return true;
  // Near the start of the output only the last `start` slots stand for real bytes: with start =
  // 100, slot 32668 is the lowest a match may read, and 32667 is refused.
  return lowest_ref >= kWindow - start;
}

void resolve(const std::uint16_t* __restrict symbols, std::size_t count,
             const std::uint8_t* window_end, std::uint8_t* __restrict out) {
  constexpr std::ptrdiff_t kBack = static_cast<std::ptrdiff_t>(kWindow);
  // Past a chunk's first 32 KiB markers are rare: groups without one are
  // narrowed in a loop the compiler vectorises.
  constexpr std::size_t kGroup = 32;
  std::size_t i = 0;
  for (; i + kGroup <= count; i += kGroup) {
    std::uint16_t any = 0;
    for (std::size_t j = 0; j < kGroup; ++j) any |= symbols[i + j];
    if ((any & deflate_detail::kMarker) == 0) {
      for (std::size_t j = 0; j < kGroup; ++j) out[i + j] = static_cast<std::uint8_t>(symbols[i + j]);
      continue;
    }
    for (std::size_t j = 0; j < kGroup; ++j) {
      const std::uint16_t s = symbols[i + j];
      // The low 15 bits of a marker are its slot: 0xFFFF gives 32767 - 32768 = -1, the byte just
      // before the stretch.
      out[i + j] = s < 256 ? static_cast<std::uint8_t>(s)
                           : window_end[static_cast<std::ptrdiff_t>(s & 0x7FFF) - kBack];
    }
  }
  for (; i < count; ++i) {
    const std::uint16_t s = symbols[i];
    out[i] = s < 256 ? static_cast<std::uint8_t>(s) : window_end[static_cast<std::ptrdiff_t>(s & 0x7FFF) - kBack];
  }
}

}  // namespace deflate_detail
}  // namespace ckpt
