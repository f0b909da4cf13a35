// A Zstandard frame of a target against a base, from matches of our own.
//
// What it promises:
// - The frame is one standard frame with the content size and a checksum,
//   made by ZSTD_compressSequences from the sequences alone: its bytes are
//   those the library makes with the base referenced as a raw-content
//   prefix, without the time of loading the base into its tables. Any zstd
//   1.5 decoder given the base as a raw-content prefix and a window log
//   limit of `window_log` or more decodes it to the target: every offset
//   reaches back at most over the base and the target before it, and no
//   further than 2^window_log once the target has passed that size.
// - Matches are found over the whole base (match/base_index.h: 0.25 to 0.5
//   bytes per base byte) and the target's own earlier bytes (an index of
//   the target's first positions, 0.0625 to 0.125 bytes per target byte, and
//   each segment's own tables); the repeat offsets and the distances the
//   target follows its history along (match/anchors.h) are tried at every
//   position, matches are extended backward, and each stretch is parsed as
//   the cheapest way through it, priced as the frame format codes literals,
//   literal lengths, match lengths and offsets (match/prices.h); nearby
//   self-matches come from match/self_finder.h. Each block is then parsed
//   a second way where one distance can be followed across the bytes where
//   it breaks, and the way the library codes smaller is kept
//   (match/block_rewrite.h), and blocks whose parts code smaller apart are
//   cut (match/block_split.h). Runs of blocks that only repeat their
//   history are recoded to 9 bytes a block (match/repeat_blocks.h).
// - The target is cut into segments of kSegmentSize (a whole number of
//   blocks) that are parsed in parallel, those with the most new content
//   (by the anchors) handed out first; the cuts and the parse do not
//   depend on the thread count, so the frame's bytes are the same on any
//   number of threads.
// - Memory beside the inputs and the frame: the two indexes and 12 bytes per
//   4 KiB of target of anchors while the segments are parsed, then 16 bytes
//   per sequence (at most one per kBytesPerSequence target bytes: a segment
//   whose parse would hold more is parsed again taking only matches of 16
//   bytes or more; a cut adds one per kSplitLeastSequences), about 4.5 MiB per thread (the self-match tables, the
//   parse's own and a coder of single blocks), and the library's context
//   with its smallest tables.
// - Every sequence is checked against the target before it is coded; false
//   (with `frame` empty) when anything fails, memory runs out, the linked
//   library is not the one the headers describe, or the work is stopped
//   (common/work_control.h, polled per segment).
#pragma once

#include <cstddef>

#include "common/bytes.h"

namespace ckpt {

constexpr std::size_t kSegmentSize = std::size_t{512} << 10;

struct MatchedFrameParams {
  int window_log = 27;   // the frame's window: 2^window_log bytes, 17 to 31
  unsigned threads = 1;  // in all, the calling thread included
};

bool compress_matched_frame(ByteView base, ByteView target, const MatchedFrameParams& params, Bytes& frame);

}  // namespace ckpt
