#include "match/segment_parse.h"

#include <algorithm>
#include <cstring>

#include "common/bytes.h"
#include "match/anchors.h"
#include "match/history.h"
#include "match/prices.h"
#include "match/self_finder.h"

namespace ckpt {
namespace {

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

// Writes sequences, cutting literal runs and matches at block ends.
class Emitter {
 public:
  Emitter(SequenceList& out, std::size_t begin, std::size_t end)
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

  SequenceList& out_;
  std::size_t pos_;
  std::size_t end_;
  std::size_t block_end_;
  unsigned pending_ = 0;
};

constexpr unsigned kSelfBits = 16;
constexpr unsigned kNearBits = 12;

inline std::size_t self_hash(const std::uint8_t* p) {
  return static_cast<std::size_t>(((load_u64(p) << 16) * 0x9E3779B97F4A7C15ull) >> (64 - kSelfBits));
}

// The last position of each 3-byte value, for short matches nearby.
inline std::size_t near_hash(const std::uint8_t* p) {
  std::uint32_t v = 0;
  std::memcpy(&v, p, 3);
  return static_cast<std::size_t>((v * 2654435761u) >> (32 - kNearBits));
}

// Positions priced at once: the parse of a window is the cheapest way to its
// end that the candidates allow. Windows lie within one block: the coder's
// tables, and so what a choice costs, are the block's, a match is cut at
// the block's end, and the next block's first literal run starts there.
constexpr std::size_t kWindow = 2048;
// A match this long is taken as soon as it is seen.
constexpr std::size_t kSufficient = 64;
// Every length up to this is priced for each candidate, beyond it only the
// longest.
constexpr std::size_t kAllLengths = 24;

constexpr int kUnreached = 1 << 30;

// The longest literal run a match's price counts.
constexpr std::uint32_t kPricedLiterals = 16;

// Target bytes parsed between two settings of the prices.
constexpr std::size_t kRefreshEvery = 2048;

// Bytes before a segment's start searched for a match running across it.
constexpr std::size_t kSeedProbe = 512;

// The index lookups run ahead of the parse: a position's slots (and its
// slot of the segment's own table) are requested this many positions before
// it is parsed, and the candidates they hold are read, and their bytes
// requested, this many before.
constexpr std::size_t kSlotsAhead = 16;
constexpr std::size_t kBytesAhead = 8;
// Positions whose lookups are kept; a power of two above kSlotsAhead.
constexpr std::size_t kAheadRing = 32;

struct Node {
  int price = kUnreached;
  std::uint32_t literals = 0;  // the literal run that ends here
  std::uint32_t length = 0;    // of the match that ends here, 0 for a literal
  std::uint32_t dist = 0;
  Repeats reps;
};

// A position's index lookups, on their way.
struct Lookup {
  std::size_t base_slot = 0;
  std::size_t own_slot = 0;
  std::size_t self_slot = 0;  // in the segment's own table
  std::int64_t base = -1;  // the base index's candidate
  std::int64_t own = -1;   // the target index's
};

struct Match {
  std::uint32_t dist;
  std::size_t length;
  std::size_t back;  // equal bytes before the position it was found at
};

// The matches found at one position, at most kMaxFound (one per distance
// considered there).
constexpr std::size_t kMaxFound = 32;
class Found {
 public:
  const Match* begin() const { return m_; }
  const Match* end() const { return m_ + n_; }
  std::size_t size() const { return n_; }
  bool full() const { return n_ == kMaxFound; }
  void clear() { n_ = 0; }
  void push(const Match& m) { m_[n_++] = m; }

 private:
  Match m_[kMaxFound];
  std::size_t n_ = 0;
};

class Parser {
 public:
  Parser(const ParseInput& in, std::size_t begin, std::size_t end, bool coarse)
      : in_(in), hist_{in.base, in.target}, begin_(begin), end_(end),
        min_length_(coarse ? 16 : kMinMatch),
        self_(std::size_t{1} << kSelfBits, 0), near_(std::size_t{1} << kNearBits, 0), opt_(kWindow + 1),
        nearby_(in.target, begin, end) {}

  void run(SequenceList& out) {
    seed_repeats();
    for (std::size_t b = begin_; b < end_; b += kBlockSize) parse_block(b, std::min(end_, b + kBlockSize), out);
  }

