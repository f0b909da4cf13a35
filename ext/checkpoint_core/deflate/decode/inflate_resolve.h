// Turns a stretch's 16-bit symbols into bytes once the 32 KiB of output
// before the stretch are known.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ckpt {
namespace deflate_detail {

// Whether a stretch whose matches read window slots from `lowest_ref` on
// may start at output offset `start`: no match may reach back past the
// start of the output.
bool references_within(std::size_t lowest_ref, std::uint64_t start);

// Writes `count` symbols as bytes to `out`. `window_end` points just past
// the bytes before the stretch: marker slot i is window_end[i - 32768].
void resolve(const std::uint16_t* symbols, std::size_t count, const std::uint8_t* window_end,
             std::uint8_t* out);

}  // namespace deflate_detail
}  // namespace ckpt
