// Frames made from our own matches, checked against plain libzstd. The input
// is a base and edits that turn it into the target:
//   byte 0: the base's length (the next bytes, at most what is there);
//   byte 1: low 2 bits the thread count less one, the rest a repeat count:
//           the base is repeated, each copy with one byte changed, up to
//           about 1.5 MiB, so that targets span several segments;
//   then the base's bytes;
//   then edits of 4 bytes each: kind, position (2 bytes, scaled to the
//   target), length or value.
// The frame must decode through ZSTD_decompressDCtx with the base as a
// raw-content prefix to exactly the target, and be the same on one thread.
#ifndef ZSTD_STATIC_LINKING_ONLY
#define ZSTD_STATIC_LINKING_ONLY
#endif
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "delta/delta_format.h"
#include "match/matched_frame.h"

namespace {

ckpt::Bytes make_base(const std::uint8_t* data, std::size_t len, unsigned copies) {
  ckpt::Bytes base;
  if (len == 0) return base;
  base.reserve(len * copies);
  for (unsigned c = 0; c < copies; ++c) {
    const std::size_t at = base.size();
    base.insert(base.end(), data, data + len);
    base[at + (c * 7919u) % len] ^= static_cast<std::uint8_t>(c + 1);
  }
  return base;
}

void apply_edit(ckpt::Bytes& t, const std::uint8_t* e) {
  const std::size_t pos = t.empty() ? 0 : (std::size_t{e[1]} | std::size_t{e[2]} << 8) * t.size() / 65536;
  const std::size_t len = std::size_t{e[3]} * (e[0] & 0x80 ? 256 : 1) + 1;
  switch (e[0] % 4) {
    case 0:  // change bytes
      for (std::size_t i = pos; i < std::min(t.size(), pos + len); i += 4) t[i] = static_cast<std::uint8_t>(t[i] + 1);
      break;
    case 1:  // delete
      t.erase(t.begin() + static_cast<std::ptrdiff_t>(pos),
              t.begin() + static_cast<std::ptrdiff_t>(std::min(t.size(), pos + len)));
      break;
    case 2: {  // duplicate a stretch in front of itself
      const std::size_t end = std::min(t.size(), pos + len);
      const ckpt::Bytes copy(t.begin() + static_cast<std::ptrdiff_t>(pos),
                             t.begin() + static_cast<std::ptrdiff_t>(end));
      t.insert(t.begin() + static_cast<std::ptrdiff_t>(pos), copy.begin(), copy.end());
      break;
    }
    default: {  // insert fresh bytes
      ckpt::Bytes fresh(len);
      for (std::size_t i = 0; i < len; ++i) fresh[i] = static_cast<std::uint8_t>(i * 131 + e[3]);
      t.insert(t.begin() + static_cast<std::ptrdiff_t>(std::min(t.size(), pos)), fresh.begin(), fresh.end());
      break;
    }
  }
}

ckpt::Bytes frame_of(const ckpt::Bytes& base, const ckpt::Bytes& target, unsigned threads) {
  ckpt::MatchedFrameParams p;
  p.window_log = ckpt::frame_window_log(base.size(), target.size());
  p.threads = threads;
  ckpt::Bytes frame;
  if (!ckpt::compress_matched_frame(ckpt::view_of(base), ckpt::view_of(target), p, frame)) std::abort();
  return frame;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t len = std::min<std::size_t>(data[0], size - 2);
  const unsigned threads = 1 + (data[1] & 3);
  // 1 to 32 copies, or hundreds of them: up to about 1.5 MiB.
  const unsigned r = data[1] >> 2;
  const std::size_t wanted = r < 32 ? r + 1 : (r - 31) * 200;
  const std::size_t copies = len == 0 ? 0 : std::min(wanted, (std::size_t{1536} << 10) / len);
  const ckpt::Bytes base = make_base(data + 2, len, static_cast<unsigned>(copies));
  ckpt::Bytes target = base;
  for (std::size_t e = 2 + len; e + 4 <= size; e += 4) apply_edit(target, data + e);

  const ckpt::Bytes frame = frame_of(base, target, threads);
  ckpt::Bytes out(target.size() + 1);
  ZSTD_DCtx* d = ZSTD_createDCtx();
  if (d == nullptr || ZSTD_isError(ZSTD_DCtx_setParameter(d, ZSTD_d_windowLogMax, 31)) ||
      ZSTD_isError(ZSTD_DCtx_refPrefix_advanced(d, base.data(), base.size(), ZSTD_dct_rawContent))) {
    std::abort();
  }
  const std::size_t n = ZSTD_decompressDCtx(d, out.data(), out.size(), frame.data(), frame.size());
  ZSTD_freeDCtx(d);
  if (ZSTD_isError(n) || n != target.size() || (n != 0 && std::memcmp(out.data(), target.data(), n) != 0)) std::abort();
  if (threads > 1 && frame_of(base, target, 1) != frame) std::abort();
  return 0;
}
