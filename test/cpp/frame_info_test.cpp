// What `info` shows of a model frame: read from the header and the block
// headers alone, in agreement with the decoder.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "delta/delta_failure.h"
#include "delta/delta_ops.h"
#include "delta/model_frame.h"

namespace ckpt {
namespace {

struct CountingReader {
  ByteView frame;
  std::size_t bytes_read = 0;

  static bool read(void* context, std::uint64_t offset, std::size_t size, std::uint8_t* out) {
    auto& r = *static_cast<CountingReader*>(context);
    if (offset > r.frame.size || size > r.frame.size - offset) return false;
    std::memcpy(out, r.frame.data + offset, size);
    r.bytes_read += size;
    return true;
  }
};

TEST(FrameInfo, ReadsOnlyTheHeadersOfALargeFrame) {
  // Incompressible content: raw blocks, so the frame is as large as the
  // content and a reader of its content would show at once.
  Bytes target(8u << 20);
  std::mt19937 rng(5);
  for (auto& b : target) b = static_cast<std::uint8_t>(rng());
  Bytes frame;
  ASSERT_TRUE(compress_model_frame(ByteView{}, view_of(target), frame));

  CountingReader reader{view_of(frame)};
  const FrameBytes bytes{&CountingReader::read, &reader, frame.size()};
  FrameInfo info;
  ASSERT_TRUE(describe_model_frame(bytes, info));
  EXPECT_TRUE(info.content_size_known);
  EXPECT_EQ(info.content_size, target.size());
  EXPECT_TRUE(info.checksum);
  EXPECT_GE(info.blocks, target.size() / (128u << 10));
  EXPECT_LT(reader.bytes_read, 4 * info.blocks + 64) << "read " << reader.bytes_read << " of " << frame.size();

  Bytes content;
  ASSERT_TRUE(decompress_model_frame(view_of(frame), ByteView{}, content));
  std::uint32_t sum;
  std::memcpy(&sum, frame.data() + frame.size() - 4, 4);
  EXPECT_EQ(info.checksum_value, sum);
}

// Each way a frame is refused before decoding is named, and one that walks
// but does not decode against the base given is told apart from both.
TEST(FrameInfo, ReasonsForFramesThatDoNotDecode) {
  Bytes base(4096, 1), target(4096, 1);
  for (std::size_t i = 0; i < target.size(); i += 97) target[i] = 2;
  Bytes frame;
  ASSERT_TRUE(compress_model_frame(view_of(base), view_of(target), frame));
  Bytes damaged = frame;
  damaged[damaged.size() - 1] ^= 0xFF;  // the checksum
  const Bytes cut(frame.begin(), frame.end() - 3);
  Bytes longer = frame;
  longer.push_back(0);
  EXPECT_EQ(frame_view_failure(ByteView{}), DeltaFail::frame_missing);
  EXPECT_EQ(frame_view_failure(view_of(cut)), DeltaFail::frame_damaged);
  EXPECT_EQ(frame_view_failure(view_of(longer)), DeltaFail::frame_damaged);
  EXPECT_EQ(frame_view_failure(view_of(damaged)), DeltaFail::frame_against_other_base);
  Bytes content;
  EXPECT_FALSE(decompress_model_frame(view_of(damaged), view_of(base), content));
}

}  // namespace
}  // namespace ckpt
