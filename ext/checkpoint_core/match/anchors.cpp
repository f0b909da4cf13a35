#include "match/anchors.h"

#include <algorithm>
#include <atomic>

#include "io/work_control.h"
#include "match/history.h"

namespace ckpt {
namespace {

// Positions after a probe looked up in the base index.
constexpr std::size_t kAnchorSpan = 64;
// Probes looked up by one task.
constexpr std::size_t kProbesPerTask = 256;

// Whether `dist` matches kAnchorLength bytes at target position p (fewer
// when the target ends sooner).
bool holds(const ParseInput& in, const History& hist, std::size_t p, std::uint64_t dist) {
  const std::size_t want = std::min(kAnchorLength, in.target.size - p);
  if (dist == 0 || !distance_allowed(in, p, want, dist)) return false;
  return hist.forward(static_cast<std::uint64_t>(in.base.size) + p - dist, p, want) == want;
}

// The first distance of the base index near target position p that holds,
// or 0.
std::uint32_t index_distance(const ParseInput& in, const History& hist, std::size_t p) {
  if (in.index == nullptr || p + 8 > in.target.size) return 0;
  const std::size_t last = std::min(p + kAnchorSpan, in.target.size - 8);
  for (std::size_t q = p; q <= last; ++q) {
    const std::int64_t c = in.index->candidate(in.target.data + q);
    if (c < 0) continue;
    const std::uint64_t dist = static_cast<std::uint64_t>(in.base.size) + q - static_cast<std::uint64_t>(c);
    if (holds(in, hist, q, dist)) return static_cast<std::uint32_t>(dist);
  }
  return 0;
}

}  // namespace

bool find_anchors(const ParseInput& in, Team& team, std::vector<Anchor>& out) {
  out.clear();
  const std::size_t probes = (in.target.size + kAnchorStep - 1) / kAnchorStep;
  if (probes == 0) return true;
  const History hist{in.base, in.target};
  // The index's distance of every probe, on the team; then the probes in
  // order, each keeping what holds.
  std::vector<std::uint32_t> found(probes);
  WorkControl* work = current_work();
  const std::size_t tasks = (probes + kProbesPerTask - 1) / kProbesPerTask;
  if (!team.run(tasks, [&](std::size_t t) {
        if (work_stopped(work)) return;
        const std::size_t e = std::min(probes, (t + 1) * kProbesPerTask);
        for (std::size_t k = t * kProbesPerTask; k < e; ++k) found[k] = index_distance(in, hist, k * kAnchorStep);
      }) ||
      work_stopped(work)) {
    return false;
  }
  out.resize(probes);
  std::uint32_t cur = 0;
  std::uint32_t prev = 0;
  if (in.base.size > 0) {
    cur = static_cast<std::uint32_t>(std::min<std::uint64_t>(in.base.size, 0xFFFFFFF0u));
    const std::uint64_t end_aligned = in.target.size;
    if (end_aligned != cur && end_aligned <= 0xFFFFFFF0u) prev = static_cast<std::uint32_t>(end_aligned);
  }
  for (std::size_t k = 0; k < probes; ++k) {
    const std::size_t p = k * kAnchorStep;
    if (!holds(in, hist, p, cur)) {
      if (holds(in, hist, p, prev)) {
        std::swap(cur, prev);
      } else if (found[k] != 0 && found[k] != cur) {
        prev = cur;
        cur = found[k];
      }
    }
    out[k] = Anchor{{cur, prev}};
  }
  return true;
}

}  // namespace ckpt
