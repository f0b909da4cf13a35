// build_delta and restore_from_delta end to end, with the test JSON seam in
// place of the interpreter's library: the round trip, the targets whose
// delta could not be applied (refused when the delta is made), and the
// forged manifests that are refused before they are parsed.
#include <gtest/gtest.h>
#include <stdlib.h>
#ifndef _WIN32
#include <sys/mman.h>
#endif

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "archive/archive_index.h"
#include "archive_builder.h"
#include "delta/delta_container.h"
#include "delta/delta_ops.h"
#include "delta/manifest.h"
#include "io/file_access.h"
#include "temp_dir.h"
#include "test_json.h"

namespace ckpt {
namespace {

namespace fs = std::filesystem;
namespace ta = test_archive;

std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// `count` copies of `item` inside an array, behind `head`: the values are
// the array, the items and whatever `head` opens.
std::string array_of(const std::string& head, const std::string& item, std::size_t count,
                     const std::string& tail = "]}") {
  std::string out = head + "[";
  out.reserve(out.size() + (item.size() + 1) * count + tail.size());
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += ',';
    out += item;
  }
  return out + tail;
}

std::string model_content(std::size_t size, unsigned seed) {
  std::string s(size, '\0');
  unsigned x = seed;
  for (std::size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>((i / 64) % 7 == 0 ? (x >> 16) : i % 251);
  }
  return s;
}

struct Model {
  Bytes file;
  ArchiveIndex index;
};

bool load(const std::string& path, Model& m) {
  return read_file_bytes(path, m.file) && index_archive(view_of(m.file), m.index);
}

std::string as_string(ByteView v) { return std::string(v.begin(), v.end()); }

class DeltaOps : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  std::string put(const std::string& name, const std::string& bytes) const {
    std::ofstream(path(name), std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path(name);
  }

  std::vector<std::string> names() const {
    std::vector<std::string> v;
    for (const auto& e : fs::directory_iterator(dir_)) v.push_back(e.path().filename().string());
    std::sort(v.begin(), v.end());
    return v;
  }

  DeltaOutcome create(const std::string& base, const std::string& target, test_json::Json& json) {
    return build_delta(put("base", base), put("target", target), path("delta"), json.generator());
  }

  DeltaOutcome apply(const std::string& delta_bytes, test_json::Json& json) {
    return restore_from_delta(path("base"), put("delta", delta_bytes), path("out"), json.parser());
  }

  // The rebuilt file holds the target's entries in its order, each with the
  // target's stored bytes, the target's preamble and "model.dat" content.
  void expect_rebuilt_as(const std::string& target_bytes) {
    Model out, target;
    ASSERT_TRUE(load(path("out"), out));
    ASSERT_TRUE(load(put("target.check", target_bytes), target));
    EXPECT_EQ(out.index.order, target.index.order);
    EXPECT_EQ(as_string(out.index.preamble), as_string(target.index.preamble));
    for (const auto& [name, entry] : target.index.entries) {
      ASSERT_EQ(out.index.entries.count(name), 1u) << name;
      if (is_main_entry_name(name)) continue;
      EXPECT_EQ(as_string(out.index.entries.at(name).payload), as_string(entry.payload)) << name;
    }
    Bytes a, b;
    ASSERT_TRUE(extract_main_entry(out.index, a));
    ASSERT_TRUE(extract_main_entry(target.index, b));
    EXPECT_TRUE(a == b);
  }

