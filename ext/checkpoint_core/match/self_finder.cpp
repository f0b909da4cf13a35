#include "match/self_finder.h"

#include <algorithm>
#include <cstring>

#include "common/bytes.h"
#include "match/history.h"

namespace ckpt {
namespace {

constexpr std::size_t kBuckets = std::size_t{1} << kSelfBucketBits;
constexpr std::size_t kSelfPrefetch = 8;

inline std::size_t bucket_of(std::uint32_t key) {
  return static_cast<std::size_t>((key * 2654435761u) >> (32 - kSelfBucketBits));
}

}  // namespace

SelfFinder::SelfFinder(ByteView target, std::size_t begin, std::size_t end)
    : data_(target.data), size_(target.size), begin_(begin), end_(end) {}

void SelfFinder::keep(Bucket& b, std::size_t p, std::uint32_t key) {
  // Through a copy of fixed size, which compiles to a few moves.
  std::uint32_t pos[kSelfWays];
  std::uint32_t keys[kSelfWays];
  std::memcpy(pos, b.pos, sizeof pos);
  std::memcpy(keys, b.key, sizeof keys);
  std::memcpy(b.pos + 1, pos, sizeof pos - sizeof pos[0]);
  std::memcpy(b.key + 1, keys, sizeof keys - sizeof keys[0]);
  b.pos[0] = static_cast<std::uint32_t>(p + 1);
  b.key[0] = key;
}

void SelfFinder::build_look_back() {
  back_.reset(new Bucket[kBuckets]());
  const std::size_t from = begin_ - std::min(begin_, kSelfLookBack);
  // Buckets are requested a batch of positions ahead of their writes: each
  // is a cache miss, and this way they overlap.
  constexpr std::size_t kAhead = 8;
  std::size_t ahead[kAhead];
  std::uint32_t keys[kAhead];
  const std::size_t last = std::min(begin_, size_ - std::min(size_, kSelfKey - 1));  // positions with a whole key
  for (std::size_t q = from; q < last; q += kAhead) {
    const std::size_t n = std::min(kAhead, last - q);
    for (std::size_t k = 0; k < n; ++k) {
      keys[k] = load_u32le(data_ + q + k);
      ahead[k] = bucket_of(keys[k]);
      __builtin_prefetch(&back_[ahead[k]], 1);
    }
    for (std::size_t k = 0; k < n; ++k) keep(back_[ahead[k]], q + k, keys[k]);
  }
}

bool SelfFinder::search(const Bucket& b, std::uint32_t key, std::size_t p, std::size_t enough, SelfMatch* out,
                        std::size_t& count, std::size_t& best) const {
  const std::size_t room = std::min(end_ - p, enough);
  for (std::size_t w = 0; w < kSelfWays && b.pos[w] != 0; ++w) {
    if (b.key[w] != key) continue;
    const std::size_t q = b.pos[w] - 1;
    // Only a match one byte longer than the best is of use.
    if (data_[q + best] != data_[p + best]) continue;
    const std::size_t len = common_run(data_ + q, data_ + p, room);
    if (len <= best) continue;
    best = len;
    out[count++] = SelfMatch{static_cast<std::uint32_t>(p - q), static_cast<std::uint32_t>(len)};
    if (len == room || count == kSelfCandidates) return false;
  }
  return true;
}

std::size_t SelfFinder::find(std::size_t p, std::size_t enough, SelfMatch* out) {
  if (p + kSelfKey > size_ || p >= end_) return 0;
  ++searches_;
  // Each table is set up once the segment has been searched often enough,
  // and densely: at one position in kSelfDensity or more since its start.
  const bool dense = searches_ * kSelfDensity > p - begin_;
  if (!near_) {
    if (searches_ < kSelfStart || !dense) return 0;
    near_.reset(new Bucket[kBuckets]());
  }
  if (!back_ && begin_ > 0 && searches_ >= kSelfWarmUp && dense) build_look_back();
  const std::uint32_t key = load_u32le(data_ + p);
  const std::size_t h = bucket_of(key);
  Bucket& mine = near_[h];
  // The parse searches position after position: the buckets of one a few
  // bytes on are requested now, so that they are at hand then.
  if (p + kSelfPrefetch + kSelfKey <= size_) {
    const std::size_t next = bucket_of(load_u32le(data_ + p + kSelfPrefetch));
    __builtin_prefetch(&near_[next]);
    if (back_) __builtin_prefetch(&back_[next]);
  }
  std::size_t count = 0;
  std::size_t best = kSelfKey - 1;
  // The look-back is searched only where the segment offers no match of
  // kSelfBackBelow bytes.
  if (search(mine, key, p, enough, out, count, best) && back_ && best < kSelfBackBelow) {
    search(back_[h], key, p, enough, out, count, best);
  }
  keep(mine, p, key);
  return count;
}

}  // namespace ckpt
