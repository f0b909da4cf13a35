// Lenient reader of model files: a 69-byte preamble, then a ZIP archive.
//
// Layouts used here (offsets within each record, little-endian):
//
//   end of central directory record (22 bytes + comment)
//     +0  u32 signature 0x06054B50        +16 u32 central directory offset
//   central directory header (46 bytes + name + extra + comment)
//     +0  u32 signature 0x02014B50        +10 u16 method
//     +16 u32 crc-32                      +20 u32 compressed size
//     +24 u32 uncompressed size           +28 u16 name length n
//     +30 u16 extra length e              +32 u16 comment length c
//     +42 u32 local header offset         +46 name
//   local file header (30 bytes + name + extra)
//     +26 u16 name length                 +28 u16 extra length
//
// Stored offsets count from the end of the preamble. Everything else in the
// headers is kept only as the verbatim bytes. Every position is computed in
// 64 bits and compared with the file size by subtraction, so no forged
// offset or length can wrap around.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "archive/archive_index.h"
#include "io/bytes.h"

namespace ckpt {
namespace {

constexpr std::uint8_t kEndSignature[4] = {0x50, 0x4B, 0x05, 0x06};
constexpr std::uint32_t kCentralSignature = 0x02014B50u;

// Whether `len` bytes from `pos` lie within a file of `size` bytes.
bool fits(std::uint64_t pos, std::uint64_t len, std::uint64_t size) {
  return pos <= size && len <= size - pos;
}

// The end record is the last candidate from the end, so a file without a
// comment finds it at once; its other fields are deliberately not checked.
bool find_end_record(ByteView file, std::size_t& record) {
  std::size_t candidate = file.size - kEndRecordSize;
  for (;;) {
    if (std::memcmp(file.data + candidate, kEndSignature, sizeof kEndSignature) == 0) {
      record = candidate;
      return true;
    }
    if (candidate == kPreambleSize) return false;
    --candidate;
  }
}

// Local header and payload of an entry; both stay empty when they do not
// lie within the file, the payload also when only it does not.
void locate_local_data(ByteView file, ArchiveEntry& entry) {
  const std::uint64_t size = file.size;
  const std::uint64_t local = kPreambleSize + static_cast<std::uint64_t>(entry.local_header_offset);
  if (!fits(local, kLocalHeaderFixed, size)) return;
  const std::uint8_t* p = file.data + local;
  const std::uint64_t header = kLocalHeaderFixed + static_cast<std::uint64_t>(load_u16le(p + 26)) +
                               load_u16le(p + 28);
  if (!fits(local, header, size)) return;
  entry.local_header = ByteView{p, static_cast<std::size_t>(header)};
  if (fits(local + header, entry.compressed_size, size)) {
    entry.payload = ByteView{p + header, entry.compressed_size};
  }
}

}  // namespace

bool index_archive(ByteView file, ArchiveIndex& index) {
  if (file.data == nullptr || file.size < kPreambleSize + kEndRecordSize) return false;
  index.preamble = ByteView{file.data, kPreambleSize};

  std::size_t record = 0;
  if (!find_end_record(file, record)) return false;

  const std::uint64_t size = file.size;
  std::uint64_t pos = kPreambleSize + static_cast<std::uint64_t>(load_u32le(file.data + record + 16));
  while (pos < record) {
    if (!fits(pos, kCentralHeaderFixed, size)) break;
    const std::uint8_t* h = file.data + pos;
    if (load_u32le(h) != kCentralSignature) break;
    const std::uint64_t name_len = load_u16le(h + 28);
    if (!fits(pos + kCentralHeaderFixed, name_len, size)) break;
    const std::uint64_t total =
        kCentralHeaderFixed + name_len + load_u16le(h + 30) + load_u16le(h + 32);
    if (!fits(pos, total, size)) break;

    ArchiveEntry entry;
    entry.name.assign(reinterpret_cast<const char*>(h + kCentralHeaderFixed),
                      static_cast<std::size_t>(name_len));
    entry.method = load_u16le(h + 10);
    entry.crc32 = load_u32le(h + 16);
    entry.compressed_size = load_u32le(h + 20);
    entry.uncompressed_size = load_u32le(h + 24);
    entry.local_header_offset = load_u32le(h + 42);
    entry.central_header = ByteView{h, static_cast<std::size_t>(total)};
    locate_local_data(file, entry);

    index.order.push_back(entry.name);
    // A later header of the same name replaces the earlier one entirely.
    std::string key = entry.name;
    index.entries.insert_or_assign(std::move(key), std::move(entry));
    pos += total;
  }
  return index.entries.count(kMainEntryName) != 0;
}

namespace {

const ArchiveEntry* find_main(const ArchiveIndex& index) {
  const auto it = index.entries.find(kMainEntryName);
  if (it == index.entries.end()) return nullptr;
  const ArchiveEntry& e = it->second;
  // Stored data outside the file; an entry recorded as empty is fine.
  if (e.payload.empty() && e.compressed_size != 0) return nullptr;
  return &e;
}

constexpr std::uint16_t kMethodDeflate = 8;

}  // namespace

bool extract_main_entry(const ArchiveIndex& index, Bytes& content) {
  const ArchiveEntry* e = find_main(index);
  if (e == nullptr) return false;
  if (e->method == kMethodDeflate) {
    return inflate_bytes(e->payload.data, e->payload.size, content, e->uncompressed_size);
  }
  // Every other method, known or not, is taken as the bytes themselves.
  content.assign(e->payload.begin(), e->payload.end());
  return true;
}

bool extract_main_content(const ArchiveIndex& index, Bytes& storage, ByteView& content) {
  const ArchiveEntry* e = find_main(index);
  if (e == nullptr) return false;
  if (e->method == kMethodDeflate) {
    if (!inflate_bytes(e->payload.data, e->payload.size, storage, e->uncompressed_size)) {
      return false;
    }
    content = view_of(storage);
    return true;
  }
  content = e->payload;
  return true;
}

}  // namespace ckpt