 private:
  // Appends the sequences of target[b, e), one block.
  void parse_block(std::size_t b, std::size_t e, SequenceList& out) {
    next_refresh_ = b + kRefreshEvery;
    Emitter emit(out, b, e);
    std::size_t emitted = b;  // everything before is in `out`
    std::size_t p = b;
    std::uint32_t carried = 0;  // literals pending from before p
    while (p + kMinMatch <= e) {
      const std::size_t w = std::min(kWindow, e - p);
      opt_[0] = Node{};
      opt_[0].price = 0;
      opt_[0].literals = carried;
      opt_[0].reps = reps_;
      // Only what the last window reached needs clearing.
      for (std::size_t j = 1; j <= reached_; ++j) opt_[j].price = kUnreached;
      reached_ = 0;
      std::size_t stop = w;
      Match take{0, 0, 0};
      for (std::size_t i = 0; i < w && take.length == 0; ++i) {
        const Node& n = opt_[i];
        const int literal = n.price + prices_.literal(in_.target.data[p + i]);
        if (literal < opt_[i + 1].price) {
          reached_ = std::max(reached_, i + 1);
          Node& l = opt_[i + 1];
          l.price = literal;
          l.literals = n.literals + 1;
          l.length = 0;
          l.reps = n.reps;
        }
        if (p + i + kMinMatch > e) continue;
        gather(p + i, i, n.reps);
        for (const Match& m : found_) {
          const std::size_t from = i - m.back;
          if (m.length >= kSufficient) {
            if (take.length == 0 || from + m.length > stop + take.length) {
              take = m;
              stop = from;
            }
            continue;
          }
          price_match(i, from, m, w);
        }
      }
      // The cheapest way to `stop`, read backward.
      path_.clear();
      for (std::size_t j = stop; j > 0;) {
        if (opt_[j].length == 0) {
          --j;
          continue;
        }
        path_.emplace_back(j - opt_[j].length, opt_[j]);
        j -= opt_[j].length;
      }
      for (auto it = path_.rbegin(); it != path_.rend(); ++it) {
        emit_match(emit, emitted, p + it->first, it->second.length, it->second.dist);
      }
      if (take.length != 0) {
        emit_match(emit, emitted, p + stop, std::min(take.length, e - (p + stop)), take.dist);
        p = emitted;
        carried = 0;
      } else {
        p += w;
        carried = static_cast<std::uint32_t>(p - emitted);
      }
    }
    emit.literals(e - emitted);
  }

  // A match of the base running across the segment's start is most likely
  // what the segment before ends with, and its distance is then among the
  // library's repeat offsets at the start: the parse starts with it as if
  // it had just been used twice. It is looked for in the base index over
  // the bytes just before the start, which any thread count sees alike.
  void seed_repeats() {
    if (begin_ < kSeedProbe || begin_ + 8 > in_.target.size) return;
    for (std::size_t q = begin_ - kSeedProbe; q < begin_; ++q) {
      const std::int64_t c = in_.index->candidate(in_.target.data + q);
      if (c < 0) continue;
      const std::uint64_t dist = static_cast<std::uint64_t>(in_.base.size) + q - static_cast<std::uint64_t>(c);
      const std::uint64_t src = static_cast<std::uint64_t>(in_.base.size) + begin_ - dist;
      if (dist > 0xFFFFFFF0u || (begin_ + 8 > in_.window && dist > in_.window)) continue;
      if (hist_.forward(static_cast<std::uint64_t>(c), q, begin_ - q) != begin_ - q) continue;
      if (hist_.forward(src, begin_, std::min<std::size_t>(8, end_ - begin_)) < kMinMatch) continue;
      reps_.rep[0] = reps_.rep[1] = static_cast<std::uint32_t>(dist);
      return;
    }
  }

  void emit_match(Emitter& emit, std::size_t& emitted, std::size_t start, std::size_t length, std::uint32_t dist) {
    const bool ll0 = start == emitted;
    const std::uint32_t off_base = reps_.off_base(dist, ll0);
    prices_.count_literals(in_.target.data + emitted, start - emitted);
    prices_.count_sequence(static_cast<std::uint32_t>(std::min<std::size_t>(start - emitted, kBlockSize - 1)),
                           static_cast<std::uint32_t>(std::min(length, kBlockSize - 1)), off_base);
    emit.literals(start - emitted);
    emit.match(length, dist);
    reps_.update(off_base, ll0);
    emitted = start + length;
    if (emitted >= next_refresh_) {
      prices_.refresh();
      next_refresh_ = emitted + kRefreshEvery;
    }
  }

