#include "match/anchors.h"

#include <algorithm>
#include <atomic>

#include "common/work_control.h"
#include "match/history.h"

namespace ckpt {
namespace {

// Probes looked up by one task.
constexpr std::size_t kProbesPerTask = 256;

// Equal bytes of target[p, p + kAnchorSpan) and the history `dist` bytes
// before them; 0 when `dist` may not be used there.
std::size_t likeness(const ParseInput& in, const History& hist, std::size_t p, std::uint64_t dist) {
  const std::size_t span = std::min(kAnchorSpan, in.target.size - p);
  if (span == 0 || !distance_allowed(in, p, span, dist)) return 0;
  const std::uint64_t src = static_cast<std::uint64_t>(in.base.size) + p - dist;
  const std::uint8_t* t = in.target.data + p;
  std::size_t equal = 0;
  std::size_t k = 0;
  if (src + span <= in.base.size || src >= in.base.size) {
    // Eight bytes at a time when the history's bytes lie in one buffer.
    const std::uint8_t* h = src < in.base.size ? in.base.data + src : in.target.data + (src - in.base.size);
    for (; k + 8 <= span; k += 8) {
      std::uint64_t x = load_u64(h + k) ^ load_u64(t + k);
      x |= x >> 4;
      x |= x >> 2;
      x |= x >> 1;
      // One bit a differing byte, at the bottom of each byte: their sum
      // gathers in the top byte (a multiply, where a popcount would be a
      // library call in a build for any x86-64).
      equal += 8 - static_cast<std::size_t>(((x & 0x0101010101010101ull) * 0x0101010101010101ull) >> 56);
    }
  }
  for (; k < span; ++k) equal += hist.at(src + k) == t[k];
  return equal;
}

// Whether `equal` bytes of kAnchorSpan (fewer when the target ends sooner)
// make a distance worth following from p.
bool alike(const ParseInput& in, std::size_t p, std::size_t equal) {
  const std::size_t span = std::min(kAnchorSpan, in.target.size - p);
  return span > 0 && equal * 8 >= span * 6;
}

// Target positions looked up in the base index from each probe on: the
// index samples every kIndexStep-th base position, so each distance gets a
// chance at every kIndexStep-th of them, and more chances find more of the
// distances whose slots other positions took.
constexpr std::size_t kProbeSpan = kAnchorSpan + 1;
// Probes in each stage of a task's lookups.
constexpr std::size_t kGroup = 4;

// The base index's slots of target[p, p + kProbeSpan), then the base
// positions they give (-1: none).
struct ProbeLookups {
  std::int64_t candidate[kProbeSpan];
  std::size_t count = 0;
};

// Fills in the slots and requests them.
void request_slots(const ParseInput& in, std::size_t p, ProbeLookups& out) {
  out.count = 0;
  if (in.index == nullptr || p + 8 > in.target.size) return;
  out.count = std::min(kProbeSpan, in.target.size - 8 - p + 1);
  for (std::size_t k = 0; k < out.count; ++k) {
    const std::size_t s = in.index->slot_of(in.target.data + p + k);
    in.index->prefetch(s);
    out.candidate[k] = static_cast<std::int64_t>(s);
  }
}

// Turns the slots into candidates and requests their base bytes.
void request_candidates(const ParseInput& in, ProbeLookups& l) {
  for (std::size_t k = 0; k < l.count; ++k) {
    l.candidate[k] = in.index->candidate_in(static_cast<std::size_t>(l.candidate[k]));
    if (l.candidate[k] >= 0) __builtin_prefetch(in.base.data + l.candidate[k]);
  }
}

// The distance of the looked-up candidates near target position p whose
// history is most like the target there (0 when none is alike).
std::uint32_t index_distance(const ParseInput& in, const History& hist, std::size_t p, const ProbeLookups& found) {
  std::uint64_t best = 0;
  std::size_t best_equal = 0;
  std::uint64_t seen = 0;
  // The distances already weighed: another candidate at one of them would
  // weigh the same.
  std::uint64_t weighed[kProbeSpan];
  std::size_t weighed_count = 0;
  for (std::size_t k = 0; k < found.count; ++k) {
    const std::int64_t c = found.candidate[k];
    if (c < 0) continue;
    const std::size_t q = p + k;
    const std::uint64_t dist = static_cast<std::uint64_t>(in.base.size) + q - static_cast<std::uint64_t>(c);
    if (dist == seen || dist > static_cast<std::uint64_t>(in.base.size) + p) continue;
    seen = dist;
    if (std::find(weighed, weighed + weighed_count, dist) != weighed + weighed_count) continue;
    if (hist.forward(static_cast<std::uint64_t>(c), q, 8) < 8) continue;
    weighed[weighed_count++] = dist;
    const std::size_t equal = likeness(in, hist, p, dist);
    if (equal > best_equal) {
      best_equal = equal;
      best = dist;
    }
  }
  return alike(in, p, best_equal) ? static_cast<std::uint32_t>(best) : 0;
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
        const std::size_t b = t * kProbesPerTask;
        const std::size_t e = std::min(probes, b + kProbesPerTask);
        // Three stages in flight, kGroup probes each: slots requested,
        // candidates' bytes requested, probes weighed.
        ProbeLookups lookups[3 * kGroup];
        for (std::size_t g = b; g < e + 2 * kGroup; g += kGroup) {
          for (std::size_t k = g; k < std::min(e, g + kGroup); ++k) {
            request_slots(in, k * kAnchorStep, lookups[(k - b) % (3 * kGroup)]);
          }
          if (g >= b + kGroup) {
            for (std::size_t k = g - kGroup; k < std::min(e, g); ++k) {
              request_candidates(in, lookups[(k - b) % (3 * kGroup)]);
            }
          }
          if (g >= b + 2 * kGroup) {
            for (std::size_t k = g - 2 * kGroup; k < std::min(e, g - kGroup); ++k) {
              found[k] = index_distance(in, hist, k * kAnchorStep, lookups[(k - b) % (3 * kGroup)]);
            }
          }
        }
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
    // The most alike of the two in force and the index's, the one in force
    // winning ties; it stays when none is alike.
    const std::size_t c = likeness(in, hist, p, cur);
    const std::size_t v = prev == 0 ? 0 : likeness(in, hist, p, prev);
    const std::size_t f = found[k] == 0 || found[k] == cur || found[k] == prev ? 0 : likeness(in, hist, p, found[k]);
    std::size_t equal = c;
    if (v > c && v >= f && alike(in, p, v)) {
      std::swap(cur, prev);
      equal = v;
    } else if (f > c && f > v && alike(in, p, f)) {
      prev = cur;
      cur = found[k];
      equal = f;
    }
    out[k] = Anchor{{cur, prev}, static_cast<std::uint32_t>(equal)};
  }
  return true;
}

}  // namespace ckpt
