#include "archive/level1_deflate.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "archive/zlib_deflate.h"
#include "io/thread_team.h"
#include "io/threads.h"

// How the stream is made, and why it matches zlib's.
//
// zlib's level 1 ("deflate_fast") is a greedy parse: at each position it
// inserts the 3-byte string there into a hash chain, looks at up to 4 earlier
// positions with the same hash, takes the longest match of at least 3 bytes
// (stopping at one of 8 or more), and otherwise emits a literal. After a
// match of at most 4 bytes the positions inside it are inserted too; after a
// longer one they are skipped. Every 16383 symbols the block is flushed with
// whichever of stored, fixed or dynamic Huffman coding zlib's cost estimate
// picks. We reproduce that exactly, working on the caller's buffer in
// absolute positions instead of zlib's sliding 64 KiB window:
//
// - zlib keeps window-relative 16-bit positions and slides the window by
//   32 KiB when the next symbol starts 65275 bytes into it (at the end of the
//   input: when fewer than 262 bytes are left and it is 65274 bytes in).
//   Sliding drops positions that no lookup can reach any more, with one
//   exception that shows: window index 0 doubles as the chain terminator, so
//   the string at the window's first byte is never a candidate. We track the
//   window base ("base") exactly and reject candidates at or below it.
// - A candidate is tried when the chain head is at most 32506 bytes back;
//   the chain is followed while entries are less than 32506 back.
// - Bytes beyond the end of the data never change a decision: zlib caps the
//   "nice" length and the result at the bytes left, so comparing only real
//   bytes up to that cap gives the same choices.
// - A block may be stored only while its first byte is still in zlib's window
//   (block_start >= 0 after slides), i.e. when the block starts at or after
//   the window base in effect at the flush.
//
// Parallel parse. From a symbol start p on, zlib's parse depends on nothing
// but: p; the data (hashes are functions of three data bytes, the bytes left
// are a function of p); the window base (candidates at or below it are
// rejected, and with the data size it decides when the window slides); and
// which positions a lookup can still reach are in the hash tables. Block
// flushes do not touch the parse. A lookup at p' reaches back to p' - 32506
// at most, so two parses that are both at symbol start p with the same base
// and the same inserted positions in [p - 32506, p) make the same decisions
// forever: every candidate either one can examine is then in both tables
// with the same hash in the same chain order (a chain lists the inserted
// positions of one hash, newest first; a link beyond reach ends the walk in
// both, whether it points to an older position or to none; a table slot is
// only overwritten by a position 32 KiB later, not yet inserted while the
// older one is reachable), and from p on both insert the same positions.
// Emptied tables never offer a candidate the one-pass parse lacks: an empty
// head holds 0, at or below every base, so it is rejected like zlib's NIL.
//
// So each task parses its chunk starting `overlap` bytes early with empty
// tables and a guessed base (then, still in parallel, searches the point
// described next against its predecessor's parse; the search is redone in
// order only when that predecessor itself took over later than where the
// search began). Its stream is taken over from the first symbol
// boundary p that both it and its predecessor's (correct) stream share, with
// equal bases, where the insertion patterns of both agree over the whole of
// [p - 32506, p). Insertion patterns only differ inside long matches, so they
// are compared between successive common boundaries; anything before the
// first common boundary counts as different. Where no such point is found
// before the predecessor's stream ends, its state is carried on in order
// through the next chunk (still watching for the point), so the result is
// exactly the one-pass stream.
//
// Blocks are cut from that stream every 16383 symbols, coded in parallel
// into separate bit buffers and joined with bit shifts. Work proceeds in
// rounds of one chunk per thread, so memory per thread is fixed: a symbol
// buffer of (chunk + overlap) entries, its fallback twin when needed, the
// two 128 KiB hash tables and the bit buffer of one chunk's blocks.

namespace ckpt {

namespace {

// ---- What zlib's settings fix ----
constexpr std::size_t kWSize = 32768;  // 15 window bits
constexpr std::uint32_t kWMask = kWSize - 1;
constexpr std::uint32_t kHashSize = 32768;  // memLevel 8: 15 hash bits
constexpr std::uint32_t kHashMask = kHashSize - 1;
constexpr unsigned kMinMatch = 3;
constexpr unsigned kMaxMatch = 258;
constexpr std::size_t kMinLookahead = kMaxMatch + kMinMatch + 1;  // 262
constexpr std::size_t kMaxDist = kWSize - kMinLookahead;             // 32506
constexpr std::size_t kSlideAt = kWSize + kMaxDist;                  // 65274
constexpr std::size_t kWindowBytes = 2 * kWSize;
constexpr unsigned kNiceLength = 8;
static_assert(kNiceLength == 8, "the parse compares one 8-byte word per candidate");
constexpr unsigned kMaxChain = 4;
constexpr unsigned kMaxInsert = 4;
constexpr std::size_t kBlockSymbols = (std::size_t{1} << 14) - 1;  // lit_bufsize - 1

constexpr int kLiterals = 256;
constexpr int kLengthCodes = 29;
constexpr int kLCodes = kLiterals + 1 + kLengthCodes;  // 286
constexpr int kDCodes = 30;
constexpr int kBLCodes = 19;
constexpr int kHeapSize = 2 * kLCodes + 1;
constexpr int kMaxBits = 15;
constexpr int kMaxBLBits = 7;
constexpr int kEndBlock = 256;
constexpr int kRep3To6 = 16;
constexpr int kRepZ3To10 = 17;
constexpr int kRepZ11To138 = 18;

// Splitting, by measurement (bench/deflate_speed.cpp).
constexpr std::size_t kTargetChunk = std::size_t{1} << 20;
constexpr std::size_t kMinChunk = std::size_t{512} << 10;
constexpr std::size_t kOverlap = std::size_t{128} << 10;  // agreement came 32.5-91 KB in on model data
constexpr std::size_t kMaxThreads = 16;
constexpr std::size_t kParallelFrom = std::size_t{2} << 20;

// The largest content handled with 32-bit positions.
constexpr std::size_t kMaxContent = 0xFFFFFFFFu - 2 * kWindowBytes;

constexpr std::uint8_t kBLOrder[kBLCodes] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5,
                                             11, 4, 12, 3, 13, 2, 14, 1, 15};
constexpr std::uint8_t kExtraBLBits[kBLCodes] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                 0, 0, 0, 0, 0, 0, 2, 3, 7};

constexpr unsigned reverse_bits(unsigned code, int len) {
  unsigned res = 0;
  for (int i = 0; i < len; ++i) {
    res = (res << 1) | (code & 1);
    code >>= 1;
  }
  return res;
}

struct CodeTables {
  std::uint8_t length_code[256] = {};  // match length - 3 -> length code 0..28
  std::uint8_t length_base[kLengthCodes] = {};
  std::uint8_t length_extra[kLengthCodes] = {};
  std::uint8_t dist_code[512] = {};  // see dist_code_of
  std::uint16_t dist_base[kDCodes] = {};
  std::uint8_t dist_extra[kDCodes] = {};
  std::uint8_t static_lit_len[kLCodes + 2] = {};
  std::uint16_t static_lit_code[kLCodes + 2] = {};
  std::uint8_t static_dist_len[kDCodes] = {};
  std::uint16_t static_dist_code[kDCodes] = {};

