// The decode behind inflate_bytes and inflate_into with its limits and the
// trial of our own decoders open to the tests: the real output limit
// (4 GiB - 1), zlib's 32-bit chunk size and the input size where the
// parallel decoder starts cannot be reached in a test.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/bytes.h"
#include "deflate/decode/inflate_parallel.h"
#include "deflate/inflate.h"

namespace ckpt {
namespace deflate_detail {

// Below this much deflated input a stream makes fewer than two chunks of
// the parallel decoder, which then only matches zlib's speed (measured with
// bench/inflate_speed.cpp on model content: 1.04 x zlib at 130 KB,
// 1.17 x at 260 KB, 1.5 x at 530 KB on 2 threads and on 15).
constexpr std::size_t kParallelMinInput = 512 * 1024;

struct ParallelTrial {
  std::size_t min_input = kParallelMinInput;
  // threads 0: the calling thread's share (thread_budget()).
  deflate_detail::Settings settings{0, 0, 0};
  // Whether the one-thread decoder takes the raw streams the parallel
  // decoder does not (false: zlib alone decodes them).
  bool one_thread = true;
};

// Whether zlib's wrapped attempt (window bits 15 + 32) is sure to refuse
// the stream at its first two bytes, so that it can only be raw deflate.
bool raw_candidate(const std::uint8_t* in, std::size_t size);

bool inflate_bytes_with(const std::uint8_t* in, std::size_t size, Bytes& out, std::uint32_t hint,
                        std::uint64_t max_output, std::size_t max_chunk,
                        const ParallelTrial& trial = ParallelTrial{});
InflateResult inflate_into_with(const std::uint8_t* in, std::size_t size, std::uint8_t* out,
                                std::size_t capacity, std::size_t* produced,
                                std::uint64_t max_output, std::size_t max_chunk,
                                const ParallelTrial& trial = ParallelTrial{});

}  // namespace deflate_detail
}  // namespace ckpt
