// The library's context that codes our sequences into a frame: made with
// the settings every frame of ours uses, and released with its owner.
#pragma once

#ifndef ZSTD_STATIC_LINKING_ONLY
#define ZSTD_STATIC_LINKING_ONLY
#endif
#include <zstd.h>

#include <cstddef>
#include <memory>

#include "common/bytes.h"

namespace ckpt {

struct SequenceCoderFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
using SequenceCoder = std::unique_ptr<ZSTD_CCtx, SequenceCoderFree>;

// A context that takes sequences with a delimiter after each block, raw
// offsets that it finds again among the repeat offsets, for a frame with the
// content size and a checksum and a window of 2^window_log bytes; empty when
// it cannot be had or the linked library lacks the interface.
SequenceCoder make_sequence_coder(int window_log);

// Codes `count` sequences of `src` into `out` (resized to what it holds);
// false when the library fails.
bool code_sequences(ZSTD_CCtx* coder, const ZSTD_Sequence* seqs, std::size_t count, ByteView src, Bytes& out);

}  // namespace ckpt
