// The distances along which the target follows its history, known at every
// kAnchorStep bytes of the target, for the parse to try at every position.
//
// Content that repeats itself every few dozen bytes (arrays of equal
// records) hides where a target stretch came from: the base index keeps one
// position per key, most likely another copy of the record. The stretch's
// true distance is the one its neighbourhood follows, so the target is
// probed every kAnchorStep bytes, in order, for whether the distance in
// force still matches kAnchorLength bytes; when neither of the last two does,
// the first distance the base index gives near the probe that matches as
// far takes over. The probes and their order do not depend on the thread
// count or on the segments. The distances start as the base aligned with
// the target's start and with its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "io/thread_team.h"
#include "match/segment_parse.h"

namespace ckpt {

constexpr std::size_t kAnchorStep = 4096;
constexpr std::size_t kAnchorLength = 32;

// The distance in force at a probe and the one before it (0: none).
struct Anchor {
  std::uint32_t dist[2];
};

// The anchors of target positions 0, kAnchorStep, 2 kAnchorStep ... of
// in.target, on `team`; false when the work is stopped or fails.
bool find_anchors(const ParseInput& in, Team& team, std::vector<Anchor>& out);

}  // namespace ckpt
