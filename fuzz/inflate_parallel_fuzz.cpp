// Holds the parallel raw-deflate decoder to zlib's verdict on every input,
// with chunks so small that every stream crosses many chunk boundaries:
// whenever it finishes, zlib must accept the stream with the same bytes;
// whenever zlib accepts a stream that fits its region, it must finish.
// Then the same through inflate_bytes and inflate_into with the parallel
// decoder forced on, against the same calls with zlib alone.
//
// Input: one mode byte (chunk size, thread count, buffer size, hint), then
// the stream.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "../test/cpp/zlib_reference.h"
#include "deflate/decode/inflate_parallel.h"
#include "deflate/inflate_detail.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > UINT_MAX) return 0;
  const std::uint8_t mode = data[0];
  const std::uint8_t* in = data + 1;
  const std::size_t in_size = size - 1;
  static const std::size_t kChunks[] = {7, 17, 40, 64, 300, 1000};
  ckpt::deflate_detail::Settings settings;
  settings.chunk_bytes = kChunks[mode % 6];
  settings.threads = 1 + (mode / 6) % 4;
  settings.chunk_output = (mode / 24) % 2 ? 300 : 0;
  const bool slack = (mode / 48) % 2 != 0;

  std::vector<std::uint8_t> expected;
  const bool zlib_ok = ckpt::test_support::zlib_inflate(in, in_size, expected, -15);

  std::vector<std::uint8_t> out(expected.size() + (slack ? 100 : 0) + 1);
  std::size_t produced = 0;
  const auto v = ckpt::deflate_detail::inflate_raw(in, in_size, out.data(), out.size() - 1, settings, &produced);
  if (v == ckpt::deflate_detail::Verdict::done) {
    check(zlib_ok);
    check(produced == expected.size());
    check(produced == 0 || std::memcmp(out.data(), expected.data(), produced) == 0);
  } else {
    check(!zlib_ok || in_size == 0);
  }

  // The entry points, forced onto the parallel decoder, give what they give
  // with zlib alone.
  const ckpt::deflate_detail::ParallelTrial forced{0, settings};
  const ckpt::deflate_detail::ParallelTrial zlib_only{std::numeric_limits<std::size_t>::max(), {0, 0, 0}, false};
  const std::uint32_t hint = (mode & 0x80) ? static_cast<std::uint32_t>(expected.size()) : 0;
  ckpt::Bytes a, b;
  const bool ra = ckpt::deflate_detail::inflate_bytes_with(in, in_size, a, hint, 0xFFFFFFFFu, 0, zlib_only);
  const bool rb = ckpt::deflate_detail::inflate_bytes_with(in, in_size, b, hint, 0xFFFFFFFFu, 0, forced);
  check(ra == rb && a == b);
  const std::size_t room = slack ? expected.size() : expected.size() / 2;
  std::vector<std::uint8_t> ia(room + 1), ib(room + 1);
  std::size_t pa = 0, pb = 0;
  const auto xa = ckpt::deflate_detail::inflate_into_with(in, in_size, ia.data(), room, &pa, 0xFFFFFFFFu, 0, zlib_only);
  const auto xb = ckpt::deflate_detail::inflate_into_with(in, in_size, ib.data(), room, &pb, 0xFFFFFFFFu, 0, forced);
  check(xa == xb && pa == pb);
  if (xa == ckpt::InflateResult::ok) check(pa == 0 || std::memcmp(ia.data(), ib.data(), pa) == 0);
  return 0;
}
