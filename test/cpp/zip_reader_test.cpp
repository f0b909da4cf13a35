/*
 * Checks how ZIP model files, which start with a 69-byte preamble, are indexed and how "model.dat"
 * is extracted from them. Most tests build an archive in memory, change a few header bytes at
 * positions the builder reports, and pass it to index_archive; the resulting index then goes to
 * the extractors or to entries_fit_file. The index holds views into the file's bytes, so the file
 * string has to outlive it. Offsets stored in an archive count from the end of the preamble, which
 * is why 69 is subtracted wherever a file position becomes a stored offset. The last test reads
 * ready-made archives from disk and, where possible, compares the result with unzip.
 */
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
  // Counts distinct names, whereas order has one element per central header read, so a repeated
  // name makes the two differ.
  std::size_t entries = 0;
  std::vector<std::string> order;
  bool extracted = false;
  std::string content;
};

// Extraction is attempted even when indexing fails, so a case can also state what happens with a
// rejected index. The result holds copies, not views, and stays valid after the file string is
// gone.
Outcome read_model(const std::string& file) {
  Outcome o;
  ArchiveIndex index;
  o.indexed = index_archive(view_of(file), index);
  o.entries = index.entries.size();
  o.order = index.order;
  Bytes content;
  o.extracted = extract_main_entry(index, content);
  o.content.assign(content.begin(), content.end());

  // The view owns no bytes, so storage and the file must both live until the comparison below is
  // done.
  Bytes storage;
  ByteView view;
  const bool viewed = extract_main_content(index, storage, view);
  EXPECT_EQ(viewed, o.extracted) << "extract_main_content disagrees";
  // The bytes are compared only if both ways succeeded; a disagreement about success is already
  // reported by the check above.
  if (viewed && o.extracted) {
    EXPECT_EQ(std::string(view.begin(), view.end()), o.content) << "extract_main_content differs";
  }
  return o;
}

const std::string kModel = "model content: vertices, faces and a few more bytes";

// Returns a fresh copy on each call, so a case can damage its bytes without affecting another.
std::string simple_model() { return build({stored_entry("model.dat", kModel)}).bytes; }

// Multiplying by 7919 modulo 1000 varies the numbers from line to line yet gives the same text on
// every run: 0, 919, 838 and so on. The loop stops after the line that reaches 20000 bytes, so the
// text may be slightly longer than that.
std::string text_of_model() {
  std::string s;
  for (int i = 0; s.size() < 20000; ++i) s += "v " + std::to_string(i * 7919 % 1000) + " 0.5 0.25\n";
  return s;
}

