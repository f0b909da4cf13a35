#include "match/base_index.h"

#include <algorithm>
#include <cstring>

#include "common/work_control.h"

namespace ckpt {
namespace {

constexpr unsigned kMinBits = 12;
constexpr unsigned kMaxBits = 29;

// The table is filled one range of 2^kRangeBits slots (256 KiB, kept in a
// core's cache while it is filled) at a time. Positions are taken in chunks
// of 2^kChunkBits; an entry is a position's slot within its range above its
// index in the chunk, in 32 bits.
constexpr unsigned kRangeBits = 16;
constexpr unsigned kChunkBits = 32 - kRangeBits;
constexpr std::size_t kChunk = std::size_t{1} << kChunkBits;
// The entries of one round take at most a quarter of a highest-position
// table's bytes (half of a lowest-position one's, which has half the slots
// for as many positions): the more rounds, the more often every range is
// read and written again.
constexpr unsigned kEntriesShift = 2;
// Ranges filled by one task.
constexpr std::size_t kRangesPerTask = 8;

unsigned bits_for(std::size_t size, bool lowest) {
  const unsigned bits = BaseIndex::table_bits(size);
  // The lowest positions' table: a quarter as many slots, as many as the
  // smallest table allows.
  return lowest && bits != 0 ? std::max(kMinBits, bits - 2) : bits;
}

}  // namespace

std::size_t key_hash(const std::uint8_t* p, unsigned bits) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return static_cast<std::size_t>((v * 0x9E3779B97F4A7C15ull) >> (64 - bits));
}

std::size_t BaseIndex::slot(const std::uint8_t* p) const { return key_hash(p, bits_); }

unsigned BaseIndex::table_bits(std::size_t size) {
  if (size < kIndexKey) return 0;
  unsigned bits = kMinBits;
  while (bits < kMaxBits && (std::size_t{2} << bits) <= size / kIndexStep) ++bits;
  return bits;
}

namespace {

// Counts chunk positions per range, then writes each one's entry (its slot
// within the range above its index in the chunk) grouped by range, in
// position order. ends[r] is range r's end afterwards; it starts where
// range r - 1 ends (0 for range 0).
void bucket_chunk(const std::uint8_t* d, std::size_t m, unsigned bits, unsigned low_bits, std::size_t ranges,
                  std::uint32_t* __restrict ends, std::uint32_t* __restrict out) {
  std::fill(ends, ends + ranges + 1, 0u);
  for (std::size_t i = 0; i < m; ++i) ++ends[1 + (key_hash(d + i * kIndexStep, bits) >> low_bits)];
  for (std::size_t r = 1; r <= ranges; ++r) ends[r] += ends[r - 1];
  const std::size_t mask = (std::size_t{1} << low_bits) - 1;
  for (std::size_t i = 0; i < m; ++i) {
    const std::size_t h = key_hash(d + i * kIndexStep, bits);
    out[ends[h >> low_bits]++] = static_cast<std::uint32_t>(((h & mask) << kChunkBits) | i);
  }
}

// Stores one chunk's entries of one range into the range's slots, the last
// one stored being the one that stays: in position order, or backwards.
template <bool kBackwards>
void apply_entries(std::uint32_t* __restrict own, const std::uint32_t* __restrict e, std::uint32_t b,
                   std::uint32_t end, std::uint32_t first_value) {
  constexpr std::uint32_t kMask = (std::uint32_t{1} << kChunkBits) - 1;
  for (std::uint32_t i = b; i < end; ++i) {
    const std::uint32_t v = e[kBackwards ? end - 1 - (i - b) : i];
    own[v >> kChunkBits] = first_value + (v & kMask) * static_cast<std::uint32_t>(kIndexStep);
  }
}

}  // namespace

bool BaseIndex::build(ByteView base, Team& team, bool lowest) {
  slots_.reset();
  bits_ = bits_for(base.size, lowest);
  if (bits_ == 0) return true;
  const unsigned bits = bits_;
  const std::size_t count = std::size_t{1} << bits;
  const unsigned low_bits = std::min(bits, kRangeBits);
  const std::size_t ranges = count >> low_bits;
  const std::size_t positions = (base.size - kIndexKey) / kIndexStep + 1;
  const std::size_t chunks = (positions + kChunk - 1) / kChunk;
  const std::size_t round_entries = (count << (lowest ? 2 : 0)) >> kEntriesShift;
  const std::size_t round_chunks = std::min(chunks, std::max<std::size_t>(1, round_entries / kChunk));
  auto fail = [this] {
    slots_.reset();
    bits_ = 0;
    return false;
  };
  LargeArray<std::uint32_t> entries;
  LargeArray<std::uint32_t> ends;
  if (!slots_.allocate(count) || !entries.allocate(std::min(positions, round_chunks * kChunk)) ||
      !ends.allocate(round_chunks * (ranges + 1))) {
    return fail();
  }
  std::uint32_t* slots = slots_.get();
  WorkControl* work = current_work();
  // Each round: the entries of its chunks, grouped by range, each chunk on
  // its own; then every range filled from them, a later store overwriting
  // an earlier one. For the highest positions, rounds, chunks and entries
  // go in position order; for the lowest, all backwards. The first round
  // clears each range first.
  const std::size_t rounds = (chunks + round_chunks - 1) / round_chunks;
  for (std::size_t round = 0; round < rounds; ++round) {
    const std::size_t first = (lowest ? rounds - 1 - round : round) * round_chunks;
    const std::size_t n = std::min(round_chunks, chunks - first);
    if (!team.run(n, [&](std::size_t c) {
          if (work_stopped(work)) return;
          const std::size_t p0 = (first + c) * kChunk;
          bucket_chunk(base.data + p0 * kIndexStep, std::min(kChunk, positions - p0), bits, low_bits, ranges,
                       ends.get() + c * (ranges + 1), entries.get() + c * kChunk);
        }) ||
        work_stopped(work)) {
      return fail();
    }
    const bool clear = round == 0;
    if (!team.run((ranges + kRangesPerTask - 1) / kRangesPerTask, [&](std::size_t t) {
          if (work_stopped(work)) return;
          for (std::size_t r = t * kRangesPerTask; r < std::min(ranges, (t + 1) * kRangesPerTask); ++r) {
            std::uint32_t* own = slots + (r << low_bits);
            const std::size_t size = std::size_t{1} << low_bits;
            if (clear) {
              std::fill(own, own + size, 0u);
            } else {
              // Asked for in order, so that the range comes in at the
              // memory's pace rather than one miss at a time.
              for (std::size_t i = 0; i < size; i += 16) __builtin_prefetch(own + i, 1);
            }
            for (std::size_t i = 0; i < n; ++i) {
              const std::size_t c = lowest ? n - 1 - i : i;
              const std::uint32_t* end = ends.get() + c * (ranges + 1);
              const std::uint32_t* e = entries.get() + c * kChunk;
              const std::uint32_t b = r == 0 ? 0 : end[r - 1];
              const std::uint32_t first_value = static_cast<std::uint32_t>((first + c) * kChunk * kIndexStep + 1);
              if (lowest) {
                apply_entries<true>(own, e, b, end[r], first_value);
              } else {
                apply_entries<false>(own, e, b, end[r], first_value);
              }
            }
          }
        }) ||
        work_stopped(work)) {
      return fail();
    }
  }
  return true;
}

}  // namespace ckpt
