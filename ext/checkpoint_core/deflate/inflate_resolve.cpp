/*
 * Turns 16-bit symbols into bytes once the window before them is known, and checks that references
 * stay inside the stream.
 */
#include "deflate/inflate_resolve.h"

#include "deflate/inflate_chunk.h"

namespace ckpt {
namespace inflate_resolve {

using inflate_chunk::kWindow;

bool references_within(std::size_t lowest_ref, std::uint64_t start) {
  if (lowest_ref >= kWindow || start >= kWindow) return true;
  // With start = 100, only the window's last 100 positions exist.
  return lowest_ref >= kWindow - start;
}

void resolve(const std::uint16_t* symbols, std::size_t count, const std::uint8_t* window_end,
             std::uint8_t* out) {
  constexpr std::ptrdiff_t kBack = static_cast<std::ptrdiff_t>(kWindow);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint16_t s = symbols[i];
    // Index 0 lies kWindow bytes before window_end, hence the signed, negative offset.
    out[i] = s < 256 ? static_cast<std::uint8_t>(s) : window_end[static_cast<std::ptrdiff_t>(s & 0x7FFF) - kBack];
  }
}

}  // namespace inflate_resolve
}  // namespace ckpt
