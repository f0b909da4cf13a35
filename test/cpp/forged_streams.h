// Sound raw deflate streams forged against a decoder that guesses block
// starts: stored blocks whose content is full of things that look like block
// starts, so that every guess in them is false and as costly as it can be
// made. Shared by the tests and the benchmark; header only, no test
// framework.
//
// The costliest false start is a dynamic block whose codes are
// {285: 1 bit, 256: 2, 257: 2} with one distance code of 1 bit: every two
// zero bits are a 258-byte match, so a few KiB of zeros decode to millions
// of bytes before the block breaks a rule (or ends).
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "inflate_streams.h"

namespace forged_streams {

using inflate_streams::BitWriter;

enum class FalseEnd {
  bad_distance,   // a distance code the block's distance set lacks
  end_of_block,   // the block ends; the bytes after it decide what follows
};

// A dynamic block header at bit 0, `matches` 258-byte matches at distance
// 1, then its end. `final` sets the final-block bit.
inline std::string false_dynamic_block(std::size_t matches, FalseEnd end, bool final) {
  BitWriter w;
  w.put(final ? 1 : 0, 1);
  w.put(2, 2);   // dynamic codes
  w.put(29, 5);  // 286 literal/length codes
  w.put(0, 5);   // 1 distance code
  w.put(14, 4);  // 18 code-length codes
  // Code-length code lengths in the format's order 16 17 18 0 8 7 9 6 10 5
  // 11 4 12 3 13 2 14 1: symbol 18 gets 1 bit, symbols 1 and 2 get 2.
  static const unsigned kLengths[18] = {0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 2};
  for (const unsigned len : kLengths) w.put(len, 3);
  // Canonical code-length codes: 18 = 0, 1 = 10, 2 = 11.
  const auto zeros = [&w](unsigned n) {  // n in 11..138
    w.put_code(0, 1);
    w.put(n - 11, 7);
  };
  zeros(138);
  zeros(118);         // literals 0..255 unused
  w.put_code(3, 2);   // 256: 2 bits
  w.put_code(3, 2);   // 257: 2 bits
  zeros(27);          // 258..284 unused
  w.put_code(2, 2);   // 285: 1 bit
  w.put_code(2, 2);   // distance code 0: 1 bit
  // Canonical literal/length codes: 285 = 0, 256 = 10, 257 = 11; distance 0 = 0.
  for (std::size_t i = 0; i < matches; ++i) w.put(0, 2);
  if (end == FalseEnd::bad_distance) {
    w.put(0, 1);
    w.put(1, 1);
  } else {
    w.put_code(2, 2);
  }
  return w.bytes;
}

// `content` as stored blocks of `block` bytes each (the last may be
// shorter), the last one final. The first header's padding bits are set
// so that the stream cannot be taken for one in a zlib wrapper.
inline std::string stored_stream(const std::string& content, std::size_t block = 65535) {
  std::string out;
  std::size_t pos = 0;
  do {
    const std::size_t n = std::min(block, content.size() - pos);
    const bool last = pos + n == content.size();
    unsigned header = last ? 1 : 0;
    for (unsigned pad = 1; pos == 0 && pad < 32; ++pad) {
      const unsigned padded = header | pad << 3;
      if ((padded * 256 + (n & 0xFF)) % 31 != 0) {
        header = padded;
        break;
      }
    }
    out.push_back(static_cast<char>(header));
    const unsigned len = static_cast<unsigned>(n);
    out.push_back(static_cast<char>(len & 0xFF));
    out.push_back(static_cast<char>(len >> 8));
    out.push_back(static_cast<char>(~len & 0xFF));
    out.push_back(static_cast<char>((~len >> 8) & 0xFF));
    out.append(content, pos, n);
    pos += n;
  } while (pos < content.size());
  return out;
}

// Pieces of `piece` bytes (zero padded) until `size`.
inline std::string repeated(const std::string& pattern, std::size_t piece, std::size_t size) {
  std::string one = pattern.substr(0, piece);
  one.resize(piece, '\0');
  std::string out;
  while (out.size() < size) out += one;
  out.resize(size);
  return out;
}

// Content whose every `piece` bytes open a false dynamic block of as many
// matches as fit, which breaks at its end.
inline std::string planted_dynamic(std::size_t size, std::size_t piece = 2048,
                                   FalseEnd end = FalseEnd::bad_distance, bool final = false) {
  const std::size_t matches = (piece - 16) * 4;
  return repeated(false_dynamic_block(matches, end, final), piece, size);
}

// Content of chained false stored blocks: a header byte, LEN and NLEN, then
// LEN bytes that are again such blocks, so that a decode from any of them
// runs on without a fault. Their lengths vary so that the chains found at
// different places do not meet.
inline std::string planted_stored(std::size_t size, unsigned seed = 1) {
  std::mt19937 rng(seed);
  std::string out;
  while (out.size() < size) {
    const unsigned len = rng() % 3 == 0 ? 0u : 1 + rng() % 700;
    out.push_back('\0');
    out.push_back(static_cast<char>(len & 0xFF));
    out.push_back(static_cast<char>(len >> 8));
    out.push_back(static_cast<char>(~len & 0xFF));
    out.push_back(static_cast<char>((~len >> 8) & 0xFF));
    for (unsigned i = 0; i < len; ++i) out.push_back(static_cast<char>("\0\x7f\x40"[rng() % 3]));
  }
  out.resize(size);
  return out;
}

// `content` deflated at level 1 and flushed without ending the stream:
// blocks of codes that any stream may open with.
inline std::string coded_opening(const std::string& content) {
  z_stream z{};
  if (deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
  std::string out(deflateBound(&z, static_cast<uLong>(content.size())) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  z.avail_in = static_cast<uInt>(content.size());
  z.next_out = reinterpret_cast<Bytef*>(&out[0]);
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_SYNC_FLUSH);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  if (rc != Z_OK || z.avail_in != 0) throw std::runtime_error("deflate");
  return out;
}

struct Forged {
  std::string name;
  std::string stream;
  std::string content;  // what the stream decodes to
};

// The table: each forged content in stored blocks, `size` bytes of it.
inline std::vector<Forged> forged_table(std::size_t size) {
  const std::string dynamic = planted_dynamic(size);
  // False finals: the planted blocks end, final, far before the input does
  // (and one lies in the last stretch of the stream).
  const std::string finals = planted_dynamic(size, 2048, FalseEnd::end_of_block, true);
  const std::string stored = planted_stored(size);
  std::string mixed = planted_stored(size / 2, 7) + planted_dynamic(size - size / 2, 3000);
  // False dynamic blocks inside false stored blocks.
  std::string nested;
  for (std::size_t i = 0; nested.size() < size; ++i) {
    const std::string body = planted_dynamic(4000 + (i % 5) * 1000, 2500);
    nested += stored_stream(body, body.size()).substr(0, 5);
    nested[nested.size() - 5] = '\0';  // not final
    nested += body;
  }
  nested.resize(size);
  std::vector<Forged> table = {
      {"false dynamic starts", stored_stream(dynamic), dynamic},
      {"false dynamic starts, 4 KiB blocks", stored_stream(dynamic, 4096), dynamic},
      {"false finals", stored_stream(finals), finals},
      {"false stored headers", stored_stream(stored), stored},
      {"false stored headers, 777-byte blocks", stored_stream(stored, 777), stored},
      {"false stored then false dynamic", stored_stream(mixed), mixed},
      {"false dynamic inside false stored", stored_stream(nested), nested},
  };
  // The same after an opening of codes, which a decoder cannot tell from
  // any other stream's.
  const std::string opening = inflate_streams::model_content(256 * 1024, 2);
  const std::string coded = coded_opening(opening);
  for (std::size_t i = 0, n = table.size(); i < n; ++i) {
    const Forged& f = table[i];
    table.push_back({"coded, then " + f.name, coded + f.stream, opening + f.content});
  }
  return table;
}

}  // namespace forged_streams
