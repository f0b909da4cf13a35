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
// The working set is fixed per thread: one symbol buffer (2 bytes per
// symbol) and one decoder. The output is written once, into the caller's
// region.
//
// "declined" covers every stream this decoder does not finish: faults,
// output past `capacity`, no thread to be had, an allocation failure. The
// caller then decodes the stream with zlib, whose verdict stands; "done"
// is only ever given for a stream zlib decodes to the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ckpt {
namespace deflate_detail {

struct Settings {
  unsigned threads = 1;          // the calling thread included
  std::size_t chunk_bytes = 0;   // compressed bytes a chunk; 0: chosen from the sizes
  std::size_t chunk_output = 0;  // symbols a chunk buffer holds; 0: chosen with chunk_bytes
};

enum class Verdict { done, declined };

Verdict inflate_raw(const std::uint8_t* in, std::size_t size, std::uint8_t* out,
                    std::size_t capacity, const Settings& settings, std::size_t* produced);

}  // namespace deflate_detail
}  // namespace ckpt
