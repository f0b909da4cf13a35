// geometry_sha256: SHA-256 of the uncompressed "model.dat" content, hashed
// by the interpreter's digest library.
//
// A deflated entry is decoded straight into the interpreter String that is
// handed to the digest, so the content exists once; the model file's bytes
// are released before hashing.
#include <climits>
#include <cstring>
#include <string>

#include "archive/archive_index.h"
#include "ext/bindings.h"
#include "ext/ruby_support.h"
#include "fingerprint/geometry_source.h"

namespace ckpt {
namespace {

ID id_digest_module = 0;
ID id_sha256_class = 0;
ID id_hexdigest = 0;

struct NewString {
  const void* data;  // copied when not null
  long length;       // bytes, or the capacity of an empty buffer
};

VALUE new_binary_string(VALUE arg) {
  const auto* s = reinterpret_cast<const NewString*>(arg);
  return s->data ? rb_str_new(static_cast<const char*>(s->data), s->length)
                 : rb_str_buf_new(s->length);
}

VALUE hash_content(VALUE content) {
  rb_require("digest");
  VALUE digest = rb_const_get(rb_cObject, cached_id(id_digest_module, "Digest", 6));
  VALUE sha256 = rb_const_get(digest, cached_id(id_sha256_class, "SHA256", 6));
  return rb_funcallv(sha256, cached_id(id_hexdigest, "hexdigest", 9), 1, &content);
}

// A copy of `bytes` as an interpreter String, or Qnil with *state set when
// the interpreter raised.
VALUE protected_copy(ByteView bytes, int* state) {
  static const char empty[] = "";
  NewString request{bytes.data ? static_cast<const void*>(bytes.data) : empty,
                    static_cast<long>(bytes.size)};
  return rb_protect(new_binary_string, reinterpret_cast<VALUE>(&request), state);
}

// The content of "model.dat" as a new interpreter String; Qnil when it
// cannot be decoded (or the interpreter raised: see *state).
VALUE decode_main_entry(const GeometrySource& source, int* state) {
  const ArchiveEntry& main = *source.main;
  if (main.method != 8) {
    if (!fits_ruby_long(main.payload.size)) return Qnil;
    return protected_copy(main.payload, state);
  }

  // First sized like inflate_bytes' first buffer; when the size hint was too
  // small, inflate_into has measured the content, and a second pass decodes
  // into a String of exactly that length.
  std::size_t capacity = inflate_initial_capacity(main.payload.size, main.uncompressed_size);
  if (!fits_ruby_long(capacity)) capacity = LONG_MAX;
  for (int pass = 0; pass < 2; ++pass) {
    NewString request{nullptr, static_cast<long>(capacity)};
    VALUE str = rb_protect(new_binary_string, reinterpret_cast<VALUE>(&request), state);
    if (*state) return Qnil;
    std::size_t produced = 0;
    const InflateResult result =
        inflate_into(main.payload.data, main.payload.size,
                     reinterpret_cast<std::uint8_t*>(RSTRING_PTR(str)), capacity, &produced);
    if (result == InflateResult::ok) {
      rb_str_set_len(str, static_cast<long>(produced));
      return str;
    }
    if (result == InflateResult::failed || !fits_ruby_long(produced)) return Qnil;
    capacity = produced;
  }
  return Qnil;
}

VALUE fingerprint(VALUE* argument, int* state) noexcept {
  try {
    VALUE content = Qnil;
    {
      std::string path;
      if (!copy_path_arguments(argument, &path, 1, state)) return Qnil;
      GeometrySource source;
      if (!open_geometry_source(path, source)) return Qnil;
      content = decode_main_entry(source, state);
    }  // the model file and the path copy are released before hashing
    if (*state || NIL_P(content)) return Qnil;
    VALUE hex = rb_protect(hash_content, content, state);
    RB_GC_GUARD(content);
    return *state ? Qnil : hex;
  } catch (...) {
    return Qnil;
  }
}

}  // namespace

VALUE m_geometry_sha256(VALUE, VALUE path) {
  check_path_arguments(&path, 1);
  int state = 0;
  VALUE result = fingerprint(&path, &state);
  RB_GC_GUARD(path);
  if (state) rb_jump_tag(state);
  return result;
}

}  // namespace ckpt
