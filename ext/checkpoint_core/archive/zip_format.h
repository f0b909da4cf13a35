// ZIP record layouts (PKWARE APPNOTE) shared by the reader and the rebuild:
// signatures, field offsets, fixed sizes, method codes, and the reading of
// the ZIP64 fields. Multi-byte fields are little-endian.
//
//   local file header, 30 + n + e bytes       central directory header, 46 + n + e + c bytes
//   +0   u32 signature 0x04034B50             +0   u32 signature 0x02014B50
//   +4   u16 version needed                   +4   u16 version made by
//   +6   u16 flags (bit 3: data descriptor)   +6   u16 version needed
//   +8   u16 method                           +8   u16 flags
//   +10  u16 time      +12 u16 date           +10  u16 method
//   +14  u32 crc-32                           +12  u16 time      +14 u16 date
//   +18  u32 compressed size                  +16  u32 crc-32
//   +22  u32 uncompressed size                +20  u32 compressed size
//   +26  u16 name length n                    +24  u32 uncompressed size
//   +28  u16 extra length e                   +28  u16 name length n
//   +30  name, then extra field               +30  u16 extra length e
//                                             +32  u16 comment length c
//   data descriptor, after the stored data    +34  u16 disk number start
//   +0   u32 signature 0x08074B50             +36  u16 internal attributes
//   +4   u32 crc-32                           +38  u32 external attributes
//   +8   u32 or u64 compressed size           +42  u32 local header offset
//   +12  u32 or u64 uncompressed size         +46  name, extra field, comment
//        (16 bytes, or 24 with ZIP64)
//
//   end of central directory record, 22 + comment bytes
//   +0 u32 signature 0x06054B50   +4 u16 this disk   +6 u16 directory disk
//   +8 u16 entries on this disk   +10 u16 entries    +12 u32 directory size
//   +16 u32 directory offset      +20 u16 comment length
//
//   ZIP64 end locator, 20 bytes right before the end record
//   +0 u32 signature 0x07064B50   +4 u32 disk   +8 u64 ZIP64 end record offset   +16 u32 disks
//   ZIP64 end of central directory record, 56 bytes and more
//   +0 u32 signature 0x06064B50   +4 u64 record size   ...   +40 u64 directory size
//   +48 u64 directory offset
//
//   extra field: blocks of u16 tag, u16 data size, data. The ZIP64 block
//   (tag 0x0001) holds u64 values only for the central or local fields that
//   hold the marker (all bits set), in this order: uncompressed size,
//   compressed size, local header offset, then a u32 disk number start.
//
// Offsets stored in a model file's archive count from the end of its
// preamble; that is the caller's business, not this header's.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "common/bytes.h"

