/*
 * Turns raw deflate blocks into 16-bit symbols through a small state machine kept in the Decoder:
 * its phase says whether a header, codes or stored bytes come next. A caller prepares the buffer
 * with init_window, positions the decoder with one of the two start functions, then calls decode.
 * That loop reads a header, which selects the tables or the stored length, and hands the body to
 * decode_codes or copy_stored. When such a helper returns boundary the loop goes on to the next
 * header; its other results go straight to the caller. Reader, phase and remaining length survive
 * a full buffer, so the next call resumes mid-block.
 */
#include "deflate/decode/inflate_chunk.h"

#include <algorithm>
#include <cstring>

namespace ckpt {
namespace deflate_detail {

namespace {

// Slot i holds 0x8000 | i, so slot 5 is 0x8005. Byte values stay below 256, so the top bit alone
// tells a marker from a byte.
struct MarkerWindow {
  std::uint16_t slots[kWindow];
  MarkerWindow() {
    for (std::size_t i = 0; i < kWindow; ++i) slots[i] = static_cast<std::uint16_t>(kMarker | i);
  }
};

}  // namespace

void init_window(SymbolBuffer& buffer) {
  // Built once, on first use; each later buffer costs only a copy.
  static const MarkerWindow window;
  std::memcpy(buffer.data, window.slots, sizeof window.slots);
  buffer.clear();
}

// The table pointers may stay stale here, because a header sets them before the codes phase can
// use them.
void start_at_header(Decoder& d, const std::uint8_t* data, std::size_t size, std::uint64_t bit) {
  d.in.start(data, size, bit);
  d.phase = Phase::header;
  d.last = false;
  d.stored_left = 0;
}

void start_in_stored(Decoder& d, const std::uint8_t* data, std::size_t size, std::size_t len_byte,
                     bool last) {
  d.in.start(data, size, std::uint64_t{len_byte} * 8);
  // Takes LEN and skips NLEN, which leaves the reader on the first content byte.
  d.stored_left = d.in.take(16);
  d.in.consume(16);
  d.phase = Phase::stored;
  d.last = last;
}

bool read_code_lengths(BitReader& in, std::uint8_t* lengths, unsigned& nlen, unsigned& ndist) {
  in.refill();
  nlen = in.take(5) + kLiterals + 1;
  ndist = in.take(5) + 1;
  const unsigned ncode = in.take(4) + 4;
  if (nlen > kLCodes || ndist > kDCodes) return false;

  std::fill(lengths, lengths + kCodeLengthsRoom, 0);
  for (unsigned i = 0; i < ncode; ++i) {
    in.refill();
    // The lengths arrive in kBLOrder's order, not by symbol; those not sent stay zero, meaning
    // unused. The output array serves as scratch until the table is built.
    lengths[kBLOrder[i]] = static_cast<std::uint8_t>(in.take(3));
  }
  std::uint32_t code_table[kCodeLengthTableSize];
  if (!build_table(lengths, kBLCodes, CodeSet::code_lengths, code_table)) return false;

  std::fill(lengths, lengths + kBLCodes, 0);
  const unsigned total = nlen + ndist;
  unsigned n = 0;
  // Over-subscription of the literal/length code shows as soon as it
  // happens: a false start found by the block finder mostly fails here.
  std::uint32_t literal_kraft = 0;
  while (n < total) {
    // A code of length s uses 2^(15-s) of 2^15 units: three codes of length 1 need 49152 of 32768
    // and fail. The test includes n == nlen so that the last literal length is checked too.
    if (n <= nlen && literal_kraft > (1u << kMaxBits)) return false;
    in.refill();
    if (in.past_end()) return false;
    const std::uint32_t e = code_table[in.peek(kCodeLengthRootBits)];
    in.consume(entry_bits(e));
    const unsigned sym = entry_value(e);
    if (sym < kRep3To6) {
      if (sym != 0 && n < nlen) literal_kraft += (1u << kMaxBits) >> sym;
      lengths[n++] = static_cast<std::uint8_t>(sym);
      continue;
    }
    unsigned repeat;
    std::uint8_t value = 0;
    if (sym == kRep3To6) {
      // A repeat of the previous length has nothing to copy at the very start.
      if (n == 0) return false;
      value = lengths[n - 1];
      repeat = 3 + in.take(2);
    } else if (sym == kRepZ3To10) {
      repeat = 3 + in.take(3);
    } else {
      repeat = 11 + in.take(7);
    }
    // A run may cross from the literal lengths into the distance lengths, but not past both sets.
    if (n + repeat > total) return false;
    if (value != 0) {
      // Only the part of the run below nlen counts: with nlen 257, a run of 6 from 255 adds two
      // lengths here and leaves four to the distances.
      for (unsigned i = n; i < n + repeat && i < nlen; ++i) literal_kraft += (1u << kMaxBits) >> value;
    }
    std::fill(lengths + n, lengths + n + repeat, value);
    n += repeat;
  }
  if (in.past_end()) return false;
  return lengths[kEndBlock] != 0;  // no end-of-block code
}

bool read_dynamic_header(Decoder& d) {
  std::uint8_t lengths[kCodeLengthsRoom];
  unsigned nlen = 0, ndist = 0;
  if (!read_code_lengths(d.in, lengths, nlen, ndist)) return false;
  if (!build_table(lengths, nlen, CodeSet::literals, d.literal_table)) return false;
  if (!build_table(lengths + nlen, ndist, CodeSet::distances, d.distance_table)) return false;
  // The pointers refer to this decoder's own tables, whereas a fixed block points them at shared
  // ones.
  d.literals = d.literal_table;
  d.distances = d.distance_table;
  d.phase = Phase::codes;
  return true;
}

namespace {

// Copies a stored block's bytes, as far as the buffer has room.
Outcome copy_stored(Decoder& d, SymbolBuffer& out) {
  deflate_detail::BitReader& in = d.in;
  std::uint16_t* dst = out.data + kWindow + out.size;
  // A match can leave size above capacity; without the min the subtraction would wrap to a huge
  // room.
  std::size_t room = out.capacity - std::min(out.capacity, out.size);
  // Whole bytes still in the bit buffer come first.
  while (d.stored_left != 0 && in.count >= 8 && room != 0) {
    *dst++ = static_cast<std::uint16_t>(in.take(8));
    --d.stored_left;
    --room;
    ++out.size;
  }
  if (d.stored_left != 0 && in.count < 8 && room != 0) {
    // The bit buffer is empty: the rest comes straight from the input.
    const std::size_t from = in.next;
    const std::size_t want = std::min<std::size_t>(d.stored_left, room);
    // Refilling past the end advances next beyond size, so that is tested first to keep the
    // subtraction from wrapping.
    if (from > in.size || in.size - from < want) return Outcome::fault;
    const std::uint8_t* src = in.data + from;
    for (std::size_t i = 0; i < want; ++i) dst[i] = src[i];
    out.size += want;
    d.stored_left -= static_cast<std::uint32_t>(want);
    in.next = from + want;
    // A fast refill leaves bits above count that belong to the old position; a later refill would
    // OR new data over them.
    in.bits = 0;
    in.count = 0;
  }
  if (d.stored_left != 0) return Outcome::full;
  // The first loop may have taken zeros supplied past the end of the input.
  if (!in.within_input()) return Outcome::fault;
  d.phase = Phase::header;
  return d.last ? Outcome::final_end : Outcome::boundary;
}

// Decodes codes until the block ends or the buffer fills.
Outcome decode_codes(Decoder& d, SymbolBuffer& out) {
  deflate_detail::BitReader in = d.in;  // a local copy keeps it in registers
  const std::uint32_t* const lit = d.literals;
  const std::uint32_t* const dist = d.distances;
  std::uint16_t* const base = out.data;
  std::size_t pos = kWindow + out.size;
  const std::size_t limit = kWindow + out.capacity;
  std::size_t lowest = out.lowest_ref;
  Outcome result = Outcome::full;
  constexpr std::uint32_t kLitMask = (1u << kLiteralRootBits) - 1;
  constexpr std::uint32_t kDistMask = (1u << kDistanceRootBits) - 1;

  // Looks up without consuming. A link entry gives the subtable's start and its index width, so an
  // extra of 3 selects with the next 3 bits after the root.
  const auto literal_entry = [lit](std::uint64_t bits) {
    std::uint32_t e = lit[bits & kLitMask];
    if (entry_kind(e) == kLink) {
      e = lit[entry_value(e) + ((bits >> kLiteralRootBits) & ((1u << entry_extra(e)) - 1))];
    }
    return e;
  };
  while (pos < limit) {
    in.refill();
    if (in.past_end()) {
      result = Outcome::fault;
      break;
    }
    std::uint32_t e = literal_entry(in.bits);
    // Literals while the bits last (a code is at most 15 of them).
    while (entry_kind(e) == kLiteral) {
      in.consume(entry_bits(e));
      base[pos++] = static_cast<std::uint16_t>(entry_value(e));
      // The next lookup may need 15 bits. Stopping at the limit here leaves no code half consumed,
      // so decoding can resume.
      if (in.count < kMaxBits || pos >= limit) break;
      e = literal_entry(in.bits);
    }
    if (entry_kind(e) == kLiteral) continue;
    // A length with its distance takes up to 48 bits after its code.
    if (in.count < 48) in.refill();
    // The refill only added higher bits, so e still describes the lowest ones.
    in.consume(entry_bits(e));
    const std::uint32_t kind = entry_kind(e);
    if (kind != kBase) {
      if (kind == kEnd) {
        d.phase = Phase::header;
        result = d.last ? Outcome::final_end : Outcome::boundary;
      } else {
        result = Outcome::fault;
      }
      break;
    }
    const std::size_t length = entry_value(e) + in.take(entry_extra(e));
    std::uint32_t de = dist[in.bits & kDistMask];
    if (entry_kind(de) == kLink) {
      de = dist[entry_value(de) + ((in.bits >> kDistanceRootBits) & ((1u << entry_extra(de)) - 1))];
    }
    in.consume(entry_bits(de));
    if (entry_kind(de) != kBase) {
      result = Outcome::fault;
      break;
    }
    const std::size_t distance = entry_value(de) + in.take(entry_extra(de));
    // pos >= kWindow >= distance: the source is always inside the buffer.
    const std::size_t src = pos - distance;
    // A slot below kWindow lies before the stretch: with 10 symbols written and distance 30, src
    // is 32768 + 10 - 30 = 32748, 20 bytes before the start.
    if (src < lowest) lowest = src;
    std::uint16_t* to = base + pos;
    const std::uint16_t* from = base + src;
    // Whole words at a time where the source cannot overtake what is
    // written; a copy may run up to 7 symbols past the match (kSlack).
    if (distance >= 16) {
      // Each step moves 8 symbols, so a match of 10 writes 16; the 6 extra are overwritten by
      // later output or fall in the slack.
      for (std::size_t i = 0; i < length; i += 8) std::memcpy(to + i, from + i, 16);
    } else if (distance >= 4) {
      for (std::size_t i = 0; i < length; i += 4) std::memcpy(to + i, from + i, 8);
    } else {
      // At distances 1 to 3 the source includes symbols this copy has just written, so distance 1
      // repeats one symbol.
      for (std::size_t i = 0; i < length; ++i) to[i] = from[i];
    }
    pos += length;
  }
  d.in = in;
  out.size = pos - kWindow;
  out.lowest_ref = lowest;
  // A plain boundary gets this check in decode's header phase, which a final block never reaches.
  if (result == Outcome::final_end && !d.in.within_input()) result = Outcome::fault;
  return result;
}

}  // namespace

// After final_end the phase is header, so a further call would parse whatever follows as another
// block.
Outcome decode(Decoder& d, SymbolBuffer& out, std::uint64_t stop_bit,
               const std::atomic<bool>* cancel) {
  for (;;) {
    Outcome o;
    switch (d.phase) {
      case Phase::stored:
        o = copy_stored(d, out);
        if (o != Outcome::boundary) return o;
        break;
      case Phase::codes:
        o = decode_codes(d, out);
        if (o != Outcome::boundary) return o;
        break;
      case Phase::header: {
        deflate_detail::BitReader& in = d.in;
        if (!in.within_input()) return Outcome::fault;
        // Tested before any header bit is consumed, so bit_pos() is exactly where the next block
        // starts.
        if (in.bit_pos() >= stop_bit) return Outcome::boundary;
        if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) return Outcome::cancelled;
        in.refill();
        d.last = in.take(1) != 0;
        const unsigned type = in.take(2);
        if (type == 0) {
          // Bytes are loaded whole, so count mod 8 is what remains of the current byte: 53 bits
          // left drops 5.
          in.consume(in.count & 7);
          in.refill();
          const std::uint32_t len = in.take(16);
          const std::uint32_t nlen = in.take(16);
          // NLEN must be LEN's complement, as 0x0005 and 0xFFFA. Zeros read past the end fail
          // here, since 0 is not the complement of 0.
          if (len != (nlen ^ 0xFFFFu)) return Outcome::fault;
          d.stored_left = len;
          d.phase = Phase::stored;
        } else if (type == 1) {
          d.literals = fixed_literal_table();
          d.distances = fixed_distance_table();
          d.phase = Phase::codes;
        } else if (type == 2) {
          if (!read_dynamic_header(d)) return Outcome::fault;
        } else {
          return Outcome::fault;
        }
        break;
      }
    }
  }
}

}  // namespace deflate_detail
}  // namespace ckpt
