#include "match/segment_parse.h"

#include <algorithm>
#include <cstring>

namespace ckpt {
namespace {

inline std::uint64_t load_u64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline unsigned highbit(std::uint32_t v) { return 31u - static_cast<unsigned>(__builtin_clz(v)); }

// Equal bytes at the start of a and b, at most `max`.
std::size_t common_run(const std::uint8_t* a, const std::uint8_t* b, std::size_t max) {
  std::size_t n = 0;
  while (n + 8 <= max) {
    const std::uint64_t x = load_u64(a + n) ^ load_u64(b + n);
    if (x != 0) return n + (static_cast<std::size_t>(__builtin_ctzll(x)) >> 3);
    n += 8;
  }
  while (n < max && a[n] == b[n]) ++n;
  return n;
}

// The bytes a decoder has when it reaches the target: the base, then the
// target itself; positions count from the base's first byte.
struct History {
  ByteView base;
  ByteView target;

  std::uint8_t at(std::uint64_t v) const {
    return v < base.size ? base.data[v] : target.data[v - base.size];
  }

  // Equal bytes from history position `src` and target position `p`, at
  // most `max`.
  std::size_t forward(std::uint64_t src, std::size_t p, std::size_t max) const {
    std::size_t n = 0;
    if (src < base.size) {
      const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(max, base.size - src));
      n = common_run(base.data + src, target.data + p, room);
      if (n < room || n == max) return n;
    }
    const std::size_t from = static_cast<std::size_t>(src + n - base.size);
    return n + common_run(target.data + from, target.data + p + n, max - n);
  }

  // Equal bytes just before `src` and `p`, at most `max`.
  std::size_t backward(std::uint64_t src, std::size_t p, std::size_t max) const {
    std::size_t n = 0;
    max = static_cast<std::size_t>(std::min<std::uint64_t>(max, src));
    while (n < max && at(src - 1 - n) == target.data[p - 1 - n]) ++n;
    return n;
  }
};

// What the frame format spends on a sequence, in bits, beside its literals:
// the three codes (about three bits each once entropy coded) and their extra
// bits. An offset that equals a repeat offset costs one or two bits.
constexpr int kLiteralBits = 7;  // a literal after Huffman coding, typically

inline int literal_length_bits(std::uint32_t ll) {
  if (ll < 16) return 0;
  if (ll < 64) return static_cast<int>(highbit(ll)) - 3;
  return static_cast<int>(highbit(ll));
}

inline int match_length_bits(std::uint32_t ml) {
  const std::uint32_t m = ml - 3;
  if (m < 32) return 0;
  if (m < 128) return static_cast<int>(highbit(m)) - 4;
  return static_cast<int>(highbit(m));
}

inline int offset_bits(std::uint32_t off_base) {
  if (off_base <= 3) return off_base == 1 ? 1 : 2;
  return static_cast<int>(highbit(off_base)) + 3;
}

inline int sequence_bits(std::uint32_t ll, std::uint32_t ml, std::uint32_t off_base) {
  return 6 + literal_length_bits(ll) + match_length_bits(ml) + offset_bits(off_base);
}

// The repeat offsets as the library keeps them for the sequences it is given:
// an offset base of 1 to 3 names a repeat offset (shifted by one when the
// literal run is empty), anything above is the distance plus 3.
struct Repeats {
  std::uint32_t rep[3] = {1, 4, 8};

  std::uint32_t off_base(std::uint32_t dist, bool ll0) const {
    if (!ll0 && dist == rep[0]) return 1;
    if (dist == rep[1]) return 2 - ll0;
    if (dist == rep[2]) return 3 - ll0;
    if (ll0 && dist == rep[0] - 1) return 3;
    return dist + 3;
  }

