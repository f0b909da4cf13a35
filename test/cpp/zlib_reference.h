// zlib's own deflate, as the tests, fuzz targets and benchmarks call it for
// reference streams and fixtures: one deflate(Z_FINISH) over all of the
// input into a deflateBound buffer, memLevel 8, default strategy. Level 1
// with raw deflate is the stream the level-1 encoder must give byte for
// byte. No test framework; header only, so the fuzz targets and benchmark
// tools include it by its path from theirs.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>

namespace ckpt {
namespace test_support {

// Deflates in[0, n) into `out` (a byte vector or std::string, resized to the
// stream). window_bits: -15 raw deflate, 15 the zlib wrapper, 31 gzip's.
// False when zlib fails or the input is too large for one call; `out` then
// holds nothing of use.
template <typename Buffer>
bool zlib_deflate(const void* in, std::size_t n, Buffer& out, int level = 1, int window_bits = -15) {
  if (n > 0xFFFFFFFFu) return false;
  z_stream s{};
  if (deflateInit2(&s, level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  out.resize(deflateBound(&s, static_cast<uLong>(n)));
  s.next_in = const_cast<Bytef*>(static_cast<const Bytef*>(in));
  s.avail_in = static_cast<uInt>(n);
  s.next_out = reinterpret_cast<Bytef*>(&out[0]);
  s.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&s, Z_FINISH);
  out.resize(s.total_out);
  deflateEnd(&s);
  return rc == Z_STREAM_END;
}

}  // namespace test_support
}  // namespace ckpt
