/*
 * Parses bytes into literal and match words with a greedy hash-chain search. run() resumes from
 * the end state kept in a SymBuffer, enters positions in the MatchTables, and has one of two
 * searches compare the candidates found there. Table entries are absolute positions, and base
 * marks where the imitated window starts; run() moves it forward and records a Slide each time.
 * Count, position and base are written back at the end so that a later call can go on.
 */
#include "deflate/encode/level1_parser.h"

#include <algorithm>

#include "deflate/encode/word_io.h"

namespace ckpt {
namespace deflate_detail {

namespace {

// The mask keeps only the low five bits of the first byte, so different strings can share a hash
// and candidates must be compared byte for byte. hash_word() has to give the same values, as both
// feed the same tables.
inline std::uint32_t hash3(const std::uint8_t* p) {
  return ((static_cast<std::uint32_t>(p[0]) << 10) ^ (static_cast<std::uint32_t>(p[1]) << 5) ^ p[2]) & kHashMask;
}

// hash3 of the first three bytes of a little-endian word.
inline std::uint32_t hash_word(std::uint64_t v) {
  return ((static_cast<std::uint32_t>(v & 0xFF) << 10) ^ (static_cast<std::uint32_t>((v >> 8) & 0xFF) << 5) ^
          static_cast<std::uint32_t>((v >> 16) & 0xFF)) &
         kHashMask;
}

inline void insert_string(MatchTables& t, const std::uint8_t* data, std::size_t q) {
  const std::uint32_t h = hash3(data + q);
  // The slot was last used by the position 32768 earlier, which is beyond kMaxDist and so no
  // longer needed.
  t.prev[q & kWMask] = t.head[h];
  t.head[h] = static_cast<std::uint32_t>(q);
}

// Length of the common prefix of a and b, at most `max`.
inline unsigned common_prefix(const std::uint8_t* a, const std::uint8_t* b, unsigned max) {
  unsigned l = 0;
  while (l + 8 <= max) {
    const std::uint64_t x = load_u64le(a + l) ^ load_u64le(b + l);
    // Equal bytes XOR to zero, so the zero bytes at the low end are the ones that match.
    if (x != 0) return l + trailing_zero_bytes(x);
    l += 8;
  }
  while (l < max && a[l] == b[l]) ++l;
  return l;
}

}  // namespace

std::size_t guess_base(std::size_t pos) {
  if (pos <= kSlideAt) return 0;
  // Position 65274 still gives 0, 65275 gives 32768, and 98043 gives 65536.
  return kWSize * ((pos - kSlideAt - 1) / kWSize + 1);
}

// The last position with 262 bytes ahead in the window, which lets run() skip the slide check up
// to there. For shorter data it is 0.
inline std::size_t Parser::refill_point(std::size_t base) const {
  const std::size_t filled = std::min(n_, base + kWindowBytes);
  return filled >= kMinLookahead ? filled - kMinLookahead : 0;
}

inline bool Parser::slide_due(std::size_t pos, std::size_t base) const {
  const std::size_t filled = std::min(n_, base + kWindowBytes);
  // With base 0 and plenty of input, position 65274 has 262 bytes ahead and stays; 65275 has 261
  // and slides.
  return filled - pos < kMinLookahead && pos - base >= kSlideAt;
}

inline unsigned Parser::longest_match_fast(const MatchTables& t, std::size_t pos, std::uint32_t cur, std::size_t base,
                                           std::size_t avail, std::uint64_t sv, std::size_t& match) const {
  const unsigned max = avail < kMaxMatch ? static_cast<unsigned>(avail) : kMaxMatch;
  const std::size_t limit = pos > base + kMaxDist ? pos - kMaxDist : base;
  // Starting at 2 means match is set only for a length of 3 or more; callers must test the length
  // first.
  unsigned best = kMinMatch - 1;
  unsigned chain = kMaxChain;
  do {
    const std::uint64_t x = sv ^ load_u64le(data_ + cur);
    if (x == 0) {
      // At least the nice length: take it whole and stop.
      match = cur;
      best = 8 + common_prefix(data_ + pos + 8, data_ + cur + 8, max - 8);
      break;
    }
    const unsigned l = trailing_zero_bytes(x);
    // Strictly longer, so on a tie the nearer candidate, which is met first, is kept.
    if (l > best) {
      match = cur;
      best = l;
    }
    cur = t.prev[cur & kWMask];
  } while (cur > limit && --chain != 0);
  return best;
}

inline unsigned Parser::longest_match(const MatchTables& t, std::size_t pos, std::uint32_t cur, std::size_t base,
                                      std::size_t avail, std::size_t& match) const {
  const unsigned max = avail < kMaxMatch ? static_cast<unsigned>(avail) : kMaxMatch;
  const unsigned nice = avail < kNiceLength ? static_cast<unsigned>(avail) : kNiceLength;
  const std::size_t limit = pos > base + kMaxDist ? pos - kMaxDist : base;
  const std::uint8_t* const s = data_ + pos;
  unsigned best = kMinMatch - 1;
  unsigned chain = kMaxChain;
  do {
    const std::uint8_t* const m = data_ + cur;
    // A candidate that differs at the current best length cannot beat it.
    if (m[best] == s[best] && m[0] == s[0] && m[1] == s[1]) {
      const unsigned l = common_prefix(s, m, max);
      if (l > best) {
        match = cur;
        best = l;
        // With fewer than 8 bytes left nice equals avail, so a match reaching the end stops here
        // and s[best] is never read past the data.
        if (l >= nice) break;
      }
    }
    cur = t.prev[cur & kWMask];
  } while (cur > limit && --chain != 0);
  return best;
}

void Parser::run(MatchTables& t, SymBuffer& buf, std::size_t stop, std::size_t cap) const {
  const std::uint8_t* const d = data_;
  const std::size_t n = n_;
  std::size_t pos = buf.end_pos;
  std::size_t base = buf.end_base;
  std::size_t count = buf.count;
  std::uint32_t* const syms = buf.syms.data();
  std::uint32_t* const cps = buf.checkpoints.data();
  if (stop > n) stop = n;
  if (cap > buf.capacity()) cap = buf.capacity();

  // Beyond this position zlib refills (and may slide) its window.
  std::size_t refill = refill_point(base);
  while (count < cap && pos < stop) {
    if (pos > refill) {
      if (slide_due(pos, base)) {
        base += kWSize;
        buf.slides.push_back(Slide{count, pos, base});
      }
      refill = refill_point(base);
    }
    // Taken at the loop top so that pos_of() and index_at() need to step through less than one
    // interval. Positions are held in 32 bits here and in the tables.
    if (count % kCheckpointEvery == 0) cps[count / kCheckpointEvery] = static_cast<std::uint32_t>(pos);
    const std::size_t avail = n - pos;
    if (avail >= 8) {
      // One load serves the hash, the literal, the hashes inside a short
      // match and the first comparison with every candidate.
      const std::uint64_t sv = load_u64le(d + pos);
      const std::uint32_t h = hash_word(sv);
      const std::uint32_t head = t.head[h];
      t.prev[pos & kWMask] = head;
      t.head[h] = static_cast<std::uint32_t>(pos);
      unsigned len = 0;
      std::size_t match = 0;
      // A head equal to base is refused as well, so an entry of 0 never counts as a candidate.
      if (head > base && pos - head <= kMaxDist) len = longest_match_fast(t, pos, head, base, avail, sv, match);
      if (len >= kMinMatch) {
        // Length 5 at distance 10 becomes 2 | 10 << 8 = 2562.
        syms[count++] = (len - kMinMatch) | (static_cast<std::uint32_t>(pos - match) << 8);
        if (len <= kMaxInsert && avail - len >= kMinMatch) {
          for (unsigned k = 1; k < len; ++k) {
            // k is at most 3, so the three bytes hashed end at byte 5 of the word already loaded.
            const std::uint32_t hk = hash_word(sv >> (8 * k));
            t.prev[(pos + k) & kWMask] = t.head[hk];
            t.head[hk] = static_cast<std::uint32_t>(pos + k);
          }
        }
        pos += len;
      } else {
        syms[count++] = static_cast<std::uint32_t>(sv & 0xFF);
        pos += 1;
      }
      continue;
    }
    unsigned len = 0;
    std::size_t match = 0;
    // The last one or two bytes cannot start a match; they become literals and are not entered in
    // the tables.
    if (avail >= kMinMatch) {
      const std::uint32_t h = hash3(d + pos);
      const std::uint32_t head = t.head[h];
      t.prev[pos & kWMask] = head;
      t.head[h] = static_cast<std::uint32_t>(pos);
      if (head > base && pos - head <= kMaxDist) len = longest_match(t, pos, head, base, avail, match);
    }
    if (len >= kMinMatch) {
      syms[count++] = (len - kMinMatch) | (static_cast<std::uint32_t>(pos - match) << 8);
      // Three bytes must follow the match, so that hash3() at its last position stays inside the
      // data.
      if (len <= kMaxInsert && avail - len >= kMinMatch) {
        for (std::size_t q = pos + 1; q < pos + len; ++q) insert_string(t, d, q);
      }
      pos += len;
    } else {
      syms[count++] = d[pos];
      pos += 1;
    }
  }
  // When cap ended the parse, this is left to the call that resumes it. Once the base has moved,
  // the position is too near it for a second slide.
  if (pos == n && count < cap && slide_due(pos, base)) {
    base += kWSize;
    buf.slides.push_back(Slide{count, pos, base});
  }
  buf.count = count;
  buf.end_pos = pos;
  buf.end_base = base;
}

}  // namespace deflate_detail
}  // namespace ckpt
