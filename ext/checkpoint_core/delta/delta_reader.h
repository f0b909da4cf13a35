// Reading a delta, the same way for apply and for info: its header, its
// manifest (inflated, bounded, then parsed by the caller's JSON step) and
// its model frame's headers, over any byte source (a buffer or an open
// file read range by range).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "delta/manifest.h"
#include "delta/model_frame.h"
#include "common/bytes.h"
#include "common/failure.h"
#include "io/file_access.h"

namespace ckpt {

// Parses the manifest's JSON text into `manifest` (empty on entry).
// Returns false to stop the operation (the interpreter raised).
struct ManifestParser {
  bool (*parse)(ByteView text, void* context, DeltaManifest* manifest);
  void* context;
};

// A delta's bytes: `read` copies `size` bytes at `offset` into `out`, false
// when they are not there or cannot be read.
struct DeltaBytes {
  bool (*read)(void* context, std::uint64_t offset, std::size_t size, std::uint8_t* out);
  void* context;
  std::uint64_t size;
};

// The bytes of a buffer, which must outlive the result.
DeltaBytes delta_bytes_of(const ByteView& buffer);

// The bytes of a file, read range by range while `range` is open.
DeltaBytes delta_bytes_of(FileRange& range);

// Why the container that `bytes` begin with is not a delta's (a model
// file given in its place is named as such), from its first bytes and its
// size alone; Fail::none, with the manifest's length when asked for,
// when it is one.
FailWhat delta_container_failure(const DeltaBytes& bytes, std::uint32_t* manifest_length = nullptr);

// True when the file at `path` begins as a delta does, read from its first
// bytes; false too when it cannot be read (the read that follows says why).
bool file_starts_as_delta(const std::string& path);

// What the header and the manifest say.
struct DeltaHead {
  std::uint64_t file_size = 0;
  std::uint32_t manifest_length = 0;  // compressed, 0 for no manifest
  std::size_t text_length = 0;        // the manifest's JSON text
  DeltaManifest manifest;

  std::uint64_t manifest_offset() const;
  std::uint64_t frame_offset() const;
  std::uint64_t frame_length() const;
};

enum class DeltaRead { ok, failed, stopped };

// Reads the header and the manifest. failed: `*why` says what apply refuses
// (a model file given as the delta is named as such). stopped: the parser
// asked to stop.
DeltaRead read_delta_head(const DeltaBytes& bytes, const ManifestParser& parser, DeltaHead& head,
                          Failure* why = nullptr);

// The frame: everything after the manifest. `slice` holds the context of
// the result and must outlive it.
struct DeltaSlice {
  const DeltaBytes* bytes;
  std::uint64_t start;
};
FrameBytes delta_frame(const DeltaBytes& bytes, const DeltaHead& head, DeltaSlice& slice);

// The frame's headers and block headers, as the decoder checks them before
// decoding: false, with frame_missing or frame_damaged noted, when it would
// refuse them.
bool describe_delta_frame(const FrameBytes& frame, FrameInfo& info, Failure* why = nullptr);

// Why a frame did not decode: frame_missing, frame_damaged (not one whole
// frame) or frame_against_other_base; stopped when the work was stopped.
FailWhat frame_failure(const FrameBytes& frame);
FailWhat frame_view_failure(ByteView frame);

}  // namespace ckpt
