/*
 * Picks the frame's window log: base and target of 100 MiB each exceed 2^27, giving 28.
 */
#include "delta/delta_format.h"

namespace ckpt {

int frame_window_log(std::uint64_t base_size, std::uint64_t target_size) {
  const std::uint64_t span = base_size + target_size;
  int log = kFrameMinWindowLog;
  while (log < kFrameMaxWindowLog && (std::uint64_t{1} << log) < span) ++log;
  return log;
}

}  // namespace ckpt
