/*
 * Packs and unpacks a delta's outer layer. For writing, deflate_manifest makes the stream whose
 * size put_delta_header records; for reading, split_delta lets check_delta_header prove the bounds
 * before it forms its two views.
 */
#include "delta/delta_container.h"

#include <zlib.h>

#include <cstring>
#include <limits>

#include "deflate/zlib_deflate.h"
#include "delta/delta_failure.h"

namespace ckpt {

bool deflate_manifest(ByteView text, Bytes& out) {
  out.clear();
  // zlib counts its input in a uInt, so a longer length would be cut short.
  if (text.size > std::numeric_limits<uInt>::max()) return false;
  // What deflateInit sets up: a zlib wrapper around a 32 KiB window.
  const DeflateSettings settings{kManifestLevel, 15, 8, Z_DEFAULT_STRATEGY};
  if (!deflate_whole(text, settings, kMaxManifestLength, out)) {
    // Swapping with an empty buffer also frees the storage, which clear() may keep.
    Bytes().swap(out);
    return false;
  }
  return true;
}

void put_delta_header(std::uint32_t manifest_length, std::uint8_t out[kDeltaHeaderSize]) {
  std::memcpy(out, kDeltaMagic, sizeof kDeltaMagic);
  store_u32le(out + 4, manifest_length);
}

FailWhat check_delta_header(const std::uint8_t* head, std::size_t head_size, std::uint64_t file_size,
                            std::uint32_t* manifest_length) {
  if (head_size < kDeltaHeaderSize || file_size < kDeltaHeaderSize) return DeltaFail::delta_too_short;
  if (std::memcmp(head, kDeltaMagic, sizeof kDeltaMagic) != 0) return DeltaFail::not_delta;
  // In a 20-byte file 12 bytes follow the header: M = 12 passes and leaves an empty frame, M = 13
  // is refused.
  const std::uint32_t m = load_u32le(head + 4);
  // Compared as a remainder, so no sum can overflow.
  if (m > file_size - kDeltaHeaderSize) return DeltaFail::manifest_length_past_end;
  *manifest_length = m;
  return Fail::none;
}

bool split_delta(ByteView delta, ByteView& manifest, ByteView& frame) {
  std::uint32_t m = 0;
  if (check_delta_header(delta.data, delta.size, delta.size, &m) != Fail::none) return false;
  manifest = ByteView{delta.data + kDeltaHeaderSize, m};
  frame = ByteView{delta.data + kDeltaHeaderSize + m, delta.size - kDeltaHeaderSize - m};
  return true;
}

}  // namespace ckpt
