// One deflate block coded the way zlib's block flush codes it: symbol
// counts, Huffman trees built with zlib's heap order, depth tie-break and
// overflow repair, zlib's cost sums choosing stored, fixed or dynamic
// coding, and the code-length run-length coding. Equal symbols and flags in
// give equal bits out, which is what makes blocks coded in parallel join
// into zlib's stream.
#pragma once

#include <cstddef>
#include <cstdint>

#include "deflate/encode/bit_sink.h"
#include "deflate/encode/level1_codes.h"

namespace ckpt {
namespace deflate_detail {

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
            std::uint64_t& static_len);

 private:
  bool smaller(int n, int m) const;
  void down_heap(int k);
  void lengths(const TreeDesc& d, int max_code, std::uint64_t& opt_len, std::uint64_t& static_len);
  void codes(int max_code, std::uint16_t* out_code) const;

  std::uint16_t dad_[kHeapSize];
  std::uint16_t len_[kHeapSize];
  std::uint8_t depth_[kHeapSize];
  int heap_[kHeapSize];
  int heap_len_ = 0;
  int heap_max_ = 0;
  std::uint16_t bl_count_[kMaxBits + 1];
};

// Codes one block as zlib's _tr_flush_block does.
class BlockCoder {
 public:
  // Counts the block's symbols; returns the bytes they cover and sets
  // `last_len` to the length of the last symbol (0 if none).
  std::size_t count(const SymSpan* spans, int nspans, unsigned& last_len);

  // Writes the block counted last. `raw` points at the block's bytes
  // (`raw_len` of them); `stored_ok` says whether zlib still has them in its
  // window.
  void emit(const SymSpan* spans, int nspans, const std::uint8_t* raw, std::size_t raw_len, bool stored_ok, bool last,
            BitSink& out);

 private:
  // Run-length coding of a code length list, as zlib counts and sends it;
  // the list ends at max_code with a guard that matches no length.
  template <typename Visit>
  static void walk_lengths(const std::uint8_t* len, int max_code, Visit visit);
  static void scan_tree(const std::uint8_t* len, int max_code, std::uint32_t* bl_freq);
  void send_tree(const std::uint8_t* len, int max_code, BitSink& out) const;
  void compress(const SymSpan* spans, int nspans, const std::uint16_t* lcode, const std::uint8_t* llen,
                const std::uint16_t* dcode, const std::uint8_t* dlen, BitSink& out);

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

}  // namespace deflate_detail
}  // namespace ckpt
