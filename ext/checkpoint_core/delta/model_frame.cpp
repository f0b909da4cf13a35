// The prefix calls (ZSTD_*_refPrefix_advanced) and the frame header query
// live in the library's advanced section.
#define ZSTD_STATIC_LINKING_ONLY
#include "delta/model_frame.h"

#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstring>
#include <cstdint>
#include <limits>
#include <memory>

#include "common/checked_size.h"
#include "common/zstd_block.h"
#include "common/threads.h"
#include "common/work_control.h"
#include "delta/delta_format.h"
#include "match/matched_frame.h"

namespace ckpt {
namespace {

struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};
using CCtxPtr = std::unique_ptr<ZSTD_CCtx, CCtxFree>;
using DCtxPtr = std::unique_ptr<ZSTD_DCtx, DCtxFree>;

inline bool ok(std::size_t zstd_result) { return !ZSTD_isError(zstd_result); }

// What the block headers of one frame say about it.
struct FrameShape {
  std::uint64_t max_content = 0;  // no valid decoding of the frame is longer
};

// Accepts exactly one complete Zstandard frame that fills `frame` to the
// last byte: the block headers are walked to the last block, the checksum
// (when flagged) must follow and nothing may come after. A cut-off frame or
// trailing bytes are refused here, before anything is allocated. The walk
// also bounds the content: a raw or RLE block holds exactly its stated size,
// a compressed block at most the frame's block size. The frame is read
// through `frame.read`, so that a look at a delta's frame needs only its
// headers from the file.
bool walk_frame(const FrameBytes& frame, FrameShape& shape, FrameInfo* info) {
  std::uint8_t head[ZSTD_FRAMEHEADERSIZE_MAX];
  const std::size_t head_size =
      static_cast<std::size_t>(std::min<std::uint64_t>(frame.size, sizeof head));
  if (head_size < 4 || !frame.read(frame.context, 0, head_size, head)) return false;
  if (load_u32le(head) != ZSTD_MAGICNUMBER) return false;
  ZSTD_frameHeader header{};
  if (ZSTD_getFrameHeader(&header, head, head_size) != 0) return false;
  if (header.frameType != ZSTD_frame) return false;

  std::uint64_t pos = header.headerSize;
  std::uint64_t max_content = 0;
  std::uint64_t blocks = 0;
  for (;;) {
    std::uint8_t b[kZstdBlockHeader];
    if (frame.size - pos < kZstdBlockHeader || !frame.read(frame.context, pos, kZstdBlockHeader, b)) return false;
    const ZstdBlockHeader block = read_zstd_block_header(b);
    pos += kZstdBlockHeader;
    ++blocks;
    switch (block.type) {
      case kRawBlock:
      case kRleBlock:
        max_content += block.size;
        break;
      case kCompressedBlock:
        max_content += header.blockSizeMax;
        break;
      default:
        return false;
    }
    if (frame.size - pos < block.stored()) return false;
    pos += block.stored();
    if (block.last) break;
  }
  std::uint8_t sum[4] = {0, 0, 0, 0};
  if (header.checksumFlag) {
    if (frame.size - pos < 4 || !frame.read(frame.context, pos, 4, sum)) return false;
    pos += 4;
  }
  if (pos != frame.size) return false;
  shape.max_content = max_content;
  if (info != nullptr) {
    info->content_size_known = header.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN;
    info->content_size = info->content_size_known ? header.frameContentSize : 0;
    info->window_size = header.windowSize;
    info->single_segment = (head[4] & 0x20) != 0;
    info->checksum = header.checksumFlag != 0;
    info->checksum_value = load_u32le(sum);
    info->dictionary_id = header.dictID;
    info->blocks = blocks;
  }
  return true;
}

bool read_view(void* context, std::uint64_t offset, std::size_t size, std::uint8_t* out) {
  const ByteView& v = *static_cast<const ByteView*>(context);
  if (offset > v.size || size > v.size - offset) return false;
  std::memcpy(out, v.data + offset, size);
  return true;
}

bool measure_frame(ByteView frame, FrameShape& shape) {
  const FrameBytes bytes{&read_view, &frame, frame.size};
  return walk_frame(bytes, shape, nullptr);
}

// Pieces of the input handed to the compressor between polls of the work
// control: a few tens of milliseconds of work each.
constexpr std::size_t kCompressPiece = std::size_t{8} << 20;

// First output buffer when the content size is not known for sure. Content
// is usually close to the base's size; this covers that with a wide margin
// while keeping a forged header from reserving gigabytes up front.
std::uint64_t plausible_content(ByteView base, ByteView frame) {
  return saturating_add(std::uint64_t{64} << 20, saturating_mul(4, saturating_add(base.size, frame.size)));
}

// The advanced calls used here depend on the library's internal structs (the
// frame header record, for one), which may change between releases: with a
// shared library of another version they would be misread, so both
// directions refuse to work.
inline bool library_matches_headers() { return ZSTD_versionNumber() == ZSTD_VERSION_NUMBER; }

}  // namespace

