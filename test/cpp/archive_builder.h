// Hand-built model files for tests: a 69-byte preamble followed by a ZIP
// archive laid out as local headers with their data, the central directory
// and an end record. Every field can be forced to a chosen (also wrong)
// value, and the positions of all records are returned so that a test can
// corrupt bytes after building. Plain inline functions, no test framework.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "zlib_reference.h"

namespace ckpt {
namespace test_archive {

constexpr std::size_t kPreamble = 69;

inline void put_u16(std::string& s, std::size_t pos, std::uint16_t v) {
  s[pos] = static_cast<char>(v & 0xFF);
  s[pos + 1] = static_cast<char>(v >> 8);
}
inline void put_u32(std::string& s, std::size_t pos, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[pos + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
inline void append_u16(std::string& s, std::uint16_t v) {
  s.append(2, '\0');
  put_u16(s, s.size() - 2, v);
}
inline void append_u32(std::string& s, std::uint32_t v) {
  s.append(4, '\0');
  put_u32(s, s.size() - 4, v);
}

inline std::uint32_t crc32_of(const std::string& data) {
  return static_cast<std::uint32_t>(
      ::crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// window_bits: -15 raw deflate, 15 zlib wrapper, 31 gzip wrapper.
inline std::string deflate_with(const std::string& data, int window_bits, int level = 6) {
  std::string out;
  if (!test_support::zlib_deflate(data.data(), data.size(), out, level, window_bits)) {
    throw std::runtime_error("deflate");
  }
  return out;
}
inline std::string raw_deflate(const std::string& data, int level = 6) {
  return deflate_with(data, -15, level);
}
inline std::string zlib_compress(const std::string& data, int level = 6) {
  return deflate_with(data, 15, level);
}
inline std::string gzip_compress(const std::string& data, int level = 6) {
  return deflate_with(data, 31, level);
}

// One entry. `data` is what is stored after the local header (already
// compressed when the method says so). Unset optional fields get the value
// a correct writer would store.
struct Entry {
  std::string name;
  std::uint16_t method = 0;
  std::string data;
  std::optional<std::string> content;  // uncompressed bytes: for crc and size
  std::optional<std::uint32_t> crc32;
  std::optional<std::uint32_t> compressed_size;
  std::optional<std::uint32_t> uncompressed_size;
  std::optional<std::uint32_t> local_header_offset;  // relative to the archive start
  std::optional<std::string> local_name;             // name in the local header
  std::string local_extra;
  std::string central_extra;
  std::string comment;
  std::uint16_t version_needed = 20;
  std::uint16_t time = 0;
  std::uint16_t date = 0x21;
  bool write_local = true;  // false: only a central header (point it with local_header_offset)
};

inline Entry stored_entry(std::string name, std::string data) {
  Entry e;
  e.name = std::move(name);
  e.method = 0;
  e.data = std::move(data);
  return e;
}
inline Entry deflated_entry(std::string name, const std::string& content, int level = 6) {
  Entry e;
  e.name = std::move(name);
  e.method = 8;
  e.data = raw_deflate(content, level);
  e.content = content;
  return e;
}

struct Options {
  std::string preamble;  // padded or cut to 69 bytes; default a recognisable pattern
  std::optional<std::uint32_t> directory_offset;  // relative to the archive start
  std::string directory_tail;  // bytes between the last central header and the end record
  std::string archive_comment;
  std::optional<std::uint16_t> comment_length;  // as stored in the end record
};

struct Built {
  std::string bytes;
  std::vector<std::size_t> local_at;    // file offsets of local headers (npos if none)
  std::vector<std::size_t> central_at;  // file offsets of central headers
  std::size_t directory_at = 0;         // file offset of the first central header
  std::size_t end_record_at = 0;        // file offset of the end record
};

inline std::string default_preamble() {
  std::string p(kPreamble, '\0');
  for (std::size_t i = 0; i < kPreamble; ++i) p[i] = static_cast<char>(0xA0 + i);
  return p;
}

inline Built build(const std::vector<Entry>& entries, const Options& opt = Options()) {
  Built b;
  std::string preamble = opt.preamble.empty() ? default_preamble() : opt.preamble;
  preamble.resize(kPreamble, '\0');
  b.bytes = preamble;
  std::vector<std::uint32_t> relative(entries.size(), 0);

  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    const std::string& content = e.content ? *e.content : e.data;
    if (!e.write_local) {
      b.local_at.push_back(std::string::npos);
      continue;
    }
    b.local_at.push_back(b.bytes.size());
    relative[i] = static_cast<std::uint32_t>(b.bytes.size() - kPreamble);
    const std::string& lname = e.local_name ? *e.local_name : e.name;
    std::string& s = b.bytes;
    append_u32(s, 0x04034B50u);
    append_u16(s, e.version_needed);
    append_u16(s, 0);  // flags
    append_u16(s, e.method);
    append_u16(s, e.time);
    append_u16(s, e.date);
    append_u32(s, e.crc32.value_or(crc32_of(content)));
    append_u32(s, e.compressed_size.value_or(static_cast<std::uint32_t>(e.data.size())));
    append_u32(s, e.uncompressed_size.value_or(static_cast<std::uint32_t>(content.size())));
    append_u16(s, static_cast<std::uint16_t>(lname.size()));
    append_u16(s, static_cast<std::uint16_t>(e.local_extra.size()));
    s += lname;
    s += e.local_extra;
    s += e.data;
  }

  b.directory_at = b.bytes.size();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    const std::string& content = e.content ? *e.content : e.data;
    std::string& s = b.bytes;
    b.central_at.push_back(s.size());
    append_u32(s, 0x02014B50u);
    append_u16(s, 20);  // version made by
    append_u16(s, e.version_needed);
    append_u16(s, 0);  // flags
    append_u16(s, e.method);
    append_u16(s, e.time);
    append_u16(s, e.date);
    append_u32(s, e.crc32.value_or(crc32_of(content)));
    append_u32(s, e.compressed_size.value_or(static_cast<std::uint32_t>(e.data.size())));
    append_u32(s, e.uncompressed_size.value_or(static_cast<std::uint32_t>(content.size())));
    append_u16(s, static_cast<std::uint16_t>(e.name.size()));
    append_u16(s, static_cast<std::uint16_t>(e.central_extra.size()));
    append_u16(s, static_cast<std::uint16_t>(e.comment.size()));
    append_u16(s, 0);  // disk number start
    append_u16(s, 0);  // internal attributes
    append_u32(s, 0);  // external attributes
    append_u32(s, e.local_header_offset.value_or(relative[i]));
    s += e.name;
    s += e.central_extra;
    s += e.comment;
  }
  const std::size_t directory_size = b.bytes.size() - b.directory_at;
  b.bytes += opt.directory_tail;

  std::string& s = b.bytes;
  b.end_record_at = s.size();
  append_u32(s, 0x06054B50u);
  append_u16(s, 0);
  append_u16(s, 0);
  append_u16(s, static_cast<std::uint16_t>(entries.size()));
  append_u16(s, static_cast<std::uint16_t>(entries.size()));
  append_u32(s, static_cast<std::uint32_t>(directory_size));
  append_u32(s, opt.directory_offset.value_or(
                    static_cast<std::uint32_t>(b.directory_at - kPreamble)));
  append_u16(s, opt.comment_length.value_or(static_cast<std::uint16_t>(opt.archive_comment.size())));
  s += opt.archive_comment;
  return b;
}

// A bare 22-byte end record, as a comment or a directory tail would carry it.
inline std::string end_record(std::uint32_t directory_offset, std::uint16_t comment_length = 0) {
  std::string s;
  append_u32(s, 0x06054B50u);
  append_u16(s, 0);
  append_u16(s, 0);
  append_u16(s, 0);
  append_u16(s, 0);
  append_u32(s, 0);
  append_u32(s, directory_offset);
  append_u16(s, comment_length);
  return s;
}

}  // namespace test_archive
}  // namespace ckpt