  constexpr CodeTables() {
    int lc = 0;
    for (int code = 0; code < kLengthCodes - 1; ++code) {
      length_extra[code] = static_cast<std::uint8_t>(code < 8 ? 0 : (code - 4) / 4);
      length_base[code] = static_cast<std::uint8_t>(lc);
      for (int k = 0; k < (1 << length_extra[code]); ++k) {
        length_code[lc++] = static_cast<std::uint8_t>(code);
      }
    }
    // Length 258 has a code of its own, which takes the last slot.
    length_code[255] = kLengthCodes - 1;
    length_extra[kLengthCodes - 1] = 0;
    length_base[kLengthCodes - 1] = 255;

    int dist = 0;
    int code = 0;
    for (; code < 16; ++code) {
      dist_extra[code] = static_cast<std::uint8_t>(code < 4 ? 0 : (code - 2) / 2);
      dist_base[code] = static_cast<std::uint16_t>(dist);
      for (int k = 0; k < (1 << dist_extra[code]); ++k) dist_code[dist++] = static_cast<std::uint8_t>(code);
    }
    dist >>= 7;
    for (; code < kDCodes; ++code) {
      dist_extra[code] = static_cast<std::uint8_t>((code - 2) / 2);
      dist_base[code] = static_cast<std::uint16_t>(dist << 7);
      for (int k = 0; k < (1 << (dist_extra[code] - 7)); ++k) {
        dist_code[256 + dist++] = static_cast<std::uint8_t>(code);
      }
    }

    std::uint16_t count[kMaxBits + 1] = {};
    for (int n = 0; n < kLCodes + 2; ++n) {
      const int len = n < 144 ? 8 : n < 256 ? 9 : n < 280 ? 7 : 8;
      static_lit_len[n] = static_cast<std::uint8_t>(len);
      ++count[len];
    }
    std::uint16_t next[kMaxBits + 1] = {};
    unsigned c = 0;
    for (int bits = 1; bits <= kMaxBits; ++bits) {
      c = (c + count[bits - 1]) << 1;
      next[bits] = static_cast<std::uint16_t>(c);
    }
    for (int n = 0; n < kLCodes + 2; ++n) {
      const int len = static_lit_len[n];
      static_lit_code[n] = static_cast<std::uint16_t>(reverse_bits(next[len]++, len));
    }
    for (int n = 0; n < kDCodes; ++n) {
      static_dist_len[n] = 5;
      static_dist_code[n] = static_cast<std::uint16_t>(reverse_bits(static_cast<unsigned>(n), 5));
    }
  }

  // Code of a match distance minus one.
  unsigned dist_code_of(unsigned d) const { return d < 256 ? dist_code[d] : dist_code[256 + (d >> 7)]; }
};

constexpr CodeTables kCodes{};

// ---- Little-endian loads and stores ----

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr bool kLittleEndian = true;
#else
constexpr bool kLittleEndian = false;
#endif

inline std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  if (!kLittleEndian) {
    std::uint64_t r = 0;
    for (int i = 7; i >= 0; --i) r = (r << 8) | p[i];
    v = r;
  }
  return v;
}

