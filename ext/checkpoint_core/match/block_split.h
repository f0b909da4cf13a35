// Blocks cut in two where their halves code smaller apart.
//
// The library gives each block one set of tables for its literals and its
// three codes. A block whose halves differ (new floats and then offsets into
// them, text and then numbers) pays for the mix in both halves; coded as two
// blocks, each has tables of its own. So a block of at least twice
// kSplitLeastSequences sequences is coded whole and cut in two at each of
// kSplitWays points spread evenly over its sequences (each side keeping at
// least kSplitLeastSequences), every part on its own; the cheapest cut is
// made when its two parts cost less than the whole, header and all, and
// each part is then tried the same way. A block of the frame may reuse its
// predecessor's tables and repeat offsets, which a part coded on its own
// cannot, so the costs compared are if anything against cutting. Nothing
// depends on the thread count.
#pragma once

#include <cstddef>
#include <vector>

#include "match/segment_parse.h"
#include "match/sequence_coder.h"

namespace ckpt {

constexpr std::size_t kSplitLeastSequences = 64;
constexpr std::size_t kSplitWays = 3;

// Cuts the blocks of `seqs` (target[begin, end) as parse_segment makes
// them) as stated above. `coder` is made on first use (make_sequence_coder)
// and may be kept. False when memory or the library fails, with `seqs`
// unchanged.
bool split_blocks(const ParseInput& in, std::size_t begin, std::size_t end, int window_log, SequenceCoder& coder,
                  SequenceList& seqs);

}  // namespace ckpt
