// The distances along which the target follows its history, known at every
// kAnchorStep bytes of the target, for the parse to try at every position.
//
// Content that repeats itself every few dozen bytes (arrays of equal
// records) hides where a target stretch came from: the base index keeps one
// position per key, most likely another copy of the record. The stretch's
// true distance is the one its neighbourhood follows, even where single
// bytes of each record differ. So the target is probed every kAnchorStep
// bytes, in order: of the last two distances in force and the one the base
// index gives near the probe that is most like the target there, the most
// alike one (three bytes in four of the next 64 equal at least) is in force
// from there on. The probes and their order do not depend on the thread
// count or on the segments. The distances start as the base aligned with
// the target's start and with its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/thread_team.h"
#include "match/segment_parse.h"

namespace ckpt {

constexpr std::size_t kAnchorStep = 4096;

// The distance in force at a probe and the one before it (0: none), and how
// many of the kAnchorSpan bytes after the probe the one in force gives (a
// measure of how much of the target there is new).
constexpr std::size_t kAnchorSpan = 64;
struct Anchor {
  std::uint32_t dist[2];
  std::uint32_t equal;
};

// The anchors of target positions 0, kAnchorStep, 2 kAnchorStep ... of
// in.target, on `team`; false when the work is stopped or fails.
bool find_anchors(const ParseInput& in, Team& team, std::vector<Anchor>& out);

}  // namespace ckpt