  test_support::TempDir temp_{"delta_ops_"};
  const fs::path& dir_ = temp_.path();
};

const std::string kBaseContent = model_content(40000, 1);

std::string sample_base() {
  return ta::build({ta::stored_entry("same.txt", "unchanged"), ta::deflated_entry("model.dat", kBaseContent),
                    ta::stored_entry("a.txt", "alpha"), ta::stored_entry("gone.txt", "only in the base")})
      .bytes;
}

std::string sample_target() {
  std::string content = kBaseContent;
  content.replace(1000, 3000, model_content(3000, 7));
  ta::Options opt;
  opt.preamble = std::string(69, 'T');
  return ta::build({ta::stored_entry("quote\"back\\slash", "escaped name"),
                    ta::deflated_entry("model.dat", content), ta::stored_entry("a.txt", "alpha, changed"),
                    ta::stored_entry("same.txt", "unchanged"), ta::stored_entry("\xC3\xA9t\xC3\xA9", ""),
                    ta::deflated_entry("new.bin", repeat("new", 500))},
                   opt)
      .bytes;
}

TEST_F(DeltaOps, RoundTripThroughTheJsonSeam) {
  test_json::Json json;
  const std::string target = sample_target();
  ASSERT_EQ(create(sample_base(), target, json), DeltaOutcome::written);
  // Only the changed and new entries travel in the manifest.
  EXPECT_NE(json.text.find("\"quote\\\"back\\\\slash\":{"), std::string::npos);
  EXPECT_NE(json.text.find("\"a.txt\":{"), std::string::npos);
  EXPECT_EQ(json.text.find("\"same.txt\":{"), std::string::npos);
  EXPECT_EQ(json.text.find("gone.txt"), std::string::npos);

  ASSERT_EQ(restore_from_delta(path("base"), path("delta"), path("out"), json.parser()),
            DeltaOutcome::written);
  EXPECT_EQ(json.parse_calls, 1);
  expect_rebuilt_as(target);
  EXPECT_EQ(names(), (std::vector<std::string>{"base", "delta", "out", "target", "target.check"}));
}

// A pair of the shape the rebuild writes (entries contiguous in directory
// order, no archive comment), around the "model.dat" entries given.
std::string shaped_base(const ta::Entry& main) {
  return ta::build({ta::stored_entry("same.txt", "unchanged"), main, ta::stored_entry("a.txt", "alpha"),
                    ta::stored_entry("gone.txt", "only in the base")})
      .bytes;
}
std::string shaped_target(const ta::Entry& main) {
  ta::Options opt;
  opt.preamble = std::string(69, 'T');
  return ta::build({ta::stored_entry("quote\"back\\slash", "escaped name"), main,
                    ta::stored_entry("a.txt", "alpha, changed"), ta::stored_entry("same.txt", "unchanged"),
                    ta::deflated_entry("new.bin", repeat("new", 500))},
                   opt)
      .bytes;
}

// A target whose "model.dat" is deflated at level 1 comes back byte for
// byte, whatever its headers hold: the delta carries them. A reader that
// ignores "main" rebuilds it as any delta without that member: the target
// with the base's "model.dat" headers.
TEST_F(DeltaOps, ShapedTargetsComeBackByteForByte) {
  const std::string old_content = model_content(3 << 20, 1);  // past the parallel encoder's threshold
  std::string new_content = old_content;
  new_content.replace(100000, 30000, model_content(30000, 7));
  ta::Entry base_main = ta::deflated_entry("model.dat", old_content, 1);
  base_main.time = 0x5000;
  base_main.date = 0x5A21;
  const std::string stamp("\x55\x54\x05\x00\x01\x11\x22\x33\x44", 9);

  using Edit = void (*)(ta::Entry&, const std::string&);
  struct Case {
    const char* what;
    Edit edit;
  } cases[] = {
      {"the base's headers", [](ta::Entry&, const std::string&) {}},
      {"a new time", [](ta::Entry& e, const std::string&) { e.time = 0x5040, e.date = 0x5A22; }},
      {"a new extra field", [](ta::Entry& e, const std::string& x) { e.local_extra = e.central_extra = x; }},
      {"another version needed", [](ta::Entry& e, const std::string&) { e.version_needed = 45; }},
      {"a file comment", [](ta::Entry& e, const std::string&) { e.comment = "saved"; }},
  };
  ta::Entry as_base = ta::deflated_entry("model.dat", new_content, 1);
  as_base.time = base_main.time;
  as_base.date = base_main.date;
  const std::string with_base_headers = shaped_target(as_base);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ta::Entry target_main = as_base;
    c.edit(target_main, stamp);
    const std::string target = shaped_target(target_main);
    test_json::Json json;
    ASSERT_EQ(create(shaped_base(base_main), target, json), DeltaOutcome::written);
    EXPECT_NE(json.text.find(",\"main\":{\"hdr_l\":"), std::string::npos);
    ASSERT_EQ(restore_from_delta(path("base"), path("delta"), path("out"), json.parser()), DeltaOutcome::written);
    Bytes out;
    ASSERT_TRUE(read_file_bytes(path("out"), out));
    EXPECT_TRUE(as_string(view_of(out)) == target);

    test_json::Json older;
    older.knows_main = false;
    ASSERT_EQ(restore_from_delta(path("base"), path("delta"), path("out"), older.parser()), DeltaOutcome::written);
    ASSERT_TRUE(read_file_bytes(path("out"), out));
    EXPECT_TRUE(as_string(view_of(out)) == with_base_headers);
  }
}

