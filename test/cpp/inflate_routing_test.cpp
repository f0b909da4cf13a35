// inflate_bytes and inflate_into with the parallel decoder forced on every
// stream (tiny chunks, several threads), or with the one-thread decoder
// taking every raw stream, must give exactly what they give with zlib
// alone: success or failure, the bytes, the produced count, too small, for
// every hint, ceiling and region.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "common/work_control.h"
#include "deflate/inflate_detail.h"
#include "inflate_streams.h"

namespace ckpt {
namespace {

using namespace inflate_streams;
using deflate_detail::ParallelTrial;

const ParallelTrial kForced{0, {3, 600, 0}, false};
const ParallelTrial kOneThread{std::numeric_limits<std::size_t>::max(), {0, 0, 0}, true};
const ParallelTrial kZlibOnly{std::numeric_limits<std::size_t>::max(), {0, 0, 0}, false};

struct Route {
  const char* name;
  const ParallelTrial* trial;
};
const Route kOwnRoutes[] = {{"parallel", &kForced}, {"one thread", &kOneThread}};

const std::uint8_t* bytes_of(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

struct Stream {
  std::string name;
  std::string data;
  std::size_t content_size;
};

std::vector<Stream> streams() {
  const std::string model = model_content(150 * 1024, 3);
  const std::string good = raw_deflate(model, {6, Z_DEFAULT_STRATEGY, 0});
  std::string flipped = good;
  flipped[good.size() / 2] = static_cast<char>(flipped[good.size() / 2] ^ 0x10);
  return {
      {"raw", good, model.size()},
      {"raw level 1", raw_deflate(model, {1, Z_DEFAULT_STRATEGY, 0}), model.size()},
      {"stored", raw_deflate(random_bytes(90 * 1024), {0, Z_DEFAULT_STRATEGY, 0}), 90 * 1024},
      {"trailing bytes", good + "\x12\x34 and more", model.size()},
      {"ends early", good.substr(0, good.size() - 1), model.size()},
      {"cut in half", good.substr(0, good.size() / 2), model.size()},
      {"bit flipped", flipped, model.size()},
      {"zlib wrapped", wrapped_deflate(model, 15), model.size()},
      {"gzip wrapped", wrapped_deflate(model, 31), model.size()},
  };
}

TEST(InflateRouting, InflateBytesGivesTheSameVerdictWithOurDecoders) {
  for (const Route& route : kOwnRoutes) {
  for (const Stream& s : streams()) {
    const std::uint32_t n = static_cast<std::uint32_t>(s.content_size);
    for (const std::uint32_t hint : {0u, n, n - 1, n + 1, n / 2, n * 3}) {
      for (const std::uint64_t ceiling : {std::uint64_t{0xFFFFFFFFu}, std::uint64_t{n}, std::uint64_t{n - 1}}) {
        SCOPED_TRACE(std::string(route.name) + ", " + s.name + " hint " + std::to_string(hint) + " ceiling " +
                     std::to_string(ceiling));
        Bytes zlib_out{1, 2, 3}, ours{4, 5};
        const bool zlib_ok = deflate_detail::inflate_bytes_with(bytes_of(s.data), s.data.size(), zlib_out,
                                                                hint, ceiling, 0, kZlibOnly);
        const bool ok = deflate_detail::inflate_bytes_with(bytes_of(s.data), s.data.size(), ours, hint,
                                                           ceiling, 0, *route.trial);
        EXPECT_EQ(ok, zlib_ok);
        EXPECT_TRUE(ours == zlib_out);
      }
    }
  }
  }
}

TEST(InflateRouting, InflateIntoGivesTheSameVerdictAndCountWithOurDecoders) {
  for (const Route& route : kOwnRoutes) {
  for (const Stream& s : streams()) {
    const std::size_t n = s.content_size;
    for (const std::size_t capacity : {n, n - 1, n + 7, n / 3, std::size_t{0}}) {
      SCOPED_TRACE(std::string(route.name) + ", " + s.name + " capacity " + std::to_string(capacity));
      std::vector<std::uint8_t> a(capacity + 1, 0xAA), b(capacity + 1, 0xAA);
      std::size_t pa = 99, pb = 77;
      const InflateResult ra = deflate_detail::inflate_into_with(
          bytes_of(s.data), s.data.size(), capacity ? a.data() : nullptr, capacity, &pa, 0xFFFFFFFFu, 0, kZlibOnly);
      const InflateResult rb = deflate_detail::inflate_into_with(
          bytes_of(s.data), s.data.size(), capacity ? b.data() : nullptr, capacity, &pb, 0xFFFFFFFFu, 0, *route.trial);
      EXPECT_EQ(ra, rb);
      EXPECT_EQ(pa, pb);
      if (ra == InflateResult::ok) {
        EXPECT_TRUE(std::equal(a.begin(), a.begin() + static_cast<long>(pa), b.begin()));
      }
      // Nothing past the region is touched either way.
      EXPECT_EQ(b[capacity], 0xAA);
    }
  }
  }
}

// Every two opening bytes taken for raw deflate are ones zlib's wrapped
// attempt refuses at once, and the raw streams it cannot refuse so soon are
// few: a zlib header's 31st multiples with method 8 and a window of at most
// 32 KiB, and gzip's magic.
TEST(InflateRouting, RawCandidatesAreTheStreamsZlibsWrappedAttemptRefuses) {
  int not_raw = 0;
  for (unsigned v = 0; v < 65536; ++v) {
    const std::uint8_t head[8] = {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v), 3, 0, 0, 0, 0, 0};
    if (!deflate_detail::raw_candidate(head, sizeof head)) {
      ++not_raw;
      continue;
    }
    z_stream s{};
    ASSERT_EQ(inflateInit2(&s, 15 + 32), Z_OK);
    s.next_in = const_cast<Bytef*>(head);
    s.avail_in = 2;
    std::uint8_t out[16];
    s.next_out = out;
    s.avail_out = sizeof out;
    const int rc = inflate(&s, Z_NO_FLUSH);
    inflateEnd(&s);
    ASSERT_EQ(rc, Z_DATA_ERROR) << "first bytes " << v;
  }
  EXPECT_LE(not_raw, 8 * 9 + 1);  // 8 window sizes, 8 or 9 multiples of 31 each, and gzip
  for (const char* head : {"\x78\x9c", "\x78\x01", "\x78\xda", "\x08\x1d", "\x1f\x8b"}) {
    EXPECT_FALSE(deflate_detail::raw_candidate(reinterpret_cast<const std::uint8_t*>(head), 2)) << head;
  }
}

// A stopped call fails on both routes instead of decoding (or of handing
// the stream to zlib once the parallel decoder gave up); the control's
// progress names the inflate while it runs.
TEST(InflateRouting, AStoppedCallFailsOnEveryRoute) {
  const std::string model = model_content(600 * 1024, 5);
  const std::string packed = raw_deflate(model, {1, Z_DEFAULT_STRATEGY, 0});
  for (const Route& each : {kOwnRoutes[0], kOwnRoutes[1], Route{"zlib", &kZlibOnly}}) {
    const char* route = each.name;
    const ParallelTrial* trial = each.trial;
    for (const bool stop : {false, true}) {
      WorkControl control;
      control.stop = stop;
      const WorkScope scope(&control);
      Bytes out;
      const bool ok = deflate_detail::inflate_bytes_with(bytes_of(packed), packed.size(), out,
                                                         static_cast<std::uint32_t>(model.size()),
                                                         0xFFFFFFFFu, 0, *trial);
      EXPECT_EQ(ok, !stop) << route << (stop ? ", stopped" : "");
      std::vector<std::uint8_t> region(model.size());
      std::size_t produced = 0;
      const InflateResult r = deflate_detail::inflate_into_with(
          bytes_of(packed), packed.size(), region.data(), region.size(), &produced, 0xFFFFFFFFu, 0, *trial);
      EXPECT_EQ(r, stop ? InflateResult::failed : InflateResult::ok) << route << (stop ? ", stopped" : "");
      if (!stop) {
        EXPECT_EQ(control.step.load(), static_cast<int>(WorkStep::inflating)) << route;
        EXPECT_GT(control.done.load(), 0u) << route;
      }
    }
  }
}

}  // namespace
}  // namespace ckpt
