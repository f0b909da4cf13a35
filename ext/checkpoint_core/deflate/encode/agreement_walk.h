// Where a parse started part-way into the data, with empty tables and a
// guessed window base, may take over from the one-pass parse: the proof
// that it then makes the same decisions, and the walk that finds the point.
//
// From a symbol start p on, zlib's parse depends on nothing but: p; the
// data (hashes are functions of three data bytes, the bytes left are a
// function of p); the window base (candidates at or below it are rejected,
// and with the data size it decides when the window slides); and which
// positions a lookup can still reach are in the hash tables. Block flushes
// do not touch the parse. A lookup at p' reaches back to p' - 32506 at most,
// so two parses that are both at symbol start p with the same base and the
// same inserted positions in [p - 32506, p) make the same decisions forever:
// every candidate either one can examine is then in both tables with the
// same hash in the same chain order (a chain lists the inserted positions of
// one hash, newest first; a link beyond reach ends the walk in both, whether
// it points to an older position or to none; a table slot is only
// overwritten by a position 32 KiB later, not yet inserted while the older
// one is reachable), and from p on both insert the same positions. Emptied
// tables never offer a candidate the one-pass parse lacks: an empty head
// holds 0, at or below every base, so it is rejected like zlib's NIL.
//
// So the fresh parse (Q) is taken over from the first symbol boundary p that
// both it and the correct stream (P) share, with equal bases, where the
// insertion patterns of both agree over the whole of [p - 32506, p).
// Insertion patterns only differ inside long matches (and in the last two
// bytes of the data), so they are compared between successive common
// boundaries; anything before the first common boundary counts as
// different.
#pragma once

#include <cstddef>
#include <cstdint>

#include "deflate/encode/level1_codes.h"
#include "deflate/encode/level1_parser.h"

namespace ckpt {
namespace deflate_detail {

// How far back of a take-over point the two parses' insertions must agree:
// as far as any later lookup can reach.
constexpr std::size_t kAgreementSpan = kMaxDist;

// Walks a stream made of pieces, tracking position and window base.
class StreamCursor {
 public:
  // Starts at the first symbol boundary at or after `target`.
  void init(const Piece* pieces, const int* npieces, std::size_t target) {
    pieces_ = pieces;
    npieces_ = npieces;
    piece_ = 0;
    // Skip whole pieces that end before the target.
    while (piece_ + 1 < *npieces_ && pieces_[piece_].buf->pos_of(pieces_[piece_].to) <= target) ++piece_;
    const Piece& pc = pieces_[piece_];
    std::size_t p = 0;
    idx_ = pc.buf->index_at(target, p);
    if (idx_ < pc.from) {
      idx_ = pc.from;
      p = pc.buf->pos_of(idx_);
    }
    if (idx_ > pc.to) {
      idx_ = pc.to;
      p = pc.buf->pos_of(idx_);
    }
    pos = p;
    enter(idx_);
  }
  bool at_end() {
    while (idx_ == pieces_[piece_].to && piece_ + 1 < *npieces_) {
      ++piece_;
      idx_ = pieces_[piece_].from;
      enter(idx_);
    }
    return idx_ == pieces_[piece_].to;
  }
  std::uint32_t symbol() const { return pieces_[piece_].buf->syms[idx_]; }
  void advance() {
    const SymBuffer& b = *pieces_[piece_].buf;
    pos += symbol_length(b.syms[idx_]);
    while (slide_ < b.slides.size() && b.slides[slide_].index <= idx_) base = b.slides[slide_++].base_after;
    ++idx_;
  }
  int piece() const { return piece_; }
  std::size_t index() const { return idx_; }

  std::size_t pos = 0;
  std::size_t base = 0;  // window base before the loop top at pos

 private:
  void enter(std::size_t idx) {
    const SymBuffer& b = *pieces_[piece_].buf;
    base = b.base_before(idx);
    slide_ = 0;
    while (slide_ < b.slides.size() && b.slides[slide_].index < idx) ++slide_;
  }

  const Piece* pieces_ = nullptr;
  const int* npieces_ = nullptr;
  int piece_ = 0;
  std::size_t idx_ = 0;
  std::size_t slide_ = 0;
};

// Finds the first point where a fresh parse (Q) may take over from the
// correct stream (P): see the comment at the top of this file.
class AgreementWalker {
 public:
  enum Result { kFound, kNeedP, kEndQ };

  AgreementWalker(std::size_t n, StreamCursor& p, StreamCursor& q) : n_(n), p_(p), q_(q) {}

  Result step();

 private:
  // Positions a symbol leaves out of the hash tables, as runs.
  struct Tile {
    static constexpr int kMax = 16;
    std::size_t begin[kMax];
    std::size_t end[kMax];
    int n = 0;
    bool overflow = false;
    void clear() {
      n = 0;
      overflow = false;
    }
    void add(std::size_t b, std::size_t e) {
      if (n > 0 && end[n - 1] == b) {
        end[n - 1] = e;
        return;
      }
      if (n == kMax) {
        overflow = true;
        return;
      }
      begin[n] = b;
      end[n] = e;
      ++n;
    }
  };

  void note(int which, std::size_t at, std::uint32_t sym);
  bool tiles_equal() const;

  std::size_t n_;
  StreamCursor& p_;
  StreamCursor& q_;
  bool started_ = false;
  std::size_t clean_from_ = 0;
  Tile tile_[2];
};

// Sets the cursors of P's stream (`pp`, *np pieces) and of Q's (`qp`, *nq
// pieces) at the first position both cover, where the walk for agreement
// starts. The cursors keep the piece arrays and counts: they must outlive
// the walk.
void start_walk(const Piece* pp, const int* np, const Piece* qp, const int* nq, StreamCursor& p, StreamCursor& q);

}  // namespace deflate_detail
}  // namespace ckpt
