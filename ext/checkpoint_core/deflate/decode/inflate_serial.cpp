#include "deflate/decode/inflate_serial.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "common/bytes.h"
#include "common/work_control.h"
#include "deflate/decode/inflate_bits.h"
#include "deflate/decode/inflate_chunk.h"
#include "deflate/decode/inflate_huffman.h"
#include "deflate/format.h"

namespace ckpt {
namespace deflate_detail {
namespace {

// One table entry is a 32-bit word:
//   bits 0-5    the bits the entry consumes: a literal's code, a length's
//               or distance's code with its extra bits, the end of block's
//               code (bit 5 is always clear, so that the field is a 64-bit
//               shift count as it stands)
//   bit 7       a link to a second-level table
//   bits 8-12   a length's or distance's code alone; a link's second-level
//               index bits
//   bit 13      the end of the block
//   bit 14      anything but a literal, a length or a distance: a link, the
//               end of the block, an invalid symbol or an unused code
//   bit 15      a literal
//   bits 16-31  the literal byte, the length or distance base, or the
//               second-level table's offset
// so that a length or distance with its extra bits is consumed at once: its
// value is the base plus the consumed bits above its code. Second-level
// entries count the whole code, root bits included.
constexpr std::uint32_t kTakeMask = 0x3F;
constexpr std::uint32_t kLinkFlag = 1u << 7;
constexpr unsigned kCodeShift = 8;
constexpr std::uint32_t kCodeMask = 0x1F;
constexpr std::uint32_t kEndFlag = 1u << 13;
constexpr std::uint32_t kSpecialFlag = 1u << 14;
constexpr std::uint32_t kLiteralFlag = 1u << 15;
constexpr unsigned kValueShift = 16;
constexpr std::uint32_t kUnused = kSpecialFlag | 1;

constexpr unsigned kLitRoot = 11;
constexpr unsigned kDistRoot = 8;
constexpr std::uint64_t kLitMask = (1u << kLitRoot) - 1;
constexpr std::uint64_t kDistMask = (1u << kDistRoot) - 1;
// The root and, for each code longer than the root, at most one
// second-level table of 2^(15 - root) entries.
constexpr std::size_t kLitTableSize = (1u << kLitRoot) + kFixedLCodes * (1u << (kMaxBits - kLitRoot));
constexpr std::size_t kDistTableSize = (1u << kDistRoot) + kFixedDCodes * (1u << (kMaxBits - kDistRoot));

struct Tables {
  std::uint32_t lit[kLitTableSize];
  std::uint32_t dist[kDistTableSize];
};

std::uint32_t literal_entry(unsigned sym, unsigned len) {
  if (sym < kLiterals) return kLiteralFlag | (sym << kValueShift) | (len << kCodeShift) | len;
  if (sym == kEndBlock) return kSpecialFlag | kEndFlag | len;
  if (sym < kLCodes) {
    const unsigned i = sym - kEndBlock - 1;
    return (std::uint32_t{kLengthBase[i]} << kValueShift) | (len << kCodeShift) | (len + kLengthExtra[i]);
  }
  return kSpecialFlag | len;
}

std::uint32_t distance_entry(unsigned sym, unsigned len) {
  if (sym < kDCodes) {
    return (std::uint32_t{kDistanceBase[sym]} << kValueShift) | (len << kCodeShift) | (len + kDistanceExtra[sym]);
  }
  return kSpecialFlag | len;
}

// Builds a literal/length or distance table; false for a set zlib rejects
// (canonical_codes decides, as for the parallel decoder's tables).
bool build(const std::uint8_t* lengths, unsigned count, bool literals, std::uint32_t* table) {
  const unsigned root = literals ? kLitRoot : kDistRoot;
  CanonicalCodes c;
  if (!canonical_codes(lengths, count, literals ? CodeSet::literals : CodeSet::distances, c)) return false;
  // A complete set fills every entry; an empty one, or the single code of
  // length 1, leaves the root (or half of it) unused.
  if (!c.complete) std::fill(table, table + (1u << root), kUnused);
  if (c.max == 0) return true;
  const unsigned max = c.max;
  const unsigned* const codes = c.code;
  std::uint8_t sub_width[1u << kLitRoot] = {};
  for (unsigned s = 0; s < count; ++s) {
    const unsigned len = lengths[s];
    if (len > root) {
      std::uint8_t& w = sub_width[codes[s] & ((1u << root) - 1)];
      w = static_cast<std::uint8_t>(std::max<unsigned>(w, len - root));
    }
  }
  std::uint32_t used = 1u << root;
  if (max > root) {
    for (unsigned prefix = 0; prefix < (1u << root); ++prefix) {
      const unsigned width = sub_width[prefix];
      if (width == 0) continue;
      table[prefix] = kSpecialFlag | kLinkFlag | (used << kValueShift) | (width << kCodeShift) | root;
      used += 1u << width;
    }
  }
  for (unsigned s = 0; s < count; ++s) {
    const unsigned len = lengths[s];
    if (len == 0) continue;
    const std::uint32_t e = literals ? literal_entry(s, len) : distance_entry(s, len);
    if (len <= root) {
      for (unsigned i = codes[s]; i < (1u << root); i += 1u << len) table[i] = e;
    } else {
      const std::uint32_t link = table[codes[s] & ((1u << root) - 1)];
      const unsigned width = (link >> kCodeShift) & kCodeMask;
      std::uint32_t* const sub = table + (link >> kValueShift);
      for (unsigned i = codes[s] >> root; i < (1u << width); i += 1u << (len - root)) sub[i] = e;
    }
  }
  return true;
}

const Tables& fixed_tables() {
  static const Tables* const tables = [] {
    static Tables t;
    std::uint8_t lengths[kFixedLCodes];
    for (unsigned s = 0; s < kFixedLCodes; ++s) lengths[s] = static_cast<std::uint8_t>(fixed_lit_length(s));
    build(lengths, kFixedLCodes, true, t.lit);
    std::fill(lengths, lengths + kFixedDCodes, static_cast<std::uint8_t>(kFixedDistLength));
    build(lengths, kFixedDCodes, false, t.dist);
    return &t;
  }();
  return *tables;
}

// At least 56 valid bits afterwards; reads the 8 bytes at `next`, which the
// caller has checked lie within the input.
inline void refill_fast(BitReader& in) {
  in.bits |= load_u64le(in.data + in.next) << in.count;
  in.next += (63 - in.count) >> 3;
  in.count |= 56;
}

inline void consume(BitReader& in, unsigned n) {
  in.bits >>= n;
  in.count -= n;
}

// The value of a length or distance entry, its bits consumed.
inline std::size_t take_value(BitReader& in, std::uint32_t e) {
  const unsigned total = e & kTakeMask;
  const unsigned code = (e >> kCodeShift) & kCodeMask;
  const std::size_t v =
      (e >> kValueShift) + static_cast<std::size_t>((in.bits & ((std::uint64_t{1} << total) - 1)) >> code);
  consume(in, total);
  return v;
}

inline std::uint32_t second_level(const std::uint32_t* table, std::uint32_t link, std::uint64_t bits,
                                  unsigned root) {
  const unsigned width = (link >> kCodeShift) & kCodeMask;
  return table[(link >> kValueShift) + ((bits >> root) & ((1u << width) - 1))];
}

// For a period below 8: the smallest multiple of it that is at least 8.
constexpr std::uint8_t kWordStride[8] = {0, 8, 8, 9, 8, 10, 12, 14};

// Copies a match of `length` bytes from `distance` back (distance <= what
// is written). Writes up to 15 bytes past the match.
inline void copy_match(std::uint8_t* op, std::size_t distance, std::size_t length) {
  const std::uint8_t* src = op - distance;
  std::uint8_t* const stop = op + length;
  if (distance >= 8) {
    // Most matches are short: their first 16 bytes go as two words, both
    // read before either is written (a read of bytes just written in part
    // waits for the write). Below 16 back, the second word's bytes past the
    // output come from the first word.
    const std::uint64_t a = load_u64le(src);
    std::uint64_t b = load_u64le(src + 8);
    if (distance < 16) {
      const unsigned known = static_cast<unsigned>(distance - 8) * 8;
      b = (b & ((std::uint64_t{1} << known) - 1)) | (a << known);
    }
    store_u64le(op, a);
    store_u64le(op + 8, b);
    if (length <= 16) return;
    op += 16;
    src += 16;
    if (distance >= 16) {
      do {
        std::memcpy(op, src, 16);
        op += 16;
        src += 16;
      } while (op < stop);
    } else {
      do {
        std::memcpy(op, src, 8);
        op += 8;
        src += 8;
      } while (op < stop);
    }
  } else if (distance == 1) {
    const std::uint64_t v = std::uint64_t{src[0]} * 0x0101010101010101ull;
    do {
      std::memcpy(op, &v, 8);
      op += 8;
    } while (op < stop);
  } else {
    // The first word one byte at a time; after it, every word repeats the
    // one a whole number of periods (at least 8 bytes) back.
    for (int i = 0; i < 8; ++i) op[i] = src[i];
    const std::size_t stride = kWordStride[distance];
    for (op += 8; op < stop; op += 8) std::memcpy(op, op - stride, 8);
  }
}

// Output a fast step may write past the output position: three literals,
// then one longest match and its copy's overrun.
constexpr std::size_t kOutMargin = 3 + kMaxMatch + 16;
// Input a fast step may read past the input position: two refills.
constexpr std::size_t kInMargin = 16;
constexpr std::size_t kPollBytes = std::size_t{4} << 20;

struct Poll {
  WorkControl* control = nullptr;
  std::size_t at = std::numeric_limits<std::size_t>::max();  // output offset of the next look
  std::size_t in_size = 0;

