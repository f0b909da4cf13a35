#include "delta/delta_container.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace ckpt {
namespace {

constexpr std::uint64_t kMaxStreamChunk = std::numeric_limits<uInt>::max();

// deflateBound works in uLong, which is 32 bits wide on 64-bit Windows and
// wraps there for texts near 4 GiB; the same bound for the default settings
// is then computed in 64 bits, with a margin for the zlib wrapper.
std::uint64_t manifest_bound(z_stream& zs, std::uint64_t size) {
  if (size <= std::numeric_limits<uLong>::max()) {
    const std::uint64_t bound = deflateBound(&zs, static_cast<uLong>(size));
    if (bound >= size) return bound;
  }
  return size + (size >> 12) + (size >> 14) + (size >> 25) + 64;
}

}  // namespace

bool deflate_manifest(ByteView text, Bytes& out) {
  out.clear();
  if (text.size > kMaxStreamChunk) return false;
  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  if (deflateInit(&zs, kManifestLevel) != Z_OK) return false;

  const std::uint64_t bound = manifest_bound(zs, text.size);
  if (bound > std::numeric_limits<std::size_t>::max()) {
    deflateEnd(&zs);
    return false;
  }
  out.resize(static_cast<std::size_t>(bound));
  zs.next_in = const_cast<Bytef*>(text.data);
  zs.avail_in = static_cast<uInt>(text.size);
  zs.next_out = out.data();
  std::uint64_t written = 0;
  int rc = Z_OK;
  // The whole text fits one avail_in; the output may not fit one avail_out.
  while (rc == Z_OK) {
    const std::uint64_t room = std::min<std::uint64_t>(out.size() - written, kMaxStreamChunk);
    zs.avail_out = static_cast<uInt>(room);
    rc = deflate(&zs, Z_FINISH);
    written += room - zs.avail_out;
    if (rc == Z_OK && written == out.size()) break;  // bound too small: never expected
  }
  deflateEnd(&zs);
  if (rc != Z_STREAM_END || written > std::numeric_limits<std::uint32_t>::max()) {
    Bytes().swap(out);
    return false;
  }
  out.resize(static_cast<std::size_t>(written));
  return true;
}

void put_delta_header(std::uint32_t manifest_length, std::uint8_t out[kDeltaHeaderSize]) {
  std::memcpy(out, kDeltaMagic, sizeof kDeltaMagic);
  store_u32le(out + 4, manifest_length);
}

bool split_delta(ByteView delta, ByteView& manifest, ByteView& frame) {
  if (delta.size < kDeltaHeaderSize || std::memcmp(delta.data, kDeltaMagic, sizeof kDeltaMagic) != 0) return false;
  const std::uint32_t m = load_u32le(delta.data + 4);
  // Compared as a remainder, so no sum can overflow.
  if (m > delta.size - kDeltaHeaderSize) return false;
  manifest = ByteView{delta.data + kDeltaHeaderSize, m};
  frame = ByteView{delta.data + kDeltaHeaderSize + m, delta.size - kDeltaHeaderSize - m};
  return true;
}

}  // namespace ckpt
