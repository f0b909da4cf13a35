// Decodes a stretch of a raw deflate stream into 16-bit symbols.
//
// A stretch may start at any block boundary, with the 32 KiB of output
// before it unknown: the symbol buffer opens with a window of markers
// (kMarker | i stands for byte i of the 32 KiB before the stretch), and a
// match reaching back into it copies markers instead of bytes. Every other
// symbol is a byte value below 256. Resolving the markers, once the bytes
// before the stretch are known, is inflate_resolve's work.
//
// The decoder stops at the first block boundary at or past a given bit,
// after the final block, when its buffer is full (it can resume), or at
// the first fault. It enforces every rule zlib's inflate enforces except the
// one only the whole stream can decide: whether a match reaches back past
// the start of the output. For that it records the lowest window slot any
// match read.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "deflate/decode/inflate_bits.h"
#include "deflate/decode/inflate_huffman.h"
#include "deflate/format.h"

namespace ckpt {
namespace deflate_detail {

constexpr std::size_t kWindow = kWindowSize;
constexpr std::uint16_t kMarker = 0x8000;
// Symbols a decode may write past its capacity: one longest match plus the
// over-copy of the match loop.
constexpr std::size_t kSlack = kMaxMatch + 16;

struct SymbolBuffer {
  std::uint16_t* data = nullptr;      // kWindow markers, then the symbols
  std::size_t capacity = 0;           // symbols after the window
  std::size_t size = 0;               // symbols written after the window
  std::size_t lowest_ref = kWindow;   // lowest window slot read; kWindow for none
  const std::uint16_t* symbols() const { return data + kWindow; }
  void clear() {
    size = 0;
    lowest_ref = kWindow;
  }
};

// Fills the window of markers; `data` must hold kWindow + capacity + kSlack.
void init_window(SymbolBuffer& buffer);

enum class Outcome {
  boundary,   // at a block start at or past the stop bit
  final_end,  // the final block has ended
  full,       // the buffer is full; decode() again after emptying it
  fault,      // the stream breaks a rule (or ends early)
  cancelled,
};

enum class Phase : std::uint8_t { header, codes, stored };

struct Decoder {
  deflate_detail::BitReader in;
  Phase phase = Phase::header;
  bool last = false;  // the block being decoded is the final one
  std::uint32_t stored_left = 0;
  const std::uint32_t* literals = nullptr;
  const std::uint32_t* distances = nullptr;
  std::uint32_t literal_table[deflate_detail::kLiteralTableSize];
  std::uint32_t distance_table[deflate_detail::kDistanceTableSize];

  Decoder() = default;
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
};

// Positions the decoder at a block header.
void start_at_header(Decoder& d, const std::uint8_t* data, std::size_t size, std::uint64_t bit);

// Room for a dynamic block's code lengths: the literal/length and distance
// sets one after the other.
constexpr std::size_t kCodeLengthsRoom = 320;

// Reads a dynamic block's code lengths, the reader standing just past the
// block's three header bits: `nlen` literal/length lengths, then `ndist`
// distance lengths, into `lengths` (kCodeLengthsRoom entries, the rest
// zero). False when zlib would reject the description; whether each set
// is one zlib accepts is left to the table builder.
bool read_code_lengths(BitReader& in, std::uint8_t* lengths, unsigned& nlen, unsigned& ndist);

// Reads a dynamic block's code description, the decoder standing just past
// the block's three header bits; false when zlib would reject it. On
// success the decoder is ready to decode the block's codes.
bool read_dynamic_header(Decoder& d);

// Positions the decoder in a stored block whose LEN field starts at byte
// `len_byte` (LEN and NLEN already checked by the caller).
void start_in_stored(Decoder& d, const std::uint8_t* data, std::size_t size, std::size_t len_byte,
                     bool last);

Outcome decode(Decoder& d, SymbolBuffer& out, std::uint64_t stop_bit,
               const std::atomic<bool>* cancel);

}  // namespace deflate_detail
}  // namespace ckpt
