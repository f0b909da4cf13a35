/*
 * Turns the symbols of one block into deflate bits. count() must run first: it leaves the literal
 * and length counts in tree_.freq and the distance counts in dfreq_, and emit() then uses them up,
 * so both need the same spans. emit() builds three trees in turn with the one TreeBuilder, each
 * adding to the same two cost sums. It weighs those sums against the raw size to pick the block
 * form, then writes header, code lengths and symbols to the BitSink.
 */
#include "deflate/encode/block_coder.h"

#include <algorithm>
#include <cstring>

namespace ckpt {
namespace deflate_detail {

// heap_ is used from both ends: the live heap sits at 1..heap_len_, and nodes taken off it are
// stacked downward from kHeapSize, so reading up from heap_max_ gives the root first and the
// rarest node last. Merged nodes are numbered from d.elems and their counts go into freq, so freq
// is spoiled for the next tree.
int TreeBuilder::build(const TreeDesc& d, std::uint8_t* out_len, std::uint16_t* out_code, std::uint64_t& opt_len,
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
    // With nothing counted this adds codes 0 and 1 and max_code becomes 1; with only code 5
    // counted it adds code 0 and max_code stays 5.
    const int node = heap_[++heap_len_] = (max_code < 2 ? ++max_code : 0);
    freq[node] = 1;
    depth_[node] = 0;
    // The filler is never sent, but lengths() will charge it one bit. Taking that off beforehand
    // cancels it; the unsigned sum may wrap below zero until then.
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
    // The merged node takes the place of m at the top, so each round shrinks the heap by one.
    heap_[1] = node++;
    down_heap(1);
  } while (heap_len_ >= 2);
  heap_[--heap_max_] = heap_[1];

  lengths(d, max_code, opt_len, static_len);
  codes(max_code, out_code);
  for (int n = 0; n < d.elems; ++n) out_len[n] = static_cast<std::uint8_t>(len_[n]);
  return max_code;
}

// On equal counts the shallower subtree goes first, and a full tie also counts as smaller. Both
// choices shape the tree, so changing either changes the output bits.
inline bool TreeBuilder::smaller(int n, int m) const {
  return freq[n] < freq[m] || (freq[n] == freq[m] && depth_[n] <= depth_[m]);
}

inline void TreeBuilder::down_heap(int k) {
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

// Going from the root down means a parent's length is set before its children read it. Merged
// nodes get a length too, but add nothing to the counts or costs.
inline void TreeBuilder::lengths(const TreeDesc& d, int max_code, std::uint64_t& opt_len, std::uint64_t& static_len) {
  for (int bits = 0; bits <= kMaxBits; ++bits) bl_count_[bits] = 0;
  len_[heap_[heap_max_]] = 0;
  int overflow = 0;
  int h;
  for (h = heap_max_ + 1; h < kHeapSize; ++h) {
    const int n = heap_[h];
    int bits = len_[dad_[n]] + 1;
    if (bits > d.max_length) {
      bits = d.max_length;
      // Merged nodes beyond the limit are counted here as well as leaves.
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
    // Splits one shorter leaf into two a level deeper and takes one leaf off the limit level. With
    // a limit of 7 and bits at 5, the counts change by -1 at 5, +2 at 6 and -1 at 7, so the number
    // of leaves is kept.
    --bl_count_[bits];
    bl_count_[bits + 1] = static_cast<std::uint16_t>(bl_count_[bits + 1] + 2);
    --bl_count_[d.max_length];
    overflow -= 2;
  } while (overflow > 0);
  for (int bits = d.max_length; bits != 0; --bits) {
    int n = bl_count_[bits];
    while (n != 0) {
      // h still stands at kHeapSize after the first loop, so stepping back meets the rarest leaves
      // first and gives them the longest codes.
      const int m = heap_[--h];
      if (m > max_code) continue;
      if (len_[m] != bits) {
        // The difference can be negative, and unsigned wraparound still sums correctly: going from
        // 7 to 6 bits with a count of 3 takes 3 off.
        opt_len += (static_cast<std::uint64_t>(bits) - len_[m]) * freq[m];
        len_[m] = static_cast<std::uint16_t>(bits);
      }
      --n;
    }
  }
}

inline void TreeBuilder::codes(int max_code, std::uint16_t* out_code) const {
  std::uint16_t next[kMaxBits + 1];
  unsigned code = 0;
  for (int bits = 1; bits <= kMaxBits; ++bits) {
    // One code of length 1 and two of length 2 give next[1] = 0 and next[2] = (0 + 1) << 1 = 2, so
    // the codes are 0, 10 and 11.
    code = (code + bl_count_[bits - 1]) << 1;
    next[bits] = static_cast<std::uint16_t>(code);
  }
  for (int n = 0; n <= max_code; ++n) {
    const int len = len_[n];
    if (len == 0) continue;
    // Huffman codes are sent from their top bit while BitSink writes the low bit first, hence the
    // reversal.
    out_code[n] = static_cast<std::uint16_t>(reverse_bits(next[len]++, len));
  }
}

std::size_t BlockCoder::count(const SymSpan* spans, int nspans, unsigned& last_len) {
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
        // The smallest match, length 3 at distance 1, is the word 256, so s < 256 is enough to
        // tell literals apart.
        ++lf[kLiterals + 1 + kCodes.length_code[lc]];
        ++dfreq_[kCodes.dist_code_of((s >> 8) - 1)];
        bytes += lc + kMinMatch;
      }
    }
    last = e[-1];
  }
  // Counted even for an empty block, because compress() ends each coded block with this code.
  lf[kEndBlock] = 1;
  last_len = any ? symbol_length(last) : 0;
  return bytes;
}

