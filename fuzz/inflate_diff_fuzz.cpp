// Compares inflate_bytes and inflate_into with a plain zlib decoder of the
// same rules, written as simply as possible: a zlib or gzip wrapper first,
// raw deflate second, the whole input at once, bytes after the stream
// ignored, output of any length whatever the hint. Success, failure and
// the bytes must be the same for every input and hint, so that any faster
// decoder put behind inflate_bytes is held to zlib's verdict, including on
// streams zlib rejects that a more lenient decoder would accept.
//
// Input: one mode byte, then the stream. The mode picks the hint: none, the
// reference's exact output size, that size off by a little either way, or
// (mode 5) a 32-bit value stored in the four bytes before the stream.
#include <zlib.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "../test/cpp/zlib_reference.h"
#include "archive/archive_index.h"
#include "common/bytes.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool reference_inflate(const std::uint8_t* in, std::size_t size, std::vector<std::uint8_t>& out) {
  return ckpt::test_support::zlib_inflate(in, size, out, 15 + 32) ||
         ckpt::test_support::zlib_inflate(in, size, out, -15);
}

std::uint32_t pick_hint(std::uint8_t mode, bool ref_ok, std::size_t ref_size) {
  const std::uint32_t exact = ref_ok ? static_cast<std::uint32_t>(ref_size) : 0;
  switch (mode % 6) {
    case 0: return 0;
    case 1: return exact;
    case 2: return exact + 1 + mode / 6;
    case 3: return exact > 1u + mode / 6 ? exact - 1 - mode / 6 : 1;
    default: return 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > UINT_MAX) return 0;
  const std::uint8_t mode = data[0];
  const bool stored_hint = mode % 6 == 5;
  const std::size_t skip = stored_hint ? 5 : 1;
  if (size < skip) return 0;
  const std::uint8_t* in = data + skip;
  const std::size_t in_size = size - skip;

  std::vector<std::uint8_t> expected;
  const bool ref_ok = reference_inflate(in, in_size, expected);
  const std::uint32_t hint =
      stored_hint ? ckpt::load_u32le(data + 1) : pick_hint(mode, ref_ok, expected.size());

  ckpt::Bytes out;
  const bool ok = ckpt::inflate_bytes(in, in_size, out, hint);
  check(ok == ref_ok);
  if (ok) {
    check(out.size() == expected.size());
    check(out.empty() || std::memcmp(out.data(), expected.data(), out.size()) == 0);
  }

  // A fixed region of the hint's size (or of the exact size when none):
  // fitting output succeeds with the same bytes, longer output is "too
  // small" with its true length, and only what zlib rejects fails.
  std::vector<std::uint8_t> region(hint != 0 && hint <= (1u << 24) ? hint : expected.size());
  std::size_t produced = 0;
  const ckpt::InflateResult r =
      ckpt::inflate_into(in, in_size, region.data(), region.size(), &produced);
  if (!ref_ok) {
    check(r == ckpt::InflateResult::failed);
    return 0;
  }
  check(produced == expected.size());
  if (expected.size() > region.size()) {
    check(r == ckpt::InflateResult::too_small);
  } else {
    check(r == ckpt::InflateResult::ok);
    check(produced == 0 || std::memcmp(region.data(), expected.data(), produced) == 0);
  }
  return 0;
}
