// Decodes one raw deflate stream on several threads, with zlib's verdict.
//
// The compressed input is cut into chunks. For each chunk but the first, a
// thread finds the first block start in it (inflate_finder) and decodes
// from there with the 32 KiB before unknown (inflate_chunk). Then, chunk by
// chunk in order, each learns where its predecessor's decode really ended:
// when that is its own start, its markers are resolved against the
// predecessor's last 32 KiB (the last 32 KiB first, so that the next chunk
// can go on while the rest is resolved); otherwise its guess was a false
// start, and the stretch is decoded again from where the predecessor ended,
// in order. So every byte accepted comes from a decode that began at the
// stream's first bit and followed it block by block.
//
// The guesses are paid for from one credit for the whole call: a few
// symbols per byte of input, and one per symbol of output confirmed. A
// guess decodes in stretches, each paid for first; it pauses when the
// credit is spent or its predecessor has ended, and is taken up again, or
// thrown away, once the predecessor's end is known. A confirmed guess gets
// its payment back. So the guesses that come to nothing cost at most a few
// times the work of decoding the stream once, whatever the caller's region
// claims.
//
// The working set is fixed per thread: one symbol buffer (2 bytes per
// symbol) and one decoder. The output is written once, into the caller's
// region.
//
// "declined" covers every stream this decoder does not finish: faults,
// output past `capacity`, no thread to be had, a failure in any chunk. The
// caller then decodes the stream with zlib, whose verdict stands; "done"
// is only ever given for a stream zlib decodes to the same bytes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace ckpt {
namespace deflate_detail {

// For tests: what one call decoded, and a way to make it fail at a step.
struct Trace {
  enum class Step { taken, guessing, published, finishing };
  // Called by every chunk at each step it reaches (guessing: before each
  // stretch of a guess); may throw, as a failure at that point would.
  void (*at)(std::size_t chunk, Step step) = nullptr;
  std::atomic<std::uint64_t> symbols{0};  // decoded by all the chunks' decodes
};

struct Settings {
  unsigned threads = 1;          // the calling thread included
  std::size_t chunk_bytes = 0;   // compressed bytes a chunk; 0: chosen from the sizes
  std::size_t chunk_output = 0;  // symbols a chunk buffer holds; 0: chosen with chunk_bytes
  // Decline a stream whose opening shows zlib's work to be small: the
  // stream ends within it, or it decodes to barely more than its input
  // (stored blocks, which zlib copies at memory speed).
  bool decline_cheap_opening = false;
  Trace* trace = nullptr;
};

enum class Verdict { done, declined };

// Output below 1 + 1/kStoredMargin times the input it comes from is taken
// for stored blocks.
constexpr std::size_t kStoredMargin = 8;

Verdict inflate_raw(const std::uint8_t* in, std::size_t size, std::uint8_t* out,
                    std::size_t capacity, const Settings& settings, std::size_t* produced);

}  // namespace deflate_detail
}  // namespace ckpt