// The largest archive the rebuild writes, every entry carried: its manifest
// is about as large in values as any real one, and both operations accept it.
TEST_F(DeltaOps, LargestManifestGoesBothWays) {
  std::vector<ta::Entry> entries;
  entries.reserve(kMaxArchiveEntries);
  entries.push_back(ta::deflated_entry("model.dat", kBaseContent));
  for (std::size_t i = 1; i < kMaxArchiveEntries; ++i) {
    entries.push_back(ta::stored_entry("e" + std::to_string(i), std::to_string(i)));
  }
  const std::string target = ta::build(entries).bytes;
  test_json::Json json;
  ASSERT_EQ(create(sample_base(), target, json), DeltaOutcome::written);
  EXPECT_TRUE(manifest_text_within_bounds(view_of(json.text)));
  ASSERT_EQ(restore_from_delta(path("base"), path("delta"), path("out"), json.parser()),
            DeltaOutcome::written);
  expect_rebuilt_as(target);
}

// What apply or the rebuild would refuse gives false when the delta is made,
// and no delta (and no temporary file).
TEST_F(DeltaOps, CreateRefusesTargetsApplyCannotRebuild) {
  std::vector<ta::Entry> many;
  many.push_back(ta::deflated_entry("model.dat", kBaseContent));
  for (std::size_t i = 1; i <= kMaxArchiveEntries; ++i) many.push_back(ta::stored_entry("e" + std::to_string(i), ""));
  const std::string values_beyond = array_of("{\"order\":", "\"a\"", kMaxManifestValues);

  // Named only in "order": the base holds it with the same CRC-32.
  const std::string zero_name("z\0", 2);
  const std::string base_with_zero_name =
      ta::build({ta::deflated_entry("model.dat", kBaseContent), ta::stored_entry(zero_name, "same")}).bytes;

  struct Case {
    const char* what;
    std::string base;
    std::string target;
    const std::string* forced_text;
  };
  const Case cases[] = {
      {"an entry more than the end record can count", sample_base(), ta::build(many).bytes, nullptr},
      {"a zero byte in a carried entry's name", sample_base(),
       ta::build({ta::deflated_entry("model.dat", kBaseContent), ta::stored_entry(std::string("a\0b", 3), "x")}).bytes,
       nullptr},
      {"a zero byte in an unchanged entry's name", base_with_zero_name,
       ta::build({ta::stored_entry(zero_name, "same"), ta::deflated_entry("model.dat", kBaseContent + "x")}).bytes,
       nullptr},
      {"a manifest with more values than the reader takes", sample_base(), sample_target(), &values_beyond},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test_json::Json json;
    json.forced_text = c.forced_text;
    EXPECT_EQ(create(c.base, c.target, json), DeltaOutcome::failed);
    EXPECT_EQ(names(), (std::vector<std::string>{"base", "target"}));
  }
}

#ifndef _WIN32
// A text of 2 GiB cannot become an interpreter String on 64-bit Windows, nor
// is it read back: refused before it is compressed. The text is an untouched
// anonymous mapping, so it costs no memory.
TEST_F(DeltaOps, CreateRefusesManifestTextsOver2GiB) {
  const std::size_t size = kMaxManifestTextSize + 1;
  void* text = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(text, MAP_FAILED);
  test_json::Json json;
  json.use_view = true;
  json.forced_view = ByteView{static_cast<const std::uint8_t*>(text), size};
  EXPECT_EQ(create(sample_base(), sample_target(), json), DeltaOutcome::failed);
  EXPECT_EQ(names(), (std::vector<std::string>{"base", "target"}));
  EXPECT_FALSE(manifest_text_within_bounds(json.forced_view));
  munmap(text, size);
}
#endif