bool compress_model_frame(ByteView base, ByteView target, Bytes& frame) {
  if (target.size > kMaxContentSize) return false;
  MatchedFrameParams params;
  params.window_log = frame_window_log(base.size, target.size);
  params.threads = hardware_threads();
  if (compress_matched_frame(base, target, params, frame)) return true;
  if (work_stopped()) return false;
  return compress_model_frame(base, target, kFrameWorkers, frame);
}

bool compress_model_frame(ByteView base, ByteView target, int workers, Bytes& frame) {
  frame.clear();
  if (!library_matches_headers()) return false;
  if (target.size > kMaxContentSize) return false;
  CCtxPtr cctx(ZSTD_createCCtx());
  if (!cctx) return false;
  ZSTD_CCtx* c = cctx.get();
  const int window_log = frame_window_log(base.size, target.size);
  if (!ok(ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, kFrameLevel)) ||
      !ok(ZSTD_CCtx_setParameter(c, ZSTD_c_enableLongDistanceMatching, 1)) ||
      !ok(ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, window_log)) ||
      !ok(ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1)) ||
      !ok(ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 1)) ||
      !ok(ZSTD_CCtx_setParameter(c, ZSTD_c_nbWorkers, workers)) ||
      !ok(ZSTD_CCtx_setPledgedSrcSize(c, target.size)) ||
      // By reference: `base` must stay unchanged until the frame is finished.
      !ok(ZSTD_CCtx_refPrefix_advanced(c, base.data, base.size, ZSTD_dct_rawContent))) {
    return false;
  }

  const std::size_t bound = ZSTD_compressBound(target.size);
  if (!ok(bound)) return false;
  frame.resize(bound);
  // The input stays where it is (no copy into the library's window) and is
  // handed over in pieces, so that a stop is seen between them; the last
  // piece goes with ZSTD_e_end.
  // Worker threads take the whole input at once, as they always did.
  const std::size_t piece = workers == 0 ? kCompressPiece : target.size;
  if (workers == 0 && !ok(ZSTD_CCtx_setParameter(c, ZSTD_c_stableInBuffer, 1))) return false;
  WorkControl* work = current_work();
  ZSTD_inBuffer in{target.data, 0, 0};
  ZSTD_outBuffer out{frame.data(), frame.size(), 0};
  for (;;) {
    if (work_stopped(work)) return false;
    in.size = target.size - in.size > piece ? in.size + piece : target.size;
    const ZSTD_EndDirective mode = in.size == target.size ? ZSTD_e_end : ZSTD_e_continue;
    const std::size_t remaining = ZSTD_compressStream2(c, &out, &in, mode);
    if (!ok(remaining)) return false;
    work_report(work, WorkStep::compressing, in.pos, target.size);
    if (mode == ZSTD_e_end && remaining == 0) break;
    if (out.pos == out.size) {
      frame.resize(frame.size() + std::max<std::size_t>(remaining, ZSTD_BLOCKSIZE_MAX));
      out.dst = frame.data();
      out.size = frame.size();
    }
  }
  frame.resize(out.pos);
  return true;
}

enum class Decoded { whole, too_small, failed };

// The frame's bytes handed to the decoder per call: each call decodes only
// the blocks that have arrived, so that a stop is seen between them.
// Compressed blocks of near-identical content are small, so the pieces are
// too.
constexpr std::size_t kDecodePiece = 4096;

