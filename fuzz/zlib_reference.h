// zlib's inflate as simply as it can be called: the whole input at once,
// output of any length, bytes after the stream ignored. The reference the
// inflate fuzz targets hold the project's decoders to.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zlib_reference {

// One attempt with zlib's window bits (-15 raw, 15 + 32 zlib or gzip).
inline bool inflate_attempt(const std::uint8_t* in, std::size_t size, int window_bits,
                            std::vector<std::uint8_t>& out) {
  z_stream s{};
  if (inflateInit2(&s, window_bits) != Z_OK) return false;
  out.assign(1024, 0);
  s.next_in = const_cast<Bytef*>(in);
  s.avail_in = static_cast<uInt>(size);
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  int rc = Z_OK;
  for (;;) {
    rc = inflate(&s, Z_NO_FLUSH);
    if (rc == Z_BUF_ERROR && s.avail_out == 0) {
      const std::size_t written = out.size();
      out.resize(written * 2);
      s.next_out = out.data() + written;
      s.avail_out = static_cast<uInt>(written);
      continue;
    }
    if (rc != Z_OK) break;
  }
  const std::size_t produced = static_cast<std::size_t>(s.next_out - out.data());
  inflateEnd(&s);
  out.resize(produced);
  return rc == Z_STREAM_END;
}

}  // namespace zlib_reference
