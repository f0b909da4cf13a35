// In-memory index of a model file: a 69-byte preamble followed by a ZIP
// archive whose offsets count from the end of the preamble.
//
// The index does not copy header bytes or stored data: every ByteView in an
// ArchiveEntry or ArchiveIndex points into the model file's bytes that were
// handed to index_archive, which must outlive every use of the index.
// (Entries built from a delta manifest point into the manifest's own storage
// instead; see delta/manifest.h.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "archive/zip_format.h"
#include "common/bytes.h"
#include "common/failure.h"
#include "deflate/inflate.h"

namespace ckpt {

constexpr std::size_t kPreambleSize = 69;
constexpr char kMainEntryName[] = "model.dat";
constexpr std::size_t kMainEntryNameSize = 9;

// The first bytes of a file that tell a model file from other files: the
// preamble and the signature of the first local header, which follows it.
constexpr std::size_t kModelHeadSize = kPreambleSize + 4;
inline bool starts_like_model(const std::uint8_t* head, std::size_t size) {
  return size >= kModelHeadSize && load_u32le(head + kPreambleSize) == kLocalSignature;
}

// The sizes and the offset are the central header's; where a field holds
// the ZIP64 marker (all bits set), the value stands in the header's ZIP64
// extra block instead. A marker without a value behind it, or a value past
// 32 bits, is kept as the marker, which locates no data in any model file.
struct ArchiveEntry {
  std::string name;
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint32_t compressed_size = 0;
  std::uint32_t uncompressed_size = 0;  // a size hint only
  std::uint32_t local_header_offset = 0;
  ByteView local_header;    // 30 + n + e bytes as stored; empty when outside the file
  ByteView payload;         // compressed_size stored bytes; empty when outside the file
  ByteView central_header;  // 46 + n + e + c bytes as stored
};

// std::string orders by unsigned byte comparison, shorter first on a tie.
using EntryMap = std::map<std::string, ArchiveEntry>;

struct ArchiveIndex {
  EntryMap entries;                // last central header of a name wins
  std::vector<std::string> order;  // every central header read, directory order
  ByteView preamble;               // file bytes 0..68
};

inline bool is_main_entry_name(const std::string& name) { return name == kMainEntryName; }

// Fills `index` (which must be empty) from the whole model file. True when
// the end record was found and an entry named exactly "model.dat" indexed.
// After false the index is only to be discarded, and `*why` (when given)
// says what was wrong.
bool index_archive(ByteView file, ArchiveIndex& index, Failure* why = nullptr);

// After extract_main_entry or extract_main_content failed on an index that
// has "model.dat": why (stored data outside the file, or data that does
// not decode).
FailWhat main_entry_failure(const ArchiveIndex& index);

// Whether both headers of the entry are complete and all of its stored data
// was found: what a rebuild needs to write the entry whole.
bool entry_is_whole(const ArchiveEntry& entry);

// Whether the entries of `index` fit the model file of `file_size` bytes
// they were read from: every one whole, and their local headers and stored
// data together no longer than the archive part of the file. Entries that
// share their data (forged central headers pointing at one local header)
// claim more than the file holds and fail here, so whatever is carried per
// entry stays bounded by the file's size.
bool entries_fit_file(const ArchiveIndex& index, std::size_t file_size);

// The uncompressed content of "model.dat" into `content`, replacing it.
bool extract_main_entry(const ArchiveIndex& index, Bytes& content);

// Like extract_main_entry, but without copying: for a deflated entry the
// content is decoded into `storage` and `content` views it; for any other
// method `content` views the stored bytes in the model file.
bool extract_main_content(const ArchiveIndex& index, Bytes& storage, ByteView& content);

}  // namespace ckpt
