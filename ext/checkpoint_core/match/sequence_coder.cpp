#include "match/sequence_coder.h"

#include "match/segment_parse.h"

namespace ckpt {
namespace {

inline bool ok(std::size_t r) { return !ZSTD_isError(r); }

}  // namespace

// The parameters below are in the headers from 1.5.4 on (the version that is
// built and tested against); with older headers there is no coder, and the
// caller's level-1 frame serves.
#if ZSTD_VERSION_NUMBER >= 10504
SequenceCoder make_sequence_coder(int window_log) {
  SequenceCoder coder(ZSTD_createCCtx());
  if (!coder) return coder;
  ZSTD_CCtx* c = coder.get();
  // The library's own match finder is not used. The strongest strategy
  // weighs each block's table kinds (predefined, repeated, described) by
  // their cost and chooses the literals' Huffman depths; with the smallest
  // tables it costs nothing else. No history is referenced: the library
  // codes given sequences without reading the bytes they point into
  // (sequences_reproduce checks them against the target), and the frame's
  // bytes are the same as with the base as a raw-content prefix, less the
  // time of loading the base into its tables.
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
      // Offsets into history that is not referenced would fail the check.
      !ok(ZSTD_CCtx_setParameter(c, ZSTD_c_validateSequences, 0))) {
    coder.reset();
  }
  return coder;
}

bool code_sequences(ZSTD_CCtx* coder, const ZSTD_Sequence* seqs, std::size_t count, ByteView src, Bytes& out) {
  if (!ok(ZSTD_CCtx_reset(coder, ZSTD_reset_session_only)) || !ok(ZSTD_CCtx_setPledgedSrcSize(coder, src.size))) {
    return false;
  }
  const std::size_t bound = ZSTD_compressBound(src.size);
  if (!ok(bound)) return false;
  out.resize(bound);
  const std::size_t written = ZSTD_compressSequences(coder, out.data(), out.size(), seqs, count, src.data, src.size);
  if (!ok(written)) return false;
  out.resize(written);
  return true;
}
#else
SequenceCoder make_sequence_coder(int) { return SequenceCoder(); }
bool code_sequences(ZSTD_CCtx*, const ZSTD_Sequence*, std::size_t, ByteView, Bytes&) { return false; }
#endif

}  // namespace ckpt