inline void store64(std::uint8_t* p, std::uint64_t v) {
  if (kLittleEndian) {
    std::memcpy(p, &v, 8);
  } else {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
}

inline unsigned trailing_zero_bytes(std::uint64_t x) {
#if defined(__GNUC__) || defined(__clang__)
  return static_cast<unsigned>(__builtin_ctzll(x)) >> 3;
#else
  unsigned n = 0;
  while ((x & 0xFF) == 0) {
    x >>= 8;
    ++n;
  }
  return n;
#endif
}

// ---- Bit output ----

// LSB-first bit writer over a growable byte buffer. Up to 63 bits are held;
// flush() moves whole bytes out with one 8-byte store, so the buffer keeps
// slack beyond what it holds (reserve() sees to it).
class BitSink {
 public:
  explicit BitSink(Bytes& buf) : buf_(buf), p_(buf.data()) {}

  void reserve(std::size_t more) {
    const std::size_t need = pos_ + more + 16;
    if (need > buf_.size()) {
      buf_.resize(std::max(need, buf_.size() + buf_.size() / 2));
      p_ = buf_.data();
    }
  }
  // The caller keeps bits_ + n within 63 (flush() first leaves at most 7).
  void put(std::uint64_t v, unsigned n) {
    acc_ |= v << bits_;
    bits_ += n;
  }
  void flush() {
    store64(p_ + pos_, acc_);
    const unsigned k = bits_ >> 3;
    pos_ += k;
    acc_ = k == 0 ? acc_ : acc_ >> (8 * k);
    bits_ &= 7;
  }
  void send(std::uint64_t v, unsigned n) {
    if (bits_ + n > 63) flush();
    put(v, n);
  }
  // Pads with zero bits to a byte boundary. The first time, remembers where:
  // bits written into a buffer that is later joined at an unknown bit
  // offset are only aligned relative to the buffer, so the join redoes the
  // padding there (everything after it is then byte-aligned either way).
  void align() {
    if (!marked_) {
      marked_ = true;
      mark_bits_ = bit_count();
    }
    bits_ = (bits_ + 7) & ~7u;
    flush();
    if (mark_pos_ == kNoMark) mark_pos_ = pos_;
  }
  bool marked() const { return marked_; }
  std::uint64_t mark_bits() const { return mark_bits_; }
  std::size_t mark_pos() const { return mark_pos_; }
  void write_bytes(const std::uint8_t* src, std::size_t n) {
    if (n != 0) std::memcpy(p_ + pos_, src, n);
    pos_ += n;
  }
  // Appends `nbits` bits from `src` (LSB-first bytes with 8 readable bytes
  // of slack past the last one). The caller reserved room.
  void append(const std::uint8_t* src, std::uint64_t nbits) {
    flush();
    const unsigned s = bits_;
    const std::size_t words = static_cast<std::size_t>(nbits / 64);
    std::uint8_t* dst = p_ + pos_;
    if (s == 0) {
      std::memcpy(dst, src, words * 8);
    } else {
      std::uint64_t carry = acc_;
      for (std::size_t i = 0; i < words; ++i) {
        const std::uint64_t w = load64(src + 8 * i);
        store64(dst + 8 * i, carry | (w << s));
        carry = w >> (64 - s);
      }
      acc_ = carry;
    }
    pos_ += words * 8;
    src += words * 8;
    unsigned rest = static_cast<unsigned>(nbits - std::uint64_t{words} * 64);
    while (rest != 0) {
      const unsigned n = rest < 8 ? rest : 8;
      flush();
      put(*src++ & ((1u << n) - 1), n);
      rest -= n;
    }
  }
  std::uint64_t bit_count() const { return std::uint64_t{pos_} * 8 + bits_; }
  // Bytes holding every bit written so far (the last may be partial).
  std::size_t byte_count() {
    flush();
    return pos_ + (bits_ != 0 ? 1 : 0);
  }

 private:
  static constexpr std::size_t kNoMark = ~std::size_t{0};
  Bytes& buf_;
  std::uint8_t* p_;
  std::size_t pos_ = 0;
  std::uint64_t acc_ = 0;
  unsigned bits_ = 0;
  bool marked_ = false;
  std::uint64_t mark_bits_ = 0;
  std::size_t mark_pos_ = kNoMark;
};

// What one group of blocks wrote into its own buffer.
struct GroupBits {
  std::uint64_t bits = 0;
  bool marked = false;
  std::uint64_t mark_bits = 0;
  std::size_t mark_pos = 0;
};

// ---- Huffman trees, built the way zlib builds them ----

struct TreeDesc {
  const std::uint8_t* static_len;  // null for the bit length tree
  const std::uint8_t* extra;
  int extra_base;
  int elems;
  int max_length;
};

// zlib's tree construction: a heap ordered by frequency with subtree depth
// as the tie-break, lengths from the tree with its overflow repair, then
// canonical codes. Its cost sums (opt_len, static_len) decide the block
// type, so they are kept with the same arithmetic.
class TreeBuilder {
 public:
  std::uint32_t freq[kHeapSize];

  // freq[0..elems) holds the counts. Fills len/code for codes 0..elems-1 and
  // returns the largest code with a nonzero count (after zlib's padding).
  int build(const TreeDesc& d, std::uint8_t* out_len, std::uint16_t* out_code, std::uint64_t& opt_len,
            std::uint64_t& static_len) {
    heap_len_ = 0;
    heap_max_ = kHeapSize;
    int max_code = -1;
    for (int n = 0; n < d.elems; ++n) {
      if (freq[n] != 0) {
        heap_[++heap_len_] = max_code = n;
        depth_[n] = 0;
      } else {
        len_[n] = 0;
      }
    }
    // At least two codes, so that every code gets at least one bit.
    while (heap_len_ < 2) {
      const int node = heap_[++heap_len_] = (max_code < 2 ? ++max_code : 0);
      freq[node] = 1;
      depth_[node] = 0;
      opt_len -= 1;
      if (d.static_len != nullptr) static_len -= d.static_len[node];
    }
    for (int n = heap_len_ / 2; n >= 1; --n) down_heap(n);

    int node = d.elems;
    do {
      const int n = heap_[1];
      heap_[1] = heap_[heap_len_--];
      down_heap(1);
      const int m = heap_[1];
      heap_[--heap_max_] = n;
      heap_[--heap_max_] = m;
      freq[node] = freq[n] + freq[m];
      depth_[node] = static_cast<std::uint8_t>(std::max(depth_[n], depth_[m]) + 1);
      dad_[n] = dad_[m] = static_cast<std::uint16_t>(node);
      heap_[1] = node++;
      down_heap(1);
    } while (heap_len_ >= 2);
    heap_[--heap_max_] = heap_[1];

    lengths(d, max_code, opt_len, static_len);
    codes(max_code, out_code);
    for (int n = 0; n < d.elems; ++n) out_len[n] = static_cast<std::uint8_t>(len_[n]);
    return max_code;
  }

 private:
  bool smaller(int n, int m) const {
    return freq[n] < freq[m] || (freq[n] == freq[m] && depth_[n] <= depth_[m]);
  }

  void down_heap(int k) {
    const int v = heap_[k];
    int j = k << 1;
    while (j <= heap_len_) {
      if (j < heap_len_ && smaller(heap_[j + 1], heap_[j])) ++j;
      if (smaller(v, heap_[j])) break;
      heap_[k] = heap_[j];
      k = j;
      j <<= 1;
    }
    heap_[k] = v;
  }

  void lengths(const TreeDesc& d, int max_code, std::uint64_t& opt_len, std::uint64_t& static_len) {
    for (int bits = 0; bits <= kMaxBits; ++bits) bl_count_[bits] = 0;
    len_[heap_[heap_max_]] = 0;
    int overflow = 0;
    int h;
    for (h = heap_max_ + 1; h < kHeapSize; ++h) {
      const int n = heap_[h];
      int bits = len_[dad_[n]] + 1;
      if (bits > d.max_length) {
        bits = d.max_length;
        ++overflow;
      }
      len_[n] = static_cast<std::uint16_t>(bits);
      if (n > max_code) continue;  // not a leaf
      ++bl_count_[bits];
      const int xbits = n >= d.extra_base ? d.extra[n - d.extra_base] : 0;
      const std::uint64_t f = freq[n];
      opt_len += f * static_cast<unsigned>(bits + xbits);
      if (d.static_len != nullptr) static_len += f * static_cast<unsigned>(d.static_len[n] + xbits);
    }
    if (overflow == 0) return;

    // Too long codes: move leaves down the tree until the counts fit, then
    // hand the lengths out again in increasing frequency order.
    do {
      int bits = d.max_length - 1;
      while (bl_count_[bits] == 0) --bits;
      --bl_count_[bits];
      bl_count_[bits + 1] = static_cast<std::uint16_t>(bl_count_[bits + 1] + 2);
      --bl_count_[d.max_length];
      overflow -= 2;
    } while (overflow > 0);
    for (int bits = d.max_length; bits != 0; --bits) {
      int n = bl_count_[bits];
      while (n != 0) {
        const int m = heap_[--h];
        if (m > max_code) continue;
        if (len_[m] != bits) {
          opt_len += (static_cast<std::uint64_t>(bits) - len_[m]) * freq[m];
          len_[m] = static_cast<std::uint16_t>(bits);
        }
        --n;
      }
    }
  }

  void codes(int max_code, std::uint16_t* out_code) const {
    std::uint16_t next[kMaxBits + 1];
    unsigned code = 0;
    for (int bits = 1; bits <= kMaxBits; ++bits) {
      code = (code + bl_count_[bits - 1]) << 1;
      next[bits] = static_cast<std::uint16_t>(code);
    }
    for (int n = 0; n <= max_code; ++n) {
      const int len = len_[n];
      if (len == 0) continue;
      out_code[n] = static_cast<std::uint16_t>(reverse_bits(next[len]++, len));
    }
  }

  std::uint16_t dad_[kHeapSize];
  std::uint16_t len_[kHeapSize];
  std::uint8_t depth_[kHeapSize];
  int heap_[kHeapSize];
  int heap_len_ = 0;
  int heap_max_ = 0;
  std::uint16_t bl_count_[kMaxBits + 1];
};

// ---- Symbols ----
//
// One 32-bit word per symbol: bits 0-7 the literal byte or the match length
// minus 3, bits 8-23 the match distance (0 for a literal).

inline unsigned symbol_length(std::uint32_t s) { return s < 256 ? 1u : (s & 0xFFu) + kMinMatch; }

struct SymSpan {
  const std::uint32_t* p;
  std::size_t n;
};

// Codes one block as zlib's _tr_flush_block does.
class BlockCoder {
 public:
  // Counts the block's symbols; returns the bytes they cover and sets
  // `last_len` to the length of the last symbol (0 if none).
  std::size_t count(const SymSpan* spans, int nspans, unsigned& last_len) {
    std::memset(tree_.freq, 0, sizeof(std::uint32_t) * kLCodes);
    std::memset(dfreq_, 0, sizeof(dfreq_));
    std::uint32_t* lf = tree_.freq;
    std::size_t bytes = 0;
    std::uint32_t last = 0;
    bool any = false;
    for (int i = 0; i < nspans; ++i) {
      const std::uint32_t* p = spans[i].p;
      const std::uint32_t* e = p + spans[i].n;
      if (p == e) continue;
      any = true;
      for (; p != e; ++p) {
        const std::uint32_t s = *p;
        if (s < 256) {
          ++lf[s];
          bytes += 1;
        } else {
          const unsigned lc = s & 0xFF;
          ++lf[kLiterals + 1 + kCodes.length_code[lc]];
          ++dfreq_[kCodes.dist_code_of((s >> 8) - 1)];
          bytes += lc + kMinMatch;
        }
      }
      last = e[-1];
    }
    lf[kEndBlock] = 1;
    last_len = any ? symbol_length(last) : 0;
    return bytes;
  }

  // Writes the block counted last. `raw` points at the block's bytes
  // (`raw_len` of them); `stored_ok` says whether zlib still has them in its
  // window.
  void emit(const SymSpan* spans, int nspans, const std::uint8_t* raw, std::size_t raw_len, bool stored_ok,
            bool last, BitSink& out) {
    std::uint64_t opt_len = 0;
    std::uint64_t static_len = 0;
    const TreeDesc ldesc{kCodes.static_lit_len, kCodes.length_extra, kLiterals + 1, kLCodes, kMaxBits};
    const TreeDesc ddesc{kCodes.static_dist_len, kCodes.dist_extra, 0, kDCodes, kMaxBits};
    const TreeDesc bdesc{nullptr, kExtraBLBits, 0, kBLCodes, kMaxBLBits};

    const int lmax = tree_.build(ldesc, llen_, lcode_, opt_len, static_len);
    std::memcpy(tree_.freq, dfreq_, sizeof(dfreq_));
    const int dmax = tree_.build(ddesc, dlen_, dcode_, opt_len, static_len);

    std::memset(tree_.freq, 0, sizeof(std::uint32_t) * kBLCodes);
    scan_tree(llen_, lmax, tree_.freq);
    scan_tree(dlen_, dmax, tree_.freq);
    tree_.build(bdesc, blen_, bcode_, opt_len, static_len);
    int max_blindex;
    for (max_blindex = kBLCodes - 1; max_blindex >= 3; --max_blindex) {
      if (blen_[kBLOrder[max_blindex]] != 0) break;
    }
    opt_len += 3 * (static_cast<std::uint64_t>(max_blindex) + 1) + 5 + 5 + 4;

    std::uint64_t opt_lenb = (opt_len + 3 + 7) >> 3;
    const std::uint64_t static_lenb = (static_len + 3 + 7) >> 3;
    if (static_lenb <= opt_lenb) opt_lenb = static_lenb;

    out.reserve(static_cast<std::size_t>(static_lenb) + 16);
    if (stored_ok && raw_len + 4 <= opt_lenb) {
      out.send(last ? 1u : 0u, 3);
      out.align();
      const std::uint8_t head[4] = {static_cast<std::uint8_t>(raw_len), static_cast<std::uint8_t>(raw_len >> 8),
                                    static_cast<std::uint8_t>(~raw_len), static_cast<std::uint8_t>(~raw_len >> 8)};
      out.write_bytes(head, 4);
      out.write_bytes(raw, raw_len);
    } else if (static_lenb == opt_lenb) {
      out.send(2u + (last ? 1u : 0u), 3);
      compress(spans, nspans, kCodes.static_lit_code, kCodes.static_lit_len, kCodes.static_dist_code,
               kCodes.static_dist_len, out);
    } else {
      out.send(4u + (last ? 1u : 0u), 3);
      const int lcodes = lmax + 1;
      const int dcodes = dmax + 1;
      const int blcodes = max_blindex + 1;
      out.send(static_cast<unsigned>(lcodes - 257), 5);
      out.send(static_cast<unsigned>(dcodes - 1), 5);
      out.send(static_cast<unsigned>(blcodes - 4), 4);
      for (int rank = 0; rank < blcodes; ++rank) out.send(blen_[kBLOrder[rank]], 3);
      send_tree(llen_, lmax, out);
      send_tree(dlen_, dmax, out);
      compress(spans, nspans, lcode_, llen_, dcode_, dlen_, out);
    }
    if (last) out.align();
  }

 private:
  // Run-length coding of a code length list, as zlib counts and sends it;
  // the list ends at max_code with a guard that matches no length.
  template <typename Visit>
  static void walk_lengths(const std::uint8_t* len, int max_code, Visit visit) {
    int prevlen = -1;
    int nextlen = len[0];
    int count = 0;
    int max_count = 7;
    int min_count = 4;
    if (nextlen == 0) {
      max_count = 138;
      min_count = 3;
    }
    for (int n = 0; n <= max_code; ++n) {
      const int curlen = nextlen;
      nextlen = n + 1 <= max_code ? len[n + 1] : 0xFFFF;
      if (++count < max_count && curlen == nextlen) continue;
      visit(curlen, prevlen, count, min_count);
      count = 0;
      prevlen = curlen;
      if (nextlen == 0) {
        max_count = 138;
        min_count = 3;
      } else if (curlen == nextlen) {
        max_count = 6;
        min_count = 3;
      } else {
        max_count = 7;
        min_count = 4;
      }
    }
  }

  static void scan_tree(const std::uint8_t* len, int max_code, std::uint32_t* bl_freq) {
    walk_lengths(len, max_code, [bl_freq](int curlen, int prevlen, int count, int min_count) {
      if (count < min_count) {
        bl_freq[curlen] += static_cast<std::uint32_t>(count);
      } else if (curlen != 0) {
        if (curlen != prevlen) ++bl_freq[curlen];
        ++bl_freq[kRep3To6];
      } else if (count <= 10) {
        ++bl_freq[kRepZ3To10];
      } else {
        ++bl_freq[kRepZ11To138];
      }
    });
  }

  void send_tree(const std::uint8_t* len, int max_code, BitSink& out) const {
    walk_lengths(len, max_code, [this, &out](int curlen, int prevlen, int count, int min_count) {
      if (count < min_count) {
        do {
          out.send(bcode_[curlen], blen_[curlen]);
        } while (--count != 0);
      } else if (curlen != 0) {
        if (curlen != prevlen) {
          out.send(bcode_[curlen], blen_[curlen]);
          --count;
        }
        out.send(bcode_[kRep3To6], blen_[kRep3To6]);
        out.send(static_cast<unsigned>(count - 3), 2);
      } else if (count <= 10) {
        out.send(bcode_[kRepZ3To10], blen_[kRepZ3To10]);
        out.send(static_cast<unsigned>(count - 3), 3);
      } else {
        out.send(bcode_[kRepZ11To138], blen_[kRepZ11To138]);
        out.send(static_cast<unsigned>(count - 11), 7);
      }
    });
  }

  void compress(const SymSpan* spans, int nspans, const std::uint16_t* lcode, const std::uint8_t* llen,
                const std::uint16_t* dcode, const std::uint8_t* dlen, BitSink& out) {
    // Length codes with their extra bits folded in, per length.
    for (int lc = 0; lc < 256; ++lc) {
      const unsigned code = kCodes.length_code[lc];
      const unsigned n = llen[kLiterals + 1 + code];
      len_bits_[lc] = lcode[kLiterals + 1 + code] |
                      (static_cast<std::uint32_t>(lc - kCodes.length_base[code]) << n);
      len_n_[lc] = static_cast<std::uint8_t>(n + kCodes.length_extra[code]);
    }
    for (int i = 0; i < nspans; ++i) {
      const std::uint32_t* p = spans[i].p;
      const std::uint32_t* e = p + spans[i].n;
      for (; p != e; ++p) {
        const std::uint32_t s = *p;
        out.flush();
        if (s < 256) {
          out.put(lcode[s], llen[s]);
        } else {
          const unsigned lc = s & 0xFF;
          out.put(len_bits_[lc], len_n_[lc]);
          const unsigned d = (s >> 8) - 1;
          const unsigned dc = kCodes.dist_code_of(d);
          const unsigned n = dlen[dc];
          out.put(dcode[dc] | (static_cast<std::uint64_t>(d - kCodes.dist_base[dc]) << n),
                  n + kCodes.dist_extra[dc]);
        }
      }
    }
    out.send(lcode[kEndBlock], llen[kEndBlock]);
  }

  TreeBuilder tree_;
  std::uint32_t dfreq_[kDCodes];
  std::uint8_t llen_[kLCodes];
  std::uint16_t lcode_[kLCodes];
  std::uint8_t dlen_[kDCodes];
  std::uint16_t dcode_[kDCodes];
  std::uint8_t blen_[kBLCodes];
  std::uint16_t bcode_[kBLCodes];
  std::uint32_t len_bits_[256];
  std::uint8_t len_n_[256];
};

// ---- The parse ----

struct MatchTables {
  std::uint32_t head[kHashSize];
  std::uint32_t prev[kWSize];
};

// A slide of zlib's window, at the loop top of symbol `index`.
struct Slide {
  std::size_t index;
  std::size_t pos;
  std::size_t base_after;
};

constexpr std::size_t kCheckpointEvery = 256;  // symbols between recorded positions

// Symbols of one stretch of parse, with what is needed to find positions
// in it and the window base at any symbol.
// Written before read, so not zero-filled.
using Words = std::vector<std::uint32_t, DefaultInitAllocator<std::uint32_t>>;

struct SymBuffer {
  Words syms;
  Words checkpoints;  // position of symbol k * kCheckpointEvery
  std::vector<Slide> slides;
  std::size_t count = 0;
  std::size_t start_pos = 0;   // where symbol 0 starts
  std::size_t start_base = 0;  // window base before the loop top of symbol 0
  std::size_t end_pos = 0;     // after the last symbol: where the parse continues
  std::size_t end_base = 0;

  void allocate(std::size_t cap) {
    if (syms.size() < cap) {
      syms.resize(cap);
      checkpoints.resize(cap / kCheckpointEvery + 2);
    }
  }
  std::size_t capacity() const { return syms.size(); }
  void start(std::size_t pos, std::size_t base) {
    count = 0;
    slides.clear();
    start_pos = end_pos = pos;
    start_base = end_base = base;
  }
  std::size_t pos_of(std::size_t k) const {
    if (k >= count) return end_pos;
    std::size_t i = k - k % kCheckpointEvery;
    std::size_t p = checkpoints[i / kCheckpointEvery];
    for (; i < k; ++i) p += symbol_length(syms[i]);
    return p;
  }
  // Window base before the loop top of symbol k.
  std::size_t base_before(std::size_t k) const {
    std::size_t b = start_base;
    for (const Slide& s : slides) {
      if (s.index >= k) break;
      b = s.base_after;
    }
    return b;
  }
  // First symbol index whose position is at least `target` (count if none).
  std::size_t index_at(std::size_t target, std::size_t& pos) const {
    if (count == 0 || target <= start_pos) {
      pos = count == 0 ? end_pos : start_pos;
      return 0;
    }
    std::size_t lo = 0;
    std::size_t hi = (count - 1) / kCheckpointEvery;
    while (lo < hi) {
      const std::size_t mid = (lo + hi + 1) / 2;
      if (checkpoints[mid] <= target) {
        lo = mid;
      } else {
        hi = mid - 1;
      }
    }
    std::size_t k = lo * kCheckpointEvery;
    std::size_t p = checkpoints[lo];
    while (k < count && p < target) p += symbol_length(syms[k++]);
    pos = p;
    return k;
  }
};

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
  t.prev[q & kWMask] = t.head[h];
  t.head[h] = static_cast<std::uint32_t>(q);
}

