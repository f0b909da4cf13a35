#include "deflate/zlib_deflate.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

#include "common/checked_size.h"

namespace ckpt {
namespace {

// zlib counts input and output per call in uInt.
constexpr std::size_t kZlibChunk = std::numeric_limits<uInt>::max();

struct DeflateStream {
  z_stream strm{};
  bool live = false;
  ~DeflateStream() {
    if (live) deflateEnd(&strm);
  }
};

// deflateBound works in uLong, which is 32 bits wide on 64-bit Windows and
// wraps there for inputs near 4 GiB; zlib's own formula for the default
// window and memory level is then computed in 64 bits, with a margin for
// the wrapper.
std::uint64_t stream_bound(z_stream& strm, std::uint64_t size) {
  if (size <= std::numeric_limits<uLong>::max()) {
    const std::uint64_t bound = deflateBound(&strm, static_cast<uLong>(size));
    if (bound >= size) return bound;
  }
  return saturating_add(size, (size >> 12) + (size >> 14) + (size >> 25) + 64);
}

}  // namespace

bool deflate_whole(ByteView in, const DeflateSettings& settings, std::uint64_t max_output, Bytes& out) {
  DeflateStream ds;
  if (deflateInit2(&ds.strm, settings.level, Z_DEFLATED, settings.window_bits, settings.mem_level,
                   settings.strategy) != Z_OK) {
    return false;
  }
  ds.live = true;

  // One byte beyond the limit lets a stream of exactly max_output bytes
  // finish: zlib does not end a stream whose last byte fills the buffer.
  std::uint64_t capacity = std::min(stream_bound(ds.strm, in.size), saturating_add(max_output, 1));
  if (capacity > std::numeric_limits<std::size_t>::max()) return false;
  out.resize(static_cast<std::size_t>(capacity));

  const std::uint8_t* next_in = in.data;
  std::size_t in_left = in.size;
  std::uint8_t* dst = out.data();
  std::size_t out_left = out.size();
  for (;;) {
    if (ds.strm.avail_in == 0 && in_left > 0) {
      const std::size_t n = std::min(in_left, kZlibChunk);
      ds.strm.next_in = const_cast<Bytef*>(next_in);
      ds.strm.avail_in = static_cast<uInt>(n);
      next_in += n;
      in_left -= n;
    }
    if (ds.strm.avail_out == 0 && out_left > 0) {
      const std::size_t n = std::min(out_left, kZlibChunk);
      ds.strm.next_out = dst;
      ds.strm.avail_out = static_cast<uInt>(n);
      dst += n;
      out_left -= n;
    }
    const int ret = deflate(&ds.strm, in_left == 0 ? Z_FINISH : Z_NO_FLUSH);
    if (ret == Z_STREAM_END) break;
    // Z_BUF_ERROR: no progress was possible.
    if (ret != Z_OK) return false;
    // Output space used up before the stream ended: the data would not fit.
    if (ds.strm.avail_out == 0 && out_left == 0) return false;
  }
  out.resize(out.size() - out_left - ds.strm.avail_out);
  return out.size() <= max_output;
}

}  // namespace ckpt
