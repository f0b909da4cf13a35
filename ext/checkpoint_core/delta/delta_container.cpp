#include "delta/delta_container.h"

#include <zlib.h>

#include <cstring>
#include <limits>

#include "archive/zlib_deflate.h"

namespace ckpt {

bool deflate_manifest(ByteView text, Bytes& out) {
  out.clear();
  if (text.size > std::numeric_limits<uInt>::max()) return false;
  // What deflateInit sets up: a zlib wrapper around a 32 KiB window.
  const DeflateSettings settings{kManifestLevel, 15, 8, Z_DEFAULT_STRATEGY};
  if (!deflate_whole(text, settings, std::numeric_limits<std::uint32_t>::max(), out)) {
    Bytes().swap(out);
    return false;
  }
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