// Length of the common prefix of a and b, at most `max`.
inline unsigned common_prefix(const std::uint8_t* a, const std::uint8_t* b, unsigned max) {
  unsigned l = 0;
  while (l + 8 <= max) {
    const std::uint64_t x = load64(a + l) ^ load64(b + l);
    if (x != 0) return l + trailing_zero_bytes(x);
    l += 8;
  }
  while (l < max && a[l] == b[l]) ++l;
  return l;
}

// Window base zlib would most likely have when a symbol starts at `pos`;
// only a guess for a parse that starts there, checked before it is trusted.
std::size_t guess_base(std::size_t pos) {
  if (pos <= kSlideAt) return 0;
  return kWSize * ((pos - kSlideAt - 1) / kWSize + 1);
}

class Parser {
 public:
  Parser(const std::uint8_t* data, std::size_t n) : data_(data), n_(n) {}

  // Continues the parse of `buf` (from buf.end_pos, base buf.end_base) while
  // the next symbol starts before `stop` and fewer than `cap` symbols are
  // held. When the parse reaches the end of the data with room left, it
  // takes zlib's last look at the window there, which can slide it once more.
  void run(MatchTables& t, SymBuffer& buf, std::size_t stop, std::size_t cap) const {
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
      if (count % kCheckpointEvery == 0) cps[count / kCheckpointEvery] = static_cast<std::uint32_t>(pos);
      const std::size_t avail = n - pos;
      if (avail >= 8) {
        // One load serves the hash, the literal, the hashes inside a short
        // match and the first comparison with every candidate.
        const std::uint64_t sv = load64(d + pos);
        const std::uint32_t h = hash_word(sv);
        const std::uint32_t head = t.head[h];
        t.prev[pos & kWMask] = head;
        t.head[h] = static_cast<std::uint32_t>(pos);
        unsigned len = 0;
        std::size_t match = 0;
        if (head > base && pos - head <= kMaxDist) len = longest_match_fast(t, pos, head, base, avail, sv, match);
        if (len >= kMinMatch) {
          syms[count++] = (len - kMinMatch) | (static_cast<std::uint32_t>(pos - match) << 8);
          if (len <= kMaxInsert && avail - len >= kMinMatch) {
            for (unsigned k = 1; k < len; ++k) {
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
      if (avail >= kMinMatch) {
        const std::uint32_t h = hash3(d + pos);
        const std::uint32_t head = t.head[h];
        t.prev[pos & kWMask] = head;
        t.head[h] = static_cast<std::uint32_t>(pos);
        if (head > base && pos - head <= kMaxDist) len = longest_match(t, pos, head, base, avail, match);
      }
      if (len >= kMinMatch) {
        syms[count++] = (len - kMinMatch) | (static_cast<std::uint32_t>(pos - match) << 8);
        if (len <= kMaxInsert && avail - len >= kMinMatch) {
          for (std::size_t q = pos + 1; q < pos + len; ++q) insert_string(t, d, q);
        }
        pos += len;
      } else {
        syms[count++] = d[pos];
        pos += 1;
      }
    }
    if (pos == n && count < cap && slide_due(pos, base)) {
      base += kWSize;
      buf.slides.push_back(Slide{count, pos, base});
    }
    buf.count = count;
    buf.end_pos = pos;
    buf.end_base = base;
  }

 private:
  std::size_t refill_point(std::size_t base) const {
    const std::size_t filled = std::min(n_, base + kWindowBytes);
    return filled >= kMinLookahead ? filled - kMinLookahead : 0;
  }
  // zlib's fill_window at a loop top: it runs when fewer than 262 bytes are
  // ahead in the window, and slides when the position is far enough in.
  bool slide_due(std::size_t pos, std::size_t base) const {
    const std::size_t filled = std::min(n_, base + kWindowBytes);
    return filled - pos < kMinLookahead && pos - base >= kSlideAt;
  }

  // longest_match with at least 8 bytes ahead; `sv` holds them.
  unsigned longest_match_fast(const MatchTables& t, std::size_t pos, std::uint32_t cur, std::size_t base,
                              std::size_t avail, std::uint64_t sv, std::size_t& match) const {
    const unsigned max = avail < kMaxMatch ? static_cast<unsigned>(avail) : kMaxMatch;
    const std::size_t limit = pos > base + kMaxDist ? pos - kMaxDist : base;
    unsigned best = kMinMatch - 1;
    unsigned chain = kMaxChain;
    do {
      const std::uint64_t x = sv ^ load64(data_ + cur);
      if (x == 0) {
        // At least the nice length: take it whole and stop.
        match = cur;
        best = 8 + common_prefix(data_ + pos + 8, data_ + cur + 8, max - 8);
        break;
      }
      const unsigned l = trailing_zero_bytes(x);
      if (l > best) {
        match = cur;
        best = l;
      }
      cur = t.prev[cur & kWMask];
    } while (cur > limit && --chain != 0);
    return best;
  }

  unsigned longest_match(const MatchTables& t, std::size_t pos, std::uint32_t cur, std::size_t base,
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
          if (l >= nice) break;
        }
      }
      cur = t.prev[cur & kWMask];
    } while (cur > limit && --chain != 0);
    return best;
  }

