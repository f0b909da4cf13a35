// zlib itself, as the tests, fuzz targets and benchmarks call it for
// reference streams, fixtures and verdicts. zlib_deflate: one
// deflate(Z_FINISH) over all of the input into a deflateBound buffer,
// memLevel 8, default strategy; level 1 with raw deflate is the stream the
// level-1 encoder must give byte for byte. zlib_inflate: one attempt over
// the whole input, output of any length, bytes after the stream ignored;
// the verdict the project's decoders are held to. No test framework; header
// only, so the fuzz targets and benchmark tools include it by its path from
// theirs.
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

// One inflate attempt with zlib's window bits (-15 raw, 15 + 32 zlib or
// gzip) into `out` (a byte vector or std::string, resized to the output).
// True only when the stream reached its end.
template <typename Buffer>
bool zlib_inflate(const void* in, std::size_t n, Buffer& out, int window_bits = -15) {
  if (n > 0xFFFFFFFFu) return false;
  z_stream s{};
  if (inflateInit2(&s, window_bits) != Z_OK) return false;
  out.resize(1024);
  s.next_in = const_cast<Bytef*>(static_cast<const Bytef*>(in));
  s.avail_in = static_cast<uInt>(n);
  s.next_out = reinterpret_cast<Bytef*>(&out[0]);
  s.avail_out = static_cast<uInt>(out.size());
  int rc = Z_OK;
  for (;;) {
    rc = inflate(&s, Z_NO_FLUSH);
    if (rc == Z_BUF_ERROR && s.avail_out == 0) {
      const std::size_t written = out.size();
      out.resize(written * 2);
      s.next_out = reinterpret_cast<Bytef*>(&out[0]) + written;
      s.avail_out = static_cast<uInt>(written);
      continue;
    }
    if (rc != Z_OK) break;
  }
  const std::size_t produced = static_cast<std::size_t>(s.next_out - reinterpret_cast<Bytef*>(&out[0]));
  inflateEnd(&s);
  out.resize(produced);
  return rc == Z_STREAM_END;
}

}  // namespace test_support
}  // namespace ckpt
