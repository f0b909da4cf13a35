#include "match/matched_frame.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "common/thread_team.h"
#include "common/work_control.h"
#include "match/anchors.h"
#include "match/base_index.h"
#include "match/segment_parse.h"

namespace ckpt {
namespace {

struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};

inline bool ok(std::size_t r) { return !ZSTD_isError(r); }

// A fine parse keeps at most one sequence per this many bytes of its
// segment (besides the block delimiters); a denser one is parsed again
// coarsely.
constexpr std::size_t kBytesPerSequence = 4;

using Sequences = std::vector<ZSTD_Sequence>;

// The sequences of every segment, parsed on `team`; false on any failure.
// The indexes are released once the parse is done, before the segments'
// sequences are joined.
bool parse_all(ParseInput& in, BaseIndex& index, BaseIndex& own, Team& team, Sequences& all) {
  const std::size_t segments = (in.target.size + kSegmentSize - 1) / kSegmentSize;
  std::vector<Sequences> parts(segments);
  std::atomic<bool> failed{false};
  std::atomic<std::uint64_t> done{0};
  WorkControl* work = current_work();
  const bool ran = team.run(segments, [&](std::size_t s) {
    if (failed.load(std::memory_order_relaxed) || work_stopped(work)) {
      failed.store(true);
      return;
    }
    const std::size_t begin = s * kSegmentSize;
    const std::size_t end = std::min(in.target.size, begin + kSegmentSize);
    Sequences& seqs = parts[s];
    parse_segment(in, begin, end, false, seqs);
    if (seqs.size() > (end - begin) / kBytesPerSequence + (end - begin) / kBlockSize + 1) {
      Sequences().swap(seqs);
      parse_segment(in, begin, end, true, seqs);
    }
    if (!sequences_reproduce(in, begin, end, seqs.data(), seqs.size())) failed.store(true);
    seqs.shrink_to_fit();
    const std::uint64_t now = done.fetch_add(end - begin) + (end - begin);
    work_report(work, WorkStep::compressing, now / 2, in.target.size);
  });
  index = BaseIndex();
  own = BaseIndex();
  in.index = nullptr;
  in.target_index = nullptr;
  if (!ran || failed.load()) return false;
  std::size_t total = 0;
  for (const Sequences& p : parts) total += p.size();
  all.clear();
  all.reserve(total);
  for (Sequences& p : parts) {
    all.insert(all.end(), p.begin(), p.end());
    Sequences().swap(p);
  }
  return true;
}

// The parameters below are in the headers from 1.5.4 on (the version that is
// built and tested against); with older headers no frame is coded here, and
// the caller's level-1 frame serves.
#if ZSTD_VERSION_NUMBER >= 10504
bool code_frame(ByteView target, int window_log, const Sequences& seqs, Bytes& frame) {
  std::unique_ptr<ZSTD_CCtx, CCtxFree> cctx(ZSTD_createCCtx());
  if (!cctx) return false;
  ZSTD_CCtx* c = cctx.get();
  // The library's own match finder is not used: the sequences come with a
  // delimiter after each block, their offsets raw and found again among the
  // repeat offsets by the library. The strongest strategy weighs each block's
  // table kinds (predefined, repeated, described) by their cost and the
  // literals' Huffman depths; with the smallest tables it costs nothing else.
  // The base is not referenced: the library codes given sequences without
  // reading the history they point into (sequences_reproduce has checked
  // them), and the frame's bytes are the same as with the base as a prefix.
  if (!ok(ZSTD_CCtx_setParameter(c, ZSTD_c_strategy, ZSTD_btultra2)) ||
      !ok(ZSTD_CCtx_setParameter(c, ZSTD_c_hashLog, ZSTD_HASHLOG_MIN)) ||
      !ok(ZSTD_CCtx_setParameter(c, ZSTD_c_chainLog, ZSTD_CHAINLOG_MIN)) ||
      !ok(ZSTD_CCtx_setParameter(c, ZSTD_c_searchLog, ZSTD_SEARCHLOG_MIN)) ||
      !ok(ZSTD_CCtx_setParameter(c, ZSTD_c_minMatch, static_cast<int>(kMinMatch))) ||
      !ok(ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, window_log)) ||
      !ok(ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1)) ||
      !ok(ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 1)) ||
      !ok(ZSTD_CCtx_setParameter(c, ZSTD_c_literalCompressionMode, ZSTD_ps_enable)) ||
      !ok(ZSTD_CCtx_setParameter(c, ZSTD_c_blockDelimiters, ZSTD_sf_explicitBlockDelimiters)) ||
      !ok(ZSTD_CCtx_setParameter(c, ZSTD_c_searchForExternalRepcodes, ZSTD_ps_enable)) ||
      // Offsets into the unreferenced base would fail the library's check.
      !ok(ZSTD_CCtx_setParameter(c, ZSTD_c_validateSequences, 0)) ||
      !ok(ZSTD_CCtx_setPledgedSrcSize(c, target.size))) {
    return false;
  }
  const std::size_t bound = ZSTD_compressBound(target.size);
  if (!ok(bound)) return false;
  frame.resize(bound);
  const std::size_t written =
      ZSTD_compressSequences(c, frame.data(), frame.size(), seqs.data(), seqs.size(), target.data, target.size);
  if (!ok(written)) return false;
  frame.resize(written);
  frame.shrink_to_fit();
  return true;
}
#else
bool code_frame(ByteView, int, const Sequences&, Bytes&) { return false; }
#endif

}  // namespace

bool compress_matched_frame(ByteView base, ByteView target, const MatchedFrameParams& params, Bytes& frame) {
  frame.clear();
  if (ZSTD_versionNumber() != ZSTD_VERSION_NUMBER) return false;
  // Blocks are whole 128 KiB: the window must hold one.
  if (params.window_log < 17 || params.window_log > 31) return false;
  // A sequence's offset and lengths are 32-bit fields.
  constexpr std::size_t kMaxSize = std::numeric_limits<std::uint32_t>::max();
  if (base.size > kMaxSize || target.size > kMaxSize) return false;
  try {
    Team team(std::max(1u, params.threads));
    BaseIndex index;
    if (!index.build(base, team)) return false;
    BaseIndex own;
    if (!own.build(target, team, true)) return false;
    ParseInput in;
    in.base = base;
    in.target = target;
    in.index = &index;
    in.target_index = &own;
    in.window = std::uint64_t{1} << params.window_log;
    std::vector<Anchor> anchors;
    if (!find_anchors(in, team, anchors)) return false;
    in.anchors = anchors.data();
    in.anchor_count = anchors.size();
    Sequences seqs;
    if (!parse_all(in, index, own, team, seqs) || work_stopped()) return false;
    if (!code_frame(target, params.window_log, seqs, frame)) {
      Bytes().swap(frame);
      return false;
    }
    work_report(WorkStep::compressing, target.size, target.size);
    return true;
  } catch (const std::bad_alloc&) {
    Bytes().swap(frame);
    return false;
  }
}

}  // namespace ckpt