  const std::uint8_t* data_;
  std::size_t n_;
};

// ---- One pass on the calling thread ----

std::size_t initial_capacity(std::size_t n) {
  // zlib's deflateBound for these settings, plus room for the bit writer.
  return n + (n >> 12) + (n >> 14) + (n >> 25) + 7 + 64;
}

void deflate_one_pass(const std::uint8_t* data, std::size_t n, Bytes& out) {
  out.resize(initial_capacity(n));
  BitSink sink(out);
  std::unique_ptr<MatchTables> tables(new MatchTables());
  SymBuffer buf;
  buf.allocate(kBlockSymbols);
  std::unique_ptr<BlockCoder> coder(new BlockCoder());
  const Parser parser(data, n);
  std::size_t block_start = 0;
  std::size_t pos = 0;
  std::size_t base = 0;
  for (;;) {
    buf.start(pos, base);
    parser.run(*tables, buf, n, kBlockSymbols);
    pos = buf.end_pos;
    base = buf.end_base;
    const bool last = pos == n && buf.count < kBlockSymbols;
    const SymSpan span{buf.syms.data(), buf.count};
    unsigned last_len = 0;
    coder->count(&span, 1, last_len);
    coder->emit(&span, 1, data + block_start, pos - block_start, block_start >= base, last, sink);
    block_start = pos;
    if (last) break;
  }
  out.resize(sink.byte_count());
}

// zlib's own settings for the stream this encoder writes.
constexpr DeflateSettings kZlibLevel1{1, -15, 8, Z_DEFAULT_STRATEGY};

std::uint32_t crc_of(const std::uint8_t* p, std::size_t n) {
  uLong crc = crc32(0L, Z_NULL, 0);
  while (n > 0) {
    const std::size_t k = std::min<std::size_t>(n, UINT_MAX);
    crc = crc32(crc, p, static_cast<uInt>(k));
    p += k;
    n -= k;
  }
  return static_cast<std::uint32_t>(crc);
}

// ---- The parallel encoder ----

struct Piece {
  const SymBuffer* buf;
  std::size_t from;
  std::size_t to;
};

// Walks a stream made of pieces, tracking position and window base.
class StreamCursor {
 public:
  // Starts at the first symbol boundary at or after `target`.
  void init(const Piece* pieces, const int* npieces, std::size_t target) {
    pieces_ = pieces;
    npieces_ = npieces;
    piece_ = 0;
    // Skip whole pieces that end before the target.
    while (piece_ + 1 < *npieces_ && pieces_[piece_].buf->pos_of(pieces_[piece_].to) <= target) ++piece_;
    const Piece& pc = pieces_[piece_];
    std::size_t p = 0;
    idx_ = pc.buf->index_at(target, p);
    if (idx_ < pc.from) {
      idx_ = pc.from;
      p = pc.buf->pos_of(idx_);
    }
    if (idx_ > pc.to) {
      idx_ = pc.to;
      p = pc.buf->pos_of(idx_);
    }
    pos = p;
    enter(idx_);
  }
  bool at_end() {
    while (idx_ == pieces_[piece_].to && piece_ + 1 < *npieces_) {
      ++piece_;
      idx_ = pieces_[piece_].from;
      enter(idx_);
    }
    return idx_ == pieces_[piece_].to;
  }
  std::uint32_t symbol() const { return pieces_[piece_].buf->syms[idx_]; }
  void advance() {
    const SymBuffer& b = *pieces_[piece_].buf;
    pos += symbol_length(b.syms[idx_]);
    while (slide_ < b.slides.size() && b.slides[slide_].index <= idx_) base = b.slides[slide_++].base_after;
    ++idx_;
  }
  int piece() const { return piece_; }
  std::size_t index() const { return idx_; }

