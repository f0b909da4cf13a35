#include "archive/zip_format.h"

#include <algorithm>

#include "io/bytes.h"

namespace ckpt {
namespace {

// The extra field of a header whose name length and extra length stand at
// the given offsets, cut to the bytes the header holds.
ExtraBlock extra_field(const std::uint8_t* header, std::size_t size, std::size_t fixed,
                       std::size_t name_at, std::size_t extra_at) {
  const std::size_t start = fixed + load_u16le(header + name_at);
  if (start >= size) return {};
  return ExtraBlock{header + start, std::min<std::size_t>(load_u16le(header + extra_at), size - start)};
}

}  // namespace

bool find_extra_block(const std::uint8_t* extra, std::size_t size, std::uint16_t tag, ExtraBlock& block) {
  std::size_t pos = 0;
  while (size - pos >= 4) {
    const std::uint16_t t = load_u16le(extra + pos);
    const std::size_t len = load_u16le(extra + pos + 2);
    if (len > size - pos - 4) return false;
    if (t == tag) {
      block = ExtraBlock{extra + pos + 4, len};
      return true;
    }
    pos += 4 + len;
  }
  return false;
}

CentralValues read_central_values(const std::uint8_t* header, std::size_t size) {
  CentralValues v;
  const std::uint32_t uncompressed = load_u32le(header + central_field::uncompressed_size);
  const std::uint32_t compressed = load_u32le(header + central_field::compressed_size);
  const std::uint32_t offset = load_u32le(header + central_field::local_header_offset);
  v.uncompressed_size = uncompressed;
  v.compressed_size = compressed;
  v.local_header_offset = offset;
  if (uncompressed != kZip64Marker && compressed != kZip64Marker && offset != kZip64Marker) return v;

  const ExtraBlock extra = extra_field(header, size, kCentralHeaderFixed, central_field::name_length,
                                       central_field::extra_length);
  ExtraBlock zip64;
  if (extra.data == nullptr || !find_extra_block(extra.data, extra.size, kZip64Tag, zip64)) zip64 = {};
  // The block holds values only for the fields that hold the marker, in
  // this order; a block too short leaves the rest unknown.
  std::size_t at = 0;
  auto take = [&](std::uint32_t field, std::uint64_t& value, bool& known) {
    if (field != kZip64Marker) return;
    if (zip64.size - at < 8) {
      known = false;
      return;
    }
    value = load_zip_u64(zip64.data + at);
    at += 8;
  };
  take(uncompressed, v.uncompressed_size, v.uncompressed_known);
  take(compressed, v.compressed_size, v.compressed_known);
  take(offset, v.local_header_offset, v.offset_known);
  return v;
}

bool local_header_has_zip64(const std::uint8_t* header, std::size_t size) {
  const ExtraBlock extra = extra_field(header, size, kLocalHeaderFixed, local_field::name_length,
                                       local_field::extra_length);
  ExtraBlock zip64;
  return extra.data != nullptr && find_extra_block(extra.data, extra.size, kZip64Tag, zip64);
}

}  // namespace ckpt
