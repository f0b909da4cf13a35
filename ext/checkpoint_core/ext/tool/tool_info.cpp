// Tool.delta_info: the delta described by the core (delta/delta_info.h) as
// a Hash, for the tool's `info` to print.
#include <ruby.h>

#include <string>

#include "delta/delta_failure.h"
#include "delta/delta_format.h"
#include "delta/delta_info.h"
#include "ext/manifest_json.h"
#include "ext/ruby_support.h"
#include "ext/tool/tool_support.h"

namespace ckpt {
namespace {

// N counts the literal's closing zero, so "size" has N = 5 and a key of 4 bytes. The String points
// at the literal without copying it, which is why only literals, alive for the whole run, may be
// passed.
template <std::size_t N>
void set(VALUE hash, const char (&key)[N], VALUE value) {
  rb_hash_aset(hash, rb_utf8_str_new_static(key, N - 1), value);
}

// Copies the bytes into a binary String, so names that are not valid UTF-8 come through unchanged.
// A length beyond `long` raises, so callers have to be under rb_protect.
VALUE bytes_string(const void* data, std::size_t size) {
  return rb_str_new(static_cast<const char*>(data), checked_string_length(size));
}
VALUE bytes_string(ByteView v) { return bytes_string(v.data, v.size); }
VALUE bytes_string(const std::string& s) { return bytes_string(s.data(), s.size()); }

// A value outside the enum also ends at the return after the switch and reads as "base".
const char* source_name(EntrySource source) {
  switch (source) {
    case EntrySource::frame:
      return "frame";
    case EntrySource::carried:
      return "carried";
    case EntrySource::base:
      break;
  }
  return "base";
}

VALUE carried_hash(const std::string& name, const ArchiveEntry& e, bool written) {
  VALUE h = rb_hash_new();
  set(h, "name", bytes_string(name));
  set(h, "written", written ? Qtrue : Qfalse);
  set(h, "method", UINT2NUM(e.method));
  set(h, "crc32", UINT2NUM(e.crc32));
  set(h, "compressed_size", UINT2NUM(e.compressed_size));
  set(h, "uncompressed_size", UINT2NUM(e.uncompressed_size));
  set(h, "local_header_length", SIZET2NUM(e.local_header.size));
  set(h, "central_header_length", SIZET2NUM(e.central_header.size));
  set(h, "data_length", SIZET2NUM(e.payload.size));
  return h;
}

VALUE manifest_hash(const DeltaInfo& info) {
  const DeltaManifest& manifest = info.head.manifest;
  VALUE m = rb_hash_new();
  set(m, "text_length", SIZET2NUM(info.head.text_length));
  set(m, "order_given", info.order_given ? Qtrue : Qfalse);
  VALUE order = rb_ary_new();
  VALUE carried = rb_ary_new();
  // One pass fills both lists. With an order given, a base entry A that is written and a carried
  // entry B that is not give order = [A] and carried = [B with written false]; with no order
  // given, order stays an empty array.
  for (const DeltaEntryInfo& e : info.entries) {
    if (e.carried != nullptr) rb_ary_push(carried, carried_hash(*e.name, *e.carried, e.written));
    if (!info.order_given || !e.written) continue;
    VALUE entry = rb_hash_new();
    set(entry, "name", bytes_string(*e.name));
    set(entry, "source", rb_utf8_str_new_cstr(source_name(e.source)));
    rb_ary_push(order, entry);
  }
  set(m, "order", order);
  set(m, "carried", carried);
  set(m, "preamble", manifest.preamble.empty() ? Qnil : bytes_string(manifest.preamble));
  set(m, "preamble_from_base", info.preamble_from_base ? Qtrue : Qfalse);
  set(m, "preamble_size", SIZET2NUM(kPreambleSize));
  return m;
}

// Under rb_protect: reads the C++ record through a plain pointer.
VALUE info_hash(VALUE p) {
  // The record belongs to info_call's frame, and nothing here owns memory, so a raise halfway
  // leaves it to be destroyed there.
  const DeltaInfo& info = *reinterpret_cast<const DeltaInfo*>(p);
  const DeltaHead& head = info.head;
  VALUE h = rb_hash_new();
  set(h, "size", ULL2NUM(head.file_size));
  VALUE container = rb_hash_new();
  set(container, "magic", rb_utf8_str_new(reinterpret_cast<const char*>(kDeltaMagic), sizeof kDeltaMagic));
  set(container, "manifest_length", UINT2NUM(head.manifest_length));
  set(container, "manifest_offset", ULL2NUM(head.manifest_offset()));
  set(container, "frame_offset", ULL2NUM(head.frame_offset()));
  set(container, "frame_length", ULL2NUM(head.frame_length()));
  set(h, "container", container);
  set(h, "manifest", head.manifest_length != 0 ? manifest_hash(info) : Qnil);

  // A nil below marks a value the frame does not give, which keeps an unknown content size apart
  // from a size of 0.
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

// Holds the C++ objects, so that they are destroyed before t_delta_info re-raises. A nil with
// `*state` 0 means describe_delta refused or memory ran out, and the reason is left to `why`.
VALUE info_call(VALUE* arg, Failure* why, bool* json_raised, int* state) noexcept {
  JsonContext json;
  VALUE result = Qnil;
  try {
    std::string path;
    if (!copy_path_arguments(arg, &path, 1, state)) return Qnil;
    DeltaInfo info;
    if (describe_delta(path, json_manifest_parser(json), info, why) == DeltaRead::ok) {
      // A raise while building the Hash sets `*state` but not `*json_raised`, so it is re-raised
      // instead of becoming a reason.
      result = rb_protect(info_hash, reinterpret_cast<VALUE>(&info), state);
    }
  } catch (...) {
    note(why, Fail::out_of_memory);
  }
  if (json.state) {
    *state = json.state;
    *json_raised = true;
  }
  return *state ? Qnil : result;
}

// Tool.delta_info(path) -> Hash, or [input, reason] when apply would
// refuse the delta before decoding its frame.
VALUE t_delta_info(VALUE, VALUE path) {
  check_path_arguments(&path, 1);
  int state = 0;
  Failure why;
  bool json_raised = false;
  VALUE result = info_call(&path, &why, &json_raised, &state);
  RB_GC_GUARD(path);
  // json_failure_value gives nil for a raise that is not a StandardError, such as NoMemoryError;
  // `state` is still set then and the jump below carries it on.
  if (state && json_raised) {
    const VALUE reason = json_failure_value(Role::delta, DeltaFail::manifest_not_json);
    if (!NIL_P(reason)) return reason;
  }
  if (state) rb_jump_tag(state);
  return NIL_P(result) ? failed_call_value(why) : result;
}

}  // namespace

void define_tool_info(VALUE tool) { rb_define_singleton_method(tool, "delta_info", t_delta_info, 1); }

}  // namespace ckpt