  std::size_t pos = 0;
  std::size_t base = 0;  // window base before the loop top at pos

 private:
  void enter(std::size_t idx) {
    const SymBuffer& b = *pieces_[piece_].buf;
    base = b.base_before(idx);
    slide_ = 0;
    while (slide_ < b.slides.size() && b.slides[slide_].index < idx) ++slide_;
  }

  const Piece* pieces_ = nullptr;
  const int* npieces_ = nullptr;
  int piece_ = 0;
  std::size_t idx_ = 0;
  std::size_t slide_ = 0;
};

// Finds the first point where a fresh parse (Q) may take over from the
// correct stream (P): see the comment at the top of this file.
class AgreementWalker {
 public:
  enum Result { kFound, kNeedP, kEndQ };

  AgreementWalker(std::size_t n, StreamCursor& p, StreamCursor& q) : n_(n), p_(p), q_(q) {}

  Result step() {
    for (;;) {
      if (p_.pos == q_.pos) {
        const std::size_t at = p_.pos;
        if (!started_) {
          started_ = true;
          clean_from_ = at;
        } else if (!tiles_equal()) {
          clean_from_ = at;
        }
        tile_[0].clear();
        tile_[1].clear();
        if (at - clean_from_ >= kMaxDist && p_.base == q_.base) return kFound;
        if (p_.at_end()) return kNeedP;
        if (q_.at_end()) return kEndQ;
        const std::uint32_t a = p_.symbol();
        const std::uint32_t b = q_.symbol();
        if (symbol_length(a) == symbol_length(b)) {
          // Same span: same insertions, whatever the symbols are.
          p_.advance();
          q_.advance();
          continue;
        }
        note(0, at, a);
        p_.advance();
        note(1, at, b);
        q_.advance();
      } else if (p_.pos < q_.pos) {
        if (p_.at_end()) return kNeedP;
        note(0, p_.pos, p_.symbol());
        p_.advance();
      } else {
        if (q_.at_end()) return kEndQ;
        note(1, q_.pos, q_.symbol());
        q_.advance();
      }
    }
  }

 private:
  // Positions a symbol leaves out of the hash tables, as runs.
  struct Tile {
    static constexpr int kMax = 16;
    std::size_t begin[kMax];
    std::size_t end[kMax];
    int n = 0;
    bool overflow = false;
    void clear() {
      n = 0;
      overflow = false;
    }
    void add(std::size_t b, std::size_t e) {
      if (n > 0 && end[n - 1] == b) {
        end[n - 1] = e;
        return;
      }
      if (n == kMax) {
        overflow = true;
        return;
      }
      begin[n] = b;
      end[n] = e;
      ++n;
    }
  };

  void note(int which, std::size_t at, std::uint32_t sym) {
    const std::size_t avail = n_ - at;
    if (sym < 256) {
      if (avail < kMinMatch) tile_[which].add(at, at + 1);
      return;
    }
    const unsigned len = symbol_length(sym);
    if (!(len <= kMaxInsert && avail - len >= kMinMatch)) tile_[which].add(at + 1, at + len);
  }

  bool tiles_equal() const {
    const Tile& a = tile_[0];
    const Tile& b = tile_[1];
    if (a.overflow || b.overflow || a.n != b.n) return false;
    for (int i = 0; i < a.n; ++i) {
      if (a.begin[i] != b.begin[i] || a.end[i] != b.end[i]) return false;
    }
    return true;
  }

  std::size_t n_;
  StreamCursor& p_;
  StreamCursor& q_;
  bool started_ = false;
  std::size_t clean_from_ = 0;
  Tile tile_[2];
};

// Where a chunk's parse may take over, found while the round's parses ran.
struct Tentative {
  bool found = false;
  bool against_orig = false;  // searched in the predecessor's own parse
  std::size_t walk_from = 0;  // symbol of that parse the search began at
  int p_piece = 0;
  std::size_t p_index = 0;
  std::size_t q_index = 0;
};

struct Slot {
  SymBuffer orig;      // the chunk's own parse, from `overlap` bytes early
  SymBuffer fallback;  // the predecessor's state carried on, when needed
  std::unique_ptr<MatchTables> tables;
  std::size_t chunk_begin = 0;
  std::size_t chunk_end = 0;
  std::uint32_t crc = 0;
  // The chunk's part of the final stream; its end is cut when the next
  // chunk takes over. Its last piece always runs to its buffer's end.
  Piece pieces[2] = {};
  int npieces = 0;
  Tentative tentative;
  MatchTables* end_tables() { return tables.get(); }
};

constexpr std::size_t kContinueBatch = 4096;

class ParallelEncoder {
 public:
  ParallelEncoder(const std::uint8_t* data, std::size_t n, Team& team, std::size_t chunk, std::size_t overlap)
      : data_(data), n_(n), team_(team), parser_(data, n), chunk_(chunk), overlap_(overlap) {}

  bool run(Bytes& out, std::uint32_t* crc) {
    const unsigned t = team_.size();
    const std::size_t chunks = (n_ + chunk_ - 1) / chunk_;
    slots_.resize(t + 1);
    groups_.resize(t);
    coders_.resize(t);
    out.resize(initial_capacity(n_));
    BitSink sink(out);
    carry_[0].allocate(kBlockSymbols);
    carry_[1].allocate(kBlockSymbols);
    carry_[0].start(0, 0);
    uLong crc_all = crc32(0L, Z_NULL, 0);

    int kept = -1;
    std::vector<int> ps;
    for (std::size_t first = 0; first < chunks; first += t) {
      const std::size_t count = std::min<std::size_t>(t, chunks - first);
      ps.clear();
      for (int s = 0; s <= static_cast<int>(t) && ps.size() < count; ++s) {
        if (s != kept) ps.push_back(s);
      }
      // Each task parses its chunk, then looks for the point where it takes
      // over from its predecessor once that one is parsed too. The last
      // round's bits are joined meanwhile, as one more task.
      {
        MutexLock lock(progress_m_);
        progress_.assign(count, kPending);
      }
      const std::size_t tasks = count + (join_pending_ ? 1 : 0);
      const bool ok = team_.run(tasks, [&](std::size_t i) {
        if (i == count) {
          join_groups(sink);
          return;
        }
        ProgressMark mark(*this, i);
        Slot& cur = slots_[ps[i]];
        parse_chunk(cur, first + i);
        mark.done();
        cur.tentative = Tentative{};
        if (first + i == 0) return;
        if (i == 0) {
          check_agreement(slots_[kept], cur, false);
        } else if (wait_parsed(i - 1)) {
          check_agreement(slots_[ps[i - 1]], cur, true);
        }
      });
      join_pending_ = false;
      if (!ok) return false;

      finalized_.clear();
      for (std::size_t i = 0; i < count; ++i) {
        Slot& cur = slots_[ps[i]];
        if (first + i == 0) {
          cur.pieces[0] = Piece{&cur.orig, 0, cur.orig.count};
          cur.npieces = 1;
        } else {
          Slot& prev = slots_[i == 0 ? kept : ps[i - 1]];
          if (!apply_tentative(prev, cur)) join(prev, cur);
          finalize(prev);
        }
        crc_all = crc32_combine(crc_all, cur.crc, static_cast<z_off_t>(cur.chunk_end - cur.chunk_begin));
      }
      const bool last = first + count == chunks;
      if (last) finalize(slots_[ps[count - 1]]);
      kept = ps[count - 1];
      if (!encode_blocks(last)) return false;
      join_pending_ = true;
    }
    join_groups(sink);
    out.resize(sink.byte_count());
    if (crc != nullptr) *crc = static_cast<std::uint32_t>(crc_all);
    return true;
  }

 private:
  void parse_chunk(Slot& s, std::size_t j) {
    s.chunk_begin = j * chunk_;
    s.chunk_end = std::min(n_, s.chunk_begin + chunk_);
    const std::size_t start = s.chunk_begin > overlap_ ? s.chunk_begin - overlap_ : 0;
    s.orig.allocate(chunk_ + overlap_ + 16);
    if (!s.tables) s.tables.reset(new MatchTables());
    std::memset(s.tables->head, 0, sizeof(s.tables->head));
    s.orig.start(start, start == 0 ? 0 : guess_base(start));
    parser_.run(*s.tables, s.orig, s.chunk_end, s.orig.capacity());
    s.crc = static_cast<std::uint32_t>(
        crc32(crc32(0L, Z_NULL, 0), data_ + s.chunk_begin, static_cast<uInt>(s.chunk_end - s.chunk_begin)));
  }