  // Prices the match `m`, found at window position `i` and starting at
  // `from`, at every length up to kAllLengths and at its whole length,
  // within the window, where it ends beyond i: the positions up to i have
  // had their ways onward priced.
  void price_match(std::size_t i, std::size_t from, const Match& m, std::size_t w) {
    const Node& n = opt_[from];
    if (n.price >= kUnreached) return;
    const bool ll0 = n.literals == 0;
    const std::uint32_t off_base = n.reps.off_base(m.dist, ll0);
    // A long literal run's length is paid once, by whichever match ends it:
    // priced in full at every match after it, it would make more literals
    // look cheaper than any match.
    const std::uint32_t ll = std::min(n.literals, kPricedLiterals);
    const std::size_t longest = std::min(m.length, w - from);
    const int head = n.price + prices_.head(ll, off_base);
    for (std::size_t len = std::max(min_length_, i + 1 - from); len <= longest; ++len) {
      if (len > kAllLengths && len != longest) len = longest;
      const int price = head + prices_.match_length(static_cast<std::uint32_t>(len));
      Node& t = opt_[from + len];
      if (price < t.price) {
        reached_ = std::max(reached_, from + len);
        t.price = price;
        t.literals = 0;
        t.length = static_cast<std::uint32_t>(len);
        t.dist = m.dist;
        t.reps = n.reps;
        t.reps.update(off_base, ll0);
      }
    }
  }

  // The matches at target position `p` (window position `i`): the repeat
  // offsets of the cheapest way there, the base index and the segment's own
  // earlier bytes; each extended backward within the window.
  void gather(std::size_t p, std::size_t i, const Repeats& reps) {
    found_.clear();
    // A repeat offset is looked for at every position, so it needs no
    // backward extension.
    for (int k = 0; k < 3; ++k) consider(reps.rep[k], p, 0);
    // So are the distances the neighbourhood follows, the next probe's too.
    if (in_.anchors != nullptr) {
      const std::size_t a = p / kAnchorStep;
      std::uint32_t tried[4];
      std::size_t count = 0;
      for (std::size_t k = a; k < std::min(a + 2, in_.anchor_count); ++k) {
        for (std::uint32_t d : in_.anchors[k].dist) {
          if (d == 0 || d == reps.rep[0] || d == reps.rep[1] || d == reps.rep[2] ||
              std::find(tried, tried + count, d) != tried + count) {
            continue;
          }
          tried[count++] = d;
          consider(d, p, 0);
        }
      }
    }
    if (p + 8 <= in_.target.size) {
      const Lookup& look = look_ahead(p);
      const std::int64_t c = look.base;
      if (c >= 0) consider(static_cast<std::uint64_t>(in_.base.size) + p - static_cast<std::uint64_t>(c), p, i);
      std::uint32_t& slot = self_[look.self_slot];
      if (slot != 0) consider(p - (slot - 1 + begin_), p, i);
      slot = static_cast<std::uint32_t>(p - begin_ + 1);
      // The target's index is asked only where nothing nearer gave a match
      // as long as its keys.
      if (in_.target_index != nullptr && longest_found() < kIndexKey) {
        const std::int64_t t = look.own;
        if (t >= 0 && static_cast<std::size_t>(t) < p) consider(p - static_cast<std::size_t>(t), p, i);
      }
      SelfMatch nearby[kSelfCandidates];
      const std::size_t count = nearby_.find(p, kSufficient, nearby);
      for (std::size_t k = 0; k < count; ++k) consider(nearby[k].dist, p, i);
    }
    std::uint32_t& near = near_[near_hash(in_.target.data + p)];
    if (near != 0) consider(p - (near - 1 + begin_), p, i);
    near = static_cast<std::uint32_t>(p - begin_ + 1);
  }

  // The lookups of target position `p` (which has kIndexKey bytes): the
  // candidates of the base index and of the target's. They are cache misses,
  // so each is requested positions before it is needed (kSlotsAhead,
  // kBytesAhead), the parse's positions being consecutive except after a
  // long match; after one, the pipeline starts again at `p`.
  const Lookup& look_ahead(std::size_t p) {
    if (p < next_look_ || p >= requested_) {
      requested_ = p;
      resolved_ = p;
    }
    next_look_ = p + 1;
    const std::size_t last = in_.target.size - kIndexKey;  // the last position with a whole key
    const std::size_t request_to = std::min(p + kSlotsAhead, last);
    for (; requested_ <= request_to; ++requested_) request(requested_);
    const std::size_t resolve_to = std::min(p + kBytesAhead, last);
    for (; resolved_ <= resolve_to; ++resolved_) resolve(resolved_);
    return ahead_[p % kAheadRing];
  }

