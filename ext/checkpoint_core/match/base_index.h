// A sampled hash index of the whole base, for finding where a target's bytes
// occur in it.
//
// Every kIndexStep-th base position is hashed over its next kIndexKey bytes
// into a table of 32-bit slots whose count is a power of two between a half
// and one slot per kIndexStep base bytes (at least 4096, at most 2^29): the
// index takes 0.25 to 0.5 bytes per base byte for any base over 256 KiB. A
// slot keeps the highest position that hashed to it. The table is built in
// rounds, without atomic operations: a round groups its positions by range
// of slots, then each range is filled by one task in position order (for
// the lowest positions, backwards), so the contents are the same on any
// number of threads. Besides the table a build takes at most a quarter of
// its bytes (as many as its own for the lowest positions' table), or the
// entries of 2^16 positions when that is more, freed when it ends. Any run
// of at least kIndexStep + kIndexKey - 1 equal bytes holds a sampled
// position; whether it is found depends on the slot it shares with others.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/bytes.h"
#include "common/large_memory.h"
#include "common/thread_team.h"

namespace ckpt {

constexpr std::size_t kIndexStep = 8;
constexpr std::size_t kIndexKey = 8;

class BaseIndex {
 public:
  // Indexes `base` (which must outlive the index and be shorter than 2^32
  // bytes) on `team`. False when the table cannot be had or the work is
  // stopped (common/work_control.h). With `lowest`, a slot keeps the lowest
  // position that hashed to it instead, and the table has a quarter as
  // many slots: an index of the target, whose positions before the one
  // being parsed are the ones of use.
  bool build(ByteView base, Team& team, bool lowest = false);

  // A base position whose kIndexKey bytes may equal those at `p` (which must
  // have as many readable bytes), or -1 when none is indexed there.
  std::int64_t candidate(const std::uint8_t* p) const {
    if (bits_ == 0) return -1;
    return static_cast<std::int64_t>(slots_[slot(p)]) - 1;
  }

  // The same in two steps, so that many lookups can be under way at once:
  // the slot of the bytes at `p` (0 without a table), a hint to load it, and
  // what it holds.
  std::size_t slot_of(const std::uint8_t* p) const { return bits_ == 0 ? 0 : slot(p); }
  void prefetch(std::size_t s) const {
    if (bits_ != 0) __builtin_prefetch(&slots_[s]);
  }
  std::int64_t candidate_in(std::size_t s) const {
    if (bits_ == 0) return -1;
    return static_cast<std::int64_t>(slots_[s]) - 1;
  }

  std::size_t table_bytes() const { return bits_ == 0 ? 0 : (std::size_t{4} << bits_); }

  // The slot count's base-2 logarithm for a base of `size` bytes (0: no
  // table, the base being shorter than one key).
  static unsigned table_bits(std::size_t size);

 private:
  std::size_t slot(const std::uint8_t* p) const;

  LargeArray<std::uint32_t> slots_;
  unsigned bits_ = 0;
};

// The hash of the kIndexKey bytes at `p`, reduced to `bits` bits.
std::size_t key_hash(const std::uint8_t* p, unsigned bits);

}  // namespace ckpt