  enum : char { kPending, kParsed, kFailed };

  // Marks a task's parse finished (or failed) on every way out of it, so
  // that its successor never waits forever.
  class ProgressMark {
   public:
    ProgressMark(ParallelEncoder& e, std::size_t i) : e_(e), i_(i) {}
    ~ProgressMark() {
      if (!done_) set(kFailed);
    }
    void done() {
      done_ = true;
      set(kParsed);
    }

   private:
    void set(char v) {
      {
        MutexLock lock(e_.progress_m_);
        e_.progress_[i_] = v;
      }
      e_.progress_cv_.notify_all();
    }
    ParallelEncoder& e_;
    std::size_t i_;
    bool done_ = false;
  };

  // Tasks start in index order, so the task waited for is already running.
  bool wait_parsed(std::size_t i) {
    MutexLock lock(progress_m_);
    progress_cv_.wait(lock, [&] { return progress_[i] != kPending; });
    return progress_[i] == kParsed;
  }

  // The agreement search of join() run early, in parallel, against prev's
  // own parse (`prev_orig`) or, for the round's first chunk, against prev's
  // final stream. An early result against prev's own parse holds when prev
  // turns out to have taken over before the point where the walk began.
  // Sets the cursors of prev's stream (`pp`, np pieces) and cur's own parse
  // (`qp`) at the first position both cover, where the walk for agreement
  // starts. The cursors keep the piece arrays and counts: they must outlive
  // the walk.
  static void start_walk(const Piece* pp, const int* np, const Piece* qp, const int* nq,
                         StreamCursor& p, StreamCursor& q) {
    const std::size_t prev_start = pp[0].buf->pos_of(pp[0].from);
    const std::size_t target = std::max(qp[0].buf->start_pos, prev_start);
    p.init(pp, np, target);
    q.init(qp, nq, target);
  }

  void check_agreement(const Slot& prev, Slot& cur, bool prev_orig) {
    Piece ppieces[2] = {};
    int np = 0;
    if (prev_orig) {
      ppieces[np++] = Piece{&prev.orig, 0, prev.orig.count};
    } else {
      for (int i = 0; i < prev.npieces; ++i) ppieces[np++] = prev.pieces[i];
    }
    const Piece qpiece{&cur.orig, 0, cur.orig.count};
    const int nq = 1;
    StreamCursor p;
    StreamCursor q;
    start_walk(ppieces, &np, &qpiece, &nq, p, q);
    Tentative& t = cur.tentative;
    t.against_orig = prev_orig;
    t.walk_from = p.index();
    AgreementWalker walker(n_, p, q);
    if (walker.step() != AgreementWalker::kFound) return;
    t.found = true;
    t.p_piece = p.piece();
    t.p_index = p.index();
    t.q_index = q.index();
  }

  bool apply_tentative(Slot& prev, Slot& cur) {
    const Tentative& t = cur.tentative;
    if (!t.found) return false;
    if (t.against_orig) {
      const Piece& last = prev.pieces[prev.npieces - 1];
      if (last.buf != &prev.orig || last.from > t.walk_from) return false;
      prev.pieces[prev.npieces - 1].to = t.p_index;
    } else {
      prev.npieces = t.p_piece + 1;
      prev.pieces[t.p_piece].to = t.p_index;
    }
    cur.pieces[0] = Piece{&cur.orig, t.q_index, cur.orig.count};
    cur.npieces = 1;
    return true;
  }

  // Decides where `cur` takes over from `prev` (whose pieces are final up to
  // their end) and sets cur's pieces.
  void join(Slot& prev, Slot& cur) {
    Piece ppieces[3] = {};
    int np = prev.npieces;
    for (int i = 0; i < np; ++i) ppieces[i] = prev.pieces[i];
    Piece qpiece{&cur.orig, 0, cur.orig.count};
    const int nq = 1;
    StreamCursor p;
    StreamCursor q;
    start_walk(ppieces, &np, &qpiece, &nq, p, q);
    AgreementWalker walker(n_, p, q);
    AgreementWalker::Result r = walker.step();
    if (r == AgreementWalker::kFound) {
      take_over(prev, cur, p, q, ppieces, prev.npieces);
      return;
    }

    // No agreement while prev's stream lasted: carry its state on through
    // cur's chunk, still watching for a point where cur's own parse agrees.
    const SymBuffer& tail = *ppieces[np - 1].buf;
    SymBuffer& fb = cur.fallback;
    fb.allocate(chunk_ + 16);
    fb.start(tail.end_pos, tail.end_base);
    const int prev_np = np;
    ppieces[np++] = Piece{&fb, 0, 0};
    MatchTables& tables = *prev.end_tables();
    bool watching = true;
    while (fb.end_pos < cur.chunk_end) {
      parser_.run(tables, fb, cur.chunk_end, fb.count + kContinueBatch);
      ppieces[prev_np].to = fb.count;
      if (!watching) continue;
      r = walker.step();
      if (r == AgreementWalker::kFound) {
        take_over(prev, cur, p, q, ppieces, prev_np);
        return;
      }
      if (r == AgreementWalker::kEndQ) watching = false;
    }
    // A batch may have filled up just as the data ended: take the last look.
    if (fb.end_pos == n_) parser_.run(tables, fb, n_, fb.count + 1);
    cur.pieces[0] = Piece{&fb, 0, fb.count};
    cur.npieces = 1;
    std::swap(prev.tables, cur.tables);
  }

  // cur's parse takes over at q's symbol; p is at the same position in the
  // stream made of prev's pieces (the first prev_np of them) and possibly
  // the fallback piece after them.
  void take_over(Slot& prev, Slot& cur, const StreamCursor& p, const StreamCursor& q, const Piece* ppieces,
                 int prev_np) {
    cur.npieces = 0;
    if (p.piece() < prev_np) {
      prev.npieces = p.piece() + 1;
      prev.pieces[p.piece()].to = p.index();
    } else if (p.index() > 0) {
      cur.pieces[cur.npieces++] = Piece{ppieces[prev_np].buf, 0, p.index()};
    }
    cur.pieces[cur.npieces++] = Piece{&cur.orig, q.index(), cur.orig.count};
  }

  // Hands a chunk's final pieces to the block stage, with their slides
  // (including the last look at the window when a piece ends the data).
  void finalize(const Slot& s) {
    for (int i = 0; i < s.npieces; ++i) {
      const Piece& pc = s.pieces[i];
      const bool ends_data = pc.to == pc.buf->count && pc.buf->end_pos == n_;
      for (const Slide& sl : pc.buf->slides) {
        if (sl.index < pc.from || sl.index > pc.to || (sl.index == pc.to && !ends_data)) continue;
        if (!slides_.empty() && slides_.back().pos == sl.pos) continue;
        slides_.push_back(sl);
      }
      if (pc.to > pc.from) finalized_.push_back(pc);
    }
  }

  std::size_t base_at(std::size_t pos) const {
    std::size_t b = base_floor_;
    for (const Slide& s : slides_) {
      if (s.pos > pos) break;
      b = s.base_after;
    }
    return b;
  }

  struct BlockJob {
    std::size_t first_piece;  // in stream_
    std::size_t first_index;  // symbol index in that piece's buffer
    std::size_t symbols;
  };

  // Appends the groups' bits of the last block stage to the output.
  void join_groups(BitSink& sink) {
    for (std::size_t g = 0; g < group_bits_.size(); ++g) {
      const GroupBits& gb = group_bits_[g];
      const std::uint8_t* src = groups_[g].data();
      sink.reserve(static_cast<std::size_t>(gb.bits / 8) + 16);
      if (!gb.marked) {
        sink.append(src, gb.bits);
      } else {
        sink.append(src, gb.mark_bits);
        sink.align();
        sink.append(src + gb.mark_pos, gb.bits - std::uint64_t{gb.mark_pos} * 8);
      }
    }
    group_bits_.clear();
  }