void BlockCoder::emit(const SymSpan* spans, int nspans, const std::uint8_t* raw, std::size_t raw_len, bool stored_ok,
                      bool last, BitSink& out) {
  std::uint64_t opt_len = 0;
  std::uint64_t static_len = 0;
  const TreeDesc ldesc{kCodes.static_lit_len, kCodes.length_extra, kLiterals + 1, kLCodes, kMaxBits};
  const TreeDesc ddesc{kCodes.static_dist_len, kCodes.dist_extra, 0, kDCodes, kMaxBits};
  const TreeDesc bdesc{nullptr, kExtraBLBits, 0, kBLCodes, kMaxBLBits};

  const int lmax = tree_.build(ldesc, llen_, lcode_, opt_len, static_len);
  // The distance counts wait in dfreq_ until now because the first build() needed tree_.freq for
  // itself.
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
  // Three bits for each code length sent, plus the three count fields of 5, 5 and 4 bits.
  opt_len += 3 * (static_cast<std::uint64_t>(max_blindex) + 1) + 5 + 5 + 4;

  // Adds the 3 header bits and rounds up to bytes: 100 bits become 110 >> 3 = 13.
  std::uint64_t opt_lenb = (opt_len + 3 + 7) >> 3;
  const std::uint64_t static_lenb = (static_len + 3 + 7) >> 3;
  if (static_lenb <= opt_lenb) opt_lenb = static_lenb;

  // The fixed size bounds the other forms too, since each is chosen only when it is no larger.
  out.reserve(static_cast<std::size_t>(static_lenb) + 16);
  if (stored_ok && raw_len + 4 <= opt_lenb) {
    out.send(last ? 1u : 0u, 3);
    // write_bytes() copies straight into the buffer and ignores held bits, so they must be moved
    // out first.
    out.align();
    // Length and complement, low byte first: 5 bytes of data give 05 00 FA FF.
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
    // Cannot go negative: the end-of-block code is always counted, so lmax is at least 256.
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

// Ten equal nonzero lengths are reported as a run of 7, the length itself plus a repeat of 6, and
// then a run of 3 that is all repeat. A count below min_count means the run is too short for a
// repeat code.
template <typename Visit>
inline void BlockCoder::walk_lengths(const std::uint8_t* len, int max_code, Visit visit) {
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

// Has to branch just as send_tree() does, or a code could be sent that was never counted and so
// has no bits.
inline void BlockCoder::scan_tree(const std::uint8_t* len, int max_code, std::uint32_t* bl_freq) {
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

inline void BlockCoder::send_tree(const std::uint8_t* len, int max_code, BitSink& out) const {
  walk_lengths(len, max_code, [this, &out](int curlen, int prevlen, int count, int min_count) {
    if (count < min_count) {
      do {
        out.send(bcode_[curlen], blen_[curlen]);
      } while (--count != 0);
    } else if (curlen != 0) {
      // A repeat code copies the length before it, so a new length is sent once first; min_count
      // of 4 then leaves at least 3 to repeat.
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

inline void BlockCoder::compress(const SymSpan* spans, int nspans, const std::uint16_t* lcode, const std::uint8_t* llen,
                                 const std::uint16_t* dcode, const std::uint8_t* dlen, BitSink& out) {
  // Length codes with their extra bits folded in, per length.
  for (int lc = 0; lc < 256; ++lc) {
    const unsigned code = kCodes.length_code[lc];
    const unsigned n = llen[kLiterals + 1 + code];
    // Extra bits go above the n code bits. Length 12 is lc 9 and its code starts at 8, so the
    // extra value is 1.
    len_bits_[lc] = lcode[kLiterals + 1 + code] | (static_cast<std::uint32_t>(lc - kCodes.length_base[code]) << n);
    len_n_[lc] = static_cast<std::uint8_t>(n + kCodes.length_extra[code]);
  }
  for (int i = 0; i < nspans; ++i) {
    const std::uint32_t* p = spans[i].p;
    const std::uint32_t* e = p + spans[i].n;
    for (; p != e; ++p) {
      const std::uint32_t s = *p;
      // One flush per symbol is enough: 7 bits left over, at most 20 for a length and 28 for a
      // distance make 55.
      out.flush();
      if (s < 256) {
        out.put(lcode[s], llen[s]);
      } else {
        const unsigned lc = s & 0xFF;
        out.put(len_bits_[lc], len_n_[lc]);
        const unsigned d = (s >> 8) - 1;
        const unsigned dc = kCodes.dist_code_of(d);
        const unsigned n = dlen[dc];
        out.put(dcode[dc] | (static_cast<std::uint64_t>(d - kCodes.dist_base[dc]) << n), n + kCodes.dist_extra[dc]);
      }
    }
  }
  out.send(lcode[kEndBlock], llen[kEndBlock]);
}

}  // namespace deflate_detail
}  // namespace ckpt
