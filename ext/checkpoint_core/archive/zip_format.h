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

#include <cstddef>
#include <cstdint>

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
constexpr std::uint16_t kFlagDataDescriptor = 0x0008;
constexpr std::uint16_t kZip64Tag = 0x0001;
constexpr std::uint32_t kZip64Marker = 0xFFFFFFFFu;

// An 8-byte field; callers check bounds first.
inline std::uint64_t load_zip_u64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The data of the first extra-field block with `tag`. Blocks are walked by
// their stated sizes; one that runs past the field ends the walk unfound.
struct ExtraBlock {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
};
bool find_extra_block(const std::uint8_t* extra, std::size_t size, std::uint16_t tag, ExtraBlock& block);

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
CentralValues read_central_values(const std::uint8_t* header, std::size_t size);

// The ZIP64 slots of a local header of `size` >= kLocalHeaderFixed bytes.
Zip64Slots local_zip64_slots(const std::uint8_t* header, std::size_t size);

// Whether a local header of `size` >= kLocalHeaderFixed bytes has a ZIP64
// block in its extra field: its data descriptor then holds 8-byte sizes.
bool local_header_has_zip64(const std::uint8_t* header, std::size_t size);

}  // namespace ckpt
