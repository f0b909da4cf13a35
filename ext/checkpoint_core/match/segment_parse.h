// The parse of one stretch of the target into Zstandard sequences.
//
// A segment is a whole number of the frame's blocks (kBlockSize, the last
// one shorter at the target's end); its sequences end each block with a
// delimiter (offset 0, match length 0, the block's last literals), as
// ZSTD_compressSequences takes them with explicit block delimiters. Offsets
// are raw distances back over the base followed by the target (the library
// turns them into repeat codes); every match is at least kMinMatch bytes and
// lies within its block; a match of the target's position p reaches back at
// most base.size + p bytes, and no further than the window once the target
// has passed the window's size (the library's own rule for a prefix).
#pragma once

#ifndef ZSTD_STATIC_LINKING_ONLY
#define ZSTD_STATIC_LINKING_ONLY
#endif
#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/bytes.h"
#include "match/base_index.h"

namespace ckpt {

constexpr std::size_t kBlockSize = ZSTD_BLOCKSIZE_MAX;  // 128 KiB
constexpr std::size_t kMinMatch = 3;

struct Anchor;

struct ParseInput {
  ByteView base;
  ByteView target;
  const BaseIndex* index = nullptr;
  const BaseIndex* target_index = nullptr;  // of the target, lowest positions, or none
  std::uint64_t window = 0;  // the frame's window size in bytes
  const Anchor* anchors = nullptr;  // one per kAnchorStep target bytes (match/anchors.h), or none
  std::size_t anchor_count = 0;
};

// Whether a match of `length` bytes at target position `p` may reach back
// `dist` bytes, as stated above.
inline bool distance_allowed(const ParseInput& in, std::size_t p, std::size_t length, std::uint64_t dist) {
  if (dist == 0 || dist > static_cast<std::uint64_t>(in.base.size) + p || dist > 0xFFFFFFF0u) return false;
  return p + length <= in.window || dist <= in.window;
}

// A stretch's sequences.
using SequenceList = std::vector<ZSTD_Sequence>;

// Appends the sequences of target[begin, end) to `out`. `begin` is a
// multiple of kBlockSize and `end` one too or the target's end. A coarse
// parse takes only matches of 16 bytes or more: at most one sequence per 16
// bytes, for content whose fine parse would hold too many.
void parse_segment(const ParseInput& in, std::size_t begin, std::size_t end, bool coarse,
                   SequenceList& out);

// True when `seqs` describe target[begin, end) as stated above: blocks of at
// most kBlockSize (the parse's own are whole ones; match/block_split.h cuts
// some in two), none empty, matches of allowed lengths and distances whose
// bytes equal the target's.
bool sequences_reproduce(const ParseInput& in, std::size_t begin, std::size_t end, const ZSTD_Sequence* seqs,
                         std::size_t count);

}  // namespace ckpt
