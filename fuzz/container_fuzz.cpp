// The delta container on arbitrary input: split_delta's views stay inside
// the input and cover it exactly, and the input deflated as a manifest
// inflates back to itself.
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "delta/delta_container.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ckpt::ByteView delta{data, size};
  ckpt::ByteView manifest{}, frame{};
  if (ckpt::split_delta(delta, manifest, frame)) {
    if (manifest.data != data + ckpt::kDeltaHeaderSize || manifest.data + manifest.size != frame.data ||
        frame.data + frame.size != data + size)
      std::abort();
  }

  ckpt::Bytes packed;
  if (!ckpt::deflate_manifest(delta, packed)) std::abort();
  ckpt::Bytes back(size + 1);
  uLongf length = static_cast<uLongf>(back.size());
  if (uncompress(back.data(), &length, packed.data(), static_cast<uLong>(packed.size())) != Z_OK || length != size ||
      (size != 0 && std::memcmp(back.data(), data, size) != 0))
    std::abort();
  return 0;
}
