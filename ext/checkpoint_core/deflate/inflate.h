// The decoder's front door: one deflate stream, wrapped or raw, into a
// growing buffer or a fixed region. Raw streams run on our own decoders
// (deflate/decode/: the parallel one for large streams when threads are to
// be had, else the one-thread one), wrapped ones and whatever ours decline
// on zlib; the verdict and the output are zlib's either way.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/bytes.h"

namespace ckpt {

// Decodes one deflate stream (zlib or gzip wrapper first, raw deflate
// second) into `out`, replacing it. `hint` (0 for none) sizes the first
// buffer, but only as far as the input could plausibly expand. Fails for
// output past 4 GiB - 1 bytes.
bool inflate_bytes(const std::uint8_t* in, std::size_t size, Bytes& out, std::uint32_t hint);

// The same with a lower ceiling: false, without allocating past it, when
// the stream would produce more than `max_output` bytes.
bool inflate_bytes(const std::uint8_t* in, std::size_t size, Bytes& out, std::uint32_t hint,
                   std::uint64_t max_output);

// Same decoding into a fixed region supplied by the caller.
enum class InflateResult { ok, failed, too_small };
InflateResult inflate_into(const std::uint8_t* in, std::size_t size, std::uint8_t* out,
                           std::size_t capacity, std::size_t* produced);

// First capacity inflate_bytes uses for this input and hint.
std::size_t inflate_initial_capacity(std::size_t input_size, std::uint32_t hint);

}  // namespace ckpt
