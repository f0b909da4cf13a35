#include "match/base_index.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "common/work_control.h"

namespace ckpt {
namespace {

// Base positions indexed by one task.
constexpr std::size_t kIndexTask = std::size_t{4} << 20;

constexpr unsigned kMinBits = 12;
constexpr unsigned kMaxBits = 29;

inline void keep_highest(std::atomic<std::uint32_t>& slot, std::uint32_t value) {
  std::uint32_t seen = slot.load(std::memory_order_relaxed);
  while (seen < value && !slot.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

inline void keep_lowest(std::atomic<std::uint32_t>& slot, std::uint32_t value) {
  std::uint32_t seen = slot.load(std::memory_order_relaxed);
  while ((seen == 0 || seen > value) && !slot.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

unsigned bits_for(std::size_t size, bool lowest) {
  const unsigned bits = BaseIndex::table_bits(size);
  return lowest && bits > kMinBits ? bits - 1 : bits;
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

bool BaseIndex::build(ByteView base, Team& team, bool lowest) {
  slots_.reset();
  bits_ = bits_for(base.size, lowest);
  if (bits_ == 0) return true;
  const std::size_t count = std::size_t{1} << bits_;
  slots_.reset(new (std::nothrow) std::atomic<std::uint32_t>[count]);
  if (!slots_) {
    bits_ = 0;
    return false;
  }
  std::atomic<std::uint32_t>* slots = slots_.get();
  const std::size_t last = base.size - kIndexKey;  // highest position with a whole key
  const std::size_t tasks = last / kIndexTask + 1;
  WorkControl* work = current_work();
  // Cleared, then filled, each spread over the team.
  const std::size_t clear_tasks = (count + (std::size_t{1} << 20) - 1) >> 20;
  if (!team.run(clear_tasks, [&](std::size_t t) {
        const std::size_t b = t << 20;
        const std::size_t e = std::min(count, b + (std::size_t{1} << 20));
        for (std::size_t i = b; i < e; ++i) slots[i].store(0, std::memory_order_relaxed);
      })) {
    return false;
  }
  if (!team.run(tasks, [&](std::size_t t) {
        if (work_stopped(work)) return;
        const std::size_t begin = t * kIndexTask;
        const std::size_t end = std::min(last + 1, begin + kIndexTask);
        // A batch of slots is requested before any is written: each is a
        // cache miss, and this way they overlap.
        constexpr std::size_t kBatch = 16;
        std::size_t batch[kBatch];
        for (std::size_t p = begin; p < end; p += kBatch * kIndexStep) {
          const std::size_t n = std::min(kBatch, (end - p + kIndexStep - 1) / kIndexStep);
          for (std::size_t k = 0; k < n; ++k) {
            batch[k] = key_hash(base.data + p + k * kIndexStep, bits_);
            __builtin_prefetch(&slots[batch[k]], 1);
          }
          for (std::size_t k = 0; k < n; ++k) {
            const std::uint32_t value = static_cast<std::uint32_t>(p + k * kIndexStep + 1);
            if (lowest) {
              keep_lowest(slots[batch[k]], value);
            } else {
              keep_highest(slots[batch[k]], value);
            }
          }
        }
      })) {
    return false;
  }
  return !work_stopped(work);
}

}  // namespace ckpt
