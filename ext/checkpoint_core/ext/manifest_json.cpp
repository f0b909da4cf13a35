/*
 * Carries a delta's manifest to JSON text and back through the interpreter's JSON library, behind
 * the callbacks given to build_delta and restore_from_delta. Each direction makes its interpreter
 * calls inside one rb_protect; the JsonContext takes the job in and brings the exception state
 * out, along with the generated String. A raise leaves by longjmp, so no C++ object with a
 * destructor may be alive across an interpreter call there. The callbacks only return false after
 * a raise; the context's owner must re-raise from its state.
 */
#include "ext/manifest_json.h"

#include <cstring>
#include <new>

#include "delta/base64.h"
#include "delta/delta_format.h"
#include "ext/ruby_support.h"

namespace ckpt {
namespace {

ID id_json_create = 0;
ID id_generate = 0;
ID id_json_apply = 0;
ID id_parse = 0;
ID id_keys = 0;

// N counts the closing zero, so "c" has N = 2 and gives a String of length 1. The bytes are not
// copied, so the literal must have static storage.
template <std::size_t N>
VALUE key(const char (&literal)[N]) {
  return rb_utf8_str_new_static(literal, N - 1);
}

// ---- generating ----------------------------------------------------------

VALUE base64_string(ByteView bytes) {
  // The String is made at its final length and filled in place, so the encoded text exists once; a
  // length beyond a Ruby long raises before anything is allocated.
  VALUE str = rb_utf8_str_new(nullptr, checked_string_length(base64_encoded_length(bytes.size)));
  base64_encode_into(bytes.data, bytes.size, RSTRING_PTR(str));
  return str;
}

// The interpreter's unsigned conversion: immediate below 2^30, else a Bignum.
VALUE unsigned_value(std::uint32_t v) {
  // With a 32-bit long the largest immediate Integer is 2^30 - 1: 1073741823 passes through
  // INT2FIX, 1073741824 must go to rb_uint2big.
  return v < (1u << 30) ? INT2FIX(v) : rb_uint2big(v);
}

// Empty byte fields are left out, which fill_entry sees as nil and skips. The checksum and both
// sizes are written even when 0, because unsigned_field raises on nil.
VALUE entry_hash(const ArchiveEntry& e) {
  VALUE h = rb_hash_new();
  if (!e.local_header.empty()) rb_hash_aset(h, key(manifest_key::local_header), base64_string(e.local_header));
  if (!e.central_header.empty()) rb_hash_aset(h, key(manifest_key::central_header), base64_string(e.central_header));
  if (!e.payload.empty()) rb_hash_aset(h, key(manifest_key::payload), base64_string(e.payload));
  rb_hash_aset(h, key(manifest_key::method), INT2FIX(e.method));
  rb_hash_aset(h, key(manifest_key::crc32), unsigned_value(e.crc32));
  rb_hash_aset(h, key(manifest_key::compressed_size), unsigned_value(e.compressed_size));
  rb_hash_aset(h, key(manifest_key::uncompressed_size), unsigned_value(e.uncompressed_size));
  return h;
}

// Runs under rb_protect: touches C++ data only through plain pointers.
VALUE generate_text(VALUE arg) {
  // The job pointer is untyped: generate stores a ManifestSource there and parse a ParseJob, so
  // each protected function must cast to its own direction's type.
  const auto& source = *static_cast<const ManifestSource*>(reinterpret_cast<JsonContext*>(arg)->job);
  VALUE json = rb_const_get(rb_cObject, cached_id(id_json_create, "JSON", 4));
  VALUE manifest = rb_hash_new();

  const std::vector<std::string>& names = *source.order;
  VALUE order = rb_ary_new_capa(checked_string_length(names.size()));
  for (std::size_t i = 0; i < names.size(); ++i) {
    rb_ary_push(order, utf8_string(names[i].data(), names[i].size()));
  }
  rb_hash_aset(manifest, key(manifest_key::order), order);

  // Keyed by name, so of two changed entries with the same name the later one stays, while `order`
  // above keeps repeats.
  VALUE files = rb_hash_new();
  for (std::size_t i = 0; i < source.changed.size(); ++i) {
    const ArchiveEntry& e = *source.changed[i];
    VALUE entry = entry_hash(e);
    rb_hash_aset(files, utf8_string(e.name.data(), e.name.size()), entry);
  }
  rb_hash_aset(manifest, key(manifest_key::files), files);

  if (source.preamble.size == kPreambleSize) {
    rb_hash_aset(manifest, key(manifest_key::preamble), base64_string(source.preamble));
  }
  if (!source.main.local.empty() && !source.main.central.empty()) {
    VALUE main = rb_hash_new();
    rb_hash_aset(main, key(manifest_key::local_header), base64_string(source.main.local));
    rb_hash_aset(main, key(manifest_key::central_header), base64_string(source.main.central));
    rb_hash_aset(manifest, key(manifest_key::main_headers), main);
  }
  return rb_funcallv(json, cached_id(id_generate, "generate", 8), 1, &manifest);
}

bool generate(const ManifestSource& source, void* context, ByteView* text) {
  auto& c = *static_cast<JsonContext*>(context);
  c.job = &source;
  VALUE str = rb_protect(generate_text, reinterpret_cast<VALUE>(&c), &c.state);
  // State is tested first since rb_protect returns nil after a raise; a result that is merely no
  // String fails with state still 0, so there is nothing to re-raise.
  if (c.state) return false;
  if (!RB_TYPE_P(str, T_STRING)) return false;
  // Read in place: nothing calls into the interpreter until build_delta has
  // compressed the text, and `c.text` keeps the String reachable.
  c.text = str;
  *text = ByteView{reinterpret_cast<const std::uint8_t*>(RSTRING_PTR(str)),
                   static_cast<std::size_t>(RSTRING_LEN(str))};
  return true;
}

// ---- parsing -------------------------------------------------------------
//
// The helpers below change the manifest record and never call into the
// interpreter; each completes (or reports exhausted memory) before the next
// interpreter call, so a raise never skips a C++ destructor.

bool add_order_name(DeltaManifest* m, const char* name) noexcept {
  // An exception thrown here would have to cross the interpreter's C frames under rb_protect, so
  // exhausted memory becomes false.
  try {
    m->order.emplace_back(name);
    return true;
  } catch (...) {
    return false;
  }
}

// An entry already under this name is reset, so no fields of the two mix. parse_text is done with
// the pointer before it adds the next name.
ArchiveEntry* add_carried_entry(DeltaManifest* m, const char* name) noexcept {
  try {
    ArchiveEntry& e = m->carried[name];
    e = ArchiveEntry{};
    e.name = name;
    return &e;
  } catch (...) {
    return nullptr;
  }
}

// The view refers to the decoded bytes held by the manifest, not to `text`, so the String may be
// collected afterwards.
bool decode_into(DeltaManifest* m, ByteView* field, VALUE text) noexcept {
  try {
    *field = m->keep(base64_decode(RSTRING_PTR(text), static_cast<std::size_t>(RSTRING_LEN(text))));
    return true;
  } catch (...) {
    return false;
  }
}

// "c", "s", "u": low 32 bits of an inline Integer, else of the unsigned
// conversion (nil and non-numbers raise TypeError, out of range RangeError).
std::uint32_t unsigned_field(VALUE v) {
  // An inline -1 becomes 4294967295, and 4294967301 becomes 5 on either path; neither is refused.
  if (FIXNUM_P(v)) return static_cast<std::uint32_t>(static_cast<unsigned long>(FIX2LONG(v)));
  return static_cast<std::uint32_t>(rb_num2ull(v));
}

struct ParseJob {
  ByteView text;
  DeltaManifest* manifest;
};

// A "main" header text is decoded when it is a String short enough to hold
// a usable header; whether the bytes are usable is the rebuild's question.
bool decode_main_header(DeltaManifest* m, ByteView* field, VALUE text) {
  // An unusable text counts as success and leaves the field as it was; false is kept for a decode
  // that threw.
  if (!RB_TYPE_P(text, T_STRING) || !main_header_text_fits(static_cast<std::size_t>(RSTRING_LEN(text)))) {
    return true;
  }
  return decode_into(m, field, text);
}

bool fill_main(VALUE main, DeltaManifest* m) {
  return decode_main_header(m, &m->main.local, rb_hash_aref(main, key(manifest_key::local_header))) &&
         decode_main_header(m, &m->main.central, rb_hash_aref(main, key(manifest_key::central_header)));
}

bool fill_entry(VALUE value, ArchiveEntry* e, DeltaManifest* m) {
  VALUE v = rb_hash_aref(value, key(manifest_key::local_header));
  if (RB_TYPE_P(v, T_STRING) && !decode_into(m, &e->local_header, v)) return false;
  v = rb_hash_aref(value, key(manifest_key::central_header));
  if (RB_TYPE_P(v, T_STRING) && !decode_into(m, &e->central_header, v)) return false;
  v = rb_hash_aref(value, key(manifest_key::payload));
  if (RB_TYPE_P(v, T_STRING) && !decode_into(m, &e->payload, v)) return false;
  v = rb_hash_aref(value, key(manifest_key::method));
  // Optional, unlike the three numbers below, and cut to 16 bits: 65544 is stored as 8.
  if (FIXNUM_P(v)) e->method = static_cast<std::uint16_t>(static_cast<unsigned long>(FIX2LONG(v)));
  e->crc32 = unsigned_field(rb_hash_aref(value, key(manifest_key::crc32)));
  e->compressed_size = unsigned_field(rb_hash_aref(value, key(manifest_key::compressed_size)));
  e->uncompressed_size = unsigned_field(rb_hash_aref(value, key(manifest_key::uncompressed_size)));
  return true;
}

// Runs under rb_protect. Returns Qfalse when our own memory ran out.
VALUE parse_text(VALUE arg) {
  auto& c = *reinterpret_cast<JsonContext*>(arg);
  const auto& job = *static_cast<const ParseJob*>(c.job);
  DeltaManifest* m = job.manifest;

  VALUE json = rb_const_get(rb_cObject, cached_id(id_json_apply, "JSON", 4));
  VALUE text = utf8_string(job.text.data, job.text.size);
  VALUE doc = rb_funcallv(json, cached_id(id_parse, "parse", 5), 1, &text);
  // A document such as [] is valid JSON and succeeds with the manifest untouched; the parts below
  // are likewise skipped when missing or of another type.
  if (!RB_TYPE_P(doc, T_HASH)) return Qtrue;

  VALUE order = rb_hash_aref(doc, key(manifest_key::order));
  if (RB_TYPE_P(order, T_ARRAY)) {
    for (long i = 0; i < RARRAY_LEN(order); ++i) {
      VALUE name = rb_ary_entry(order, i);
      if (!RB_TYPE_P(name, T_STRING)) continue;
      if (!add_order_name(m, rb_string_value_cstr(&name))) return Qfalse;
    }
  }

  VALUE preamble = rb_hash_aref(doc, key(manifest_key::preamble));
  if (RB_TYPE_P(preamble, T_STRING) && !decode_into(m, &m->preamble, preamble)) return Qfalse;

  VALUE main = rb_hash_aref(doc, key(manifest_key::main_headers));
  if (RB_TYPE_P(main, T_HASH) && !fill_main(main, m)) return Qfalse;

  VALUE files = rb_hash_aref(doc, key(manifest_key::files));
  if (RB_TYPE_P(files, T_HASH)) {
    VALUE names = rb_funcallv(files, cached_id(id_keys, "keys", 4), 0, nullptr);
    if (!RB_TYPE_P(names, T_ARRAY)) return Qtrue;
    for (long i = 0; i < RARRAY_LEN(names); ++i) {
      VALUE name = rb_ary_entry(names, i);
      const char* cname = rb_string_value_cstr(&name);
      // Looked up before the entry is added, so a value that is no Hash leaves nothing in
      // `carried`.
      VALUE value = rb_hash_aref(files, name);
      if (!RB_TYPE_P(value, T_HASH)) continue;
      ArchiveEntry* e = add_carried_entry(m, cname);
      if (!e || !fill_entry(value, e, m)) return Qfalse;
    }
  }
  return Qtrue;
}

bool parse(ByteView text, void* context, DeltaManifest* manifest) {
  auto& c = *static_cast<JsonContext*>(context);
  // restore_from_delta has bounded the text (length, values) before this.
  if (!fits_ruby_long(text.size)) return false;
  ParseJob job{text, manifest};
  // `job` lives in this frame, so the context's pointer to it is good only until parse returns.
  c.job = &job;
  VALUE ok = rb_protect(parse_text, reinterpret_cast<VALUE>(&c), &c.state);
  if (c.state) return false;
  return ok == Qtrue;
}

}  // namespace

// Only the context's address is kept, so it must outlive the operation that uses the callbacks.
ManifestGenerator json_manifest_generator(JsonContext& context) { return {&generate, &context}; }
ManifestParser json_manifest_parser(JsonContext& context) { return {&parse, &context}; }

}  // namespace ckpt
