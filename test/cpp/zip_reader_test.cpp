#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "archive/archive_index.h"
#include "archive_builder.h"

namespace ckpt {
namespace {

using namespace test_archive;

// What a caller sees of one model file: the index and both ways of
// extracting "model.dat", which must agree.
struct Outcome {
  bool indexed = false;
  std::size_t entries = 0;
  std::vector<std::string> order;
  bool extracted = false;
  std::string content;
};

Outcome read_model(const std::string& file) {
  Outcome o;
  ArchiveIndex index;
  o.indexed = index_archive(view_of(file), index);
  o.entries = index.entries.size();
  o.order = index.order;
  Bytes content;
  o.extracted = extract_main_entry(index, content);
  o.content.assign(content.begin(), content.end());

  Bytes storage;
  ByteView view;
  const bool viewed = extract_main_content(index, storage, view);
  EXPECT_EQ(viewed, o.extracted) << "extract_main_content disagrees";
  if (viewed && o.extracted) {
    EXPECT_EQ(std::string(view.begin(), view.end()), o.content) << "extract_main_content differs";
  }
  return o;
}

const std::string kModel = "model content: vertices, faces and a few more bytes";

std::string simple_model() { return build({stored_entry("model.dat", kModel)}).bytes; }

TEST(ZipReader, EdgeCases) {
  const std::string big(5000, 'x');
  struct Case {
    const char* what;
    std::function<std::string()> make;
    bool indexed;
    std::size_t entries;
    std::size_t order;
    bool extracted;
    std::string content;
  } cases[] = {
      {"one stored entry", simple_model, true, 1, 1, true, kModel},
      {"90-byte file", [] { return std::string(90, 'P'); }, false, 0, 0, false, ""},
      {"90 bytes ending in an end record",
       [] { return std::string(68, 'p') + end_record(0); }, false, 0, 0, false, ""},
      {"91 bytes: preamble and a bare end record",
       [] { return default_preamble() + end_record(0); }, false, 0, 0, false, ""},
      {"no end record",
       [] {
         std::string f = simple_model();
         f[f.size() - 22] = 'X';
         return f;
       },
       false, 0, 0, false, ""},
      {"directory offset at the end record",
       [] {
         Built b = build({stored_entry("model.dat", kModel)});
         put_u32(b.bytes, b.end_record_at + 16, static_cast<std::uint32_t>(b.end_record_at - 69));
         return b.bytes;
       },
       false, 0, 0, false, ""},
      {"directory offset past the end",
       [] {
         Options o;
         o.directory_offset = 0xFFFFFFFFu;
         return build({stored_entry("model.dat", kModel)}, o).bytes;
       },
       false, 0, 0, false, ""},
      {"directory offset counted from the file start instead of the archive",
       [] {
         Built b = build({stored_entry("model.dat", kModel)});
         put_u32(b.bytes, b.end_record_at + 16, static_cast<std::uint32_t>(b.directory_at));
         return b.bytes;
       },
       false, 0, 0, false, ""},
      {"duplicate model.dat: the second header wins",
       [] {
         return build({stored_entry("model.dat", "first"), stored_entry("a.txt", "a"),
                       stored_entry("model.dat", "second")})
             .bytes;
       },
       true, 2, 3, true, "second"},
      {"third header with a wrong signature",
       [] {
         Built b = build({stored_entry("model.dat", kModel), stored_entry("b", "b"),
                          stored_entry("c", "c")});
         b.bytes[b.central_at[2] + 2] = 9;
         return b.bytes;
       },
       true, 2, 2, true, kModel},
      {"third header's name runs past the end",
       [] {
         Built b = build({stored_entry("model.dat", kModel), stored_entry("b", "b"),
                          stored_entry("c", "c")});
         put_u16(b.bytes, b.central_at[2] + 28, 0xFFFF);
         return b.bytes;
       },
       true, 2, 2, true, kModel},
      {"third header's comment runs past the end",
       [] {
         Built b = build({stored_entry("model.dat", kModel), stored_entry("b", "b"),
                          stored_entry("c", "c")});
         put_u16(b.bytes, b.central_at[2] + 32, 0xFFFF);
         return b.bytes;
       },
       true, 2, 2, true, kModel},
      {"third header cut short before the end record",
       [] {
         Options o;
         o.directory_tail = std::string("PK\x01\x02", 4) + std::string(10, '\0');
         return build({stored_entry("model.dat", kModel), stored_entry("b", "b")}, o).bytes;
       },
       true, 2, 2, true, kModel},
      {"header may reach into the end record",
       [] {
         // The header starts before the end record; only the file end bounds it.
         Built b = build({stored_entry("model.dat", kModel)});
         put_u16(b.bytes, b.central_at[0] + 32, 22);
         return b.bytes;
       },
       true, 1, 1, true, kModel},
      {"local header past the end, size 0",
       [] {
         Entry e = stored_entry("model.dat", "");
         e.write_local = false;
         e.local_header_offset = 0x7FFFFFF0u;
         return build({e}).bytes;
       },
       true, 1, 1, true, ""},
      {"local header past the end, nonzero size",
       [] {
         Entry e = stored_entry("model.dat", "");
         e.write_local = false;
         e.local_header_offset = 0xFFFFFFFFu;
         e.compressed_size = 10;
         return build({e}).bytes;
       },
       true, 1, 1, false, ""},
      {"payload runs past the end",
       [] {
         Entry e = stored_entry("model.dat", kModel);
         e.compressed_size = 0xFFFFFFF0u;
         return build({e}).bytes;
       },
       true, 1, 1, false, ""},
      {"local name length runs past the end",
       [] {
         Built b = build({stored_entry("model.dat", kModel)});
         put_u16(b.bytes, b.local_at[0] + 26, 0xFFFF);
         put_u16(b.bytes, b.local_at[0] + 28, 0xFFFF);
         return b.bytes;
       },
       true, 1, 1, false, ""},
      {"local signature is not checked",
       [] {
         Built b = build({stored_entry("model.dat", kModel)});
         b.bytes[b.local_at[0]] = 'Z';
         return b.bytes;
       },
       true, 1, 1, true, kModel},
      {"method 12 passes through",
       [] {
         Entry e = stored_entry("model.dat", "BZh9 not really bzip2");
         e.method = 12;
         return build({e}).bytes;
       },
       true, 1, 1, true, "BZh9 not really bzip2"},
      {"method 8 with an empty payload",
       [] {
         Entry e = stored_entry("model.dat", "");
         e.method = 8;
         return build({e}).bytes;
       },
       true, 1, 1, false, ""},
      {"method 8, raw deflate",
       [big] { return build({deflated_entry("model.dat", big)}).bytes; }, true, 1, 1, true,
       big},
      {"method 8 with a zlib wrapper",
       [big] {
         Entry e = deflated_entry("model.dat", big);
         e.data = zlib_compress(big);
         return build({e}).bytes;
       },
       true, 1, 1, true, big},
      {"method 8 that does not decode",
       [] {
         Entry e = stored_entry("model.dat", std::string("\xff\xff\xff\xff", 4));
         e.method = 8;
         return build({e}).bytes;
       },
       true, 1, 1, false, ""},
      {"method 8, size hint 0",
       [big] {
         Entry e = deflated_entry("model.dat", big);
         e.uncompressed_size = 0;
         return build({e}).bytes;
       },
       true, 1, 1, true, big},
      {"method 8, size hint too small",
       [big] {
         Entry e = deflated_entry("model.dat", big);
         e.uncompressed_size = 7;
         return build({e}).bytes;
       },
       true, 1, 1, true, big},
      {"method 8, size hint with all bits set",
       [big] {
         Entry e = deflated_entry("model.dat", big);
         e.uncompressed_size = 0xFFFFFFFFu;
         return build({e}).bytes;
       },
       true, 1, 1, true, big},
      {"crc is not checked",
       [] {
         Entry e = stored_entry("model.dat", kModel);
         e.crc32 = 0x12345678u;
         return build({e}).bytes;
       },
       true, 1, 1, true, kModel},
      {"end signature in the comment, 22 bytes from the end, wins",
       [] {
         Options o;
         o.archive_comment = end_record(0xFFFFFFFFu);
         return build({stored_entry("model.dat", kModel)}, o).bytes;
       },
       false, 0, 0, false, ""},
      {"end signature in the comment, closer than 22 bytes, ignored",
       [] {
         Options o;
         o.archive_comment = end_record(0xFFFFFFFFu).substr(0, 21);
         return build({stored_entry("model.dat", kModel)}, o).bytes;
       },
       true, 1, 1, true, kModel},
      {"comment length in the end record is not checked",
       [] {
         Options o;
         o.comment_length = 0xFFFF;
         return build({stored_entry("model.dat", kModel)}, o).bytes;
       },
       true, 1, 1, true, kModel},
      {"name in other letter case",
       [] { return build({stored_entry("Model.dat", kModel)}).bytes; }, false, 1, 1, false, ""},
      {"name with a folder prefix",
       [] { return build({stored_entry("data/model.dat", kModel)}).bytes; }, false, 1, 1, false,
       ""},
      {"name with a trailing zero byte",
       [] { return build({stored_entry(std::string("model.dat\0", 10), kModel)}).bytes; }, false,
       1, 1, false, ""},
  };
  for (const auto& c : cases) {
    const Outcome o = read_model(c.make());
    EXPECT_EQ(o.indexed, c.indexed) << c.what;
    EXPECT_EQ(o.entries, c.entries) << c.what;
    EXPECT_EQ(o.order.size(), c.order) << c.what;
    EXPECT_EQ(o.extracted, c.extracted) << c.what;
    if (c.extracted) {
      EXPECT_EQ(o.content, c.content) << c.what;
    }
  }
}

TEST(ZipReader, FalseRecordInCommentIsFollowed) {
  // A comment that holds a complete second directory and a record pointing
  // at it: the reader takes that record, so the entry inside the comment is
  // the one indexed.
  Built inner = build({stored_entry("model.dat", "from the comment")});
  const std::string fake_dir = inner.bytes.substr(inner.directory_at,
                                                  inner.end_record_at - inner.directory_at);
  // The fake directory's local header offset still points into `outer`'s
  // first entry; give the comment entry its own data instead.
  Built outer = build({stored_entry("model.dat", "real")});
  std::string file = outer.bytes;
  const std::size_t comment_start = file.size();
  std::string comment = fake_dir + end_record(static_cast<std::uint32_t>(comment_start - 69));
  put_u32(comment, 42, 0);  // local header of the real entry
  put_u32(comment, 20, 2);  // but only its first two bytes
  put_u16(file, outer.end_record_at + 20, static_cast<std::uint16_t>(comment.size()));
  file += comment;

  ArchiveIndex index;
  ASSERT_TRUE(index_archive(view_of(file), index));
  const ArchiveEntry& e = index.entries.at("model.dat");
  EXPECT_EQ(e.central_header.data, reinterpret_cast<const std::uint8_t*>(file.data()) + comment_start);
  Bytes content;
  ASSERT_TRUE(extract_main_entry(index, content));
  EXPECT_EQ(std::string(content.begin(), content.end()), "re");
}

TEST(ZipReader, EntryFieldsViewTheFileBytes) {
  Entry model = deflated_entry("model.dat", std::string(3000, 'm'), 9);
  model.local_extra = std::string("UT\x05\x00\x01\x02\x03\x04\x05", 9);
  model.central_extra = "";
  model.comment = "entry comment";
  model.crc32 = 0xCAFEBABEu;
  model.uncompressed_size = 1234;
  Entry high = stored_entry("\xe9t\xe9", "accent");
  Entry low = stored_entry("a.json", "{}");
  Built b = build({high, model, low});
  const std::string& f = b.bytes;
  const auto* base = reinterpret_cast<const std::uint8_t*>(f.data());

  ArchiveIndex index;
  ASSERT_TRUE(index_archive(view_of(f), index));
  EXPECT_EQ(index.preamble.data, base);
  EXPECT_EQ(index.preamble.size, 69u);
  EXPECT_EQ(index.order, (std::vector<std::string>{"\xe9t\xe9", "model.dat", "a.json"}));

  std::vector<std::string> walked;
  for (const auto& kv : index.entries) walked.push_back(kv.first);
  EXPECT_EQ(walked, (std::vector<std::string>{"a.json", "model.dat", "\xe9t\xe9"}))
      << "unsigned byte order";

  const ArchiveEntry& e = index.entries.at("model.dat");
  EXPECT_EQ(e.name, "model.dat");
  EXPECT_EQ(e.method, 8);
  EXPECT_EQ(e.crc32, 0xCAFEBABEu);
  EXPECT_EQ(e.compressed_size, model.data.size());
  EXPECT_EQ(e.uncompressed_size, 1234u);
  EXPECT_EQ(e.local_header_offset, b.local_at[1] - 69);
  EXPECT_EQ(e.local_header.data, base + b.local_at[1]);
  EXPECT_EQ(e.local_header.size, 30u + 9 + 9) << "local lengths come from the local header";
  EXPECT_EQ(e.payload.data, base + b.local_at[1] + 48);
  EXPECT_EQ(e.payload.size, model.data.size());
  EXPECT_EQ(e.central_header.data, base + b.central_at[1]);
  EXPECT_EQ(e.central_header.size, 46u + 9 + 13);

  const ArchiveEntry& a = index.entries.at("a.json");
  EXPECT_EQ(std::string(a.payload.begin(), a.payload.end()), "{}");
}

TEST(ZipReader, DuplicateNameReplacesEveryField) {
  Entry first = stored_entry("model.dat", "one");
  first.comment = "first";
  Entry second = deflated_entry("model.dat", "two two two");
  Built b = build({first, second});
  ArchiveIndex index;
  ASSERT_TRUE(index_archive(view_of(b.bytes), index));
  ASSERT_EQ(index.order, (std::vector<std::string>{"model.dat", "model.dat"}));
  const ArchiveEntry& e = index.entries.at("model.dat");
  EXPECT_EQ(e.method, 8);
  EXPECT_EQ(e.central_header.size, 46u + 9);
  EXPECT_EQ(e.local_header_offset, b.local_at[1] - 69);
}

TEST(ZipReader, ForgedLengthsNeverReadOutsideTheFile) {
  // Every length and offset field at its maximum, one at a time and all at
  // once; the sanitizer build catches any read past the buffer.
  const std::size_t fields[] = {20, 24, 28, 30, 32, 42};
  for (int all = 0; all < 2; ++all) {
    for (const std::size_t field : fields) {
      Built b = build({stored_entry("model.dat", kModel), stored_entry("x", "y")});
      for (const std::size_t at : b.central_at) {
        for (const std::size_t f : fields) {
          if (f != field && !all) continue;
          if (f == 28 || f == 30 || f == 32) {
            put_u16(b.bytes, at + f, 0xFFFF);
          } else {
            put_u32(b.bytes, at + f, 0xFFFFFFFFu);
          }
        }
      }
      // Exact-size heap copy so that an overread is caught.
      std::vector<std::uint8_t> exact(b.bytes.begin(), b.bytes.end());
      ArchiveIndex index;
      index_archive(ByteView{exact.data(), exact.size()}, index);
      Bytes content;
      extract_main_entry(index, content);
      for (const auto& kv : index.entries) {
        const ArchiveEntry& e = kv.second;
        for (const ByteView v : {e.local_header, e.payload, e.central_header}) {
          if (v.empty()) continue;
          EXPECT_GE(v.data, exact.data());
          EXPECT_LE(v.data + v.size, exact.data() + exact.size()) << field;
        }
      }
    }
  }
}

// Archives written by ZIP tools that are not ours, committed as plain .zip
// files with the content they hold (see test/fixtures/archive/make_fixtures.sh).
std::string read_fixture(const std::string& name) {
  std::ifstream in(std::string(CKPT_FIXTURE_DIR) + "/archive/" + name, std::ios::binary);
  if (!in) return std::string();
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What the system's unzip extracts, or nothing when unzip is not installed.
bool unzip_extract(const std::string& zip_name, std::string& out) {
  const std::string cmd = "unzip -p '" + std::string(CKPT_FIXTURE_DIR) + "/archive/" + zip_name +
                          "' model.dat 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return false;
  char buf[4096];
  std::size_t n;
  out.clear();
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  return pclose(p) == 0;
}

TEST(ZipReader, ArchivesFromOtherWriters) {
  const std::string expected = read_fixture("model.dat");
  ASSERT_FALSE(expected.empty()) << "fixtures missing";
  const bool have_unzip = std::system("unzip -v >/dev/null 2>&1") == 0;
  const char* zips[] = {
      "pyzip_stored.zip",  "pyzip_deflate1.zip", "pyzip_deflate6.zip", "pyzip_deflate9.zip",
      "pyzip_stream.zip",  "infozip_store.zip",  "infozip_deflate9.zip", "infozip_stream.zip",
      "7z_store.zip",      "7z_deflate9.zip",
  };
  for (const char* name : zips) {
    const std::string zip = read_fixture(name);
    ASSERT_FALSE(zip.empty()) << name;
    // Offsets in a ZIP count from its own start, so a prefixed copy is a
    // model file as it stands.
    const Outcome o = read_model(default_preamble() + zip);
    EXPECT_TRUE(o.indexed) << name;
    EXPECT_GE(o.entries, 2u) << name;
    ASSERT_TRUE(o.extracted) << name;
    EXPECT_EQ(o.content, expected) << name;
    if (have_unzip) {
      std::string theirs;
      ASSERT_TRUE(unzip_extract(name, theirs)) << name;
      EXPECT_EQ(o.content, theirs) << name << " vs unzip -p";
    }
  }
}

}  // namespace
}  // namespace ckpt
