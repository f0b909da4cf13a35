// The rebuilt model file as an ordered list of pieces, before it is written.
//
// write_model_archive lays the file out here and hands the pieces to the
// gathered write_file_atomic, so that the output never exists in memory as
// one more copy: headers and stored data that are written unchanged are
// views into the base file or the manifest's storage; only the deflated
// "model.dat", its two patched headers, the data descriptors, the central
// directory and the end record are owned by the layout.
//
// Layout of the file the pieces make:
//
//   preamble (69) | local header, stored data[, descriptor] | ... | central headers | end (22)
//
// A descriptor follows the data of every entry whose local header, as
// written, has flag bit 3 set (layouts in archive/zip_format.h).
//
// Offsets stored in the archive count from the end of the preamble.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "archive/archive_index.h"
#include "common/bytes.h"
#include "common/failure.h"

namespace ckpt {

// The end record counts central headers in 16 bits.
constexpr std::size_t kMaxArchiveEntries = 0xFFFF;

constexpr std::size_t kSynthLocalHeaderSize = 59;
constexpr std::size_t kSynthCentralHeaderSize = 55;

// Owns what the pieces of `parts` point at besides the caller's inputs.
// Not copyable or movable: `parts` holds pointers into its own members.
struct ModelArchiveLayout {
  ModelArchiveLayout() = default;
  ModelArchiveLayout(const ModelArchiveLayout&) = delete;
  ModelArchiveLayout& operator=(const ModelArchiveLayout&) = delete;

  Bytes deflated;      // stored data of "model.dat"
  Bytes main_local;    // local header of "model.dat", patched or synthesized
  Bytes central;       // the whole central directory
  Bytes descriptors;   // every data descriptor, in write order
  std::uint8_t end_record[kEndRecordSize] = {};
  std::vector<ByteView> parts;  // the file, in write order; no empty pieces
  std::size_t entry_count = 0;  // central headers written
};

// The target's "model.dat" headers as a delta carries them, byte for byte
// as the target stores them (no data); empty views when none are carried.
struct MainHeaders {
  ByteView local;
  ByteView central;
};

// Whether `headers` may stand in for the base's "model.dat" headers: a
// local header of exactly 30 + n + e bytes and a central header of exactly
// 46 + n + e + c bytes, as their own length fields state, each with its
// signature, the name "model.dat", method deflate, no encryption flag, and
// an extra field of whole blocks. Nothing else in them is read: their CRC-32,
// sizes and offset are replaced by the rebuild's own.
bool main_headers_usable(const MainHeaders& headers);

// Lays the rebuilt file out into `layout` (which must be fresh). `limit` is
// the largest value allowed for the entries area, the central directory
// size, and the sizes of "model.dat" (kMaxArchiveFieldValue outside tests).
// False when the deflate fails, a limit would be passed, more than
// kMaxArchiveEntries entries would be written, or the preamble to write is
// not 69 bytes long; the layout is then only to be discarded. The inputs
// must outlive every use of `layout.parts`.
//
// The headers of "model.dat" are `target_main` when main_headers_usable
// holds for it, else the base's when both are complete (30 and 46 bytes at
// least), else synthesized; whichever pair is written gets the new CRC-32,
// sizes and offset.
bool lay_out_model_archive(const ArchiveIndex& base, const std::vector<std::string>& order,
                           const EntryMap& carried, ByteView preamble, ByteView content,
                           std::uint64_t limit, ModelArchiveLayout& layout, Failure* why = nullptr,
                           const MainHeaders& target_main = MainHeaders{});

// The stored data of "model.dat": raw deflate at level 1 of `content` into
// `out` (replacing it), finished with the end-of-stream block, and the
// CRC-32 of `content` into `crc`, by the level-1 encoder of deflate/, whose
// stream is zlib's byte for byte. False when memory runs out or the output
// would exceed `max_output` bytes. The one place where the rebuild encodes
// the content.
bool deflate_main_content(ByteView content, std::uint64_t max_output, Bytes& out, std::uint32_t& crc);

}  // namespace ckpt
