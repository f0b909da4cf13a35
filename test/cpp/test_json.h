// A small JSON generator and parser for the manifest, so that build_delta
// and restore_from_delta run without an interpreter (C++ tests and fuzz
// targets). The generator writes the compact text the interpreter's library
// writes for a manifest; the parser reads a manifest the way the Ruby-facing
// layer does: members of unexpected types are ignored, and where that layer
// would raise (a zero byte in a name, a missing or non-integer "c", "s" or
// "u", a text that is not JSON) it stops the operation.
//
// The parser allocates one node per value and recurses once per nesting
// level, up to kMaxDepth; restore_from_delta bounds the values and the
// nesting of a text before it is parsed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "delta/base64.h"
#include "delta/delta_format.h"
#include "delta/delta_ops.h"
#include "delta/manifest.h"

namespace ckpt {
namespace test_json {

// ---- generating ----------------------------------------------------------

inline void append_string(std::string& out, const char* data, std::size_t size) {
  static const char hex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < size; ++i) {
    const unsigned char c = static_cast<unsigned char>(data[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}
inline void append_string(std::string& out, const std::string& s) {
  append_string(out, s.data(), s.size());
}

inline void append_key(std::string& out, const char* key, bool& first) {
  if (!first) out += ',';
  first = false;
  append_string(out, key, std::strlen(key));
  out += ':';
}

inline void append_base64(std::string& out, const char* key, ByteView bytes, bool& first) {
  if (bytes.empty()) return;
  append_key(out, key, first);
  out += '"';
  out += base64_encode(bytes.data, bytes.size);
  out += '"';
}

inline void append_number(std::string& out, const char* key, std::uint32_t v, bool& first) {
  append_key(out, key, first);
  out += std::to_string(v);
}

inline std::string manifest_text(const ManifestSource& source) {
  std::string out = "{\"order\":[";
  for (std::size_t i = 0; i < source.order->size(); ++i) {
    if (i) out += ',';
    append_string(out, (*source.order)[i]);
  }
  out += "],\"files\":{";
  for (std::size_t i = 0; i < source.changed.size(); ++i) {
    const ArchiveEntry& e = *source.changed[i];
    if (i) out += ',';
    append_string(out, e.name);
    out += ":{";
    bool first = true;
    append_base64(out, manifest_key::local_header, e.local_header, first);
    append_base64(out, manifest_key::central_header, e.central_header, first);
    append_base64(out, manifest_key::payload, e.payload, first);
    append_number(out, manifest_key::method, e.method, first);
    append_number(out, manifest_key::crc32, e.crc32, first);
    append_number(out, manifest_key::compressed_size, e.compressed_size, first);
    append_number(out, manifest_key::uncompressed_size, e.uncompressed_size, first);
    out += '}';
  }
  out += '}';
  if (source.preamble.size == kPreambleSize) {
    out += ",\"h69\":\"";
    out += base64_encode(source.preamble.data, source.preamble.size);
    out += '"';
  }
  if (!source.main.local.empty() && !source.main.central.empty()) {
    out += ",\"main\":{";
    bool first = true;
    append_base64(out, manifest_key::local_header, source.main.local, first);
    append_base64(out, manifest_key::central_header, source.main.central, first);
    out += '}';
  }
  out += '}';
  return out;
}

// ---- parsing -------------------------------------------------------------

struct Value {
  enum Kind { null, boolean, integer, other_number, string, array, object } kind = null;
  bool negative = false;
  bool wide = false;           // an integer beyond 64 bits
  std::uint64_t magnitude = 0;  // of an integer
  std::string text;             // of a string
  std::vector<Value> items;     // of an array; of an object: its values
  std::vector<std::string> keys;  // of an object, parallel to `items`

  // The value of the last member named `key` (as a Hash keeps it), or null.
  const Value* member(const char* key) const {
    for (std::size_t i = keys.size(); i-- > 0;) {
      if (keys[i] == key) return &items[i];
    }
    return nullptr;
  }
  // Two's complement low bits of an integer that fits 64 bits.
  std::uint64_t low_bits() const { return negative ? ~magnitude + 1 : magnitude; }
};

class Parser {
 public:
  static constexpr int kMaxDepth = 128;

  Parser(const char* data, std::size_t size) : p_(data), end_(data + size) {}

  // The whole text as one value; false when it is not JSON.
  bool parse_document(Value& out) {
    if (!parse_value(out, 0)) return false;
    skip_space();
    return p_ == end_;
  }

 private:
  const char* p_;
  const char* end_;

  // Whitespace and the comments the interpreter's parser also skips.
  void skip_space() {
    for (;;) {
      while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
      if (end_ - p_ >= 2 && p_[0] == '/' && p_[1] == '*') {
        const char* q = p_ + 2;
        while (end_ - q >= 2 && !(q[0] == '*' && q[1] == '/')) ++q;
        if (end_ - q < 2) return;  // unterminated: left for the caller to reject
        p_ = q + 2;
      } else if (end_ - p_ >= 2 && p_[0] == '/' && p_[1] == '/') {
        const char* q = p_ + 2;
        while (q < end_ && *q != '\n') ++q;
        if (q == end_) return;
        p_ = q + 1;
      } else {
        return;
      }
    }
  }

  bool literal(const char* word) {
    const std::size_t n = std::strlen(word);
    if (static_cast<std::size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
    p_ += n;
    return true;
  }

  static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool hex4(std::uint32_t& v) {
    if (end_ - p_ < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = hex_digit(p_[i]);
      if (d < 0) return false;
      v = v * 16 + static_cast<std::uint32_t>(d);
    }
    p_ += 4;
    return true;
  }

  static void append_utf8(std::string& s, std::uint32_t cp) {
    if (cp < 0x80) {
      s += static_cast<char>(cp);
    } else if (cp < 0x800) {
      s += static_cast<char>(0xC0 | (cp >> 6));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      s += static_cast<char>(0xE0 | (cp >> 12));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      s += static_cast<char>(0xF0 | (cp >> 18));
      s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  bool parse_string(std::string& out) {
    ++p_;  // the opening quote
    while (p_ < end_) {
      const char c = *p_++;
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (p_ == end_) return false;
      const char e = *p_++;
      switch (e) {
        case '"': case '\\': case '/': out += e; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::uint32_t cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp < 0xDC00 && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
            const char* save = p_;
            p_ += 2;
            std::uint32_t low;
            if (hex4(low) && low >= 0xDC00 && low < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            } else {
              p_ = save;
            }
          }
          append_utf8(out, cp);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  bool parse_number(Value& out) {
    if (p_ < end_ && *p_ == '-') {
      out.negative = true;
      ++p_;
    }
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
    const bool leading_zero = *p_ == '0';
    std::uint64_t m = 0;
    bool wide = false;
    const char* digits = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
      const std::uint64_t d = static_cast<std::uint64_t>(*p_ - '0');
      if (m > (UINT64_MAX - d) / 10) wide = true;
      m = m * 10 + d;
      ++p_;
    }
    if (leading_zero && p_ - digits > 1) return false;
    bool fraction = false;
    if (p_ < end_ && *p_ == '.') {
      fraction = true;
      ++p_;
      if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      fraction = true;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    out.kind = fraction ? Value::other_number : Value::integer;
    out.magnitude = m;
    out.wide = wide || (out.negative && m > (std::uint64_t{1} << 63));
    return true;
  }

  bool parse_value(Value& out, int depth) {
    if (depth > kMaxDepth) return false;
    skip_space();
    if (p_ == end_) return false;
    const char c = *p_;
    if (c == '"') {
      out.kind = Value::string;
      return parse_string(out.text);
    }
    if (c == '[' || c == '{') {
      const bool is_object = c == '{';
      out.kind = is_object ? Value::object : Value::array;
      ++p_;
      skip_space();
      const char close = is_object ? '}' : ']';
      if (p_ < end_ && *p_ == close) {
        ++p_;
        return true;
      }
      for (;;) {
        if (is_object) {
          skip_space();
          if (p_ == end_ || *p_ != '"') return false;
          out.keys.emplace_back();
          if (!parse_string(out.keys.back())) return false;
          skip_space();
          if (p_ == end_ || *p_ != ':') return false;
          ++p_;
        }
        out.items.emplace_back();
        if (!parse_value(out.items.back(), depth + 1)) return false;
        skip_space();
        if (p_ == end_) return false;
        if (*p_ == close) {
          ++p_;
          return true;
        }
        if (*p_ != ',') return false;
        ++p_;
      }
    }
    if (literal("true") || literal("false")) {
      out.kind = Value::boolean;
      return true;
    }
    if (literal("null")) return true;
    return parse_number(out);
  }
};

// The interpreter keeps integers of 63 bits inline ("Fixnum").
inline bool is_fixnum(const Value& v) {
  if (v.kind != Value::integer || v.wide) return false;
  return v.negative ? v.magnitude <= (std::uint64_t{1} << 62) : v.magnitude < (std::uint64_t{1} << 62);
}

// "c", "s", "u": low 32 bits of an integer; anything else stops (where the
// interpreter's conversion raises).
inline bool unsigned_field(const Value* v, std::uint32_t& out) {
  if (v == nullptr || v->kind != Value::integer || v->wide) return false;
  if (v->negative && !is_fixnum(*v)) return false;
  out = static_cast<std::uint32_t>(v->low_bits());
  return true;
}

// `knows_main` false reads as a reader that knows only "order", "files" and
// "h69" and ignores every other member.
inline bool fill_manifest(const Value& doc, DeltaManifest& m, bool knows_main = true) {
  if (doc.kind != Value::object) return true;
  if (const Value* order = doc.member(manifest_key::order); order && order->kind == Value::array) {
    for (const Value& name : order->items) {
      if (name.kind != Value::string) continue;
      if (name.text.find('\0') != std::string::npos) return false;
      m.order.push_back(name.text);
    }
  }
  if (const Value* h69 = doc.member(manifest_key::preamble); h69 && h69->kind == Value::string) {
    m.preamble = m.keep(base64_decode(h69->text.data(), h69->text.size()));
  }
  if (const Value* main = doc.member(manifest_key::main_headers); knows_main && main && main->kind == Value::object) {
    const auto header = [&](const char* key, ByteView& field) {
      const Value* s = main->member(key);
      if (s && s->kind == Value::string && main_header_text_fits(s->text.size())) {
        field = m.keep(base64_decode(s->text.data(), s->text.size()));
      }
    };
    header(manifest_key::local_header, m.main.local);
    header(manifest_key::central_header, m.main.central);
  }
  const Value* files = doc.member(manifest_key::files);
  if (files == nullptr || files->kind != Value::object) return true;
  std::map<std::string, std::size_t> last;  // a Hash keeps the last value of a key
  for (std::size_t i = 0; i < files->keys.size(); ++i) last[files->keys[i]] = i;
  for (const auto& [name, index] : last) {
    if (name.find('\0') != std::string::npos) return false;
    const Value& v = files->items[index];
    if (v.kind != Value::object) continue;
    ArchiveEntry e;
    e.name = name;
    const auto bytes = [&](const char* key, ByteView& field) {
      const Value* s = v.member(key);
      if (s && s->kind == Value::string) field = m.keep(base64_decode(s->text.data(), s->text.size()));
    };
    bytes(manifest_key::local_header, e.local_header);
    bytes(manifest_key::central_header, e.central_header);
    bytes(manifest_key::payload, e.payload);
    const Value* method = v.member(manifest_key::method);
    if (method && is_fixnum(*method)) e.method = static_cast<std::uint16_t>(method->low_bits());
    if (!unsigned_field(v.member(manifest_key::crc32), e.crc32) ||
        !unsigned_field(v.member(manifest_key::compressed_size), e.compressed_size) ||
        !unsigned_field(v.member(manifest_key::uncompressed_size), e.uncompressed_size)) {
      return false;
    }
    m.carried[name] = e;
  }
  return true;
}

// ---- the seam ------------------------------------------------------------

// One context for both directions. `forced_text`, when set, replaces what
// the generator would write; `parse_calls` counts the parser's calls.
struct Json {
  std::string text;
  const std::string* forced_text = nullptr;
  ByteView forced_view{};  // a text the test owns elsewhere (for huge sizes)
  bool use_view = false;
  bool knows_main = true;  // false: the parser ignores "main"
  int parse_calls = 0;

  ManifestGenerator generator() { return {&Json::generate, this}; }
  ManifestParser parser() { return {&Json::parse, this}; }

  static bool generate(const ManifestSource& source, void* context, ByteView* out) {
    auto& self = *static_cast<Json*>(context);
    if (self.use_view) {
      *out = self.forced_view;
      return true;
    }
    self.text = self.forced_text ? *self.forced_text : manifest_text(source);
    *out = view_of(self.text);
    return true;
  }

  static bool parse(ByteView text, void* context, DeltaManifest* manifest) {
    auto& self = *static_cast<Json*>(context);
    ++self.parse_calls;
    Value doc;
    Parser parser(reinterpret_cast<const char*>(text.data), text.size);
    if (!parser.parse_document(doc)) return false;
    return fill_manifest(doc, *manifest, self.knows_main);
  }
};

}  // namespace test_json
}  // namespace ckpt
