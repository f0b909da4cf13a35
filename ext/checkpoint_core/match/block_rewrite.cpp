#include "match/block_rewrite.h"

#include <algorithm>
#include <cstdint>

#include "match/anchors.h"
#include "match/history.h"

namespace ckpt {
namespace {

// A match of target[start, start + length) at `dist`.
struct Piece {
  std::size_t start;
  std::size_t length;
  std::uint32_t dist;

  std::size_t end() const { return start + length; }
  bool operator==(const Piece& o) const { return start == o.start && length == o.length && dist == o.dist; }
};

// Bytes skipped where the followed distance breaks, at most.
constexpr std::size_t kMaxSkip = 2;
// The least match the rewrite makes after a skip.
constexpr std::size_t kLeastAfterSkip = 4;

class Rewriter {
 public:
  explicit Rewriter(const ParseInput& in) : in_(in), hist_{in.base, in.target} {}

  // The rewrite of one block [bb, be) whose parse holds the matches `orig`
  // (in order), following `prefer` first wherever it reaches as far as the
  // parse, else the distance of the match before; true when it differs
  // from `orig`.
  bool run(std::size_t bb, std::size_t be, const std::vector<Piece>& orig, std::uint32_t prefer,
           std::vector<Piece>& out) {
    out.clear();
    std::size_t x = bb;        // all before x is settled
    std::uint32_t lead = 0;    // distance of the match of `out` ending at x, or 0
    std::size_t j = 0;         // first match of `orig` ending after x
    while (x < be) {
      while (j < orig.size() && orig[j].end() <= x) ++j;
      // The block's start is tried like the end of a match.
      if ((lead != 0 || x == bb) && prefer != lead && follow(x, be, prefer, false, orig, j, out)) {
        lead = prefer;
        continue;
      }
      if (lead != 0 && follow(x, be, lead, true, orig, j, out)) continue;
      if (j == orig.size()) break;  // literals to the block's end
      const Piece& m = orig[j];
      x = std::max(x, m.start);
      const std::size_t rest = m.end() - x;
      if (rest >= kMinMatch) {
        out.push_back(Piece{x, rest, m.dist});
        lead = m.dist;
      } else {
        lead = 0;  // the piece left goes as literals
      }
      x = m.end();
    }
    return out.size() != orig.size() || !std::equal(out.begin(), out.end(), orig.begin());
  }

 private:
  // Equal bytes of target[p, p + max) and the history `dist` back, within
  // what the window allows at p.
  std::size_t run_at(std::uint32_t dist, std::size_t p, std::size_t max) const {
    if (dist > static_cast<std::uint64_t>(in_.base.size) + p) return 0;
    if (dist > in_.window) max = std::min<std::size_t>(max, p < in_.window ? in_.window - p : 0);
    if (max == 0) return 0;
    return hist_.forward(static_cast<std::uint64_t>(in_.base.size) + p - dist, p, max);
  }

  // The end of the parse's match holding y, or of its first match after y,
  // or the block's end.
  static std::size_t cover(std::size_t y, std::size_t be, const std::vector<Piece>& orig, std::size_t j) {
    while (j < orig.size() && orig[j].end() <= y) ++j;
    return j < orig.size() ? orig[j].end() : be;
  }

  // Follows `dist` from x, the end of out's last match (whose distance it
  // is when `extends`): over equal bytes, then over one or two that differ,
  // when that reaches as far as the parse's own way from there. Moves x on
  // and returns true when it did.
  bool follow(std::size_t& x, std::size_t be, std::uint32_t dist, bool extends, const std::vector<Piece>& orig,
              std::size_t j, std::vector<Piece>& out) const {
    const std::size_t y = x + run_at(dist, x, be - x);
    // The equal bytes from x: the last match made longer, or a match of
    // their own, or literals when too few.
    const auto settle = [&] {
      if (extends) {
        out.back().length += y - x;
      } else if (y - x >= kMinMatch) {
        out.push_back(Piece{x, y - x, dist});
      }
    };
    if (y == be && (extends || y - x >= kLeastAfterSkip)) {
      settle();
      x = y;
      return true;
    }
    if (!extends && y > x && y - x < kMinMatch) return false;
    const std::size_t need = cover(y, be, orig, j);
    for (std::size_t k = 1; k <= kMaxSkip && y + k < be; ++k) {
      const std::size_t r = run_at(dist, y + k, be - y - k);
      if (r >= kLeastAfterSkip && y + k + r >= need) {
        settle();
        out.push_back(Piece{y + k, r, dist});
        x = y + k + r;
        return true;
      }
    }
    if (y - x >= (extends ? 1 : kLeastAfterSkip) && y >= cover(x, be, orig, j)) {
      settle();
      x = y;
      return true;
    }
    return false;
  }

