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

namespace {

// Walks the values of a header's ZIP64 block: one 8-byte value for each
// field that holds the marker, in the order the fields are asked for. A
// block that is missing or too short leaves the rest without a value.
class Zip64Reader {
 public:
  Zip64Reader(const std::uint8_t* header, std::size_t size, std::size_t fixed, std::size_t name_at,
              std::size_t extra_at)
      : header_(header), size_(size), fixed_(fixed), name_at_(name_at), extra_at_(extra_at) {}

  // For a field at `field_at`: its value (the 32-bit field unless that holds
  // the marker), whether it is known, and where the block holds it.
  std::uint64_t take(std::size_t field_at, bool& known, std::size_t& slot) {
    const std::uint32_t field = load_u32le(header_ + field_at);
    if (field != kZip64Marker) return field;
    if (!looked_) {
      // Only headers with a marker pay for the walk over the extra field.
      looked_ = true;
      const ExtraBlock extra = extra_field(header_, size_, fixed_, name_at_, extra_at_);
      if (extra.data == nullptr || !find_extra_block(extra.data, extra.size, kZip64Tag, block_)) block_ = {};
    }
    if (block_.size - used_ < 8) {
      known = false;
      return field;
    }
    slot = static_cast<std::size_t>(block_.data + used_ - header_);
    used_ += 8;
    return load_zip_u64(header_ + slot);
  }

 private:
  const std::uint8_t* header_;
  std::size_t size_, fixed_, name_at_, extra_at_;
  bool looked_ = false;
  ExtraBlock block_;
  std::size_t used_ = 0;
};

}  // namespace

CentralValues read_central_values(const std::uint8_t* header, std::size_t size) {
  CentralValues v;
  Zip64Reader r(header, size, kCentralHeaderFixed, central_field::name_length, central_field::extra_length);
  v.uncompressed_size = r.take(central_field::uncompressed_size, v.uncompressed_known, v.slots.uncompressed_size);
  v.compressed_size = r.take(central_field::compressed_size, v.compressed_known, v.slots.compressed_size);
  v.local_header_offset =
      r.take(central_field::local_header_offset, v.offset_known, v.slots.local_header_offset);
  return v;
}

Zip64Slots local_zip64_slots(const std::uint8_t* header, std::size_t size) {
  Zip64Slots slots;
  bool known = true;
  Zip64Reader r(header, size, kLocalHeaderFixed, local_field::name_length, local_field::extra_length);
  r.take(local_field::uncompressed_size, known, slots.uncompressed_size);
  r.take(local_field::compressed_size, known, slots.compressed_size);
  return slots;
}

bool local_header_has_zip64(const std::uint8_t* header, std::size_t size) {
  const ExtraBlock extra = extra_field(header, size, kLocalHeaderFixed, local_field::name_length,
                                       local_field::extra_length);
  ExtraBlock zip64;
  return extra.data != nullptr && find_extra_block(extra.data, extra.size, kZip64Tag, zip64);
}

}  // namespace ckpt