// One decoding of `frame` straight into `dst` (the decoder keeps no window
// of its own: the output is stable), in pieces, reporting the bytes done.
Decoded decode_into(ZSTD_DCtx* d, ByteView frame, std::uint8_t* dst, std::size_t capacity,
                    std::size_t* produced) {
  if (!ok(ZSTD_DCtx_setParameter(d, ZSTD_d_stableOutBuffer, 1))) return Decoded::failed;
  WorkControl* work = current_work();
  ZSTD_outBuffer out{dst, capacity, 0};
  ZSTD_inBuffer in{frame.data, 0, 0};
  for (;;) {
    if (work_stopped(work)) return Decoded::failed;
    in.size = frame.size - in.size > kDecodePiece ? in.size + kDecodePiece : frame.size;
    const std::size_t r = ZSTD_decompressStream(d, &out, &in);
    if (!ok(r)) return ZSTD_getErrorCode(r) == ZSTD_error_dstSize_tooSmall ? Decoded::too_small : Decoded::failed;
    work_report(work, WorkStep::decompressing, out.pos, capacity);
    if (r == 0) {
      *produced = out.pos;
      return in.pos == frame.size ? Decoded::whole : Decoded::failed;
    }
    if (in.pos == frame.size && in.size == frame.size) {
      // All input taken and the frame not finished: the output is full.
      return out.pos == out.size ? Decoded::too_small : Decoded::failed;
    }
  }
}

Decoded decode_whole(ZSTD_DCtx* d, ByteView frame, std::uint8_t* dst, std::size_t capacity,
                     std::size_t* produced) {
  const std::size_t r = ZSTD_decompressDCtx(d, dst, capacity, frame.data, frame.size);
  if (ok(r)) {
    *produced = r;
    return Decoded::whole;
  }
  return ZSTD_getErrorCode(r) == ZSTD_error_dstSize_tooSmall ? Decoded::too_small : Decoded::failed;
}

// Decodes in one pass straight into `content` (no window buffer inside the
// decoder). The buffer is the stated content size when the frame header
// states one the blocks can actually produce, else the bound from the block
// headers; when that is more than the inputs make plausible, decoding starts
// with the plausible size and starts over with twice the room while the
// decoder reports the buffer too small, up to the bound.
bool decompress_model_frame(ByteView frame, ByteView base, Bytes& content) {
  content.clear();
  if (!library_matches_headers()) return false;
  FrameShape shape;
  if (!measure_frame(frame, shape)) return false;

  const unsigned long long stated = ZSTD_getFrameContentSize(frame.data, frame.size);
  if (stated == ZSTD_CONTENTSIZE_ERROR) return false;
  std::uint64_t limit;
  if (stated != ZSTD_CONTENTSIZE_UNKNOWN) {
    if (stated > shape.max_content || stated > kMaxContentSize) return false;
    limit = stated;
  } else {
    limit = std::min<std::uint64_t>(shape.max_content, kMaxContentSize);
  }
  if (limit > std::numeric_limits<std::size_t>::max()) return false;

  DCtxPtr dctx(ZSTD_createDCtx());
  if (!dctx) return false;
  ZSTD_DCtx* d = dctx.get();
  if (!ok(ZSTD_DCtx_setParameter(d, ZSTD_d_windowLogMax, kFrameMaxWindowLog))) return false;

  std::uint64_t capacity = std::min(limit, plausible_content(base, frame));
  for (;;) {
    // A prefix serves one decoding, so it is referenced again for a retry.
    if (!ok(ZSTD_DCtx_refPrefix_advanced(d, base.data, base.size, ZSTD_dct_rawContent))) return false;
    {
      Bytes fresh;  // the old content is discarded, not copied on growth
      content.swap(fresh);
    }
    // One byte at least, so that the decoder always gets a real pointer.
    content.resize(static_cast<std::size_t>(std::max<std::uint64_t>(capacity, 1)));
    std::size_t produced = 0;
    // The streaming decoder refuses at once an output smaller than the size
    // a frame states; only the one-pass decoder tries such a room (a forged
    // size), failing when the content really does not fit.
    const Decoded result = stated == ZSTD_CONTENTSIZE_UNKNOWN || capacity >= stated
                               ? decode_into(d, frame, content.data(), content.size(), &produced)
                               : decode_whole(d, frame, content.data(), content.size(), &produced);
    if (result == Decoded::whole) {
      if (produced > limit) break;
      content.resize(produced);
      return true;
    }
    if (result != Decoded::too_small || capacity >= limit) break;
    capacity = std::min(limit, saturating_mul(capacity, 2));
    if (!ok(ZSTD_DCtx_reset(d, ZSTD_reset_session_only))) break;
  }
  Bytes().swap(content);
  return false;
}

bool describe_model_frame(const FrameBytes& frame, FrameInfo& info) {
  info = FrameInfo{};
  FrameShape shape;
  return walk_frame(frame, shape, &info);
}

}  // namespace ckpt
