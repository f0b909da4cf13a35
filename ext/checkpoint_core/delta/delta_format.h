// The delta file format, shared by the writer and the reader.
//
//   offset  size  field
//   0       4     magic "NEV2" (4E 45 56 32)
//   4       4     M, length of the compressed manifest, u32 little-endian
//   8       M     manifest: one zlib stream (level 9) of the JSON text
//   8 + M   rest  model frame: one Zstandard frame of the target's
//                 "model.dat" content, compressed against the base's
//                 "model.dat" content as a raw-content prefix
//
// Manifest JSON, compact, members in this order:
//   {"order":[names...],
//    "files":{name:{"hdr_l":b64,"hdr_c":b64,"p":b64,"m":n,"c":n,"s":n,"u":n}, ...},
//    "h69":b64-of-the-69-byte-preamble,
//    "main":{"hdr_l":b64,"hdr_c":b64}}
// "files" holds the target entries other than "model.dat" that the base
// lacks or holds with another CRC-32, in byte order of names; an empty byte
// range is left out rather than written as "".
// "main" holds the target's "model.dat" local and central headers, byte for
// byte (no data), written only when they are usable in the rebuild
// (main_headers_usable, archive/model_layout.h); the rebuild takes them in
// place of the base's. A reader that knows only the first three members
// ignores it and rebuilds with the base's headers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "archive/zip_format.h"

namespace ckpt {

constexpr std::uint8_t kDeltaMagic[4] = {0x4E, 0x45, 0x56, 0x32};
constexpr std::size_t kDeltaHeaderSize = 8;
// The largest compressed manifest the header's 32-bit length field holds.
constexpr std::uint64_t kMaxManifestLength = 0xFFFFFFFFu;

namespace manifest_key {
constexpr char order[] = "order";
constexpr char files[] = "files";
constexpr char preamble[] = "h69";
constexpr char main_headers[] = "main";
constexpr char local_header[] = "hdr_l";
constexpr char central_header[] = "hdr_c";
constexpr char payload[] = "p";
constexpr char method[] = "m";
constexpr char crc32[] = "c";
constexpr char compressed_size[] = "s";
constexpr char uncompressed_size[] = "u";
}  // namespace manifest_key

// zlib settings of the manifest stream: deflateInit at level 9.
constexpr int kManifestLevel = 9;

// Model frame settings.
constexpr int kFrameLevel = 1;
constexpr int kFrameMinWindowLog = 27;
constexpr int kFrameMaxWindowLog = 31;  // also the reader's windowLogMax
// Compression runs on the calling thread: measured on generated models of 16
// to 512 MiB, zstd's worker threads made frames up to 8% larger, cost up to
// 1 GiB more memory (their input buffers) and were no faster overall.
constexpr int kFrameWorkers = 0;

// Largest "model.dat" content a ZIP without ZIP64 records can describe.
constexpr std::uint64_t kMaxContentSize = kMaxArchiveFieldValue;

// Smallest window log >= 27 whose window covers the base content followed by
// the target content, capped at 31.
int frame_window_log(std::uint64_t base_size, std::uint64_t target_size);

}  // namespace ckpt
