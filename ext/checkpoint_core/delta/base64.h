// RFC 4648 base64 with the standard alphabet and "=" padding, no line
// breaks. The decoder is lenient and never fails (see base64.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/bytes.h"

namespace ckpt {

// Length of the text for `size` bytes: four characters per started group.
std::size_t base64_encoded_length(std::size_t size);

// Writes exactly base64_encoded_length(size) characters to `out`.
void base64_encode_into(const std::uint8_t* data, std::size_t size, char* out);

// `size` is at least 1; callers leave empty ranges out instead.
std::string base64_encode(const std::uint8_t* data, std::size_t size);

Bytes base64_decode(const char* text, std::size_t length);

}  // namespace ckpt