  const ParseInput& in_;
  History hist_;
};

// The distances of `pieces` covering the most bytes and the next most.
void top_distances(const std::vector<Piece>& pieces, std::uint32_t (&top)[4]) {
  std::vector<std::pair<std::uint32_t, std::size_t>> bytes;
  for (const Piece& p : pieces) {
    auto it = std::find_if(bytes.begin(), bytes.end(), [&](const auto& b) { return b.first == p.dist; });
    if (it == bytes.end()) {
      if (bytes.size() == 16) continue;  // a block of many distances: the first few serve
      bytes.emplace_back(p.dist, p.length);
    } else {
      it->second += p.length;
    }
  }
  std::sort(bytes.begin(), bytes.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  top[0] = bytes.size() > 0 ? bytes[0].first : 0;
  top[1] = bytes.size() > 1 ? bytes[1].first : 0;
}

void append_block(std::size_t bb, std::size_t be, const std::vector<Piece>& pieces, SequenceList& out) {
  std::size_t pos = bb;
  for (const Piece& p : pieces) {
    out.push_back(ZSTD_Sequence{p.dist, static_cast<unsigned>(p.start - pos), static_cast<unsigned>(p.length), 0});
    pos = p.end();
  }
  out.push_back(ZSTD_Sequence{0, static_cast<unsigned>(be - pos), 0, 0});
}

}  // namespace

bool rewrite_blocks(const ParseInput& in, std::size_t begin, std::size_t end, int window_log, SequenceCoder& coder,
                    SequenceList& seqs) {
  Rewriter rewriter(in);
  SequenceList result;
  std::vector<Piece> orig;
  std::vector<Piece> alt;
  SequenceList alt_seqs;
  SequenceList trial;
  Bytes coded;
  bool any = false;
  std::size_t i = 0;
  for (std::size_t bb = begin; bb < end;) {
    const std::size_t be = std::min(end, bb + kBlockSize);
    const std::size_t first = i;
    orig.clear();
    std::size_t pos = bb;
    for (; i < seqs.size(); ++i) {
      const ZSTD_Sequence& s = seqs[i];
      pos += s.litLength;
      if (s.matchLength == 0) {
        ++i;
        break;
      }
      orig.push_back(Piece{pos, s.matchLength, s.offset});
      pos += s.matchLength;
    }
    bool take_alt = false;
    // The ways tried: the block's two most used distances, and the two the
    // target's neighbourhood follows there (match/anchors.h).
    std::uint32_t top[4] = {0, 0, 0, 0};
    top_distances(orig, top);
    if (in.anchors != nullptr && in.anchor_count > 0) {
      const Anchor& a = in.anchors[std::min((bb + be) / 2 / kAnchorStep, in.anchor_count - 1)];
      for (int k = 0; k < 2; ++k) {
        if (a.dist[k] != top[0] && a.dist[k] != top[1] && a.dist[k] != top[2]) top[2 + k] = a.dist[k];
      }
    }
    const ByteView src{in.target.data + bb, be - bb};
    std::size_t best = 0;  // coded size of the smallest way so far, 0 before any is coded
    for (std::uint32_t prefer : top) {
      if (prefer == 0 || !rewriter.run(bb, be, orig, prefer, alt)) continue;
      // No denser than a parse may be: memory stays as bounded.
      if (alt.size() > std::max(orig.size(), (be - bb) / kBytesPerSequence)) continue;
      trial.clear();
      append_block(bb, be, alt, trial);
      if (!coder) coder = make_sequence_coder(window_log);
      if (!coder) return false;
      if (best == 0) {
        if (!code_sequences(coder.get(), seqs.data() + first, i - first, src, coded)) return false;
        best = coded.size();
      }
      if (!code_sequences(coder.get(), trial.data(), trial.size(), src, coded)) return false;
      if (coded.size() < best) {
        best = coded.size();
        alt_seqs.swap(trial);
        take_alt = true;
      }
    }
    if (take_alt && !any) {
      result.reserve(seqs.size());
      result.assign(seqs.begin(), seqs.begin() + static_cast<std::ptrdiff_t>(first));
      any = true;
    }
    if (any) {
      if (take_alt) {
        result.insert(result.end(), alt_seqs.begin(), alt_seqs.end());
      } else {
        result.insert(result.end(), seqs.begin() + static_cast<std::ptrdiff_t>(first),
                      seqs.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
    bb = be;
  }
  if (any) seqs.swap(result);
  return true;
}

}  // namespace ckpt
