// The outer layer of a delta file: the 8-byte header ("NEV2" and the
// compressed manifest's length M, u32 little-endian), the zlib-compressed
// manifest and the model frame, which runs to the end of the file. The
// layout table is in delta/delta_format.h.
//
// The functions only frame and unframe bytes; the caller owns every buffer,
// and the views that split_delta hands out point into the caller's delta.
#pragma once

#include <cstdint>

#include "common/bytes.h"
#include "common/failure.h"
#include "delta/delta_format.h"

namespace ckpt {

// One finished zlib stream (level 9, 32 KiB window, memory level 8, default
// strategy) of `text` into `out`, which is replaced. Fails when zlib reports
// an error, when the text is 4 GiB or longer, or when the stream would not
// fit the header's 32-bit length field.
bool deflate_manifest(ByteView text, Bytes& out);

// Writes the magic and `manifest_length`.
void put_delta_header(std::uint32_t manifest_length, std::uint8_t out[kDeltaHeaderSize]);

// Checks a delta's first `head_size` bytes (8 suffice) against the file's
// size: Fail::none and the manifest length when they make a delta's
// container, else why not.
FailWhat check_delta_header(const std::uint8_t* head, std::size_t head_size, std::uint64_t file_size,
                            std::uint32_t* manifest_length);

// Checks the header and the manifest length against `delta`'s size. On
// success `manifest` is the M bytes behind the header and `frame` everything
// after them (either may be empty).
bool split_delta(ByteView delta, ByteView& manifest, ByteView& frame);

}  // namespace ckpt
