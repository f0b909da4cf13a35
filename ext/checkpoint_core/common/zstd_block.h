// The header of a block of a Zstandard frame: 3 bytes, little-endian, the
// last-block flag in bit 0, the type in bits 1-2 and the size above.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ckpt {

constexpr std::size_t kZstdBlockHeader = 3;

enum ZstdBlockType : std::uint32_t { kRawBlock = 0, kRleBlock = 1, kCompressedBlock = 2, kReservedBlock = 3 };

struct ZstdBlockHeader {
  bool last;
  std::uint32_t type;
  std::uint32_t size;  // the content's size (an RLE block's content is one byte repeated `size` times)

  // Bytes of the block after its header.
  std::size_t stored() const { return type == kRleBlock ? 1 : size; }
};

inline ZstdBlockHeader read_zstd_block_header(const std::uint8_t* p) {
  const std::uint32_t h = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                          (static_cast<std::uint32_t>(p[2]) << 16);
  return ZstdBlockHeader{(h & 1) != 0, (h >> 1) & 3, h >> 3};
}

inline void put_zstd_block_header(const ZstdBlockHeader& b, std::uint8_t* p) {
  const std::uint32_t h = (b.size << 3) | (b.type << 1) | (b.last ? 1u : 0u);
  p[0] = static_cast<std::uint8_t>(h);
  p[1] = static_cast<std::uint8_t>(h >> 8);
  p[2] = static_cast<std::uint8_t>(h >> 16);
}

}  // namespace ckpt