  void request(std::size_t q) {
    Lookup& l = ahead_[q % kAheadRing];
    const std::uint8_t* at = in_.target.data + q;
    l.base_slot = in_.index->slot_of(at);
    in_.index->prefetch(l.base_slot);
    if (in_.target_index != nullptr) {
      l.own_slot = in_.target_index->slot_of(at);
      in_.target_index->prefetch(l.own_slot);
    }
    l.self_slot = self_hash(at);
    __builtin_prefetch(&self_[l.self_slot]);
  }

  void resolve(std::size_t q) {
    Lookup& l = ahead_[q % kAheadRing];
    l.base = in_.index->candidate_in(l.base_slot);
    if (l.base >= 0) __builtin_prefetch(in_.base.data + l.base);
    // The segment's own table may still change before q is parsed: its
    // entry now is only likely to be the one used.
    const std::uint32_t self = self_[l.self_slot];
    if (self != 0) __builtin_prefetch(in_.target.data + begin_ + self - 1);
    l.own = -1;
    if (in_.target_index != nullptr) {
      l.own = in_.target_index->candidate_in(l.own_slot);
      if (l.own >= 0 && static_cast<std::size_t>(l.own) < q) __builtin_prefetch(in_.target.data + l.own);
    }
  }

  std::size_t longest_found() const {
    std::size_t n = 0;
    for (const Match& m : found_) n = std::max(n, m.length);
    return n;
  }

  void consider(std::uint64_t dist, std::size_t p, std::size_t i) {
    const std::uint64_t reach = static_cast<std::uint64_t>(in_.base.size) + p;
    if (dist == 0 || dist > reach || dist > 0xFFFFFFF0u || found_.full()) return;
    const std::uint64_t src = reach - dist;
    // Most candidates differ within their first kMinMatch bytes: where
    // these lie in one buffer, they are compared before anything else.
    const std::uint8_t* at = in_.target.data + p;
    const std::uint8_t* from = src >= in_.base.size ? in_.target.data + (src - in_.base.size)
                               : src + kMinMatch <= in_.base.size ? in_.base.data + src
                                                                  : nullptr;
    if (from != nullptr && ((load_u16le(from) ^ load_u16le(at)) | (from[2] ^ at[2])) != 0) return;
    for (const Match& m : found_) {
      if (m.dist == dist) return;
    }
    // Past the window, a distance beyond it serves only a match that ends
    // within the window's first bytes: nothing longer is compared.
    std::size_t most = end_ - p;
    if (dist > in_.window) {
      if (p >= in_.window) return;
      most = static_cast<std::size_t>(std::min<std::uint64_t>(most, in_.window - p));
    }
    const std::size_t len = hist_.forward(src, p, most);
    if (len < kMinMatch) return;
    const std::size_t back = hist_.backward(src, p, i);
    if (len + back < min_length_) return;
    if (!distance_allowed(in_, p, len, dist)) return;
    found_.push(Match{static_cast<std::uint32_t>(dist), len + back, back});
  }

  const ParseInput& in_;
  History hist_;
  std::size_t begin_;
  std::size_t end_;
  std::size_t min_length_;
  Repeats reps_;
  Prices prices_;
  std::size_t next_refresh_ = 0;
  std::vector<std::uint32_t> self_;  // segment positions + 1 by hash of their next 6 bytes
  std::vector<std::uint32_t> near_;  // the same by their next 3 bytes
  std::vector<Node> opt_;
  std::vector<std::pair<std::size_t, Node>> path_;  // a window's matches, last first
  Found found_;
  std::size_t reached_ = 0;  // the window's furthest node priced
  Lookup ahead_[kAheadRing];  // of positions by their remainder
  std::size_t next_look_ = 0;  // the position after the last one looked up
  std::size_t requested_ = 0;  // positions before this have their slots requested
  std::size_t resolved_ = 0;   // and before this their candidates read
  SelfFinder nearby_;  // the target's bytes just before, by hash of their next kSelfKey
};

}  // namespace

void parse_segment(const ParseInput& in, std::size_t begin, std::size_t end, bool coarse,
                   SequenceList& out) {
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
      if (pos == block_start || pos - block_start > kBlockSize) return false;
      block_start = pos;
      continue;
    }
    const std::uint64_t reach = static_cast<std::uint64_t>(in.base.size) + pos;
    if (s.matchLength < kMinMatch || s.matchLength > end - pos) return false;
    if (!distance_allowed(in, pos, s.matchLength, s.offset)) return false;
    if (hist.forward(reach - s.offset, pos, s.matchLength) != s.matchLength) return false;
    pos += s.matchLength;
    if (pos - block_start > kBlockSize) return false;
  }
  return pos == end && block_start == end;
}

}  // namespace ckpt
