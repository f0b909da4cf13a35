// The level-1 deflate against zlib on every input: the one-pass encoder and a
// parallel split (small chunks, varied overlap) must both give zlib's exact
// stream and CRC-32.
//
// The first byte picks the split and whether the rest is the content itself
// or a short program that expands into up to 320 KiB of content (runs of
// bytes, copies of earlier content, zeros, short periods): small inputs then
// reach the sizes where parallel tasks can agree with their predecessors.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "../test/cpp/zlib_reference.h"
#include "deflate/level1_deflate.h"

namespace {

constexpr std::size_t kMaxExpanded = 320 << 10;

ckpt::Bytes zlib_level1(const ckpt::Bytes& in) {
  ckpt::Bytes out;
  if (!ckpt::test_support::zlib_deflate(in.data(), in.size(), out)) std::abort();
  return out;
}

ckpt::Bytes expand(const std::uint8_t* p, std::size_t n) {
  ckpt::Bytes out;
  std::size_t i = 0;
  while (i + 2 < n && out.size() < kMaxExpanded) {
    const std::uint8_t op = p[i];
    const std::size_t len = (static_cast<std::size_t>(p[i + 1]) << 8 | p[i + 2]) % 8192 + 1;
    i += 3;
    switch (op % 4) {
      case 0: {  // the next bytes of the input, repeated to length
        const std::size_t k = std::min<std::size_t>(n - i, 1 + op / 4);
        for (std::size_t j = 0; j < len && k > 0; ++j) out.push_back(p[i + j % k]);
        i += k;
        break;
      }
      case 1: {  // a copy of earlier content, possibly overlapping itself
        if (out.empty()) break;
        const std::size_t dist = 1 + (static_cast<std::size_t>(op) * 131 + len * 7) % out.size();
        const std::size_t from = out.size() - dist;
        for (std::size_t j = 0; j < len * 4; ++j) out.push_back(out[from + j]);
        break;
      }
      case 2:
        out.insert(out.end(), len * 2, 0);
        break;
      default:  // a short period
        for (std::size_t j = 0; j < len * 8; ++j) out.push_back(static_cast<std::uint8_t>(op + j % (1 + op % 13)));
    }
  }
  if (out.size() > kMaxExpanded) out.resize(kMaxExpanded);
  return out;
}

void check(const ckpt::Bytes& content, const ckpt::Level1Split& split) {
  const ckpt::Bytes ref = zlib_level1(content);
  const std::uint32_t ref_crc =
      static_cast<std::uint32_t>(crc32(0L, content.data(), static_cast<uInt>(content.size())));
  ckpt::Bytes out;
  std::uint32_t crc = 0;
  if (!ckpt::deflate_level1_split(ckpt::ByteView{content.data(), content.size()}, out, &crc, split)) std::abort();
  if (out != ref || crc != ref_crc) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  const ckpt::Bytes content = (mode & 1) ? expand(data + 1, size - 1) : ckpt::Bytes(data + 1, data + size);

  ckpt::Level1Split one;
  check(content, one);

  static const std::size_t kOverlaps[4] = {0, 16 << 10, 40 << 10, 72 << 10};
  ckpt::Level1Split split;
  split.threads = 2 + ((mode >> 1) & 3);
  split.chunk_size = std::size_t{4096} << ((mode >> 3) & 3);
  split.overlap = kOverlaps[(mode >> 5) & 3];
  if (split.chunk_size < 32768 && content.size() > (192 << 10)) split.chunk_size = 32768;
  check(content, split);
  return 0;
}