TEST(ZipReader, EdgeCases) {
  const std::string big(5000, 'x');
  // Each row is one archive and the outcome expected of it. The file is made by a function, so it
  // is built when its row runs and not while the table is set up.
  struct Case {
    const char* what;
    std::function<std::string()> make;
    // True needs an entry named exactly "model.dat". The rows with another letter case, a folder
    // prefix or a trailing zero byte expect false here but still one entry, because the headers
    // read stay in the index.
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
         // The archive has no comment, so its end record is the last 22 bytes and this overwrites
         // the first byte of the signature.
         f[f.size() - 22] = 'X';
         return f;
       },
       false, 0, 0, false, ""},
      {"directory offset at the end record",
       [] {
         Built b = build({stored_entry("model.dat", kModel)});
         // Bytes 16 to 19 of the end record hold the directory offset. Here the directory would
         // begin where the end record does, so no central header is found there.
         put_u32(b.bytes, b.end_record_at + 16, static_cast<std::uint32_t>(b.end_record_at - 69));
         return b.bytes;
       },
       false, 0, 0, false, ""},
      {"directory offset past the end",
       [] {
         Options o;
         // This value is also the ZIP64 marker, but the file has no ZIP64 locator to supply a real
         // offset.
         o.directory_offset = 0xFFFFFFFFu;
         return build({stored_entry("model.dat", kModel)}, o).bytes;
       },
       false, 0, 0, false, ""},
      {"directory offset counted from the file start instead of the archive",
       [] {
         Built b = build({stored_entry("model.dat", kModel)});
         // directory_at already includes the preamble and the reader adds it again. The start
         // moves 69 bytes on, past the single 55-byte header (46 fixed bytes and a 9-byte name)
         // and 14 bytes into the end record.
         put_u32(b.bytes, b.end_record_at + 16, static_cast<std::uint32_t>(b.directory_at));
         return b.bytes;
       },
       false, 0, 0, false, ""},
      {"duplicate model.dat: the second header wins",
       [] {
         // Three headers give an order of 3 but only 2 entries, since the later "model.dat"
         // replaces the earlier one under the same name.
         return build({stored_entry("model.dat", "first"), stored_entry("a.txt", "a"),
                       stored_entry("model.dat", "second")})
             .bytes;
       },
       true, 2, 3, true, "second"},
      {"third header with a wrong signature",
       [] {
         Built b = build({stored_entry("model.dat", kModel), stored_entry("b", "b"),
                          stored_entry("c", "c")});
         // Changes the third byte of the header's signature. A bad header ends the walk without
         // rejecting the file: the two entries before it are kept, as in the next three cases.
         b.bytes[b.central_at[2] + 2] = 9;
         return b.bytes;
       },
       true, 2, 2, true, kModel},
      {"third header's name runs past the end",
       [] {
         Built b = build({stored_entry("model.dat", kModel), stored_entry("b", "b"),
                          stored_entry("c", "c")});
         // Byte 28 of a central header is the name length, and 46 + 65535 bytes is far more than
         // the file has left.
         put_u16(b.bytes, b.central_at[2] + 28, 0xFFFF);
         return b.bytes;
       },
       true, 2, 2, true, kModel},
      {"third header's comment runs past the end",
       [] {
         Built b = build({stored_entry("model.dat", kModel), stored_entry("b", "b"),
                          stored_entry("c", "c")});
         // Byte 32 is the comment length. The name still fits, so this shows that the whole header
         // has to fit, not just its name.
         put_u16(b.bytes, b.central_at[2] + 32, 0xFFFF);
         return b.bytes;
       },
       true, 2, 2, true, kModel},
      {"third header cut short before the end record",
       [] {
         Options o;
         // The tail is 14 bytes, and with the 22-byte end record behind it 36 remain, fewer than
         // the 46 fixed bytes of a header. The explicit lengths are needed to keep the zero bytes
         // in the string.
         o.directory_tail = std::string("PK\x01\x02", 4) + std::string(10, '\0');
         return build({stored_entry("model.dat", kModel), stored_entry("b", "b")}, o).bytes;
       },
       true, 2, 2, true, kModel},
      {"header may reach into the end record",
       [] {
         // The header starts before the end record; only the file end bounds it.
         Built b = build({stored_entry("model.dat", kModel)});
         // A comment of 22 bytes covers exactly the end record, so the header ends at the last
         // byte of the file, the furthest it may reach.
         put_u16(b.bytes, b.central_at[0] + 32, 22);
         return b.bytes;
       },
       true, 1, 1, true, kModel},
      {"local header past the end, size 0",
       [] {
         Entry e = stored_entry("model.dat", "");
         e.write_local = false;
         // The offset lies far outside the file, but with a size of 0 there is nothing to read,
         // and extraction succeeds with empty content. The next case differs in asking for 10
         // bytes and fails.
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
         // Just below the all-ones ZIP64 marker, so it is taken as a plain size. Indexing still
         // succeeds; only the extraction fails.
         e.compressed_size = 0xFFFFFFF0u;
         return build({e}).bytes;
       },
       true, 1, 1, false, ""},
      {"local name length runs past the end",
       [] {
         Built b = build({stored_entry("model.dat", kModel)});
         // Bytes 26 and 28 of the local header are its name and extra lengths. The payload would
         // start 30 + 2 * 65535 = 131100 bytes after the header, beyond the end of this small
         // file.
         put_u16(b.bytes, b.local_at[0] + 26, 0xFFFF);
         put_u16(b.bytes, b.local_at[0] + 28, 0xFFFF);
         return b.bytes;
       },
       true, 1, 1, false, ""},
      {"local signature is not checked",
       [] {
         Built b = build({stored_entry("model.dat", kModel)});
         // The local header is located through the central one, so a damaged signature does not
         // stop extraction.
         b.bytes[b.local_at[0]] = 'Z';
         return b.bytes;
       },
       true, 1, 1, true, kModel},
      {"method 12 passes through",
       [] {
         Entry e = stored_entry("model.dat", "BZh9 not really bzip2");
         // The payload is returned as stored, without decoding, so text that is not valid
         // compressed data still counts as extracted.
         e.method = 12;
         return build({e}).bytes;
       },
       true, 1, 1, true, "BZh9 not really bzip2"},
      {"method 8 with an empty payload",
       [] {
         Entry e = stored_entry("model.dat", "");
         // An empty payload is valid content for a stored entry but not a valid deflate stream, so
         // here extraction fails.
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
         // Replaces the raw deflate data with the same text in a zlib wrapper. Both forms must be
         // accepted under method 8.
         e.data = zlib_compress(big);
         return build({e}).bytes;
       },
       true, 1, 1, true, big},
      {"method 8 that does not decode",
       [] {
         // The low three bits of the first byte announce a final block of the reserved type 3,
         // which deflate does not allow, and 0xff is no zlib header either.
         Entry e = stored_entry("model.dat", std::string("\xff\xff\xff\xff", 4));
         e.method = 8;
         return build({e}).bytes;
       },
       true, 1, 1, false, ""},
      {"method 8, size hint 0",
       [big] {
         Entry e = deflated_entry("model.dat", big);
         // The stated size is a hint, not a limit: with 0, 7 or all bits set, the full 5000 bytes
         // must come out.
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
         // A checksum that does not match the content leaves the extraction successful.
         e.crc32 = 0x12345678u;
         return build({e}).bytes;
       },
       true, 1, 1, true, kModel},
      {"end signature in the comment, 22 bytes from the end, wins",
       [] {
         Options o;
         // The comment is itself a 22-byte end record, so it is the last complete one in the file
         // and is taken. Its directory offset is unusable, and the reader does not fall back to
         // the real record before it.
         o.archive_comment = end_record(0xFFFFFFFFu);
         return build({stored_entry("model.dat", kModel)}, o).bytes;
       },
       false, 0, 0, false, ""},
      {"end signature in the comment, closer than 22 bytes, ignored",
       [] {
         Options o;
         // Cut to 21 bytes, the signature stands too close to the end for a full record to follow,
         // so the real record is found instead.
         o.archive_comment = end_record(0xFFFFFFFFu).substr(0, 21);
         return build({stored_entry("model.dat", kModel)}, o).bytes;
       },
       true, 1, 1, true, kModel},
      {"comment length in the end record is not checked",
       [] {
         Options o;
         // The file has no comment although the record claims 65535 bytes of one.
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
    // On failure the content is left unchecked, so no test fixes what a failed extraction leaves
    // in its output.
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
  // Takes only the central directory. The inner archive's data is left out, so "from the comment"
  // never occurs in the final file.
  const std::string fake_dir = inner.bytes.substr(inner.directory_at,
                                                  inner.end_record_at - inner.directory_at);
  // The fake directory's local header offset still points into `outer`'s
  // first entry; give the comment entry its own data instead.
  Built outer = build({stored_entry("model.dat", "real")});
  std::string file = outer.bytes;
  const std::size_t comment_start = file.size();
  // The comment begins where the outer file ended, and the fake directory is its first part. The
  // stored offset is therefore that position less the preamble.
  std::string comment = fake_dir + end_record(static_cast<std::uint32_t>(comment_start - 69));
  put_u32(comment, 42, 0);  // local header of the real entry
  put_u32(comment, 20, 2);  // but only its first two bytes
  // Byte 20 of the end record is the comment length. Setting it keeps the outer archive well
  // formed, so the result does not come from a broken length.
  put_u16(file, outer.end_record_at + 20, static_cast<std::uint16_t>(comment.size()));
  file += comment;

  ArchiveIndex index;
  ASSERT_TRUE(index_archive(view_of(file), index));
  const ArchiveEntry& e = index.entries.at("model.dat");
  // Proves that the header indexed is the one in the comment, while the payload comes from the
  // real entry: 2 bytes of "real" are "re".
  EXPECT_EQ(e.central_header.data, reinterpret_cast<const std::uint8_t*>(file.data()) + comment_start);
  Bytes content;
  ASSERT_TRUE(extract_main_entry(index, content));
  EXPECT_EQ(std::string(content.begin(), content.end()), "re");
}

TEST(ZipReader, EntryFieldsViewTheFileBytes) {
  // The local header gets 9 extra bytes and the central one none. Taking the local lengths from
  // the central header would put the payload at 39 instead of 48 bytes after the local header,
  // which the checks below would notice.
  Entry model = deflated_entry("model.dat", std::string(3000, 'm'), 9);
  model.local_extra = std::string("UT\x05\x00\x01\x02\x03\x04\x05", 9);
  model.central_extra = "";
  model.comment = "entry comment";
  model.crc32 = 0xCAFEBABEu;
  // Differs from the real 3000 bytes, so the check below shows that the field is reported as
  // stored and not corrected.
  model.uncompressed_size = 1234;
  // The name starts with byte 0xE9. Compared as signed characters it would sort before "a.json";
  // as unsigned bytes it sorts last, which the walk over the entries checks.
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
  // 46 fixed bytes, 9 for the name, none for the extra field and 13 for the comment, so the view
  // spans the whole header.
  EXPECT_EQ(e.central_header.size, 46u + 9 + 13);

  const ArchiveEntry& a = index.entries.at("a.json");
  EXPECT_EQ(std::string(a.payload.begin(), a.payload.end()), "{}");
}

// The two entries differ in method, comment and position. A field left over from the first would
// show up, for example as a central header of 60 bytes instead of 55.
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
      // Both headers are forged at positions recorded during the build, so a forged length in the
      // first does not shift where the second is written.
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
      // The return values are ignored here and at the extraction, because forged input may be
      // accepted or refused; what counts is where the resulting views lie.
      index_archive(ByteView{exact.data(), exact.size()}, index);
      Bytes content;
      extract_main_entry(index, content);
      for (const auto& kv : index.entries) {
        const ArchiveEntry& e = kv.second;
        for (const ByteView v : {e.local_header, e.payload, e.central_header}) {
          if (v.empty()) continue;
          EXPECT_GE(v.data, exact.data());
          // A view may end exactly at the end of the file, hence less or equal.
          EXPECT_LE(v.data + v.size, exact.data() + exact.size()) << field;
        }
      }
    }
  }
}

