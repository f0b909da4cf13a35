// Base64 on arbitrary input: the lenient decoder takes any text and yields
// at most three bytes per four characters (two for a short last group), and
// the encoder's text decodes back to the input.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "delta/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ckpt::Bytes decoded = ckpt::base64_decode(reinterpret_cast<const char*>(data), size);
  if (decoded.size() > size / 4 * 3 + 2) std::abort();
  if (size == 0) return 0;

  const std::string text = ckpt::base64_encode(data, size);
  if (text.size() != ckpt::base64_encoded_length(size) || text.size() % 4 != 0) std::abort();
  const ckpt::Bytes back = ckpt::base64_decode(text.data(), text.size());
  if (back.size() != size || std::memcmp(back.data(), data, size) != 0) std::abort();
  return 0;
}
