// The Zstandard model frame of a delta: the target's "model.dat" content
// compressed against the base's content as a raw-content prefix.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/bytes.h"

namespace ckpt {

// Compresses `target` into one finished frame (content size and checksum in
// the frame) with `base` as the prefix. `frame` is replaced. The frame is
// made from our own matches on all the machine's cores
// (match/matched_frame.h), or by the library's level-1 compressor with
// kFrameWorkers when that fails.
bool compress_model_frame(ByteView base, ByteView target, Bytes& frame);

// The library's level-1 compressor alone, with an explicit number of its
// worker threads (0: all work on the calling thread).
bool compress_model_frame(ByteView base, ByteView target, int workers, Bytes& frame);

// Decodes exactly one frame against `base` into `content`, replacing it;
// `frame` must hold that frame and nothing else. Fails on any decoder error,
// on a frame that is not finished when the input ends, on bytes after the
// frame, on a checksum mismatch (frames without a checksum are accepted), and
// on content past 4 GiB - 1 bytes; `content` is empty after a failure. A
// content size stated in the header is trusted for sizing only as far as the
// inputs make it plausible.
bool decompress_model_frame(ByteView frame, ByteView base, Bytes& content);

// Both directions poll the current work control (common/work_control.h) and
// report their bytes; a stop ends them like a failure.

// What the frame header and the block headers say, read without decoding.
struct FrameInfo {
  bool content_size_known = false;
  std::uint64_t content_size = 0;
  std::uint64_t window_size = 0;
  bool single_segment = false;
  bool checksum = false;
  std::uint32_t checksum_value = 0;
  std::uint32_t dictionary_id = 0;
  std::uint64_t blocks = 0;
};

// Reads `size` bytes at `offset` of the frame into `out`; false when they
// are not there.
struct FrameBytes {
  bool (*read)(void* context, std::uint64_t offset, std::size_t size, std::uint8_t* out);
  void* context;
  std::uint64_t size;  // the frame's length: everything after the manifest
};

// Walks the header and block headers as decompress_model_frame checks them
// first; false for anything that reader refuses before decoding.
bool describe_model_frame(const FrameBytes& frame, FrameInfo& info);

}  // namespace ckpt
