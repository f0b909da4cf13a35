#include "delta/base64.h"

#include <array>

namespace ckpt {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_decode_table() {
  std::array<std::int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}

constexpr std::array<std::int8_t, 256> kDecode = make_decode_table();

inline int value_of(char c) { return kDecode[static_cast<unsigned char>(c)]; }

}  // namespace

std::size_t base64_encoded_length(std::size_t size) { return (size / 3 + (size % 3 != 0)) * 4; }

void base64_encode_into(const std::uint8_t* data, std::size_t size, char* out) {
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    *out++ = kAlphabet[(v >> 18) & 63];
    *out++ = kAlphabet[(v >> 12) & 63];
    *out++ = kAlphabet[(v >> 6) & 63];
    *out++ = kAlphabet[v & 63];
  }
  const std::size_t rest = size - i;
  if (rest == 0) return;
  std::uint32_t v = std::uint32_t{data[i]} << 16;
  if (rest == 2) v |= std::uint32_t{data[i + 1]} << 8;
  *out++ = kAlphabet[(v >> 18) & 63];
  *out++ = kAlphabet[(v >> 12) & 63];
  *out++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
  *out++ = '=';
}

std::string base64_encode(const std::uint8_t* data, std::size_t size) {
  std::string text(base64_encoded_length(size), '\0');
  base64_encode_into(data, size, text.data());
  return text;
}

// Lenient by design: texts written by hand or passed through tools that wrap
// lines or drop padding still decode. A group starts at the next two alphabet
// characters (anything before or between them is skipped); the two characters
// right after those complete it whatever they are, and a position past the
// end of the text reads as "=". Decoding never fails.
Bytes base64_decode(const char* text, std::size_t length) {
  Bytes out;
  if (length >= 4) out.reserve(length / 4 * 3);
  std::size_t i = 0;
  while (i < length) {
    while (i < length && value_of(text[i]) < 0) ++i;
    if (i >= length) break;
    const int v0 = value_of(text[i++]);
    while (i < length && value_of(text[i]) < 0) ++i;
    if (i >= length) break;
    const int v1 = value_of(text[i++]);
    const int v2 = i < length ? value_of(text[i]) : -1;
    const int v3 = i + 1 < length ? value_of(text[i + 1]) : -1;
    i += 2;

    out.push_back(static_cast<std::uint8_t>((v0 << 2) | (v1 >> 4)));
    if (v2 >= 0) out.push_back(static_cast<std::uint8_t>(((v1 & 15) << 4) | (v2 >> 2)));
    if (v3 >= 0) {
      const int low2 = v2 >= 0 ? (v2 & 3) : 0;
      out.push_back(static_cast<std::uint8_t>((low2 << 6) | v3));
    }
  }
  return out;
}

}  // namespace ckpt