// Forged manifests in an otherwise sound delta: refused before the parser
// sees them, however they hide their values from a naive count.
TEST_F(DeltaOps, ApplyRefusesForgedManifestsBeforeParsing) {
  test_json::Json json;
  ASSERT_EQ(create(sample_base(), sample_target(), json), DeltaOutcome::written);
  Bytes delta;
  ASSERT_TRUE(read_file_bytes(path("delta"), delta));
  ByteView manifest, frame;
  ASSERT_TRUE(split_delta(view_of(delta), manifest, frame));
  const auto with_text = [&](const std::string& text) {
    const std::string packed = ta::zlib_compress(text, 9);
    std::string d = "NEV2";
    ta::append_u32(d, static_cast<std::uint32_t>(packed.size()));
    return d + packed + as_string(frame);
  };

  struct Case {
    const char* what;
    std::string text;
    bool parsed;
  };
  const std::size_t n = kMaxManifestValues;
  const Case cases[] = {
      {"tiny strings", array_of("{\"order\":", "\"a\"", n), false},
      {"tiny numbers", array_of("{\"order\":", "1", n), false},
      {"empty objects", array_of("{\"order\":", "{}", n), false},
      {"values behind a quote in a comment", array_of("{\"order\":/*\"*/", "1", n, "]/*\"*/}"), false},
      {"values behind a quote in a line comment", array_of("{\"order\":// \"\n", "1", n, "]// \"\n}"), false},
      {"nesting past the parser's own limit", repeat("[", kMaxManifestDepth + 1) + repeat("]", kMaxManifestDepth + 1), false},
      {"the largest count of values", array_of("", "\"a\"", n - 1, "]"), true},
      {"nesting at the parser's own limit", repeat("[", kMaxManifestDepth) + repeat("]", kMaxManifestDepth), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test_json::Json j;
    const DeltaOutcome outcome = apply(with_text(c.text), j);
    EXPECT_EQ(j.parse_calls, c.parsed ? 1 : 0);
    if (!c.parsed) {
      EXPECT_EQ(outcome, DeltaOutcome::failed);
    }
    EXPECT_EQ(outcome == DeltaOutcome::written, fs::exists(path("out")));
    fs::remove(path("out"));
    EXPECT_EQ(names(), (std::vector<std::string>{"base", "delta", "target"}));
  }
}

TEST(ManifestBounds, CountsValuesAsTheParserSeesThem) {
  const std::size_t n = kMaxManifestValues;
  struct Case {
    const char* what;
    std::string text;
    bool within;
  };
  const Case cases[] = {
      {"empty text", "", true},
      {"one long string is one value", "{\"p\":\"" + repeat("QUJD", 1 << 20) + "\"}", true},
      {"brackets and quotes inside strings are no values", array_of("", "\"[{\\\"\"", n - 1, "]"), true},
      {"one string more than the bound", array_of("", "\"[{\\\"\"", n, "]"), false},
      {"literals", array_of("", "true", n, "]"), false},
      {"runs of scalar characters count once", array_of("", "-12.5e+3", n - 1, "]"), true},
      {"whitespace costs nothing", repeat(" \t\r\n", 1 << 20) + "[1]", true},
      {"brackets in a comment are no values", "/* [[[[ */" + array_of("", "1", n - 1, "]"), true},
      {"an unterminated comment swallows the rest", "[1,/*" + repeat("1,", n), true},
      {"an unterminated string swallows the rest", "[\"" + repeat("1,", n), true},
      {"a string ends at an unescaped quote only", "[\"\\\\\"," + repeat("1,", n) + "]", false},
      {"a quote behind an odd run of backslashes is escaped", "[\"\\\\\\\"" + repeat("1,", n) + "\"]", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(manifest_text_within_bounds(view_of(c.text)), c.within);
  }
}

// The names and base64 texts alone are a lower bound of the text's length:
// past the limit the manifest is refused before any text is made. Only the
// sizes of the views are read.
TEST(ManifestBounds, TextLengthIsBoundedBeforeGenerating) {
  const std::vector<std::string> order{"x"};
  ArchiveEntry e;
  e.name = "x";
  ManifestSource source;
  source.order = &order;
  source.changed.push_back(&e);
  // 1 + 1 + 4 * ceil(p / 3) characters
  e.payload = ByteView{nullptr, 1610612733};
  EXPECT_TRUE(manifest_text_may_fit(source));
  e.payload.size += 1;
  EXPECT_FALSE(manifest_text_may_fit(source));
  // The three texts add up: 2 + 2 * 1073741820 + 4, then + 8.
  e.local_header.size = e.central_header.size = 805306365;
  e.payload.size = 3;
  EXPECT_TRUE(manifest_text_may_fit(source));
  e.payload.size = 6;
  EXPECT_FALSE(manifest_text_may_fit(source));
}

}  // namespace
}  // namespace ckpt
