/*
 * Checks the archive writer by building indexes by hand, writing them out and reading the file
 * back with a separate strict parser. make_entry lays out raw ZIP headers, Store owns the bytes
 * behind their views, and the fixture's rebuild() sends them through write_model_archive, loads
 * the result into file_ and passes it to parse_rebuilt. Payloads start with "base:" or "carried:",
 * so describe() reveals the source of a written entry. Size limits are probed through
 * lay_out_model_archive, which takes the largest allowed field value as an argument and so needs
 * no huge files.
 */
#include "archive/model_writer.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "archive/archive_index.h"
#include "archive/model_layout.h"
#include "archive_builder.h"
#include "temp_dir.h"
#include "zlib_reference.h"

namespace ckpt {
namespace {

namespace fs = std::filesystem;

std::string as_string(ByteView v) { return std::string(reinterpret_cast<const char*>(v.data), v.size); }

// Test-owned bytes behind the ByteViews of hand-built entries.
struct Store {
  // A deque leaves its elements in place when it grows at the end, so views handed out earlier
  // hold while more blocks are added. The Store has to outlive every index built from it.
  std::deque<Bytes> blocks;
  ByteView keep(Bytes b) {
    blocks.push_back(std::move(b));
    return view_of(blocks.back());
  }
  ByteView keep(const std::string& s) { return keep(Bytes(s.begin(), s.end())); }
};

Bytes raw_deflate(const std::string& s) {
  Bytes out;
  EXPECT_TRUE(test_support::zlib_deflate(s.data(), s.size(), out, 6));
  return out;
}

std::string raw_inflate(ByteView in) {
  std::string out;
  EXPECT_TRUE(test_support::zlib_inflate(in.data, in.size, out));
  return out;
}

std::uint32_t crc_of(const std::string& s) {
  return static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

// A hand-built entry: local header 30 + n + extra, central header 46 + n +
// comment, stored data `payload`. The central header's offset field holds a
// stale value on purpose: the writer must replace it.
ArchiveEntry make_entry(Store& st, const std::string& name, const std::string& payload,
                        std::uint16_t method = 0, const Bytes& local_extra = {},
                        std::size_t central_comment = 0, std::uint16_t flags = 0x0800,
                        const Bytes& central_extra = {}) {
  ArchiveEntry e;
  e.name = name;
  e.method = method;
  e.crc32 = crc_of(payload);
  // The payload counts as already encoded: both sizes are its length whatever `method` says.
  // Copied entries are compared byte for byte and not decoded, so this does not disturb them.
  e.compressed_size = static_cast<std::uint32_t>(payload.size());
  e.uncompressed_size = e.compressed_size;
  e.local_header_offset = 0xDEAD;

  // The fixed part of 30 bytes is followed by the name and the extra field, which makes 31 bytes
  // for the name "a" without an extra field. Several tests rely on that number.
  Bytes local(30 + name.size() + local_extra.size(), 0);
  store_u32le(&local[0], 0x04034B50);
  store_u16le(&local[4], 20);
  store_u16le(&local[6], flags);
  store_u16le(&local[8], method);
  store_u16le(&local[10], 0x1234);
  store_u16le(&local[12], 0x5678);
  store_u32le(&local[14], e.crc32);
  store_u32le(&local[18], e.compressed_size);
  store_u32le(&local[22], e.uncompressed_size);
  store_u16le(&local[26], static_cast<std::uint16_t>(name.size()));
  store_u16le(&local[28], static_cast<std::uint16_t>(local_extra.size()));
  std::memcpy(&local[30], name.data(), name.size());
  std::copy(local_extra.begin(), local_extra.end(), local.begin() + 30 + name.size());

  // The buffer starts out as all 'c' so that the file comment at its end has recognizable bytes.
  // The fixed 46 bytes are then zeroed, and extra field and name overwrite their own parts.
  // "model.dat" with a 5-byte comment takes 46 + 9 + 5 = 60 bytes.
  Bytes central(46 + name.size() + central_extra.size() + central_comment, 'c');
  std::fill(central.begin(), central.begin() + 46, 0);
  std::copy(central_extra.begin(), central_extra.end(), central.begin() + 46 + name.size());
  store_u16le(&central[30], static_cast<std::uint16_t>(central_extra.size()));
  store_u32le(&central[0], 0x02014B50);
  store_u16le(&central[4], 0x031E);
  store_u16le(&central[6], 20);
  store_u16le(&central[8], flags);
  store_u16le(&central[10], method);
  store_u16le(&central[12], 0x1234);
  store_u16le(&central[14], 0x5678);
  store_u32le(&central[16], e.crc32);
  store_u32le(&central[20], e.compressed_size);
  store_u32le(&central[24], e.uncompressed_size);
  store_u16le(&central[28], static_cast<std::uint16_t>(name.size()));
  store_u16le(&central[32], static_cast<std::uint16_t>(central_comment));
  store_u32le(&central[38], 0x81A40000);
  store_u32le(&central[42], 0xDEAD);
  std::memcpy(&central[46], name.data(), name.size());

  e.local_header = st.keep(std::move(local));
  e.central_header = st.keep(std::move(central));
  e.payload = st.keep(payload);
  return e;
}

// Rebuilt files must hold the new content instead, so this text in a result means that the base's
// main data was copied.
const std::string kBaseModel = "base model content";

// Base with entries stored as "base:<name>" and a deflated "model.dat".
ArchiveIndex make_base(Store& st, const std::vector<std::string>& names) {
  ArchiveIndex base;
  base.preamble = st.keep(std::string(kPreambleSize, 'B'));
  for (const std::string& n : names) {
    // The main entry is built around an empty payload and gets its deflated data afterwards. Its
    // raw headers therefore still state CRC 0 and size 0, and a correct result depends on the
    // writer filling them in.
    ArchiveEntry e = is_main_entry_name(n) ? make_entry(st, n, "", 8) : make_entry(st, n, "base:" + n);
    if (is_main_entry_name(n)) {
      Bytes d = raw_deflate(kBaseModel);
      e.compressed_size = static_cast<std::uint32_t>(d.size());
      e.payload = st.keep(std::move(d));
    }
    // A repeated name adds a second list item but overwrites the one map record, so {"a",
    // "model.dat", "a"} gives three list items and two records.
    base.entries[n] = e;
    base.order.push_back(n);
  }
  return base;
}

EntryMap make_carried(Store& st, const std::vector<std::string>& names) {
  EntryMap m;
  for (const std::string& n : names) m[n] = make_entry(st, n, "carried:" + n);
  return m;
}

// The views point into the parsed file and last as long as its buffer. `local` and `central` cover
// the fixed part and the variable fields behind it, including the comment in the central header.
struct ParsedEntry {
  std::string name;
  ByteView local, data, central;
  ByteView descriptor;  // empty when the local header has no bit 3
};

bool has_zip64_block(const std::uint8_t* extra, std::size_t size) {
  // An extra field is a chain of blocks, each with a 2-byte tag, a 2-byte length and that many
  // bytes. Comparing pos + 4 with size avoids the unsigned underflow that size - 4 would have on a
  // short field.
  for (std::size_t pos = 0; pos + 4 <= size; pos += 4 + load_u16le(extra + pos + 2)) {
    if (load_u16le(extra + pos) == 1) return true;
  }
  return false;
}

// The first ZIP64 block's 8-byte values in an extra field.
std::vector<std::uint64_t> zip64_values(const std::uint8_t* extra, std::size_t size) {
  std::vector<std::uint64_t> out;
  for (std::size_t pos = 0; pos + 4 <= size;) {
    const std::size_t len = load_u16le(extra + pos + 2);
    if (load_u16le(extra + pos) == 1) {
      // Both the block's stated length and the real end of the field bound the loop, so a block
      // that claims more than is there yields only its complete values. A length of 16 with 8
      // bytes present gives one value.
      for (std::size_t i = 0; i + 8 <= len && pos + 4 + i + 8 <= size; i += 8) {
        out.push_back(load_u32le(extra + pos + 4 + i) |
                      (static_cast<std::uint64_t>(load_u32le(extra + pos + 8 + i)) << 32));
      }
      return out;
    }
    pos += 4 + len;
  }
  return out;
}

// end_count is the number stated in the end record. `entries` can be shorter, because parsing
// stops at the first central header that lies outside the file.
struct Parsed {
  ByteView preamble;
  std::vector<ParsedEntry> entries;
  std::uint16_t end_count = 0;
};

// Reads back a rebuilt file strictly: entries must tile the area behind the
// preamble in directory order, the directory must follow them, and the end
// record must close the file. Offsets count from the end of the preamble.
Parsed parse_rebuilt(const Bytes& file) {
  Parsed p;
  const std::size_t size = file.size();
  EXPECT_GE(size, kPreambleSize + kEndRecordSize);
  // The expectation alone does not stop the function, and the fixed offsets below would leave the
  // buffer of a file this short.
  if (size < kPreambleSize + kEndRecordSize) return p;
  p.preamble = ByteView{file.data(), kPreambleSize};
  // Counting back from the end finds the record only when it has no archive comment, which the
  // length check at offset 20 confirms.
  const std::uint8_t* end = &file[size - kEndRecordSize];
  EXPECT_EQ(load_u32le(end), 0x06054B50u);
  // One 32-bit read covers both 16-bit disk numbers.
  EXPECT_EQ(load_u32le(end + 4), 0u);
  EXPECT_EQ(load_u16le(end + 20), 0u);
  p.end_count = load_u16le(end + 8);
  EXPECT_EQ(load_u16le(end + 10), p.end_count);
  const std::size_t cd_size = load_u32le(end + 12);
  const std::size_t cd_off = load_u32le(end + 16);
  EXPECT_EQ(kPreambleSize + cd_off + cd_size, size - kEndRecordSize);
  std::size_t pos = kPreambleSize + cd_off;
  // Holds the offset at which the next entry must start. Comparing it with each stated offset
  // detects gaps, overlaps and a wrong order.
  std::size_t expected_local = 0;
  for (std::uint16_t i = 0; i < p.end_count; ++i) {
    if (pos + 46 > size) {
      ADD_FAILURE() << "central header " << i << " outside file";
      return p;
    }
    const std::uint8_t* c = &file[pos];
    EXPECT_EQ(load_u32le(c), 0x02014B50u);
    const std::size_t n = load_u16le(c + 28), e = load_u16le(c + 30), k = load_u16le(c + 32);
    ParsedEntry pe;
    pe.name.assign(reinterpret_cast<const char*>(c + 46), n);
    pe.central = ByteView{c, 46 + n + e + k};
    // Fields holding the ZIP64 marker take their values from the block.
    const std::vector<std::uint64_t> z = zip64_values(c + 46 + n, e);
    // A ZIP64 block holds values only for the marked fields, without saying which. The index moves
    // on just when a marked field takes one, so a block with a single value can belong to the
    // offset alone.
    std::size_t zi = 0;
    auto field = [&](std::size_t at) -> std::uint64_t {
      const std::uint32_t v = load_u32le(c + at);
      if (v != 0xFFFFFFFFu) return v;
      EXPECT_LT(zi, z.size()) << "ZIP64 block lacks a value";
      return zi < z.size() ? z[zi++] : v;
    };
    // These three calls must stay in this order, since the block stores uncompressed size,
    // compressed size and offset in that sequence, unlike the fixed header, where the compressed
    // size comes first.
    const std::uint64_t usize = field(24);
    const std::uint64_t csize = field(20);
    const std::size_t rel = static_cast<std::size_t>(field(42));
    EXPECT_EQ(rel, expected_local) << pe.name;
    const std::size_t l = kPreambleSize + rel;
    const std::size_t h = 30 + load_u16le(&file[l + 26]) + load_u16le(&file[l + 28]);
    pe.local = ByteView{&file[l], h};
    pe.data = ByteView{&file[l + h], static_cast<std::size_t>(csize)};
    // An entry "z" holding "base:z" at offset 0 has a 31-byte header and 6 bytes of data, so the
    // next one must start at 37, or later by the length of a descriptor.
    expected_local = rel + h + pe.data.size;
    if (load_u16le(&file[l + 6]) & 0x0008) {
      // Signature, CRC-32, then the sizes in 8 bytes each when the local
      // header has a ZIP64 block, else in 4.
      const bool wide = has_zip64_block(&file[l + 30 + load_u16le(&file[l + 26])], load_u16le(&file[l + 28]));
      const std::uint8_t* d = &file[l + h + pe.data.size];
      // Signature and CRC take 8 bytes, followed by two sizes of 8 bytes each for 24, or of 4
      // bytes each for 16.
      pe.descriptor = ByteView{d, wide ? 24u : 16u};
      EXPECT_EQ(load_u32le(d), 0x08074B50u) << pe.name;
      // The comparison uses the central header because a streamed entry may have zeros in its
      // local one.
      EXPECT_EQ(load_u32le(d + 4), load_u32le(c + 16)) << pe.name;
      if (wide) {
        EXPECT_EQ(load_u32le(d + 8) | (std::uint64_t{load_u32le(d + 12)} << 32), csize) << pe.name;
        EXPECT_EQ(load_u32le(d + 16) | (std::uint64_t{load_u32le(d + 20)} << 32), usize) << pe.name;
      } else {
        EXPECT_EQ(load_u32le(d + 8), csize) << pe.name;
        EXPECT_EQ(load_u32le(d + 12), usize) << pe.name;
      }
      expected_local += pe.descriptor.size;
    }
    pos += pe.central.size;
    p.entries.push_back(pe);
  }
  // Together with the offset checks this shows that nothing lies between the last entry and the
  // directory.
  EXPECT_EQ(expected_local, cd_off) << "entries area not contiguous";
  EXPECT_EQ(pos, size - kEndRecordSize);
  return p;
}

// A file that cannot be opened gives empty bytes, which parse_rebuilt then reports as too short.
Bytes read_all(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// "name=stored data" for copied entries, "model.dat=<inflated>" for the main.
std::vector<std::string> describe(const Parsed& p) {
  std::vector<std::string> out;
  for (const ParsedEntry& e : p.entries) {
    out.push_back(e.name + "=" + (is_main_entry_name(e.name) ? raw_inflate(e.data) : as_string(e.data)));
  }
  return out;
}

class ModelWriter : public ::testing::Test {
 protected:
  std::string path(const char* name = "out.model") const { return (dir_ / name).string(); }

  // Writes and parses back; `file_` keeps the bytes the views point into.
  Parsed rebuild(const ArchiveIndex& base, const std::vector<std::string>& order,
                 const EntryMap& carried, const std::string& content,
                 ByteView preamble = ByteView{}) {
    EXPECT_TRUE(write_model_archive(base, order, carried, preamble, view_of(content), path()));
    // Each call replaces the buffer, so the Parsed of an earlier call must not be used after the
    // next one.
    file_ = read_all(path());
    return parse_rebuilt(file_);
  }

  // Members are initialized in declaration order, and dir_ is bound to the path of temp_, so temp_
  // has to stay in front of it.
  test_support::TempDir temp_{"model_writer_"};
  const fs::path& dir_ = temp_.path();
  Store st_;
  Bytes file_;
};

TEST_F(ModelWriter, EmptyOrderKeepsBaseEntriesWithNewContent) {
  const ArchiveIndex base = make_base(st_, {"z", "model.dat", "a"});
  const Parsed p = rebuild(base, {}, {}, "new model");
  EXPECT_EQ(as_string(p.preamble), std::string(kPreambleSize, 'B'));
  EXPECT_EQ(describe(p), (std::vector<std::string>{"z=base:z", "model.dat=new model", "a=base:a"}));
  // Copied entries: local header and data as stored, central header
  // identical but for the offset.
  for (const ParsedEntry& e : p.entries) {
    if (is_main_entry_name(e.name)) continue;
    const ArchiveEntry& src = base.entries.at(e.name);
    EXPECT_EQ(as_string(e.local), as_string(src.local_header));
    std::string want = as_string(src.central_header), got = as_string(e.central);
    ASSERT_EQ(got.size(), want.size());
    // The four offset bytes are copied from the result into the expected header, which takes them
    // out of the comparison. parse_rebuilt has already checked their value.
    want.replace(42, 4, got, 42, 4);
    EXPECT_EQ(got, want) << e.name;
  }
  // The first offset is 0 although 69 bytes precede the entry, because offsets do not count the
  // preamble.
  EXPECT_EQ(load_u32le(p.entries[0].central.data + 42), 0u);
}

// Taken together, the cases say that a carried record wins over the base's and that a non-empty
// order is the complete list, except that a missing "model.dat" goes last. An empty order stands
// for the base's own list, followed by the carried names it lacks. The main entry's data comes
// from the content argument in each case.
TEST_F(ModelWriter, NameListAndSources) {
  struct Case {
    const char* what;
    std::vector<std::string> base, order, carried, written;
  } cases[] = {
      {"order mixes base, main and carried",
       {"a", "model.dat", "b"}, {"a", "model.dat", "b"}, {"b"},
       {"a=base:a", "model.dat=M", "b=carried:b"}},
      {"carried entry the order omits is dropped",
       {"a", "model.dat"}, {"a", "model.dat"}, {"b", "a"},
       {"a=carried:a", "model.dat=M"}},
      {"order without model.dat puts it last",
       {"model.dat", "a", "b"}, {"b", "a"}, {},
       {"b=base:b", "a=base:a", "model.dat=M"}},
      {"empty order: carried names the base lacks follow in byte order",
       {"model.dat", "x", "a"}, {}, {"z", "x", "c"},
       {"model.dat=M", "x=carried:x", "a=base:a", "c=carried:c", "z=carried:z"}},
      {"empty order, base repeats a name",
       {"a", "model.dat", "a"}, {}, {"b"},
       {"a=base:a", "model.dat=M", "a=base:a", "b=carried:b"}},
      {"name in neither map is skipped",
       {"a", "model.dat"}, {"a", "ghost", "model.dat"}, {},
       {"a=base:a", "model.dat=M"}},
      {"model.dat listed twice is written twice",
       {"model.dat", "a"}, {"model.dat", "a", "model.dat"}, {},
       {"model.dat=M", "a=base:a", "model.dat=M"}},
      {"base without model.dat in its list",
       {"a"}, {}, {},
       {"a=base:a", "model.dat=M"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Store st;
    const Parsed p = rebuild(make_base(st, c.base), c.order, make_carried(st, c.carried), "M");
    EXPECT_EQ(describe(p), c.written);
    // The end record has to count entries as written, so repeated names count twice and skipped
    // ones not at all.
    EXPECT_EQ(std::size_t{p.end_count}, c.written.size());
  }
}

// The full headers of "a" and "b" have 31 and 47 bytes, so each case cuts just one of them to one
// byte less than its fixed part of 30 or 46.
TEST_F(ModelWriter, RecordWithShortHeadersIsSkipped) {
  struct Case {
    const char* what;
    std::size_t local, central;
  } cases[] = {{"local header of 29 bytes", 29, 47}, {"central header of 45 bytes", 31, 45}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ArchiveIndex base = make_base(st_, {"a", "model.dat", "b"});
    EntryMap carried = make_carried(st_, {"a"});
    // Only the length of the view changes. The bytes behind it stay complete, so the writer has to
    // judge by the stated size.
    carried["a"].local_header.size = c.local;
    carried["a"].central_header.size = c.central;
    // The carried record decides alone, though the base holds a usable "a";
    // a base record that is short is skipped the same way.
    ArchiveIndex short_base = base;
    short_base.entries["b"].local_header.size = c.local;
    short_base.entries["b"].central_header.size = c.central;
    const Parsed p = rebuild(short_base, {"a", "model.dat", "b"}, carried, "M");
    EXPECT_EQ(describe(p), (std::vector<std::string>{"model.dat=M"}));
    EXPECT_EQ(p.end_count, 1);
  }
}

// One short header is enough to have both replaced. In each case the other header keeps exactly
// its fixed part, 46 or 30 bytes, and is still expected in its synthesized form.
TEST_F(ModelWriter, ShortBaseMainHeadersAreSynthesized) {
  const std::string content = "synthesized headers content";
  struct Case {
    const char* what;
    std::size_t local, central;
  } cases[] = {{"local header of 29 bytes", 29, 46}, {"central header of 45 bytes", 30, 45}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ArchiveIndex base = make_base(st_, {"a", "model.dat"});
    base.entries["model.dat"].local_header.size = c.local;
    base.entries["model.dat"].central_header.size = c.central;
    const Parsed p = rebuild(base, {}, {}, content);
    ASSERT_EQ(p.entries.size(), 2u);
    const ParsedEntry& m = p.entries[1];
    const std::uint32_t crc = crc_of(content);
    const std::uint32_t csize = static_cast<std::uint32_t>(m.data.size);
    const std::uint32_t usize = static_cast<std::uint32_t>(content.size());

    // The 59 bytes are 30 fixed, 9 for the name and 20 for a ZIP64 block. That block has tag 1,
    // length 16 and zeros as values, while the real sizes stand in the 32-bit fields.
    Bytes local(59, 0);
    store_u32le(&local[0], 0x04034B50);
    store_u16le(&local[4], 45);
    store_u16le(&local[6], 6);
    store_u16le(&local[8], 8);
    store_u16le(&local[12], 0x2000);
    store_u32le(&local[14], crc);
    store_u32le(&local[18], csize);
    store_u32le(&local[22], usize);
    store_u16le(&local[26], 9);
    store_u16le(&local[28], 20);
    std::memcpy(&local[30], "model.dat", 9);
    local[39] = 0x01;
    local[41] = 0x10;
    EXPECT_EQ(as_string(m.local), as_string(view_of(local)));

    // Flags, method and date agree with the local header, but the version needed is 20 instead of
    // 45 and there is no extra field, which leaves 46 + 9 = 55 bytes.
    const std::uint8_t head[16] = {0x50, 0x4B, 0x01, 0x02, 0x00, 0x00, 0x14, 0x00,
                                   0x06, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x20};
    Bytes central(head, head + 16);
    central.resize(55, 0);
    std::fill(central.begin() + 16, central.end(), 0);
    store_u32le(&central[16], crc);
    store_u32le(&central[20], csize);
    store_u32le(&central[24], usize);
    store_u16le(&central[28], 9);
    // Entry "a" in front takes 31 header bytes and 6 for "base:a", so this offset is 37.
    store_u32le(&central[42], static_cast<std::uint32_t>(p.entries[0].local.size + p.entries[0].data.size));
    std::memcpy(&central[46], "model.dat", 9);
    EXPECT_EQ(as_string(m.central), as_string(view_of(central)));
    EXPECT_EQ(raw_inflate(m.data), content);
  }
}

// Reused base headers: new CRC and sizes, method 8 whatever the base had, no
// data-descriptor flag (none is written), a leading ZIP64 block's sizes
// cleared, every other byte as the base has it.
TEST_F(ModelWriter, ReusedMainHeadersArePatchedOnly) {
  // The block states 16 bytes of values and has two more bytes behind it. Those must survive,
  // which shows that clearing stops at the end of the block.
  const Bytes zip64 = {0x01, 0x00, 0x10, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 0xAA, 0xBB};
  Bytes other = zip64;
  // Changing both tag bytes gives 0x5455 instead of 1, with the same length and data.
  other[0] = 0x55;
  other[1] = 0x54;
  // This keeps the tag and the stated length of 16 but only 8 of the value bytes, so clearing the
  // full block would run past the extra field.
  const Bytes short_zip64(zip64.begin(), zip64.begin() + 12);
  struct Case {
    const char* what;
    std::uint16_t method;
    Bytes extra;
    bool cleared;
    std::uint16_t flags = 0x0800;
  } cases[] = {
      {"deflated, no extra", 8, {}, false},
      {"stored base gets method 8", 0, {}, false},
      {"ZIP64 block cleared", 8, zip64, true},
      {"other leading tag untouched", 8, other, false},
      {"ZIP64 tag in a short extra untouched", 12, short_zip64, false},
      {"data-descriptor flag cleared", 8, {}, false, 0x080E},
  };
  const std::string content = "patched header content";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ArchiveIndex base = make_base(st_, {"model.dat"});
    ArchiveEntry m = make_entry(st_, "model.dat", "old", c.method, c.extra, 5, c.flags);
    base.entries["model.dat"] = m;
    const Parsed p = rebuild(base, {}, {}, content);
    ASSERT_EQ(p.entries.size(), 1u);
    const ParsedEntry& e = p.entries[0];
    ASSERT_EQ(e.local.size, m.local_header.size);
    ASSERT_EQ(e.central.size, m.central_header.size);

    // Only bit 3 goes: 0x080E becomes 0x0806, and 0x0800 stays as it is.
    const auto flags = static_cast<std::uint16_t>(c.flags & ~0x0008);
    Bytes local(m.local_header.begin(), m.local_header.end());
    store_u16le(&local[6], flags);
    store_u16le(&local[8], 8);
    store_u32le(&local[14], crc_of(content));
    store_u32le(&local[18], static_cast<std::uint32_t>(e.data.size));
    store_u32le(&local[22], static_cast<std::uint32_t>(content.size()));
    // The extra field starts at 30 + 9 = 39. Tag and length stay, and the 16 bytes from 43 up to
    // 59 become zero. The size fields hold no ZIP64 marker here, so the block has no values to
    // supply.
    if (c.cleared) std::fill(local.begin() + 39 + 4, local.begin() + 39 + 20, 0);
    EXPECT_EQ(as_string(e.local), as_string(view_of(local)));

    Bytes central(m.central_header.begin(), m.central_header.end());
    store_u16le(&central[8], flags);
    store_u16le(&central[10], 8);
    store_u32le(&central[16], crc_of(content));
    store_u32le(&central[20], static_cast<std::uint32_t>(e.data.size));
    store_u32le(&central[24], static_cast<std::uint32_t>(content.size()));
    // The main entry is the only one, so the stale offset from make_entry must become 0.
    store_u32le(&central[42], 0);
    EXPECT_EQ(as_string(e.central), as_string(view_of(central)));
    EXPECT_EQ(raw_inflate(e.data), content);
  }
}

Bytes zip64_extra(const std::vector<std::uint64_t>& values) {
  // Four bytes of tag and length precede the values, so two values make a field of 20 bytes and
  // three make 28. Each value is stored as its low 32 bits followed by its high 32 bits.
  Bytes b(4 + 8 * values.size());
  store_u16le(&b[0], 1);
  store_u16le(&b[2], static_cast<std::uint16_t>(8 * values.size()));
  for (std::size_t i = 0; i < values.size(); ++i) {
    store_u32le(&b[4 + 8 * i], static_cast<std::uint32_t>(values[i]));
    store_u32le(&b[8 + 8 * i], static_cast<std::uint32_t>(values[i] >> 32));
  }
  return b;
}

// A copy of `v` with 32-bit fields at `fields` set to `value`.
ByteView with_fields(Store& st, ByteView v, std::initializer_list<std::size_t> fields, std::uint32_t value) {
  // Working on a copy leaves the earlier view and its bytes unchanged. The caller has to assign
  // the returned view to the entry for the change to count.
  Bytes b(v.begin(), v.end());
  for (std::size_t at : fields) store_u32le(&b[at], value);
  return st.keep(std::move(b));
}

// Streaming writers set bit 3 and put the CRC-32 and sizes in a descriptor
// behind the data, leaving zeros in the local header; readers that walk the
// local headers need the descriptor there. The rebuild writes one after the
// data of every entry whose written local header has bit 3: values from the central header, 8-byte sizes when the local
// header has a ZIP64 block. "model.dat" gets its sizes in its headers and
// bit 3 cleared, so none follows it.
TEST_F(ModelWriter, DataDescriptorsFollowBitThreeEntries) {
  // Bit 3 is added to the default flags 0x0800.
  constexpr std::uint16_t kStreamed = 0x0808;
  ArchiveIndex base = make_base(st_, {"a", "model.dat", "d"});
  ArchiveEntry a = make_entry(st_, "a", "streamed from the base", 0, {}, 0, kStreamed);
  // Offsets 14, 18 and 22 are the CRC and the two sizes. With zeros here, the right descriptor
  // values can be found only in the central header.
  a.local_header = with_fields(st_, a.local_header, {14, 18, 22}, 0);
  base.entries["a"] = a;
  // This is a reference into the map, so replacing its local header below changes the base itself.
  ArchiveEntry& main = base.entries["model.dat"];
  Bytes ml(main.local_header.begin(), main.local_header.end());
  store_u16le(&ml[6], kStreamed);
  main.local_header = st_.keep(std::move(ml));

  EntryMap carried;
  // ZIP64 local header: sizes marked, the block holding zeros.
  ArchiveEntry b = make_entry(st_, "b", "carried, ZIP64 local header", 8, zip64_extra({0, 0}), 0, kStreamed);
  // The CRC field at 14 keeps its value, since only sizes have a place in a ZIP64 block. The block
  // in the local header is what calls for 8-byte sizes in the descriptor.
  b.local_header = with_fields(st_, b.local_header, {18, 22}, 0xFFFFFFFFu);
  carried["b"] = b;
  // Sizes marked in the central header: the descriptor gets the real ones.
  const std::string cdata = "carried, ZIP64 central header";
  ArchiveEntry c = make_entry(st_, "c", cdata, 0, {}, 0, kStreamed, zip64_extra({cdata.size(), cdata.size()}));
  c.central_header = with_fields(st_, c.central_header, {20, 24}, 0xFFFFFFFFu);
  // This local header has no ZIP64 block, so its descriptor uses 4-byte sizes even though the
  // central header keeps them in one.
  c.local_header = with_fields(st_, c.local_header, {14, 18, 22}, 0);
  carried["c"] = c;

  const Parsed p = rebuild(base, {"a", "model.dat", "b", "c", "d"}, carried, "new content");
  ASSERT_EQ(p.entries.size(), 5u);
  // In written order: "a" 16, "model.dat" none because its bit 3 is cleared, "b" 24 for the local
  // ZIP64 block, "c" 16 because only its central header has one, and "d" none because it lacks bit
  // 3.
  const std::size_t want[] = {16, 0, 24, 16, 0};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(p.entries[i].descriptor.size, want[i]) << p.entries[i].name;
  EXPECT_EQ(load_u16le(p.entries[1].local.data + 6), 0x0800) << "bit 3 cleared in model.dat";
  const ByteView d = p.entries[3].descriptor;
  // The expected value is 29, the length of `cdata`. The marker 0xFFFFFFFF here would mean that
  // the central field was copied without following its block.
  EXPECT_EQ(load_u32le(d.data + 8), cdata.size());
  EXPECT_EQ(load_u32le(d.data + 12), cdata.size());
  EXPECT_EQ(describe(p)[3], "c=" + cdata);

  // The descriptors count in the entries area the 32-bit fields must hold.
  ModelArchiveLayout full;
  const std::string content = "new content";
  ASSERT_TRUE(lay_out_model_archive(base, {}, carried, ByteView{}, view_of(content), kMaxArchiveFieldValue, full));
  // The directory starts right behind the last entry, so its offset is the size of the entries
  // area, descriptors included.
  const std::uint64_t area = load_u32le(full.end_record + 16);
  for (std::uint64_t limit : {area, area - 1}) {
    ModelArchiveLayout l;
    EXPECT_EQ(lay_out_model_archive(base, {}, carried, ByteView{}, view_of(content), limit, l), limit == area);
  }
}

// Fields that hold the ZIP64 marker keep it: the new sizes of "model.dat"
// and every entry's new offset go into the headers' ZIP64 blocks, so that
// readers find them where the writer's layout says (writing the 32-bit
// fields instead left stale ZIP64 values that some readers report).
TEST_F(ModelWriter, Zip64FieldsGetTheirNewValuesInTheirBlocks) {
  constexpr std::uint32_t M = 0xFFFFFFFFu;
  ArchiveIndex base = make_base(st_, {"a", "model.dat"});
  // Only the offset of this entry is marked, so its block has a single value.
  ArchiveEntry a = make_entry(st_, "a", "alpha", 0, {}, 0, 0x0800, zip64_extra({0xDEAD}));
  a.central_header = with_fields(st_, a.central_header, {42}, M);
  base.entries["a"] = a;
  ArchiveEntry m = make_entry(st_, "model.dat", "old", 8, zip64_extra({3, 3}), 0, 0x0800, zip64_extra({3, 3, 0xBEEF}));
  m.local_header = with_fields(st_, m.local_header, {18, 22}, M);
  m.central_header = with_fields(st_, m.central_header, {20, 24, 42}, M);
  base.entries["model.dat"] = m;

  const std::string content = "content whose sizes go into ZIP64 blocks";
  const Parsed p = rebuild(base, {}, {}, content);  // parse_rebuilt follows the blocks
  ASSERT_EQ(p.entries.size(), 2u);
  const ParsedEntry& pa = p.entries[0];
  EXPECT_EQ(load_u32le(pa.central.data + 42), M);
  // The extra field starts at 46 + 1 = 47 and has 4 + 8 = 12 bytes. Its stale 0xDEAD must become
  // 0, the offset of the first entry.
  EXPECT_EQ(zip64_values(pa.central.data + 47, 12), (std::vector<std::uint64_t>{0}));
  const ParsedEntry& pm = p.entries[1];
  const std::uint64_t csize = pm.data.size, usize = content.size();
  for (std::size_t at : {18, 22}) EXPECT_EQ(load_u32le(pm.local.data + at), M);
  for (std::size_t at : {20, 24, 42}) EXPECT_EQ(load_u32le(pm.central.data + at), M);
  // The uncompressed size comes first, the reverse of the order of the two fixed fields. The field
  // starts at 30 + 9 = 39.
  EXPECT_EQ(zip64_values(pm.local.data + 39, 20), (std::vector<std::uint64_t>{usize, csize}));
  // The third value is the offset: 31 header bytes and 5 for "alpha" put this entry at 36. Its
  // extra field starts at 46 + 9 = 55.
  EXPECT_EQ(zip64_values(pm.central.data + 55, 28),
            (std::vector<std::uint64_t>{usize, csize, pa.local.size + pa.data.size}));
  // The CRC has no ZIP64 form, so it is written to its usual field even when the others are
  // marked.
  EXPECT_EQ(load_u32le(pm.central.data + 16), crc_of(content));
  EXPECT_EQ(raw_inflate(pm.data), content);
}

// A given preamble of any other length does not make the write fail: the base's own is used
// instead. An unusable preamble in the base is an error, as the next test shows.
TEST_F(ModelWriter, PreambleOfExactlySixtyNineBytesOnly) {
  const ArchiveIndex base = make_base(st_, {"model.dat"});
  struct Case {
    std::size_t size;
    bool used;
  } cases[] = {{69, true}, {68, false}, {70, false}, {0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string given(c.size, 'P');
    const Parsed p = rebuild(base, {}, {}, "M", view_of(given));
    EXPECT_EQ(as_string(p.preamble), c.used ? given : std::string(kPreambleSize, 'B'));
  }
}

TEST_F(ModelWriter, BasePreambleOfWrongLengthFails) {
  ArchiveIndex base = make_base(st_, {"model.dat"});
  base.preamble.size = 68;
  const std::string content = "M";
  EXPECT_FALSE(write_model_archive(base, {}, {}, ByteView{}, view_of(content), path()));
  // The fixture's directory starts without this file, so its absence shows that the refused write
  // left nothing behind.
  EXPECT_FALSE(fs::exists(path()));
}

TEST_F(ModelWriter, EmptyContent) {
  const Parsed p = rebuild(make_base(st_, {"model.dat"}), {}, {}, "");
  ASSERT_EQ(p.entries.size(), 1u);
  const ParsedEntry& e = p.entries[0];
  // An empty raw deflate stream still takes two bytes: one final block with nothing but its end
  // code. The explicit length is needed because the second byte is zero. The headers must
  // therefore state a compressed size of 2 beside an uncompressed size of 0.
  EXPECT_EQ(as_string(e.data), std::string("\x03\x00", 2));
  EXPECT_EQ(load_u32le(e.central.data + 16), 0u);
  EXPECT_EQ(load_u32le(e.central.data + 20), 2u);
  EXPECT_EQ(load_u32le(e.central.data + 24), 0u);
  EXPECT_EQ(load_u32le(e.local.data + 14), 0u);
  EXPECT_EQ(load_u32le(e.local.data + 18), 2u);
  EXPECT_EQ(load_u32le(e.local.data + 22), 0u);
}

TEST_F(ModelWriter, LargeContentRoundTrips) {
  std::mt19937 rng(7);
  std::string content(3u << 20, '\0');
  // Each byte carries four random bits, so deflate can save about half and the written data stays
  // well above 1 MiB.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(rng() % 16);
  const Parsed p = rebuild(make_base(st_, {"a", "model.dat"}), {}, {}, content);
  ASSERT_EQ(p.entries.size(), 2u);
  EXPECT_EQ(raw_inflate(p.entries[1].data), content);
  EXPECT_EQ(load_u32le(p.entries[1].central.data + 16), crc_of(content));
}

TEST_F(ModelWriter, EntryCountLimit) {
  // One shared header pair for every tiny entry; names differ only in the map.
  for (std::size_t others : {std::size_t{65534}, std::size_t{65535}}) {
    SCOPED_TRACE(others);
    Store st;
    ArchiveIndex base = make_base(st, {"model.dat"});
    const ArchiveEntry tiny = make_entry(st, "t", "");
    // This replaces the whole list, including "model.dat", which the writer then adds at the end.
    // The total is therefore 65535 in the first round and 65536 in the second, one more than the
    // 16-bit count can hold.
    base.order.assign(others, "t");
    base.entries["t"] = tiny;
    const std::string content = "M";
    const bool ok = write_model_archive(base, {}, {}, ByteView{}, view_of(content), path());
    EXPECT_EQ(ok, others + 1 <= 65535);
    EXPECT_EQ(fs::exists(path()), ok);
    if (ok) {
      // Only end_count may be read from this result. Its views point into the temporary buffer
      // from read_all, which is gone after this statement.
      const Parsed p = parse_rebuilt(read_all(path()));
      EXPECT_EQ(p.end_count, 65535);
      // Removing the file lets the existence check of the next round show whether that round wrote
      // anything.
      fs::remove(path());
    }
  }
}

TEST_F(ModelWriter, SizeLimits) {
  const ArchiveIndex base = make_base(st_, {"a", "model.dat"});
  std::mt19937 rng(5);
  std::string content(1000, '\0');
  // Random bytes do not shrink, so the entries area exceeds the content length and is the first
  // value to pass the lowered limit.
  for (char& ch : content) ch = static_cast<char>(rng());
  ModelArchiveLayout full;
  ASSERT_TRUE(lay_out_model_archive(base, {}, {}, ByteView{}, view_of(content),
                                    kMaxArchiveFieldValue, full));
  const std::uint64_t area = load_u32le(full.end_record + 16);
  ASSERT_GT(area, content.size());
  // The limit is inclusive: a field may equal it, and one less is refused.
  for (std::uint64_t limit : {area, area - 1}) {
    ModelArchiveLayout l;
    EXPECT_EQ(lay_out_model_archive(base, {}, {}, ByteView{}, view_of(content), limit, l),
              limit == area)
        << "entries area limit " << limit;
  }

  // Entries area small, central directory large (a long file comment).
  Store st;
  ArchiveIndex commented = make_base(st, {"model.dat"});
  commented.entries["c"] = make_entry(st, "c", "", 0, {}, 5000);
  commented.order.push_back("c");
  ModelArchiveLayout cfull;
  ASSERT_TRUE(lay_out_model_archive(commented, {}, {}, ByteView{}, view_of(content),
                                    kMaxArchiveFieldValue, cfull));
  // The directory has 55 bytes for "model.dat" and 46 + 1 + 5000 for "c", 5102 in all. The entries
  // area stays near the 1000 content bytes, so only the directory size can hit the limit.
  const std::uint64_t cd = load_u32le(cfull.end_record + 12);
  ASSERT_GT(cd, load_u32le(cfull.end_record + 16));
  for (std::uint64_t limit : {cd, cd - 1}) {
    ModelArchiveLayout l;
    EXPECT_EQ(lay_out_model_archive(commented, {}, {}, ByteView{}, view_of(content), limit, l),
              limit == cd)
        << "central directory limit " << limit;
  }

  // The uncompressed size field has 32 bits as well: content that deflates
  // to a few bytes is still refused when its own length passes the limit.
  const std::string flat(1000, 'x');
  // The deflated data and both headers stay far below 999 bytes, which leaves the content length
  // of 1000 as the one value that can decide.
  for (std::uint64_t limit : {std::uint64_t{1000}, std::uint64_t{999}}) {
    const ArchiveIndex bare = make_base(st, {"model.dat"});
    ModelArchiveLayout l;
    EXPECT_EQ(lay_out_model_archive(bare, {}, {}, ByteView{}, view_of(flat), limit, l),
              limit == 1000)
        << "content limit " << limit;
  }
}

TEST(DeflateMainContent, StopsAtOutputLimit) {
  std::mt19937 rng(3);
  Bytes noise(4000);
  for (auto& b : noise) b = static_cast<std::uint8_t>(rng());
  Bytes free_out;
  std::uint32_t crc = 0;
  ASSERT_TRUE(deflate_main_content(view_of(noise), kMaxArchiveFieldValue, free_out, crc));
  ASSERT_GT(free_out.size(), noise.size());  // incompressible: stored blocks
  EXPECT_EQ(crc, static_cast<std::uint32_t>(::crc32(0, noise.data(), static_cast<uInt>(noise.size()))));
  Bytes exact;
  // A limit equal to the unrestricted output size must give the same bytes, so the limit may not
  // influence how the data is compressed.
  ASSERT_TRUE(deflate_main_content(view_of(noise), free_out.size(), exact, crc));
  EXPECT_EQ(as_string(view_of(exact)), as_string(view_of(free_out)));
  Bytes cut;
  // With one byte less room the call has to fail instead of returning a cut stream as a success.
  EXPECT_FALSE(deflate_main_content(view_of(noise), free_out.size() - 1, cut, crc));
}

TEST_F(ModelWriter, UnwritablePathFails) {
  const std::string content = "M";
  // The directory "missing" is not created, so the output file cannot be opened.
  const std::string bad = (dir_ / "missing" / "out.model").string();
  EXPECT_FALSE(write_model_archive(make_base(st_, {"model.dat"}), {}, {}, ByteView{},
                                   view_of(content), bad));
}

// Through the archive reader: a base of the rebuilt shape, rebuilt with its
// own content, comes back byte for byte; with new content the reader finds
// the same entries and the new content.
TEST_F(ModelWriter, ReaderRoundTrip) {
  namespace ta = test_archive;
  const std::string old_content = "old model content, old model content";
  const ta::Built built = ta::build({ta::stored_entry("a", "alpha"),
                                     ta::deflated_entry("model.dat", old_content, 1),
                                     ta::stored_entry("b", "beta")});
  // The index works with views of the file it was made from, so this buffer has to stay alive as
  // long as `base` is used.
  const Bytes base_file(built.bytes.begin(), built.bytes.end());
  ArchiveIndex base;
  ASSERT_TRUE(index_archive(view_of(base_file), base));

  ASSERT_TRUE(write_model_archive(base, {}, {}, ByteView{}, view_of(old_content), path()));
  // The comparison includes the deflated stream, so the archive builder and the writer must
  // compress the main content to identical bytes.
  EXPECT_EQ(as_string(view_of(read_all(path()))), built.bytes);

  const std::string new_content = "a different model";
  const std::string preamble(kPreambleSize, 'T');
  // The order is the reverse of the base's, so the reader's list below shows that the given order
  // was used and not the base's.
  ASSERT_TRUE(write_model_archive(base, {"b", "model.dat", "a"}, {}, view_of(preamble),
                                  view_of(new_content), path()));
  const Bytes out = read_all(path());
  ArchiveIndex again;
  ASSERT_TRUE(index_archive(view_of(out), again));
  EXPECT_EQ(again.order, (std::vector<std::string>{"b", "model.dat", "a"}));
  EXPECT_EQ(as_string(again.preamble), preamble);
  EXPECT_EQ(as_string(again.entries.at("a").payload), "alpha");
  Bytes content;
  ASSERT_TRUE(extract_main_entry(again, content));
  EXPECT_EQ(as_string(view_of(content)), new_content);
}

// Output and exit status of a shell command.
std::pair<int, std::string> run(const std::string& cmd) {
  std::string out;
  FILE* f = popen((cmd + " 2>&1").c_str(), "r");
  if (f == nullptr) return {-1, out};
  char buf[512];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  // pclose returns the raw wait status, not the exit code: a command that exits with 1 gives 256.
  // The callers compare it with 0 only, which means success in both forms.
  return {pclose(f), out};
}

// Read the output with tools nobody here wrote.
TEST_F(ModelWriter, ExternalToolsAcceptOutput) {
  const ArchiveIndex base = make_base(st_, {"a", "model.dat", "b"});
  // "c" is not in the base, so the empty order puts it last and the file has four entries.
  const Parsed p = rebuild(base, {}, make_carried(st_, {"c"}), "external tools content");
  ASSERT_EQ(p.entries.size(), 4u);
  bool ran = false;
  if (run("python3 -c 'import zipfile'").first == 0) {
    ran = true;
    // Stored offsets count from behind the preamble, so the file without its first 69 bytes is an
    // ordinary ZIP archive.
    const std::string stripped = path("stripped.zip");
    std::ofstream(stripped, std::ios::binary)
        .write(reinterpret_cast<const char*>(file_.data() + kPreambleSize),
               static_cast<std::streamsize>(file_.size() - kPreambleSize));
    // The module reports a bad CRC in words but still exits 0.
    const auto [status, report] = run("python3 -m zipfile -t '" + stripped + "'");
    EXPECT_EQ(status, 0) << report;
    EXPECT_NE(report.find("Done testing"), std::string::npos) << report;
    EXPECT_EQ(report.find("corrupted"), std::string::npos) << report;
  }
  if (run("unzip -v").first == 0) {
    ran = true;
    // Exits 1 for the 69 bytes in front of the archive, which it reports.
    const auto [status, report] = run("unzip -t '" + path() + "'");
    // The exit status is not checked here, because the leading bytes make it nonzero even when all
    // entries pass.
    EXPECT_NE(report.find("No errors detected"), std::string::npos) << report;
    EXPECT_NE(report.find("69 extra bytes"), std::string::npos) << report;
  }
  // One of the two tools is enough for the test to count. With neither it is reported as skipped,
  // not as passed.
  if (!ran) GTEST_SKIP() << "neither python3 nor unzip available";
}

}  // namespace
}  // namespace ckpt
