// Lenient reader of model files: a 69-byte preamble, then a ZIP archive
// (record layouts in archive/zip_format.h).
//
// Stored offsets count from the end of the preamble. Of the headers only the
// name, method, CRC-32, sizes and local header offset are read; everything
// else is kept only as the verbatim bytes. Sizes and offsets that hold the
// ZIP64 marker are read from the header's ZIP64 extra block, and a directory
// offset that holds it from the ZIP64 end record, so that archives written
// with ZIP64 fields are read whole. Every position is computed in 64 bits
// and compared with the file size by subtraction, so no forged offset or
// length can wrap around.
#include <cstddef>
#include <cstdint>

#include "archive/archive_index.h"
#include "archive/model_failure.h"
#include "archive/zip_format.h"
#include "common/bytes.h"
#include "common/checked_size.h"

namespace ckpt {
namespace {

// The end record is the last candidate from the end, so a file without a
// comment finds it at once; its other fields are deliberately not checked.
bool find_end_record(ByteView file, std::size_t& record) {
  std::size_t candidate = file.size - kEndRecordSize;
  for (;;) {
    if (load_u32le(file.data + candidate) == kEndSignature) {
      record = candidate;
      return true;
    }
    if (candidate == kPreambleSize) return false;
    --candidate;
  }
}

// File offset of the first central header. A directory offset that holds the
// ZIP64 marker stands in the ZIP64 end record, found through the locator
// right before the end record; without a sound locator and record the
// marker is taken as it stands, which points past any model file.
std::uint64_t directory_start(ByteView file, std::size_t record) {
  const std::uint32_t offset = load_u32le(file.data + record + end_field::directory_offset);
  const std::uint64_t plain = kPreambleSize + static_cast<std::uint64_t>(offset);
  if (offset != kZip64Marker || record < kPreambleSize + kZip64LocatorSize) return plain;
  const std::uint8_t* locator = file.data + record - kZip64LocatorSize;
  if (load_u32le(locator) != kZip64LocatorSignature) return plain;
  const std::uint64_t end64 =
      saturating_add(kPreambleSize, load_u64le(locator + zip64_field::locator_end_offset));
  if (!range_fits(end64, kZip64EndFixed, record) || load_u32le(file.data + end64) != kZip64EndSignature) {
    return plain;
  }
  return saturating_add(kPreambleSize, load_u64le(file.data + end64 + zip64_field::end_directory_offset));
}

// A 64-bit value in a 32-bit entry field; one past 32 bits stays the marker.
std::uint32_t narrow(std::uint64_t v) {
  return v > kZip64Marker ? kZip64Marker : static_cast<std::uint32_t>(v);
}

// Local header and payload of an entry; both stay empty when they do not
// lie within the file (or their offset is not known), the payload also
// when only it does not (or its size is not known).
void locate_local_data(ByteView file, const CentralValues& v, ArchiveEntry& entry) {
  const std::uint64_t size = file.size;
  if (!v.offset_known) return;
  const std::uint64_t local = saturating_add(kPreambleSize, v.local_header_offset);
  if (!range_fits(local, kLocalHeaderFixed, size)) return;
  const std::uint8_t* p = file.data + local;
  const std::uint64_t header = kLocalHeaderFixed +
                               static_cast<std::uint64_t>(load_u16le(p + local_field::name_length)) +
                               load_u16le(p + local_field::extra_length);
  if (!range_fits(local, header, size)) return;
  entry.local_header = ByteView{p, static_cast<std::size_t>(header)};
  if (v.compressed_known && range_fits(local + header, v.compressed_size, size)) {
    entry.payload = ByteView{p + header, static_cast<std::size_t>(v.compressed_size)};
  }
}

}  // namespace

namespace {

// Not a model file: said more helpfully for a plain ZIP, which begins with
// a local header where a model file has its preamble.
bool not_a_model_file(ByteView file, Failure* why) {
  const bool plain_zip = file.data != nullptr && file.size >= sizeof kLocalSignature && load_u32le(file.data) == kLocalSignature;
  note(why, plain_zip ? ModelFail::zip_without_preamble : ModelFail::not_model_file);
  return false;
}

}  // namespace

bool index_archive(ByteView file, ArchiveIndex& index, Failure* why) {
  if (file.data == nullptr || file.size < kPreambleSize + kEndRecordSize) return not_a_model_file(file, why);
  index.preamble = ByteView{file.data, kPreambleSize};

  std::size_t record = 0;
  if (!find_end_record(file, record)) return not_a_model_file(file, why);

  const std::uint64_t size = file.size;
  std::uint64_t pos = directory_start(file, record);
  while (pos < record) {
    if (!range_fits(pos, kCentralHeaderFixed, size)) break;
    const std::uint8_t* h = file.data + pos;
    if (load_u32le(h) != kCentralSignature) break;
    const std::uint64_t name_len = load_u16le(h + central_field::name_length);
    if (!range_fits(pos + kCentralHeaderFixed, name_len, size)) break;
    const std::uint64_t total = kCentralHeaderFixed + name_len + load_u16le(h + central_field::extra_length) +
                                load_u16le(h + central_field::comment_length);
    if (!range_fits(pos, total, size)) break;

    ArchiveEntry entry;
    entry.name.assign(reinterpret_cast<const char*>(h + kCentralHeaderFixed),
                      static_cast<std::size_t>(name_len));
    entry.method = load_u16le(h + central_field::method);
    entry.crc32 = load_u32le(h + central_field::crc32);
    const CentralValues v = read_central_values(h, static_cast<std::size_t>(total));
    entry.compressed_size = narrow(v.compressed_size);
    entry.uncompressed_size = narrow(v.uncompressed_size);
    entry.local_header_offset = narrow(v.local_header_offset);
    entry.central_header = ByteView{h, static_cast<std::size_t>(total)};
    locate_local_data(file, v, entry);

    index.order.push_back(entry.name);
    // A later header of the same name replaces the earlier one entirely.
    std::string key = entry.name;
    index.entries.insert_or_assign(std::move(key), std::move(entry));
    pos += total;
  }
  if (index.entries.count(kMainEntryName) != 0) return true;
  // A ZIP whose offsets count from its own start reads no directory here.
  if (index.entries.empty()) return not_a_model_file(file, why);
  note(why, ModelFail::no_main_entry);
  return false;
}

bool entry_is_whole(const ArchiveEntry& e) {
  return e.local_header.size >= kLocalHeaderFixed && e.central_header.size >= kCentralHeaderFixed &&
         e.payload.size == e.compressed_size;
}

bool entries_fit_file(const ArchiveIndex& index, std::size_t file_size) {
  if (file_size < kPreambleSize) return false;
  const std::uint64_t room = file_size - kPreambleSize;
  std::uint64_t claimed = 0;
  for (const auto& kv : index.entries) {
    const ArchiveEntry& e = kv.second;
    if (!entry_is_whole(e)) return false;
    claimed = saturating_add(claimed, saturating_add(e.local_header.size, e.payload.size));
    if (claimed > room) return false;
  }
  return true;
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

}  // namespace

FailWhat main_entry_failure(const ArchiveIndex& index) {
  return find_main(index) == nullptr ? ModelFail::main_outside_file : ModelFail::main_not_decodable;
}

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