// A ZIP64 extended information block: tag 1, then the given 8-byte values.
std::string zip64_block(const std::vector<std::uint64_t>& values, std::size_t stated = SIZE_MAX) {
  std::string b;
  append_u16(b, 1);
  // The stated length can differ from the real one to forge a block; SIZE_MAX asks for the true
  // length, such as 24 for three values.
  append_u16(b, static_cast<std::uint16_t>(stated == SIZE_MAX ? 8 * values.size() : stated));
  for (std::uint64_t v : values) {
    // The low half goes first, which gives a little-endian 8-byte value.
    append_u32(b, static_cast<std::uint32_t>(v));
    append_u32(b, static_cast<std::uint32_t>(v >> 32));
  }
  return b;
}

// Fields that hold the ZIP64 marker (all bits set) take their values from
// the central header's ZIP64 block, in the fixed order of the fields that
// hold it; where the block cannot give a value, the marker stays and the
// data it would locate is not found (taken as a plain size, the marker
// would locate no data at all).
TEST(ZipReader, Zip64FieldsComeFromTheExtraBlock) {
  const std::string content = text_of_model();
  const std::string stored = raw_deflate(content);
  const std::uint64_t n = stored.size(), u = content.size();
  const std::string ut = std::string("UT\x05\x00\x01\x02\x03\x04\x05", 9);
  constexpr std::uint32_t M = 0xFFFFFFFFu;
  struct Case {
    const char* what;
    // Order matters in the block: uncompressed size, compressed size, offset, skipping fields
    // without the marker. With a real uncompressed size the block starts with the compressed size,
    // and with a real offset the 77 in the longer block is ignored.
    std::uint32_t us, cs, off;  // central fields as stored
    std::string extra;
    bool found;                 // local header and payload found, content extracted
    // Shows how far the block was used. Without the offset, the two sizes before it are still
    // taken. A block that claims 40 bytes but has 24 is not used at all, so the marker stays.
    std::uint32_t want_u;
  } cases[] = {
      {"all three in the block", M, M, M, zip64_block({u, n, 0}), true, static_cast<std::uint32_t>(u)},
      {"uncompressed size only", M, static_cast<std::uint32_t>(n), 0, zip64_block({u}), true,
       static_cast<std::uint32_t>(u)},
      {"compressed size and offset", static_cast<std::uint32_t>(u), M, M, zip64_block({n, 0}), true,
       static_cast<std::uint32_t>(u)},
      {"block after another block", M, M, M, ut + zip64_block({u, n, 0}), true, static_cast<std::uint32_t>(u)},
      {"block longer than needed", M, M, 0, zip64_block({u, n, 77, 5}), true, static_cast<std::uint32_t>(u)},
      {"no block", M, M, M, ut, false, M},
      {"block too short for the offset", M, M, M, zip64_block({u, n}), false, static_cast<std::uint32_t>(u)},
      {"block stated longer than the extra field", M, M, M, zip64_block({u, n, 0}, 40), false, M},
      {"offset past 32 bits", M, M, M, zip64_block({u, n, std::uint64_t{1} << 32}), false,
       static_cast<std::uint32_t>(u)},
      {"compressed size past 32 bits", M, M, 0, zip64_block({u, n + (std::uint64_t{1} << 32)}), false,
       static_cast<std::uint32_t>(u)},
  };
  // The two cases past 32 bits have low halves equal to the correct values, 0 and n. A reader that
  // cut them to 32 bits would find the data and fail the test.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Entry main = deflated_entry("model.dat", content);
    main.uncompressed_size = c.us;
    main.compressed_size = c.cs;
    main.local_header_offset = c.off;
    main.central_extra = c.extra;
    Built b = build({main, stored_entry("b", "beta")});
    // The local header gives its own sizes; the reader must not need them.
    put_u32(b.bytes, b.local_at[0] + 18, 0);
    put_u32(b.bytes, b.local_at[0] + 22, 0);

    ArchiveIndex index;
    // Indexing succeeds in all cases, including those whose data cannot be located; that shows
    // only in the checks that follow.
    ASSERT_TRUE(index_archive(view_of(b.bytes), index));
    const ArchiveEntry& e = index.entries.at("model.dat");
    EXPECT_EQ(e.uncompressed_size, c.want_u);
    EXPECT_EQ(entry_is_whole(e), c.found);
    EXPECT_EQ(entries_fit_file(index, b.bytes.size()), c.found);
    if (c.found) {
      EXPECT_EQ(e.compressed_size, n);
      EXPECT_EQ(e.local_header_offset, 0u);
      EXPECT_EQ(e.local_header.data, reinterpret_cast<const std::uint8_t*>(b.bytes.data()) + b.local_at[0]);
      EXPECT_EQ(std::string(e.payload.begin(), e.payload.end()), stored);
    }
    Bytes out;
    EXPECT_EQ(extract_main_entry(index, out), c.found);
    if (c.found) {
      EXPECT_EQ(std::string(out.begin(), out.end()), content);
    }
    // The entry after it is read whole too.
    EXPECT_EQ(std::string(index.entries.at("b").payload.begin(), index.entries.at("b").payload.end()), "beta");
  }
}

