// The tool's look at a delta: its container, its manifest as apply reads
// it and its frame's header and block headers, from the file's headers
// alone (the frame's content is never read).
#include <ruby.h>

#include <string>

#include "archive/archive_index.h"
#include "delta/delta_container.h"
#include "delta/delta_format.h"
#include "delta/delta_ops.h"
#include "delta/manifest.h"
#include "delta/model_frame.h"
#include "ext/manifest_json.h"
#include "ext/ruby_support.h"
#include "ext/tool_support.h"
#include "io/file_access.h"

namespace ckpt {
namespace {

struct DeltaInfo {
  std::size_t file_size = 0;
  std::uint32_t manifest_length = 0;
  std::size_t text_length = 0;
  DeltaManifest manifest;
  FrameInfo frame;
};

struct RangeRead {
  FileRange* file;
  std::uint64_t start;
};

bool read_frame_bytes(void* context, std::uint64_t offset, std::size_t size, std::uint8_t* out) {
  auto& r = *static_cast<RangeRead*>(context);
  return read_file_range(*r.file, static_cast<std::size_t>(r.start + offset), size, out);
}

// Fills `info`; false with `*why` set when apply would refuse the delta
// for its container, manifest or frame. The JSON parser may raise: then
// `json.state` is set.
bool read_delta_info(const std::string& path, DeltaInfo& info, JsonContext& json, Failure* why) {
  why->input = FailInput::delta;
  FileRange file;
  if (!open_file_range(path, file, why)) return false;
  info.file_size = file.size;
  std::uint8_t head[kDeltaHeaderSize] = {};
  const std::size_t head_size = file.size < sizeof head ? file.size : sizeof head;
  if (!read_file_range(file, 0, head_size, head)) {
    note(why, FailWhat::read_error);
    return false;
  }
  const FailWhat container = check_delta_header(head, head_size, file.size, &info.manifest_length);
  if (container == FailWhat::not_delta) {
    // Only here is the whole file read: to tell a model file given in the
    // wrong place from anything else.
    Bytes whole;
    note(why, read_file_bytes(path, whole) ? delta_or_model(view_of(whole)) : FailWhat::not_delta);
    return false;
  }
  if (container != FailWhat::none) {
    note(why, container);
    return false;
  }
  if (info.manifest_length != 0) {
    Bytes stored(info.manifest_length);
    if (!read_file_range(file, kDeltaHeaderSize, stored.size(), stored.data())) {
      note(why, FailWhat::read_error);
      return false;
    }
    Bytes text;
    if (!inflate_bytes(stored.data(), stored.size(), text, 0, kMaxManifestTextSize)) {
      note(why, FailWhat::manifest_not_zlib);
      return false;
    }
    info.text_length = text.size();
    if (!manifest_text_within_bounds(view_of(text))) {
      note(why, FailWhat::manifest_too_large);
      return false;
    }
    const ManifestParser parser = json_manifest_parser(json);
    if (!parser.parse(view_of(text), parser.context, &info.manifest)) {
      note(why, FailWhat::out_of_memory);
      return false;
    }
  }
  const std::uint64_t frame_start = kDeltaHeaderSize + std::uint64_t{info.manifest_length};
  RangeRead range{&file, frame_start};
  const FrameBytes frame{&read_frame_bytes, &range, file.size - frame_start};
  if (frame.size == 0) {
    note(why, FailWhat::frame_missing);
    return false;
  }
  if (!describe_model_frame(frame, info.frame)) {
    note(why, FailWhat::frame_damaged);
    return false;
  }
  return true;
}

template <std::size_t N>
void set(VALUE hash, const char (&key)[N], VALUE value) {
  rb_hash_aset(hash, rb_utf8_str_new_static(key, N - 1), value);
}

VALUE bytes_string(ByteView v) {
  return rb_str_new(reinterpret_cast<const char*>(v.data), checked_string_length(v.size));
}

VALUE entry_hash(const ArchiveEntry& e) {
  VALUE h = rb_hash_new();
  set(h, "name", bytes_string(ByteView{reinterpret_cast<const std::uint8_t*>(e.name.data()), e.name.size()}));
  set(h, "method", UINT2NUM(e.method));
  set(h, "crc32", UINT2NUM(e.crc32));
  set(h, "compressed_size", UINT2NUM(e.compressed_size));
  set(h, "uncompressed_size", UINT2NUM(e.uncompressed_size));
  set(h, "local_header_length", SIZET2NUM(e.local_header.size));
  set(h, "central_header_length", SIZET2NUM(e.central_header.size));
  set(h, "data_length", SIZET2NUM(e.payload.size));
  return h;
}

// Under rb_protect: reads the C++ record through a plain pointer.
VALUE info_hash(VALUE p) {
  const DeltaInfo& info = *reinterpret_cast<const DeltaInfo*>(p);
  VALUE h = rb_hash_new();
  set(h, "size", SIZET2NUM(info.file_size));
  VALUE container = rb_hash_new();
  set(container, "magic", rb_utf8_str_new(reinterpret_cast<const char*>(kDeltaMagic), sizeof kDeltaMagic));
  set(container, "manifest_length", UINT2NUM(info.manifest_length));
  set(container, "frame_offset", SIZET2NUM(kDeltaHeaderSize + info.manifest_length));
  set(container, "frame_length", SIZET2NUM(info.file_size - kDeltaHeaderSize - info.manifest_length));
  set(h, "container", container);

  if (info.manifest_length != 0) {
    VALUE m = rb_hash_new();
    set(m, "text_length", SIZET2NUM(info.text_length));
    VALUE order = rb_ary_new();
    for (const std::string& name : info.manifest.order) {
      rb_ary_push(order, bytes_string(ByteView{reinterpret_cast<const std::uint8_t*>(name.data()), name.size()}));
    }
    set(m, "order", order);
    VALUE carried = rb_ary_new();
    for (const auto& kv : info.manifest.carried) rb_ary_push(carried, entry_hash(kv.second));
    set(m, "carried", carried);
    set(m, "preamble", info.manifest.preamble.empty() ? Qnil : bytes_string(info.manifest.preamble));
    set(h, "manifest", m);
  } else {
    set(h, "manifest", Qnil);
  }

  const FrameInfo& f = info.frame;
  VALUE frame = rb_hash_new();
  set(frame, "content_size", f.content_size_known ? ULL2NUM(f.content_size) : Qnil);
  set(frame, "window_size", ULL2NUM(f.window_size));
  set(frame, "single_segment", f.single_segment ? Qtrue : Qfalse);
  set(frame, "checksum", f.checksum ? Qtrue : Qfalse);
  set(frame, "checksum_value", f.checksum ? UINT2NUM(f.checksum_value) : Qnil);
  set(frame, "dictionary_id", UINT2NUM(f.dictionary_id));
  set(frame, "blocks", ULL2NUM(f.blocks));
  set(h, "frame", frame);
  return h;
}

VALUE info_call(VALUE* arg, Failure* why, int* state) noexcept {
  JsonContext json;
  VALUE result = Qnil;
  try {
    std::string path;
    if (!copy_path_arguments(arg, &path, 1, state)) return Qnil;
    DeltaInfo info;
    if (read_delta_info(path, info, json, why)) {
      result = rb_protect(info_hash, reinterpret_cast<VALUE>(&info), state);
    }
  } catch (...) {
    note(why, FailWhat::out_of_memory);
  }
  if (json.state) *state = json.state;
  return *state ? Qnil : result;
}

// Tool.delta_info(path) -> Hash, or [input, reason] when apply would
// refuse the delta before decoding its frame.
VALUE t_delta_info(VALUE, VALUE path) {
  check_path_arguments(&path, 1);
  int state = 0;
  Failure why;
  VALUE result = info_call(&path, &why, &state);
  RB_GC_GUARD(path);
  if (state) rb_jump_tag(state);
  if (!NIL_P(result)) return result;
  if (!failed(&why)) note(&why, FailWhat::out_of_memory);
  return failure_value(why);
}

}  // namespace

void define_tool_info(VALUE tool) { rb_define_singleton_method(tool, "delta_info", t_delta_info, 1); }

}  // namespace ckpt
