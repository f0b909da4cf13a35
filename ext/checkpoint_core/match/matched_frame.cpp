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
#include "match/block_rewrite.h"
#include "match/block_split.h"
#include "match/repeat_blocks.h"
#include "match/segment_parse.h"
#include "match/sequence_coder.h"

namespace ckpt {
namespace {

using Sequences = SequenceList;
// All the frame's sequences, joined: megabytes that go back to the system
// once coded.
using FrameSequences = std::vector<ZSTD_Sequence, DefaultInitAllocator<ZSTD_Sequence>>;

// The segments in the order they are handed out: those with the most new
// content first, as the anchors tell it (the bytes after each probe that
// the distance in force does not give), so that the slowest segments do not
// start last and leave the other threads idle. Segments are parsed each on
// its own: the order changes nothing in the frame.
std::vector<std::size_t> parse_order(const ParseInput& in, std::size_t segments) {
  std::vector<std::uint64_t> fresh(segments, 0);
  for (std::size_t k = 0; k < in.anchor_count; ++k) {
    const std::size_t s = std::min(segments - 1, k * kAnchorStep / kSegmentSize);
    fresh[s] += kAnchorSpan - std::min<std::size_t>(kAnchorSpan, in.anchors[k].equal);
  }
  std::vector<std::size_t> order(segments);
  for (std::size_t s = 0; s < segments; ++s) order[s] = s;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return fresh[a] > fresh[b]; });
  return order;
}

// The sequences of every segment, parsed on `team`; false on any failure.
// The indexes are released once the parse is done, before the segments'
// sequences are joined.
bool parse_all(ParseInput& in, int window_log, BaseIndex& index, BaseIndex& own, Team& team, FrameSequences& all) {
  const std::size_t segments = (in.target.size + kSegmentSize - 1) / kSegmentSize;
  std::vector<Sequences> parts(segments);
  const std::vector<std::size_t> order = parse_order(in, segments);
  std::atomic<bool> failed{false};
  std::atomic<std::uint64_t> done{0};
  WorkControl* work = current_work();
  const bool ran = team.run(segments, [&](std::size_t task) {
    const std::size_t s = order[task];
    if (failed.load(std::memory_order_relaxed) || work_stopped(work)) {
      failed.store(true);
      return;
    }
    const std::size_t begin = s * kSegmentSize;
    const std::size_t end = std::min(in.target.size, begin + kSegmentSize);
    Sequences& seqs = parts[s];
    // Room for the most a parse may keep, taken at once: it is touched only
    // as far as it is used, and growing it would copy the sequences again.
    const std::size_t most = (end - begin) / kBytesPerSequence + (end - begin) / kBlockSize + 1;
    seqs.reserve(most + 1);
    parse_segment(in, begin, end, false, seqs);
    if (seqs.size() > most) {
      Sequences().swap(seqs);
      parse_segment(in, begin, end, true, seqs);
    }
    SequenceCoder coder;
    if (!rewrite_blocks(in, begin, end, window_log, coder, seqs)) failed.store(true);
    if (!split_blocks(in, begin, end, window_log, coder, seqs)) failed.store(true);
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

// Codes the sequences, which are released once coded.
bool code_frame(ByteView target, int window_log, FrameSequences& seqs, Bytes& frame) {
  {
    const SequenceCoder coder = make_sequence_coder(window_log);
    if (!coder || !code_sequences(coder.get(), seqs.data(), seqs.size(), target, frame)) return false;
  }
  FrameSequences().swap(seqs);
  shrink_repeat_blocks(frame);
  frame.shrink_to_fit();
  return true;
}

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
    FrameSequences seqs;
    if (!parse_all(in, params.window_log, index, own, team, seqs) || work_stopped()) return false;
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