  void update(std::uint32_t off_base, bool ll0) {
    if (off_base > 3) {
      rep[2] = rep[1];
      rep[1] = rep[0];
      rep[0] = off_base - 3;
      return;
    }
    const std::uint32_t code = off_base - 1 + ll0;
    if (code == 0) return;
    const std::uint32_t current = code == 3 ? rep[0] - 1 : rep[code];
    rep[2] = code >= 2 ? rep[1] : rep[2];
    rep[1] = rep[0];
    rep[0] = current;
  }
};

struct Candidate {
  std::size_t start = 0;
  std::size_t length = 0;
  std::uint32_t dist = 0;
  int gain = 0;  // bits saved against coding the covered bytes as literals
};

// Writes sequences, cutting literal runs and matches at block ends.
class Emitter {
 public:
  Emitter(std::vector<ZSTD_Sequence>& out, std::size_t begin, std::size_t end)
      : out_(out), pos_(begin), end_(end), block_end_(std::min(end, begin + kBlockSize)) {}

  void literals(std::size_t n) {
    while (n > 0) {
      const std::size_t take = std::min(n, block_end_ - pos_);
      pending_ += static_cast<unsigned>(take);
      pos_ += take;
      n -= take;
      if (pos_ == block_end_) close_block();
    }
  }

  void match(std::size_t length, std::uint32_t dist) {
    while (length > 0) {
      const std::size_t take = std::min(length, block_end_ - pos_);
      if (take < kMinMatch) {
        literals(take);
      } else {
        out_.push_back(ZSTD_Sequence{dist, pending_, static_cast<unsigned>(take), 0});
        pending_ = 0;
        pos_ += take;
        if (pos_ == block_end_) close_block();
      }
      length -= take;
      // A piece too short for a match, left after a block end, goes as literals.
      if (length > 0 && length < kMinMatch) {
        literals(length);
        length = 0;
      }
    }
  }

 private:
  void close_block() {
    out_.push_back(ZSTD_Sequence{0, pending_, 0, 0});
    pending_ = 0;
    block_end_ = std::min(end_, block_end_ + kBlockSize);
  }

  std::vector<ZSTD_Sequence>& out_;
  std::size_t pos_;
  std::size_t end_;
  std::size_t block_end_;
  unsigned pending_ = 0;
};

// Matches shorter than this are looked past for longer ones.
constexpr std::size_t kShort = 64;

constexpr unsigned kSelfBits = 16;
constexpr std::size_t kSelfKey = 6;

inline std::size_t self_hash(const std::uint8_t* p) {
  return static_cast<std::size_t>(((load_u64(p) << 16) * 0x9E3779B97F4A7C15ull) >> (64 - kSelfBits));
}

class Parser {
 public:
  Parser(const ParseInput& in, std::size_t begin, std::size_t end, bool coarse)
      : in_(in), hist_{in.base, in.target}, begin_(begin), end_(end),
        min_length_(coarse ? 16 : kMinMatch), self_(std::size_t{1} << kSelfBits, 0) {}

  void run(std::vector<ZSTD_Sequence>& out) {
    Emitter emit(out, begin_, end_);
    std::size_t anchor = begin_;
    std::size_t p = begin_;
    while (p + kMinMatch <= end_) {
      Candidate best = best_at(p, anchor);
      if (best.gain <= 0) {
        p = next_probe(p, anchor);
        continue;
      }
      // A better match may start a little later: one or two bytes after a
      // long match, up to one sampling step (every alignment against the
      // base index) after a short one, which may be a repeat offset that
      // happens to fit where a long match at another distance runs.
      for (std::size_t q = p + 1, last = p + (best.length < kShort ? kIndexStep : 2);
           q <= last && q + kMinMatch <= end_; ++q) {
        const Candidate next = best_at(q, anchor);
        if (next.gain <= best.gain + 3 || (q > p + 2 && next.length < kShort)) continue;
        best = next;
        p = q;
        last = p + (best.length < kShort ? kIndexStep : 2);
      }
      const bool ll0 = best.start == anchor;
      emit.literals(best.start - anchor);
      emit.match(best.length, best.dist);
      reps_.update(reps_.off_base(best.dist, ll0), ll0);
      p = anchor = best.start + best.length;
    }
    emit.literals(end_ - anchor);
  }

 private:
  // Every position of a literal run is tried up to kDenseRun bytes; past
  // that, eight in a row of every 64, so that every alignment against the
  // base index's sampled positions is still seen.
  static std::size_t next_probe(std::size_t p, std::size_t anchor) {
    constexpr std::size_t kDenseRun = 4096;
    const std::size_t run = p - anchor;
    if (run < kDenseRun) return p + 1;
    const std::size_t within = run & 63;
    return within < 7 ? p + 1 : p + (64 - within);
  }