namespace ckpt {

constexpr std::uint32_t kLocalSignature = 0x04034B50u;
constexpr std::uint32_t kCentralSignature = 0x02014B50u;
constexpr std::uint32_t kEndSignature = 0x06054B50u;
constexpr std::uint32_t kZip64EndSignature = 0x06064B50u;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064B50u;
constexpr std::uint32_t kDescriptorSignature = 0x08074B50u;

constexpr std::size_t kLocalHeaderFixed = 30;
constexpr std::size_t kCentralHeaderFixed = 46;
constexpr std::size_t kEndRecordSize = 22;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::size_t kZip64EndFixed = 56;
constexpr std::size_t kDescriptorSize = 16;
constexpr std::size_t kZip64DescriptorSize = 24;

namespace local_field {
constexpr std::size_t version_needed = 4;
constexpr std::size_t flags = 6;
constexpr std::size_t method = 8;
constexpr std::size_t time = 10;
constexpr std::size_t date = 12;
constexpr std::size_t crc32 = 14;
constexpr std::size_t compressed_size = 18;
constexpr std::size_t uncompressed_size = 22;
constexpr std::size_t name_length = 26;
constexpr std::size_t extra_length = 28;
}  // namespace local_field

namespace central_field {
constexpr std::size_t version_needed = 6;
constexpr std::size_t flags = 8;
constexpr std::size_t method = 10;
constexpr std::size_t date = 14;
constexpr std::size_t crc32 = 16;
constexpr std::size_t compressed_size = 20;
constexpr std::size_t uncompressed_size = 24;
constexpr std::size_t name_length = 28;
constexpr std::size_t extra_length = 30;
constexpr std::size_t comment_length = 32;
constexpr std::size_t local_header_offset = 42;
}  // namespace central_field

namespace end_field {
constexpr std::size_t entries_on_disk = 8;
constexpr std::size_t entries = 10;
constexpr std::size_t directory_size = 12;
constexpr std::size_t directory_offset = 16;
}  // namespace end_field

namespace zip64_field {
constexpr std::size_t locator_end_offset = 8;
constexpr std::size_t end_directory_offset = 48;
}  // namespace zip64_field

constexpr std::uint16_t kMethodStored = 0;
constexpr std::uint16_t kMethodDeflate = 8;
constexpr std::uint16_t kFlagEncrypted = 0x0001;
constexpr std::uint16_t kFlagDataDescriptor = 0x0008;
constexpr std::uint16_t kZip64Tag = 0x0001;
constexpr std::uint32_t kZip64Marker = 0xFFFFFFFFu;
// The largest value a 32-bit field describes: the limit of the entries
// area, the central directory and every size of an archive without ZIP64
// records, and so of a "model.dat" content.
constexpr std::uint64_t kMaxArchiveFieldValue = kZip64Marker;

// The data of the first extra-field block with `tag`. Blocks are walked by
// their stated sizes; one that runs past the field ends the walk unfound.
struct ExtraBlock {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
};
inline bool find_extra_block(const std::uint8_t* extra, std::size_t size, std::uint16_t tag,
                             ExtraBlock& block);

// Whether an extra field of `size` bytes is a run of whole blocks, each its
// 4-byte head and the data size that head states, with nothing left over.
inline bool extra_field_is_whole(const std::uint8_t* extra, std::size_t size);

// Where a header's ZIP64 block holds the 8-byte value of each field that
// holds the marker, as positions within the header (0: no value there).
struct Zip64Slots {
  std::size_t uncompressed_size = 0;
  std::size_t compressed_size = 0;
  std::size_t local_header_offset = 0;  // central headers only
};

// A central header's sizes and local header offset, each read from the
// ZIP64 block when its 32-bit field holds the marker. A `*_known` of false
// means the marker stands there without a value behind it; the value is
// then the marker itself.
struct CentralValues {
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint64_t local_header_offset = 0;
  bool compressed_known = true;
  bool uncompressed_known = true;
  bool offset_known = true;
  Zip64Slots slots;
};
// `header` holds `size` >= kCentralHeaderFixed bytes; the extra field is
// read only as far as it lies within them.
inline CentralValues read_central_values(const std::uint8_t* header, std::size_t size);

// The ZIP64 slots of a local header of `size` >= kLocalHeaderFixed bytes.
inline Zip64Slots local_zip64_slots(const std::uint8_t* header, std::size_t size);

// Whether a local header of `size` >= kLocalHeaderFixed bytes has a ZIP64
// block in its extra field: its data descriptor then holds 8-byte sizes.
inline bool local_header_has_zip64(const std::uint8_t* header, std::size_t size);

// ---- definitions ------------------------------------------------------

namespace zip_format_detail {

// The extra field of a header whose name length and extra length stand at
// the given offsets, cut to the bytes the header holds.
inline ExtraBlock extra_field(const std::uint8_t* header, std::size_t size, std::size_t fixed,
                              std::size_t name_at, std::size_t extra_at) {
  const std::size_t start = fixed + load_u16le(header + name_at);
  if (start >= size) return {};
  return ExtraBlock{header + start,
                    std::min<std::size_t>(load_u16le(header + extra_at), size - start)};
}

}  // namespace zip_format_detail

inline bool find_extra_block(const std::uint8_t* extra, std::size_t size, std::uint16_t tag,
                             ExtraBlock& block) {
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

inline bool extra_field_is_whole(const std::uint8_t* extra, std::size_t size) {
  std::size_t pos = 0;
  while (size - pos >= 4) {
    const std::size_t len = load_u16le(extra + pos + 2);
    if (len > size - pos - 4) return false;
    pos += 4 + len;
  }
  return pos == size;
}

namespace zip_format_detail {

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
      if (extra.data == nullptr || !find_extra_block(extra.data, extra.size, kZip64Tag, block_)) {
        block_ = {};
      }
    }
    if (block_.size - used_ < 8) {
      known = false;
      return field;
    }
    slot = static_cast<std::size_t>(block_.data + used_ - header_);
    used_ += 8;
    return load_u64le(header_ + slot);
  }

 private:
  const std::uint8_t* header_;
  std::size_t size_, fixed_, name_at_, extra_at_;
  bool looked_ = false;
  ExtraBlock block_;
  std::size_t used_ = 0;
};

}  // namespace zip_format_detail

inline CentralValues read_central_values(const std::uint8_t* header, std::size_t size) {
  CentralValues v;
  zip_format_detail::Zip64Reader r(header, size, kCentralHeaderFixed, central_field::name_length,
                                   central_field::extra_length);
  v.uncompressed_size =
      r.take(central_field::uncompressed_size, v.uncompressed_known, v.slots.uncompressed_size);
  v.compressed_size = r.take(central_field::compressed_size, v.compressed_known, v.slots.compressed_size);
  v.local_header_offset =
      r.take(central_field::local_header_offset, v.offset_known, v.slots.local_header_offset);
  return v;
}

inline Zip64Slots local_zip64_slots(const std::uint8_t* header, std::size_t size) {
  Zip64Slots slots;
  bool known = true;
  zip_format_detail::Zip64Reader r(header, size, kLocalHeaderFixed, local_field::name_length,
                                   local_field::extra_length);
  r.take(local_field::uncompressed_size, known, slots.uncompressed_size);
  r.take(local_field::compressed_size, known, slots.compressed_size);
  return slots;
}

inline bool local_header_has_zip64(const std::uint8_t* header, std::size_t size) {
  const ExtraBlock extra = zip_format_detail::extra_field(header, size, kLocalHeaderFixed,
                                                          local_field::name_length, local_field::extra_length);
  ExtraBlock zip64;
  return extra.data != nullptr && find_extra_block(extra.data, extra.size, kZip64Tag, zip64);
}

}  // namespace ckpt
