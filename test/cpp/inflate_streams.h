// Contents and deflate streams for the decoder's tests and its fuzz seeds.
#pragma once

#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "zlib_reference.h"

namespace inflate_streams {

// Records like a model's: a name, float32 vertex arrays of a smooth
// quantised surface, a uint32 triangle index array.
inline std::string model_content(std::size_t n, unsigned seed = 7) {
  std::mt19937 rng(seed);
  std::string out;
  while (out.size() < n) {
    const unsigned grid = 8 + rng() % 40;
    out += "mesh_" + std::to_string(rng() % 100000) + '\0';
    const float fx = 0.05f + static_cast<float>(rng() % 100) / 1000.0f;
    for (unsigned y = 0; y < grid && out.size() < n; ++y) {
      for (unsigned x = 0; x < grid; ++x) {
        const float v[3] = {static_cast<float>(x) * 0.125f, static_cast<float>(y) * 0.125f,
                            std::round(std::sin(static_cast<float>(x) * fx) * 1024.0f) / 1024.0f};
        out.append(reinterpret_cast<const char*>(v), sizeof v);
      }
    }
    for (unsigned i = 0; i + 1 < grid * grid && out.size() < n; ++i) {
      const std::uint32_t tri[3] = {i, i + 1, i + grid};
      out.append(reinterpret_cast<const char*>(tri), sizeof tri);
    }
  }
  out.resize(n);
  return out;
}

inline std::string random_bytes(std::size_t n, unsigned seed = 3) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

inline std::string text(std::size_t n, unsigned seed = 5) {
  static const char* const words[] = {"vertex", "normal", "face", "the", "of", "model", "texture",
                                      "index", "buffer", "scene", "light", "camera"};
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < n) {
    s += words[rng() % 12];
    s += rng() % 9 == 0 ? ".\n" : " ";
  }
  s.resize(n);
  return s;
}

inline std::string periodic(std::size_t n, std::size_t period) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i % period) * 37 + 11);
  return s;
}

struct DeflateOptions {
  int level = 6;
  int strategy = Z_DEFAULT_STRATEGY;
  std::size_t block_every = 0;  // end a block (Z_BLOCK) after every this many input bytes
};

// A raw deflate stream; `block_starts` gets the first bit of every block
// started by a Z_BLOCK flush.
inline std::string raw_deflate(const std::string& data, const DeflateOptions& o = {},
                               std::vector<std::uint64_t>* block_starts = nullptr) {
  z_stream s{};
  if (deflateInit2(&s, o.level, Z_DEFLATED, -15, 8, o.strategy) != Z_OK) throw std::runtime_error("deflateInit2");
  std::string out(deflateBound(&s, static_cast<uLong>(data.size())) + 64 + data.size() / 8, '\0');
  s.next_out = reinterpret_cast<Bytef*>(&out[0]);
  s.avail_out = static_cast<uInt>(out.size());
  std::size_t pos = 0;
  const std::size_t step = o.block_every != 0 ? o.block_every : data.size() + 1;
  int rc = Z_OK;
  do {
    const std::size_t take = std::min(step, data.size() - pos);
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + pos));
    s.avail_in = static_cast<uInt>(take);
    pos += take;
    const bool end = pos == data.size();
    rc = deflate(&s, end ? Z_FINISH : Z_BLOCK);
    if (!end && block_starts != nullptr) {
      unsigned pending = 0;
      int bits = 0;
      deflatePending(&s, &pending, &bits);
      block_starts->push_back((std::uint64_t{s.total_out} + pending) * 8 + static_cast<unsigned>(bits));
    }
  } while (pos < data.size());
  const std::size_t produced = out.size() - s.avail_out;
  deflateEnd(&s);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(produced);
  return out;
}

// A stream in zlib's wrapper (window_bits 15) or gzip's (31).
inline std::string wrapped_deflate(const std::string& data, int window_bits) {
  std::string out;
  if (!ckpt::test_support::zlib_deflate(data.data(), data.size(), out, 6, window_bits)) throw std::runtime_error("deflate");
  return out;
}

// zlib's raw inflate of the whole input: false for every stream it rejects.
inline bool zlib_inflate_raw(const std::string& in, std::string& out) {
  return ckpt::test_support::zlib_inflate(in.data(), in.size(), out, -15);
}

// Writes bits least significant first, as deflate packs them.
struct BitWriter {
  std::string bytes;
  unsigned used = 0;  // bits used in the last byte
  void put(std::uint32_t value, unsigned n) {
    for (unsigned i = 0; i < n; ++i) {
      if (used == 0) bytes.push_back('\0');
      if ((value >> i) & 1) bytes.back() = static_cast<char>(bytes.back() | (1 << used));
      used = (used + 1) & 7;
    }
  }
  // A Huffman code, most significant bit first.
  void put_code(std::uint32_t code, unsigned n) {
    for (unsigned i = n; i-- > 0;) put((code >> i) & 1, 1);
  }
  // Fixed-code literal/length symbol.
  void fixed_symbol(unsigned sym) {
    if (sym < 144) put_code(0x30 + sym, 8);
    else if (sym < 256) put_code(0x190 + sym - 144, 9);
    else if (sym < 280) put_code(sym - 256, 7);
    else put_code(0xC0 + sym - 280, 8);
  }
};

}  // namespace inflate_streams