  // The best of the repeat offsets, the base index and the segment's own
  // earlier bytes at `p`, literals pending from `anchor`.
  Candidate best_at(std::size_t p, std::size_t anchor) {
    Candidate best;
    for (int k = 0; k < 3; ++k) consider(reps_.rep[k], p, anchor, best);
    if (p + 8 <= in_.target.size) {
      const std::uint8_t* at = in_.target.data + p;
      const std::int64_t c = in_.index->candidate(at);
      if (c >= 0) consider(static_cast<std::uint64_t>(in_.base.size) + p - static_cast<std::uint64_t>(c), p, anchor, best);
      std::uint32_t& slot = self_[self_hash(at)];
      if (slot != 0) consider(p - (slot - 1 + begin_), p, anchor, best);
      slot = static_cast<std::uint32_t>(p - begin_ + 1);
    }
    return best;
  }

  void consider(std::uint64_t dist, std::size_t p, std::size_t anchor, Candidate& best) {
    const std::uint64_t reach = static_cast<std::uint64_t>(in_.base.size) + p;
    if (dist == 0 || dist > reach || dist > 0xFFFFFFF0u) return;
    const std::uint64_t src = reach - dist;
    const std::size_t len = hist_.forward(src, p, end_ - p);
    if (len < kMinMatch) return;
    const std::size_t back = hist_.backward(src, p, p - anchor);
    const std::size_t start = p - back;
    const std::size_t length = len + back;
    if (length < min_length_) return;
    // The library's rule for offsets: into the prefix while the target so
    // far fits the window, within the window after.
    if (start + length > in_.window && dist > in_.window) return;
    const std::size_t ll = start - anchor;
    const auto d = static_cast<std::uint32_t>(dist);
    const std::uint32_t off_base = reps_.off_base(d, ll == 0);
    // A match longer than a block is coded as several; its gain is bounded by
    // its bytes either way.
    const std::uint32_t coded = static_cast<std::uint32_t>(std::min(length, kBlockSize));
    const int gain = static_cast<int>(std::min<std::size_t>(length, 1u << 24)) * kLiteralBits -
                     sequence_bits(static_cast<std::uint32_t>(std::min<std::size_t>(ll, kBlockSize)), coded, off_base);
    if (gain > best.gain) best = Candidate{start, length, d, gain};
  }

  const ParseInput& in_;
  History hist_;
  std::size_t begin_;
  std::size_t end_;
  std::size_t min_length_;
  Repeats reps_;
  std::vector<std::uint32_t> self_;  // segment positions + 1 by hash of their next kSelfKey bytes
};

}  // namespace

void parse_segment(const ParseInput& in, std::size_t begin, std::size_t end, bool coarse,
                   std::vector<ZSTD_Sequence>& out) {
  Parser(in, begin, end, coarse).run(out);
}

bool sequences_reproduce(const ParseInput& in, std::size_t begin, std::size_t end, const ZSTD_Sequence* seqs,
                         std::size_t count) {
  const History hist{in.base, in.target};
  std::size_t pos = begin;
  std::size_t block_start = begin;
  for (std::size_t i = 0; i < count; ++i) {
    const ZSTD_Sequence& s = seqs[i];
    if (s.litLength > end - pos) return false;
    pos += s.litLength;
    if (s.matchLength == 0) {
      if (s.offset != 0) return false;
      const std::size_t block_end = std::min(end, block_start + kBlockSize);
      if (pos != block_end) return false;
      block_start = pos;
      continue;
    }
    const std::uint64_t reach = static_cast<std::uint64_t>(in.base.size) + pos;
    if (s.matchLength < kMinMatch || s.matchLength > end - pos || s.offset == 0 || s.offset > reach) return false;
    if (pos + s.matchLength > in.window && s.offset > in.window) return false;
    if (hist.forward(reach - s.offset, pos, s.matchLength) != s.matchLength) return false;
    pos += s.matchLength;
    if (pos - block_start > kBlockSize) return false;
  }
  return pos == end && block_start == end;
}

}  // namespace ckpt
