#include "match/self_finder.h"

#include <algorithm>
#include <cstring>

#include "match/history.h"

namespace ckpt {
namespace {

inline std::size_t key_of(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return static_cast<std::size_t>((v * 2654435761u) >> (32 - kSelfHeadBits));
}

}  // namespace

SelfFinder::SelfFinder(ByteView target, std::size_t begin, std::size_t end)
    : data_(target.data), size_(target.size), from_(begin - std::min(begin, kSelfLookBack)), end_(end),
      head_(std::size_t{1} << kSelfHeadBits, 0), chain_(new std::uint32_t[end - from_]) {
  // chain_ is read only where insert() has written it.
  for (std::size_t q = from_; q < begin; ++q) insert(q);
}

void SelfFinder::insert(std::size_t p) {
  if (p + kSelfKey > size_) return;
  std::uint32_t& h = head_[key_of(data_ + p)];
  chain_[p - from_] = h;
  h = static_cast<std::uint32_t>(p - from_ + 1);
}

std::size_t SelfFinder::find(std::size_t p, std::size_t enough, SelfMatch* out) {
  if (p + kSelfKey > size_ || p >= end_) return 0;
  const std::size_t room = end_ - p;
  std::size_t count = 0;
  std::size_t best = kSelfKey - 1;
  std::uint32_t c = head_[key_of(data_ + p)];
  for (std::size_t step = 0; c != 0 && step < kSelfDepth; ++step) {
    const std::size_t q = from_ + c - 1;
    c = chain_[q - from_];
    // Only a match one byte longer than the best is of use.
    if (data_[q + best] != data_[p + best]) continue;
    const std::size_t len = common_run(data_ + q, data_ + p, room);
    if (len <= best) continue;
    best = len;
    out[count++] = SelfMatch{static_cast<std::uint32_t>(p - q), static_cast<std::uint32_t>(len)};
    if (len >= enough || len == room || count == kSelfCandidates) break;
  }
  insert(p);
  return count;
}

}  // namespace ckpt
