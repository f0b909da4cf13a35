// A second way through each block of a segment's parse, kept where it codes
// smaller.
//
// The parse prices each choice by what its neighbourhood has made cheap, so
// it can settle into a costly habit: records whose single changed byte
// repeats in every record (a material index, a flag) are parsed as two
// matches a record, alternating between the base and the record before,
// where one literal and a match at one distance, the same in every record,
// would cost almost nothing (the library codes a block of identical
// sequences and literals in a few bytes). The rewrite follows the last
// match's distance across every byte or two where it breaks, as long as it
// reaches at least as far as the parse's own next match, and otherwise keeps
// the parse. Each block is coded both ways, on its own, and the smaller one
// is kept; blocks the rewrite leaves alone are not coded. Nothing depends on
// the thread count.
#pragma once

#include <cstddef>
#include <vector>

#include "match/segment_parse.h"
#include "match/sequence_coder.h"

namespace ckpt {

// A segment's sequences are at most one per this many of its bytes, besides
// the block delimiters: a denser parse is made again coarsely
// (parse_segment), and no rewrite is denser.
constexpr std::size_t kBytesPerSequence = 4;

// Rewrites `seqs`, the sequences of target[begin, end) as parse_segment
// makes them, block by block as stated above. `coder` is made on first use
// (make_sequence_coder) and may be kept for the next segment. False when
// memory or the library fails, with `seqs` unchanged or holding a sound mix
// of both ways.
bool rewrite_blocks(const ParseInput& in, std::size_t begin, std::size_t end, int window_log, SequenceCoder& coder,
                    SequenceList& seqs);

}  // namespace ckpt
