/*
 * Moves two parses of the same data forward, whichever is behind, until they share a symbol
 * boundary with equal window bases and a long enough run of matching hash insertions before it.
 * Between common boundaries each side's tile collects the positions it left out; a mismatch
 * restarts the clean span at the boundary just reached. start_walk places both cursors before the
 * first step.
 */
#include "deflate/encode/agreement_walk.h"

#include <algorithm>

namespace ckpt {
namespace deflate_detail {

inline void AgreementWalker::note(int which, std::size_t at, std::uint32_t sym) {
  const std::size_t avail = n_ - at;
  if (sym < 256) {
    if (avail < kMinMatch) tile_[which].add(at, at + 1);
    return;
  }
  const unsigned len = symbol_length(sym);
  if (!(len <= kMaxInsert && avail - len >= kMinMatch)) tile_[which].add(at + 1, at + len);
}

inline bool AgreementWalker::tiles_equal() const {
  const Tile& a = tile_[0];
  const Tile& b = tile_[1];
  // A tile that ran out of runs can't be compared, so it counts as different, which can only delay
  // the take-over.
  if (a.overflow || b.overflow || a.n != b.n) return false;
  for (int i = 0; i < a.n; ++i) {
    if (a.begin[i] != b.begin[i] || a.end[i] != b.end[i]) return false;
  }
  return true;
}

AgreementWalker::Result AgreementWalker::step() {
  for (;;) {
    if (p_.pos == q_.pos) {
      const std::size_t at = p_.pos;
      if (!started_) {
        started_ = true;
        clean_from_ = at;
      } else if (!tiles_equal()) {
        clean_from_ = at;
      }
      tile_[0].clear();
      tile_[1].clear();
      if (at - clean_from_ >= kAgreementSpan && p_.base == q_.base) return kFound;
      // The walker and cursors keep their state, so step can be called again once P's piece count
      // has grown.
      if (p_.at_end()) return kNeedP;
      if (q_.at_end()) return kEndQ;
      const std::uint32_t a = p_.symbol();
      const std::uint32_t b = q_.symbol();
      if (symbol_length(a) == symbol_length(b)) {
        // Same span: same insertions, whatever the symbols are.
        p_.advance();
        q_.advance();
        continue;
      }
      note(0, at, a);
      p_.advance();
      note(1, at, b);
      q_.advance();
    } else if (p_.pos < q_.pos) {
      if (p_.at_end()) return kNeedP;
      note(0, p_.pos, p_.symbol());
      p_.advance();
    } else {
      if (q_.at_end()) return kEndQ;
      note(1, q_.pos, q_.symbol());
      q_.advance();
    }
  }
}

void start_walk(const Piece* pp, const int* np, const Piece* qp, const int* nq, StreamCursor& p, StreamCursor& q) {
  const std::size_t prev_start = pp[0].buf->pos_of(pp[0].from);
  // Neither stream can be walked before its own first position, so the later of the two starts is
  // taken.
  const std::size_t target = std::max(qp[0].buf->start_pos, prev_start);
  p.init(pp, np, target);
  q.init(qp, nq, target);
}

}  // namespace deflate_detail
}  // namespace ckpt
