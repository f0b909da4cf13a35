// Holds the one-thread raw-deflate decoder to zlib's verdict on every input
// and every region: whenever it finishes, zlib accepts the stream with the
// same bytes, all within the region; whenever zlib accepts a stream that
// fits the region, it finishes. The region is allocated to its exact size,
// so that a write past it is caught, and so is the input.
//
// Input: one mode byte (the region: the exact output size, that less one or
// two, a little more, a half, or none), then the stream.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "../test/cpp/zlib_reference.h"
#include "deflate/decode/inflate_serial.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::size_t pick_capacity(std::uint8_t mode, std::size_t exact) {
  switch (mode % 6) {
    case 0: return exact;
    case 1: return exact > 0 ? exact - 1 : 0;
    case 2: return exact > 1 ? exact - 2 : 0;
    case 3: return exact + 1 + mode / 6;
    case 4: return exact / 2;
    default: return 300 + std::size_t{mode} * 64;  // whatever the stream holds
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > UINT_MAX) return 0;
  const std::uint8_t mode = data[0];
  const std::size_t in_size = size - 1;
  // The stream alone in an allocation of its own: a read past it is caught.
  std::unique_ptr<std::uint8_t[]> in(new std::uint8_t[in_size + (in_size == 0)]);
  if (in_size != 0) std::memcpy(in.get(), data + 1, in_size);

  std::vector<std::uint8_t> expected;
  const bool zlib_ok = ckpt::test_support::zlib_inflate(in.get(), in_size, expected, -15);
  const std::size_t capacity = pick_capacity(mode, expected.size());
  std::unique_ptr<std::uint8_t[]> region(new std::uint8_t[capacity + (capacity == 0)]);
  std::size_t produced = 12345;
  const auto v = ckpt::deflate_detail::inflate_serial(in.get(), in_size, region.get(), capacity, &produced);
  if (v == ckpt::deflate_detail::Verdict::done) {
    check(zlib_ok);
    check(produced == expected.size() && produced <= capacity);
    check(produced == 0 || std::memcmp(region.get(), expected.data(), produced) == 0);
  } else {
    check(produced == 0);
    check(!zlib_ok || expected.size() > capacity || in_size == 0);
  }
  return 0;
}
