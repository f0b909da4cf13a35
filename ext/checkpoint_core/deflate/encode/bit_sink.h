// The bit writer every block is coded through, and the join that appends
// one buffer of blocks, coded elsewhere, to the stream at whatever bit
// offset the stream has reached.
//
// Blocks are coded in parallel into buffers of their own that start at bit
// 0. Appending such a buffer at a bit offset shifts its bits; the one thing
// a shift changes is the padding of a stored block's header to a byte
// boundary, so the sink remembers where it first padded and the join pads
// there again (after that point the stream is byte-aligned either way).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/bytes.h"

namespace ckpt {
namespace deflate_detail {

// What one group of blocks wrote into its own buffer.
struct GroupBits {
  std::uint64_t bits = 0;
  bool marked = false;
  std::uint64_t mark_bits = 0;
  std::size_t mark_pos = 0;
};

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
    store_u64le(p_ + pos_, acc_);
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
  //
  // Up to 63 bits may be held here; rounding those up could reach 64, which
  // one flush() cannot move out, so whole bytes go first.
  void align() {
    if (!marked_) {
      marked_ = true;
      mark_bits_ = bit_count();
    }
    flush();
    bits_ = (bits_ + 7) & ~7u;
    flush();
    if (mark_pos_ == kNoMark) mark_pos_ = pos_;
  }
  // What the sink holds, for join_bits().
  GroupBits group() {
    flush();
    return GroupBits{bit_count(), marked_, mark_bits_, mark_pos_};
  }
  void write_bytes(const std::uint8_t* src, std::size_t n) {
    if (n != 0) std::memcpy(p_ + pos_, src, n);
    pos_ += n;
  }
  // Appends `nbits` bits from `src` (LSB-first bytes with 8 readable bytes
  // of slack past the last one). The caller reserved room.
  void append(const std::uint8_t* src, std::uint64_t nbits);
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

// Appends what one group of blocks wrote into `src` (group.bits bits, with 8
// readable bytes of slack past the last one) to `sink`, redoing the padding
// of its first byte alignment at the sink's offset. Reserves room itself.
void join_bits(BitSink& sink, const std::uint8_t* src, const GroupBits& group);

}  // namespace deflate_detail
}  // namespace ckpt