  // False when the work is stopped.
  bool pass(std::size_t written, std::size_t in_pos) {
    if (work_stopped(control)) return false;
    work_report(control, WorkStep::inflating, std::min(in_pos, in_size), in_size);
    at = written + kPollBytes;
    return true;
  }
};

struct Out {
  std::uint8_t* begin;
  std::uint8_t* pos;
  std::uint8_t* end;
};

// Decodes one block's codes up to its end (true) or to a fault, output past
// the end or a stop (false).
bool decode_codes(BitReader& reader, Out& o, const std::uint32_t* lit, const std::uint32_t* dist,
                  Poll& poll) {
  BitReader in = reader;  // a local copy keeps it in registers
  std::uint8_t* const out = o.begin;
  std::uint8_t* const end = o.end;
  std::uint8_t* op = o.pos;
  const std::size_t capacity = static_cast<std::size_t>(end - out);
  const std::size_t fast_in = in.size > kInMargin ? in.size - kInMargin : 0;
  const std::size_t fast_room = capacity > kOutMargin ? capacity - kOutMargin : 0;
  for (;;) {
    const std::size_t written = static_cast<std::size_t>(op - out);
    if (written >= poll.at && !poll.pass(written, in.next)) return false;
    std::uint8_t* const fast_out = out + std::min(fast_room, poll.at);
    if (op < fast_out && in.next < fast_in) {
      // At the top of each round at least 56 bits are valid and `e` is the
      // next code's root entry: each entry is read as soon as its bits are
      // there, before the output it follows is written, and before the
      // refill that the codes after it need (the read does not wait for
      // the refill). A root literal takes at most 11 bits.
      refill_fast(in);
      std::uint32_t e = lit[in.bits & kLitMask];
      do {
        if (e & kLiteralFlag) {
          consume(in, e & kTakeMask);
          *op++ = static_cast<std::uint8_t>(e >> kValueShift);
          e = lit[in.bits & kLitMask];
          if (e & kLiteralFlag) {
            consume(in, e & kTakeMask);
            *op++ = static_cast<std::uint8_t>(e >> kValueShift);
            e = lit[in.bits & kLitMask];
            if (e & kLiteralFlag) {
              consume(in, e & kTakeMask);
              *op++ = static_cast<std::uint8_t>(e >> kValueShift);
              e = lit[in.bits & kLitMask];
              refill_fast(in);
              continue;
            }
          }
        }
        if (e & kSpecialFlag) {
          if (e & kLinkFlag) {
            e = second_level(lit, e, in.bits, kLitRoot);
            if (e & kLiteralFlag) {
              consume(in, e & kTakeMask);
              *op++ = static_cast<std::uint8_t>(e >> kValueShift);
              e = lit[in.bits & kLitMask];
              refill_fast(in);
              continue;
            }
          }
          if (e & kSpecialFlag) {
            if (!(e & kEndFlag)) return false;
            consume(in, e & kTakeMask);
            reader = in;
            o.pos = op;
            return true;
          }
        }
        // Here at least 34 bits are valid: the length takes up to 20, and
        // its distance's root entry is read from the 14 after them while
        // the buffer is refilled for the distance itself (up to 28).
        const std::size_t length = take_value(in, e);
        std::uint32_t de = dist[in.bits & kDistMask];
        refill_fast(in);
        if (de & kSpecialFlag) {
          if (!(de & kLinkFlag)) return false;
          de = second_level(dist, de, in.bits, kDistRoot);
          if (de & kSpecialFlag) return false;
        }
        const std::size_t distance = take_value(in, de);
        if (distance > static_cast<std::size_t>(op - out)) return false;
        // At least 28 bits left: the next root entry first, the refill after.
        e = lit[in.bits & kLitMask];
        refill_fast(in);
        copy_match(op, distance, length);
        op += length;
      } while (op < fast_out && in.next < fast_in);
    }

    // One symbol near the end of the input or the output, every bound checked.
    in.refill();
    if (in.past_end()) return false;
    std::uint32_t e = lit[in.bits & kLitMask];
    if ((e & kSpecialFlag) && (e & kLinkFlag)) e = second_level(lit, e, in.bits, kLitRoot);
    if (e & kLiteralFlag) {
      if (op == end) return false;
      consume(in, e & kTakeMask);
      *op++ = static_cast<std::uint8_t>(e >> kValueShift);
      continue;
    }
    if (e & kSpecialFlag) {
      if (!(e & kEndFlag)) return false;
      consume(in, e & kTakeMask);
      reader = in;
      o.pos = op;
      return true;
    }
    const std::size_t length = take_value(in, e);
    std::uint32_t de = dist[in.bits & kDistMask];
    if ((de & kSpecialFlag) && (de & kLinkFlag)) de = second_level(dist, de, in.bits, kDistRoot);
    if (de & kSpecialFlag) return false;
    const std::size_t distance = take_value(in, de);
    if (distance > static_cast<std::size_t>(op - out)) return false;
    if (length > static_cast<std::size_t>(end - op)) return false;
    const std::uint8_t* const from = op - distance;
    for (std::size_t i = 0; i < length; ++i) op[i] = from[i];
    op += length;
  }
}

// Copies a stored block whose header bits are consumed; false when LEN and
// NLEN disagree, the block runs past the input or the output.
bool copy_stored(BitReader& in, Out& o) {
  in.consume(in.count & 7);
  in.refill();
  std::uint32_t len = in.take(16);
  if (len != (in.take(16) ^ 0xFFFFu)) return false;
  if (len > static_cast<std::size_t>(o.end - o.pos)) return false;
  // Whole bytes still in the bit buffer first, then straight from the input.
  while (len != 0 && in.count >= 8) {
    *o.pos++ = static_cast<std::uint8_t>(in.take(8));
    --len;
  }
  if (len != 0) {
    if (in.next > in.size || in.size - in.next < len) return false;
    std::memcpy(o.pos, in.data + in.next, len);
    o.pos += len;
    in.next += len;
    in.bits = 0;
    in.count = 0;
  }
  return in.within_input();
}

}  // namespace

Verdict inflate_serial(const std::uint8_t* in, std::size_t size, std::uint8_t* out,
                       std::size_t capacity, std::size_t* produced) {
  if (produced != nullptr) *produced = 0;
  if (in == nullptr || size == 0 || out == nullptr) return Verdict::declined;
  std::unique_ptr<Tables> own(new (std::nothrow) Tables);
  if (own == nullptr) return Verdict::declined;
  const Tables& fixed = fixed_tables();

  Poll poll;
  poll.control = current_work();
  poll.in_size = size;
  if (poll.control != nullptr) poll.at = 0;  // a stopped call ends before it starts

  BitReader bits;
  bits.start(in, size, 0);
  Out o{out, out, out + capacity};
  for (;;) {
    if (!bits.within_input()) return Verdict::declined;
    const std::size_t written = static_cast<std::size_t>(o.pos - out);
    if (written >= poll.at && !poll.pass(written, bits.next)) return Verdict::declined;
    bits.refill();
    const bool last = bits.take(1) != 0;
    const unsigned type = bits.take(2);
    if (type == 0) {
      if (!copy_stored(bits, o)) return Verdict::declined;
    } else if (type == 1) {
      if (!decode_codes(bits, o, fixed.lit, fixed.dist, poll)) return Verdict::declined;
    } else if (type == 2) {
      std::uint8_t lengths[kCodeLengthsRoom];
      unsigned nlen = 0, ndist = 0;
      if (!read_code_lengths(bits, lengths, nlen, ndist) || !build(lengths, nlen, true, own->lit) ||
          !build(lengths + nlen, ndist, false, own->dist)) {
        return Verdict::declined;
      }
      if (!decode_codes(bits, o, own->lit, own->dist, poll)) return Verdict::declined;
    } else {
      return Verdict::declined;
    }
    if (last) {
      if (!bits.within_input()) return Verdict::declined;
      work_report(poll.control, WorkStep::inflating, size, size);
      if (produced != nullptr) *produced = static_cast<std::size_t>(o.pos - out);
      return Verdict::done;
    }
  }
}

}  // namespace deflate_detail
}  // namespace ckpt