// A directory offset that holds the marker stands in the ZIP64 end record,
// found through the locator in front of the end record.
TEST(ZipReader, Zip64EndRecordLocatesTheDirectory) {
  const std::vector<Entry> entries = {stored_entry("model.dat", kModel), stored_entry("b", "beta")};
  const Built plain = build(entries);
  const std::uint64_t dir = plain.directory_at - 69;
  const std::uint64_t end64 = plain.end_record_at - 69;  // the tail goes where the end record was
  // Builds a ZIP64 end record followed by its locator. The 44 is the record's size after its first
  // 12 bytes: two 2-byte fields, two 4-byte fields and four 8-byte values. The locator comes last
  // in the tail, so it lies directly in front of the ordinary end record.
  auto tail = [&](std::uint32_t locator_sig, std::uint64_t end_at, std::uint64_t dir_at) {
    std::string t;
    append_u32(t, 0x06064B50u);
    append_u32(t, 44);
    append_u32(t, 0);
    for (int i = 0; i < 2; ++i) append_u16(t, 45);
    for (int i = 0; i < 2; ++i) append_u32(t, 0);
    for (std::uint64_t v : {std::uint64_t{2}, std::uint64_t{2}, std::uint64_t{plain.end_record_at - plain.directory_at}, dir_at}) {
      append_u32(t, static_cast<std::uint32_t>(v));
      append_u32(t, static_cast<std::uint32_t>(v >> 32));
    }
    append_u32(t, locator_sig);
    append_u32(t, 0);
    append_u32(t, static_cast<std::uint32_t>(end_at));
    append_u32(t, static_cast<std::uint32_t>(end_at >> 32));
    append_u32(t, 1);
    return t;
  };
  // Adding the 69-byte preamble to the two huge offsets in 64 bits would wrap around: UINT64_MAX
  // to 68 and UINT64_MAX - 3 to 65, both inside the file. Such offsets have to be refused instead.
  struct Case {
    const char* what;
    std::string tail;
    bool indexed;
  } cases[] = {
      {"sound locator and record", tail(0x07064B50u, end64, dir), true},
      {"locator with a wrong signature", tail(0x07064B51u, end64, dir), false},
      {"locator pointing past the record", tail(0x07064B50u, end64 + 1, dir), false},
      {"locator offset past 64 bits' reach", tail(0x07064B50u, UINT64_MAX, dir), false},
      {"record pointing past the file", tail(0x07064B50u, end64, UINT64_MAX - 3), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Options o;
    o.directory_offset = 0xFFFFFFFFu;
    o.directory_tail = c.tail;
    const Built b = build(entries, o);
    // The offsets in the tails were computed from the plain archive, so they hold only while the
    // directory starts at the same place.
    ASSERT_EQ(b.directory_at, plain.directory_at);
    const Outcome got = read_model(b.bytes);
    EXPECT_EQ(got.indexed, c.indexed);
    if (c.indexed) {
      EXPECT_EQ(got.content, kModel);
    }
  }
}

// What create_delta carries of a target is bounded by the target's size:
// entries whose central headers share one local header and its data, or
// whose data is not all in the file, do not fit it.
TEST(ZipReader, EntriesFitTheirFile) {
  const std::string big(1000, 'd');
  // The first entry has real data and the others are central headers pointing at it through offset
  // 0. Two copies already claim 2000 bytes of data in a file that stores 1000.
  auto sharing = [&](std::size_t copies) {
    std::vector<Entry> entries = {stored_entry("model.dat", big)};
    for (std::size_t i = 1; i < copies; ++i) {
      Entry e = stored_entry("copy" + std::to_string(i), big);
      e.write_local = false;
      e.local_header_offset = 0;
      entries.push_back(e);
    }
    return build(entries).bytes;
  };
  struct Case {
    const char* what;
    std::string file;
    bool fit;
  } cases[] = {
      {"ordinary archive", build({stored_entry("a", big), stored_entry("model.dat", big)}).bytes, true},
      {"an empty entry", build({stored_entry("a", ""), stored_entry("model.dat", big)}).bytes, true},
      {"two names sharing one entry's data", sharing(2), false},
      {"a hundred names sharing it", sharing(100), false},
      {"payload running past the end",
       [&] {
         Built b = build({stored_entry("model.dat", big), stored_entry("b", "beta")});
         // The compressed size becomes the size of the whole file, so a payload that starts
         // anywhere after the first byte runs past the end.
         put_u32(b.bytes, b.central_at[1] + 20, static_cast<std::uint32_t>(b.bytes.size()));
         return b.bytes;
       }(),
       false},
      {"local header outside the file",
       [&] {
         Built b = build({stored_entry("model.dat", big), stored_entry("b", "beta")});
         // Counted from the end of the preamble, this offset lies 69 bytes beyond the end of the
         // file.
         put_u32(b.bytes, b.central_at[1] + 42, static_cast<std::uint32_t>(b.bytes.size()));
         return b.bytes;
       }(),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ArchiveIndex index;
    ASSERT_TRUE(index_archive(view_of(c.file), index));
    EXPECT_EQ(entries_fit_file(index, c.file.size()), c.fit);
  }
  ArchiveIndex index;
  const std::string ok = simple_model();
  ASSERT_TRUE(index_archive(view_of(ok), index));
  EXPECT_FALSE(entries_fit_file(index, 60)) << "smaller than the preamble";
}

// Archives written by ZIP tools that are not ours, committed as plain .zip
// files with the content they hold (see test/fixtures/archive/make_fixtures.sh).
std::string read_fixture(const std::string& name) {
  // A missing file gives an empty string, which the caller checks for. Binary mode and the stream
  // buffer iterators keep the bytes unchanged, white space included.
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
  // A nonzero exit status counts as failure even if some output was read, so partial content is
  // not taken for a result.
  return pclose(p) == 0;
}

TEST(ZipReader, ArchivesFromOtherWriters) {
  const std::string expected = read_fixture("model.dat");
  ASSERT_FALSE(expected.empty()) << "fixtures missing";
  // Asked once up front: without unzip the comparison is skipped, but where it exists, a failure
  // to extract a fixture fails the test.
  const bool have_unzip = std::system("unzip -v >/dev/null 2>&1") == 0;
  const char* zips[] = {
      "pyzip_stored.zip",  "pyzip_deflate1.zip", "pyzip_deflate6.zip", "pyzip_deflate9.zip",
      "pyzip_stream.zip",  "infozip_store.zip",  "infozip_deflate9.zip", "infozip_stream.zip",
      "7z_store.zip",      "7z_deflate9.zip",
      // Descriptors and ZIP64 fields: sizes only in descriptors and ZIP64
      // blocks, the directory offset in a ZIP64 end record.
      "bsdtar_stream.zip", "bsdtar_zip64.zip", "infozip_zip64.zip", "pyzip_stream_zip64.zip",
  };
  for (const char* name : zips) {
    const std::string zip = read_fixture(name);
    ASSERT_FALSE(zip.empty()) << name;
    // Offsets in a ZIP count from its own start, so a prefixed copy is a
    // model file as it stands.
    const std::string model = default_preamble() + zip;
    const Outcome o = read_model(model);
    EXPECT_TRUE(o.indexed) << name;
    // Indexed again because the outcome keeps no index, and the size check needs one.
    ArchiveIndex index;
    index_archive(view_of(model), index);
    EXPECT_TRUE(entries_fit_file(index, model.size())) << name;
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
