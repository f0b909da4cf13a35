// One whole deflate stream in a single pass of zlib's: the manifest's (zlib
// wrapper, level 9), and the level-1 encoder's for content past 32-bit
// positions (raw deflate). The stream is ended on every way out, exceptions
// included.
#pragma once

#include <cstdint>

#include "common/bytes.h"

namespace ckpt {

struct DeflateSettings {
  int level;
  int window_bits;  // 15: zlib wrapper; -15: raw deflate
  int mem_level;
  int strategy;
};

// Deflates all of `in` into `out` (replaced) and finishes the stream. The
// output buffer is sized once, from zlib's bound for the input, capped just
// above `max_output`. False when zlib fails or the finished stream would be
// longer than `max_output` bytes; `out` then holds nothing of use.
bool deflate_whole(ByteView in, const DeflateSettings& settings, std::uint64_t max_output, Bytes& out);

}  // namespace ckpt
