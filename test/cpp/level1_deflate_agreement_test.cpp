#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "deflate/encode/agreement_walk.h"

namespace ckpt {
namespace deflate_detail {
namespace {

constexpr std::uint32_t kLiteral = 'a';
// A match of `len` bytes; its distance does not matter to the walk.
std::uint32_t match(unsigned len, unsigned dist = 100) { return (len - kMinMatch) | (dist << 8); }

struct Run {
  std::size_t count;
  std::uint32_t sym;
};

// A parse from `start` with window base `base`, its symbols given as runs;
// `slide_at` (when not 0) is the symbol index at whose loop top the window
// slides by 32 KiB.
struct Stream {
  std::size_t start;
  std::size_t base;
  std::vector<Run> runs;
  std::size_t slide_at = 0;
};

void fill(const Stream& s, SymBuffer& b) {
  std::size_t total = 0;
  for (const Run& r : s.runs) total += r.count;
  b.allocate(total + 16);
  b.start(s.start, s.base);
  std::size_t pos = s.start;
  for (const Run& r : s.runs) {
    for (std::size_t i = 0; i < r.count; ++i) {
      if (s.slide_at != 0 && b.count == s.slide_at) {
        b.end_base += kWSize;
        b.slides.push_back(Slide{b.count, pos, b.end_base});
      }
      if (b.count % kCheckpointEvery == 0) b.checkpoints[b.count / kCheckpointEvery] = static_cast<std::uint32_t>(pos);
      b.syms[b.count++] = r.sym;
      pos += symbol_length(r.sym);
    }
  }
  b.end_pos = pos;
}

// The walk of the one-pass stream P (possibly in two pieces, split at
// symbol `p_split`) against a fresh parse Q, on synthetic streams over 1 MiB
// of data: where it finds that Q may take over, or why it stops.
TEST(Level1DeflateAgreement, FindsTheFirstPointWithTheWholeReachEqual) {
  const std::size_t kSpan = kMaxDist;  // the farthest back a lookup reaches
  const struct {
    const char* name;
    Stream p;
    Stream q;
    AgreementWalker::Result result;
    std::size_t at;  // where Q takes over, when found
    std::size_t p_split = 0;
  } cases[] = {
      {"equal literals: one reach after Q's start", {0, 0, {{80000, kLiteral}}}, {1000, 0, {{80000, kLiteral}}},
       AgreementWalker::kFound, 1000 + kSpan},
      {"a long match in Q leaves positions out: one reach after it",
       {0, 0, {{80000, kLiteral}}},
       {1000, 0, {{2000, kLiteral}, {1, match(10)}, {80000, kLiteral}}},
       AgreementWalker::kFound, 3010 + kSpan},
      {"a long match in P, literals in Q", {0, 0, {{5000, kLiteral}, {1, match(258)}, {80000, kLiteral}}},
       {1000, 0, {{90000, kLiteral}}}, AgreementWalker::kFound, 5258 + kSpan},
      {"a match of 4 is inserted whole: no difference",
       {0, 0, {{80000, kLiteral}}},
       {1000, 0, {{2000, kLiteral}, {1, match(4)}, {80000, kLiteral}}},
       AgreementWalker::kFound, 1000 + kSpan},
      {"the same long match at another distance: no difference",
       {0, 0, {{3000, kLiteral}, {1, match(10, 7)}, {80000, kLiteral}}},
       {1000, 0, {{2000, kLiteral}, {1, match(10, 2000)}, {80000, kLiteral}}},
       AgreementWalker::kFound, 1000 + kSpan},
      {"Q starts inside a match of P: counted from the first common boundary",
       {0, 0, {{990, kLiteral}, {1, match(20)}, {80000, kLiteral}}},
       {1000, 0, {{80000, kLiteral}}},
       AgreementWalker::kFound, 1010 + kSpan},
      {"P in two pieces, a long match in the second",
       {0, 0, {{30000, kLiteral}, {1, match(10)}, {80000, kLiteral}}},
       {1000, 0, {{120000, kLiteral}}},
       AgreementWalker::kFound, 30010 + kSpan, 20000},
      {"bases agree only after P's window slides", {0, 0, {{120000, kLiteral}}, 65275},
       {10000, kWSize, {{120000, kLiteral}}}, AgreementWalker::kFound, 65276},
      {"bases never agree: P's stream runs out", {0, 0, {{50000, kLiteral}}},
       {1000, kWSize, {{60000, kLiteral}}}, AgreementWalker::kNeedP, 0},
      {"Q's stream runs out first", {0, 0, {{80000, kLiteral}}}, {1000, 0, {{kSpan - 1, kLiteral}}},
       AgreementWalker::kEndQ, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SymBuffer pb;
    SymBuffer qb;
    fill(c.p, pb);
    fill(c.q, qb);
    Piece pp[2] = {};
    int np = 0;
    if (c.p_split != 0) {
      // The same stream in two buffers, as when a chunk's fallback follows.
      pp[np++] = Piece{&pb, 0, c.p_split};
      pp[np++] = Piece{&pb, c.p_split, pb.count};
    } else {
      pp[np++] = Piece{&pb, 0, pb.count};
    }
    const Piece qp{&qb, 0, qb.count};
    const int nq = 1;
    StreamCursor p;
    StreamCursor q;
    start_walk(pp, &np, &qp, &nq, p, q);
    AgreementWalker walker(std::size_t{1} << 20, p, q);
    const AgreementWalker::Result r = walker.step();
    ASSERT_EQ(r, c.result);
    if (r != AgreementWalker::kFound) continue;
    EXPECT_EQ(p.pos, c.at);
    EXPECT_EQ(q.pos, c.at);
    EXPECT_EQ(p.base, q.base);
  }
}

}  // namespace
}  // namespace deflate_detail
}  // namespace ckpt
