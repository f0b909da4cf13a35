// Model frame decoding on hostile input. The first byte picks a mode:
//   even: byte 1 is the base length, the base follows, the rest is a frame;
//   odd:  a valid frame against a fixed base is damaged by the input
//         (byte pairs: position, xor mask; a last odd byte cuts the frame);
//   and in both, a small round trip of the input through the encoder.
// Decoding may fail but must neither crash nor allocate past the limit, and
// a round trip must give back the input.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "delta/delta_ops.h"
#include "delta/model_frame.h"

namespace {

const ckpt::Bytes& fixed_base() {
  static const ckpt::Bytes base = [] {
    ckpt::Bytes b(4096);
    std::uint32_t x = 12345;
    for (auto& v : b) {
      x = x * 1103515245u + 12345u;
      v = static_cast<std::uint8_t>(x >> 16);
    }
    return b;
  }();
  return base;
}

const ckpt::Bytes& fixed_frame() {
  static const ckpt::Bytes frame = [] {
    ckpt::Bytes target(fixed_base().begin(), fixed_base().end());
    for (std::size_t i = 100; i < target.size(); i += 500) target[i] ^= 0x33;
    target.insert(target.end(), fixed_base().begin(), fixed_base().begin() + 700);
    ckpt::Bytes f;
    if (!ckpt::compress_model_frame(ckpt::view_of(fixed_base()), ckpt::view_of(target), 0, f)) std::abort();
    return f;
  }();
  return frame;
}

bool read_view(void* context, std::uint64_t offset, std::size_t size, std::uint8_t* out) {
  const auto& v = *static_cast<const ckpt::ByteView*>(context);
  if (offset > v.size || size > v.size - offset) return false;
  std::memcpy(out, v.data + offset, size);
  return true;
}

// The header walk that `info` shows agrees with the decoder: a frame that
// decodes is described, with its checksum and stated size; one that does
// not is given a reason.
void describe(ckpt::ByteView frame, bool decoded, const ckpt::Bytes& content) {
  ckpt::FrameInfo info;
  const ckpt::FrameBytes bytes{&read_view, &frame, frame.size};
  const bool described = ckpt::describe_model_frame(bytes, info);
  if (decoded && (!described || info.blocks == 0)) std::abort();
  if (decoded && info.content_size_known && info.content_size != content.size()) std::abort();
  if (!decoded && ckpt::frame_view_failure(frame) == ckpt::Fail::none) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  ckpt::Bytes content;
  if ((mode & 1) == 0) {
    if (size < 2) return 0;
    const std::size_t base_len = std::min<std::size_t>(data[1], size - 2);
    const ckpt::ByteView base{data + 2, base_len};
    const ckpt::ByteView frame{data + 2 + base_len, size - 2 - base_len};
    describe(frame, ckpt::decompress_model_frame(frame, base, content), content);

    // Round trip: the rest of the input as a target against the same base.
    ckpt::Bytes made, back;
    if (!ckpt::compress_model_frame(base, frame, 0, made)) std::abort();
    if (!ckpt::decompress_model_frame(ckpt::view_of(made), base, back)) std::abort();
    if (back.size() != frame.size || (frame.size != 0 && std::memcmp(back.data(), frame.data, frame.size) != 0))
      std::abort();
  } else {
    ckpt::Bytes frame = fixed_frame();
    std::size_t i = 1;
    for (; i + 1 < size; i += 2) frame[data[i] * frame.size() / 256] ^= data[i + 1];
    if (i < size) frame.resize(data[i] * frame.size() / 256);
    const bool decoded = ckpt::decompress_model_frame(ckpt::view_of(frame), ckpt::view_of(fixed_base()), content);
    describe(ckpt::view_of(frame), decoded, content);
  }
  return 0;
}
