// geometry_sha256: SHA-256 of the uncompressed "model.dat" content, hashed
// by the interpreter's digest library.
//
// The entry is decoded (archive/entry_content) straight into the interpreter
// String that is handed to the digest, so the content exists once; the
// model file's bytes are released before hashing.
#include <climits>
#include <string>

#include "archive/entry_content.h"
#include "ext/bindings.h"
#include "ext/ruby_support.h"
#include "fingerprint/geometry_source.h"

namespace ckpt {
namespace {

ID id_digest_module = 0;
ID id_sha256_class = 0;
ID id_hexdigest = 0;

struct NewString {
  long capacity;
};

VALUE new_binary_string(VALUE arg) {
  return rb_str_buf_new(reinterpret_cast<const NewString*>(arg)->capacity);
}

VALUE hash_content(VALUE content) {
  rb_require("digest");
  VALUE digest = rb_const_get(rb_cObject, cached_id(id_digest_module, "Digest", 6));
  VALUE sha256 = rb_const_get(digest, cached_id(id_sha256_class, "SHA256", 6));
  return rb_funcallv(sha256, cached_id(id_hexdigest, "hexdigest", 9), 1, &content);
}

// Hands the content decoder an interpreter String of the size it asks for;
// null, with *state set, when the interpreter raised.
struct StringBuffer {
  VALUE str;
  int* state;
};

std::uint8_t* allocate_string(void* context, std::size_t size) {
  auto* buffer = static_cast<StringBuffer*>(context);
  NewString request{static_cast<long>(size)};
  VALUE str = rb_protect(new_binary_string, reinterpret_cast<VALUE>(&request), buffer->state);
  if (*buffer->state) return nullptr;
  buffer->str = str;
  return reinterpret_cast<std::uint8_t*>(RSTRING_PTR(str));
}

// The content of "model.dat" as a new interpreter String; Qnil when it
// cannot be decoded (or the interpreter raised: see *state).
VALUE decode_main_entry(const GeometrySource& source, int* state) {
  StringBuffer buffer{Qnil, state};
  std::size_t length = 0;
  const ContentBuffer sink{allocate_string, &buffer, static_cast<std::size_t>(LONG_MAX)};
  if (decode_entry_content(*source.main, sink, &length) != ContentResult::ok) return Qnil;
  rb_str_set_len(buffer.str, static_cast<long>(length));
  return buffer.str;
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
