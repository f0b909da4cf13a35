/*
 * Reads a delta from a buffer or an open file through one callback type, DeltaBytes, so the
 * parsing code is the same for both. read_delta_head checks the container, inflates the manifest,
 * bounds its text and only then hands it to the caller's parser. The DeltaHead it fills gives the
 * offsets from which delta_frame cuts the frame as a view, copying nothing. The remaining
 * functions put a reason to a frame that is refused or did not decode.
 */
#include "delta/delta_reader.h"

#include <cstring>

#include "archive/archive_index.h"
#include "delta/delta_container.h"
#include "delta/delta_failure.h"
#include "delta/delta_format.h"
#include "common/work_control.h"

namespace ckpt {
namespace {

bool read_buffer(void* context, std::uint64_t offset, std::size_t size, std::uint8_t* out) {
  const ByteView& v = *static_cast<const ByteView*>(context);
  // Compares by subtraction because offset + size could wrap: with 10 bytes, offset 8 and size 4,
  // only 2 remain and the read is refused.
  if (offset > v.size || size > v.size - offset) return false;
  if (size != 0) std::memcpy(out, v.data + offset, size);
  return true;
}

bool read_range(void* context, std::uint64_t offset, std::size_t size, std::uint8_t* out) {
  auto& file = *static_cast<FileRange*>(context);
  // Checked before the cast below, which would cut a large offset short where size_t has 32 bits.
  if (offset > file.size) return false;
  return read_file_range(file, static_cast<std::size_t>(offset), size, out);
}

bool read_slice(void* context, std::uint64_t offset, std::size_t size, std::uint8_t* out) {
  const DeltaSlice& s = *static_cast<const DeltaSlice*>(context);
  // No bound of its own is needed: the frame runs to the end of the bytes, so the underlying
  // read's check covers it.
  return s.bytes->read(s.bytes->context, s.start + offset, size, out);
}

DeltaRead refuse(Failure* why, FailWhat what) {
  note(why, what);
  return DeltaRead::failed;
}

// Why a file with another start than a delta's is not one: a model file
// given in its place is told from its first bytes.
FailWhat not_a_delta(const DeltaBytes& bytes) {
  std::uint8_t head[kModelHeadSize] = {};
  if (bytes.size < sizeof head || !bytes.read(bytes.context, 0, sizeof head, head)) return DeltaFail::not_delta;
  return starts_like_model(head, sizeof head) ? DeltaFail::looks_like_model : DeltaFail::not_delta;
}

}  // namespace

DeltaBytes delta_bytes_of(const ByteView& buffer) {
  // The context is the address of the view itself, so the ByteView object must stay alive, not
  // just its data. read_buffer casts it back to const.
  return DeltaBytes{&read_buffer, const_cast<ByteView*>(&buffer), buffer.size};
}

DeltaBytes delta_bytes_of(FileRange& range) { return DeltaBytes{&read_range, &range, range.size}; }

FailWhat delta_container_failure(const DeltaBytes& bytes, std::uint32_t* manifest_length) {
  std::uint8_t header[kDeltaHeaderSize] = {};
  // A file shorter than a header is read as far as it goes, so it gets the header check's verdict
  // instead of a read error.
  const std::size_t header_size = bytes.size < sizeof header ? static_cast<std::size_t>(bytes.size) : sizeof header;
  if (!bytes.read(bytes.context, 0, header_size, header)) return Fail::read_error;
  std::uint32_t length = 0;
  const FailWhat container = check_delta_header(header, header_size, bytes.size, &length);
  if (container == DeltaFail::not_delta) return not_a_delta(bytes);
  if (manifest_length != nullptr) *manifest_length = length;
  return container;
}

bool file_starts_as_delta(const std::string& path) {
  FileRange file;
  std::uint8_t magic[sizeof kDeltaMagic] = {};
  return open_file_range(path, file) && read_file_range(file, 0, sizeof magic, magic) &&
         std::memcmp(magic, kDeltaMagic, sizeof magic) == 0;
}

std::uint64_t DeltaHead::manifest_offset() const { return kDeltaHeaderSize; }
// Widened before adding, so a manifest length near 4 GiB cannot wrap in 32 bits.
std::uint64_t DeltaHead::frame_offset() const { return kDeltaHeaderSize + std::uint64_t{manifest_length}; }
// Unsigned: frame_offset() must not exceed file_size, or the result wraps.
std::uint64_t DeltaHead::frame_length() const { return file_size - frame_offset(); }

DeltaRead read_delta_head(const DeltaBytes& bytes, const ManifestParser& parser, DeltaHead& head, Failure* why) {
  head.file_size = bytes.size;
  const FailWhat container = delta_container_failure(bytes, &head.manifest_length);
  if (container != Fail::none) return refuse(why, container);
  // Without a manifest the parser is not called; the manifest stays empty and text_length 0.
  if (head.manifest_length == 0) return DeltaRead::ok;

  Bytes stored(head.manifest_length);
  if (!bytes.read(bytes.context, head.manifest_offset(), stored.size(), stored.data())) {
    return refuse(why, Fail::read_error);
  }
  Bytes text;
  // A text longer than any manifest create_delta writes is refused while it
  // inflates: a few MB of forged delta could otherwise ask for 4 GiB.
  if (!inflate_bytes(stored.data(), stored.size(), text, 0, kMaxManifestTextSize)) {
    return refuse(why, DeltaFail::manifest_not_zlib);
  }
  // Swapping releases the compressed copy's memory before parsing; clear() would normally keep the
  // capacity.
  Bytes().swap(stored);
  head.text_length = text.size();
  // Before the parser allocates anything for it.
  if (!manifest_text_within_bounds(view_of(text))) return refuse(why, DeltaFail::manifest_too_large);
  if (!parser.parse(view_of(text), parser.context, &head.manifest)) {
    note(why, Fail::out_of_memory);
    return DeltaRead::stopped;
  }
  return DeltaRead::ok;
}

FrameBytes delta_frame(const DeltaBytes& bytes, const DeltaHead& head, DeltaSlice& slice) {
  // The slice points at `bytes`, so that object must outlive the returned frame too.
  slice = DeltaSlice{&bytes, head.frame_offset()};
  return FrameBytes{&read_slice, &slice, head.frame_length()};
}

bool describe_delta_frame(const FrameBytes& frame, FrameInfo& info, Failure* why) {
  // Told apart here because describe_model_frame returns the same false for an empty frame as for
  // a damaged one.
  if (frame.size == 0) {
    note(why, DeltaFail::frame_missing);
    return false;
  }
  if (!describe_model_frame(frame, info)) {
    note(why, DeltaFail::frame_damaged);
    return false;
  }
  return true;
}

FailWhat frame_failure(const FrameBytes& frame) {
  // Asked first, since a stopped decode also fails on an intact frame and would be blamed on the
  // base.
  if (work_stopped()) return Fail::stopped;
  Failure why;
  FrameInfo info;
  // By elimination: when the headers hold up, the base is named as the cause.
  return describe_delta_frame(frame, info, &why) ? DeltaFail::frame_against_other_base : why.what;
}

FailWhat frame_view_failure(ByteView frame) {
  return frame_failure(FrameBytes{&read_buffer, &frame, frame.size});
}

}  // namespace ckpt