  bool encode_blocks(bool last_round) {
    SymBuffer& carry = carry_[carry_cur_];
    stream_.clear();
    if (carry.count > 0) stream_.push_back(Piece{&carry, 0, carry.count});
    for (const Piece& pc : finalized_) stream_.push_back(pc);
    std::size_t total = 0;
    for (const Piece& pc : stream_) total += pc.to - pc.from;

    const std::size_t full = total / kBlockSymbols;
    const std::size_t rest = total - full * kBlockSymbols;
    const std::size_t blocks = full + (last_round ? 1 : 0);

    // Block b starts at stream symbol b * kBlockSymbols.
    jobs_.clear();
    {
      std::size_t piece = 0;
      std::size_t idx = stream_.empty() ? 0 : stream_[0].from;
      for (std::size_t b = 0; b < blocks; ++b) {
        const std::size_t syms = b < full ? kBlockSymbols : rest;
        jobs_.push_back(BlockJob{piece, idx, syms});
        std::size_t left = syms;
        while (left > 0) {
          const std::size_t here = std::min(left, stream_[piece].to - idx);
          left -= here;
          idx += here;
          if (idx == stream_[piece].to && piece + 1 < stream_.size()) {
            ++piece;
            idx = stream_[piece].from;
          }
        }
      }
      // What is left over starts the next round's first block.
      SymBuffer& next = carry_[carry_cur_ ^ 1];
      if (!last_round) {
        next.start(stream_.empty() ? carry.end_pos : stream_[piece].buf->pos_of(idx), 0);
        std::size_t p = next.start_pos;
        std::size_t left = rest;
        while (left > 0) {
          const std::size_t here = std::min(left, stream_[piece].to - idx);
          const std::uint32_t* src = stream_[piece].buf->syms.data() + idx;
          for (std::size_t k = 0; k < here; ++k) {
            if (next.count % kCheckpointEvery == 0) {
              next.checkpoints[next.count / kCheckpointEvery] = static_cast<std::uint32_t>(p);
            }
            next.syms[next.count++] = src[k];
            p += symbol_length(src[k]);
          }
          left -= here;
          idx += here;
          if (idx == stream_[piece].to && piece + 1 < stream_.size()) {
            ++piece;
            idx = stream_[piece].from;
          }
        }
        next.end_pos = p;
      }
    }

    const std::size_t ngroups = std::min<std::size_t>(groups_.size(), blocks);
    group_bits_.assign(ngroups, GroupBits{});
    if (ngroups > 0) {
      const bool ok = team_.run(ngroups, [&](std::size_t g) {
        const std::size_t b0 = blocks * g / ngroups;
        const std::size_t b1 = blocks * (g + 1) / ngroups;
        if (!coders_[g]) coders_[g].reset(new BlockCoder());
        group_bits_[g] = encode_group(b0, b1, blocks, last_round, groups_[g], *coders_[g]);
      });
      if (!ok) return false;
    }

    // The next round needs slides from the carried block's start on.
    if (!last_round) {
      carry_cur_ ^= 1;
      const std::size_t keep_from = carry_[carry_cur_].start_pos;
      std::size_t drop = 0;
      while (drop < slides_.size() && slides_[drop].pos <= keep_from) base_floor_ = slides_[drop++].base_after;
      slides_.erase(slides_.begin(), slides_.begin() + static_cast<std::ptrdiff_t>(drop));
    }
    return true;
  }

  GroupBits encode_group(std::size_t b0, std::size_t b1, std::size_t blocks, bool last_round, Bytes& buf,
                         BlockCoder& coder) {
    // Room for about a chunk's worth of blocks; untouched pages cost nothing.
    if (buf.size() < chunk_ + chunk_ / 8 + 65536) buf.resize(chunk_ + chunk_ / 8 + 65536);
    BitSink bits(buf);
    std::vector<SymSpan> spans;
    std::size_t start = 0;
    for (std::size_t b = b0; b < b1; ++b) {
      const BlockJob& job = jobs_[b];
      spans.clear();
      std::size_t piece = job.first_piece;
      std::size_t idx = job.first_index;
      std::size_t left = job.symbols;
      if (b == b0) start = stream_.empty() ? carry_[carry_cur_].end_pos : stream_[piece].buf->pos_of(idx);
      while (left > 0) {
        const std::size_t here = std::min(left, stream_[piece].to - idx);
        spans.push_back(SymSpan{stream_[piece].buf->syms.data() + idx, here});
        left -= here;
        idx += here;
        if (idx == stream_[piece].to && piece + 1 < stream_.size()) {
          ++piece;
          idx = stream_[piece].from;
        }
      }
      const int nspans = static_cast<int>(spans.size());
      unsigned last_len = 0;
      const std::size_t bytes = coder.count(spans.data(), nspans, last_len);
      const bool final_block = last_round && b + 1 == blocks;
      const std::size_t flush_at = final_block ? n_ : start + bytes - last_len;
      const bool stored_ok = start >= base_at(flush_at);
      coder.emit(spans.data(), nspans, data_ + start, bytes, stored_ok, final_block, bits);
      start += bytes;
    }
    bits.flush();
    GroupBits r;
    r.bits = bits.bit_count();
    r.marked = bits.marked();
    r.mark_bits = bits.mark_bits();
    r.mark_pos = bits.mark_pos();
    return r;
  }

  const std::uint8_t* data_;
  std::size_t n_;
  Team& team_;
  Parser parser_;
  std::size_t chunk_;
  std::size_t overlap_;
  std::vector<Slot> slots_;
  std::vector<Piece> finalized_;
  std::vector<Piece> stream_;
  std::vector<BlockJob> jobs_;
  std::vector<Slide> slides_;
  std::size_t base_floor_ = 0;
  SymBuffer carry_[2];
  int carry_cur_ = 0;
  std::vector<Bytes> groups_;
  std::vector<std::unique_ptr<BlockCoder>> coders_;
  std::vector<GroupBits> group_bits_;
  bool join_pending_ = false;
  Mutex progress_m_;
  CondVar progress_cv_;
  std::vector<char> progress_;
};

bool deflate_split(ByteView content, Bytes& out, std::uint32_t* crc, unsigned threads, std::size_t chunk,
                   std::size_t overlap) {
  try {
    const std::uint8_t* data = content.data;
    const std::size_t n = content.size;
    if (n > kMaxContent) {
      // Content too large for 32-bit positions goes to zlib itself.
      if (!deflate_whole(ByteView{data, n}, kZlibLevel1, UINT64_MAX, out)) return false;
      if (crc != nullptr) *crc = crc_of(data, n);
      return true;
    }
    if (threads > 1 && n > chunk) {
      Team team(threads);
      if (team.size() > 1) {
        ParallelEncoder enc(data, n, team, chunk, overlap);
        return enc.run(out, crc);
      }
    }
    deflate_one_pass(data, n, out);
    if (crc != nullptr) *crc = crc_of(data, n);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

bool deflate_level1_split(ByteView content, Bytes& out, std::uint32_t* crc, const Level1Split& split) {
  // Bounds that keep buffer sizes and zlib's signed 32-bit CRC lengths in
  // range on every platform.
  const unsigned threads = std::max(1u, std::min(split.threads, 256u));
  const std::size_t chunk = std::min<std::size_t>(std::max<std::size_t>(split.chunk_size, 4096), 256u << 20);
  const std::size_t overlap = std::min<std::size_t>(split.overlap, 16u << 20);
  return deflate_split(content, out, crc, threads, chunk, overlap);
}

Level1Split level1_split_for(std::size_t n, unsigned available) {
  std::size_t threads = std::min<std::size_t>(available == 0 ? 1 : available, kMaxThreads);
  threads = std::min<std::size_t>(threads, n / kMinChunk);
  Level1Split split;
  split.overlap = kOverlap;
  if (n < kParallelFrom || threads < 2) {
    split.threads = 1;
    split.chunk_size = n;
    return split;
  }
  // Whole rounds of one chunk per thread, chunks near the target size.
  const std::size_t round = threads * kTargetChunk;
  const std::size_t rounds = std::max<std::size_t>(1, (n + round / 2) / round);
  split.threads = static_cast<unsigned>(threads);
  split.chunk_size = (n + threads * rounds - 1) / (threads * rounds);
  return split;
}

bool deflate_level1(ByteView content, Bytes& out, std::uint32_t* crc) {
  return deflate_level1_split(content, out, crc, level1_split_for(content.size, hardware_threads()));
}

}  // namespace ckpt
