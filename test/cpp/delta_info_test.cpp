// The delta reader that apply and info share, the description of a delta
// (what the rebuild takes from where) and the fingerprint's decode, each
// with the reasons they give.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "archive_builder.h"
#include "delta/delta_container.h"
#include "delta/delta_failure.h"
#include "delta/delta_info.h"
#include "delta/delta_ops.h"
#include "fingerprint/geometry_source.h"
#include "io/file_access.h"
#include "temp_dir.h"
#include "test_json.h"

namespace ckpt {
namespace {

namespace ta = test_archive;

// Repeatable bytes that differ by seed: with seed 3, index 700 gives 2100 / 7 = 300, and 300 % 251
// = 49. Two seeds therefore give model contents of equal length but different bytes.
std::string content_of(std::size_t size, unsigned seed) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * seed) / 7 % 251);
  return s;
}

// Holds a base and a target chosen so that one delta shows each kind of source: meta.json exists
// only in the target and is carried, model.dat differs and comes from the frame, thumb.png is the
// same in both and comes from the base.
class DeltaInfoTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return (temp_.path() / name).string(); }

  // Writes by explicit length, so zero bytes are kept. The temporary stream is closed at the end
  // of the statement, so the file is complete before its path is returned.
  std::string put(const std::string& name, const std::string& bytes) const {
    std::ofstream(path(name), std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path(name);
  }

  std::string base_ = ta::build({ta::deflated_entry("model.dat", content_of(30000, 3)),
                                 ta::stored_entry("thumb.png", "picture")})
                          .bytes;
  std::string target_ = ta::build({ta::stored_entry("meta.json", "{}"),
                                   ta::deflated_entry("model.dat", content_of(30000, 5)),
                                   ta::stored_entry("thumb.png", "picture")})
                            .bytes;

  // A delta of target_ against base_ whose manifest text is `text` (the
  // generated one when null).
  std::string delta_with(const std::string* text = nullptr) {
    test_json::Json json;
    json.forced_text = text;
    // Leaves "base", "target" and "d.delta" in the folder, and the tests use these files
    // afterwards. EXPECT is used because ASSERT cannot return from a function that has a result.
    EXPECT_EQ(build_delta(put("base", base_), put("target", target_), path("d.delta"), json.generator()),
              DeltaOutcome::written);
    Bytes d;
    EXPECT_TRUE(read_file_bytes(path("d.delta"), d));
    return std::string(d.begin(), d.end());
  }

  test_support::TempDir temp_{"delta_info_"};
};

// A comparable copy of the checked fields of a DeltaEntryInfo, with the name held by value, so
// that a whole listing can be compared in one step.
struct Listed {
  std::string name;
  EntrySource source;
  bool written;
  bool operator==(const Listed& o) const { return name == o.name && source == o.source && written == o.written; }
};

std::vector<Listed> listed(const DeltaInfo& info) {
  std::vector<Listed> out;
  for (const DeltaEntryInfo& e : info.entries) out.push_back(Listed{*e.name, e.source, e.written});
  return out;
}

TEST_F(DeltaInfoTest, DescribesWhatTheRebuildTakesFromWhere) {
  // The order names only model.dat and thumb.png, so "extra" is listed last and marked as not
  // written. "AAAA" is base64 for three bytes, short of the 69 of a preamble, so the base's
  // preamble is expected.
  const std::string left_out =
      R"({"order":["model.dat","thumb.png"],"files":{"extra":{"m":0,"c":1,"s":0,"u":0}},"h69":"AAAA"})";
  struct Case {
    const char* what;
    const std::string* text;
    bool order_given;
    std::vector<Listed> entries;
    bool preamble_from_base;
  };
  // With no order there is nothing to leave an entry out, so here the carried "extra" counts as
  // written. The base's own entries are not listed in this case.
  const std::string no_order = R"({"files":{"extra":{"m":0,"c":1,"s":0,"u":0}}})";
  const Case cases[] = {
      {"as create writes it", nullptr, true,
       {{"meta.json", EntrySource::carried, true},
        {"model.dat", EntrySource::frame, true},
        {"thumb.png", EntrySource::base, true}},
       false},
      {"a carried entry the order leaves out, a short preamble", &left_out, true,
       {{"model.dat", EntrySource::frame, true},
        {"thumb.png", EntrySource::base, true},
        {"extra", EntrySource::carried, false}},
       true},
      {"no order", &no_order, false, {{"extra", EntrySource::carried, true}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string delta = delta_with(c.text);
    test_json::Json json;
    DeltaInfo info;
    Failure why;
    ASSERT_EQ(describe_delta(path("d.delta"), json.parser(), info, &why), DeltaRead::ok) << failure_words(why);
    const auto* start = reinterpret_cast<const std::uint8_t*>(delta.data());
    ByteView manifest, frame;
    // split_delta works on the bytes in memory, so its views give a second source for the offsets
    // and lengths: a view's distance from the start must equal the offset that describe_delta read
    // from the file.
    ASSERT_TRUE(split_delta(ByteView{start, delta.size()}, manifest, frame));
    EXPECT_EQ(info.head.file_size, delta.size());
    EXPECT_EQ(info.head.manifest_offset(), static_cast<std::uint64_t>(manifest.data - start));
    EXPECT_EQ(info.head.manifest_length, manifest.size);
    EXPECT_EQ(info.head.frame_offset(), static_cast<std::uint64_t>(frame.data - start));
    EXPECT_EQ(info.head.frame_length(), frame.size);
    EXPECT_EQ(info.order_given, c.order_given);
    EXPECT_EQ(listed(info), c.entries);
    EXPECT_EQ(info.preamble_from_base, c.preamble_from_base);
    EXPECT_TRUE(info.frame.checksum);
    // apply takes the same delta
    EXPECT_EQ(restore_from_delta(path("base"), path("d.delta"), path("out"), json.parser()), DeltaOutcome::written);
  }
}

TEST_F(DeltaInfoTest, ApplyAndInfoRefuseABadDeltaForTheSameReason) {
  const std::string good = delta_with();
  // The manifest length sits in bytes 4 to 7, so the manifest starts at 8 and the frame at 8 + m.
  // The cases below cut and patch the good delta at these offsets.
  const std::uint32_t m = load_u32le(reinterpret_cast<const std::uint8_t*>(good.data()) + 4);
  std::string damaged_frame = good;
  damaged_frame[8 + m] = '\0';  // the frame's magic
  struct Case {
    const char* what;
    std::string bytes;
    FailWhat why;
  };
  // Each case breaks one thing and keeps what is checked before it intact. The bytes FF FF 00 00
  // claim a manifest of 65535 bytes, more than the delta holds. The bad manifest keeps its length
  // m, so the frame still starts where the header says.
  const Case cases[] = {
      {"too short", "NEV2", DeltaFail::delta_too_short},
      {"another file", std::string(200, 'x'), DeltaFail::not_delta},
      // told from the first bytes: nothing of a whole archive follows
      {"the start of a model file", ta::default_preamble() + "PK\x03\x04" + std::string(20, '\0'),
       DeltaFail::looks_like_model},
      {"a model file", base_, DeltaFail::looks_like_model},
      {"length past the end", good.substr(0, 4) + std::string("\xFF\xFF\x00\x00", 4) + good.substr(8),
       DeltaFail::manifest_length_past_end},
      {"manifest not zlib", good.substr(0, 8) + std::string(m, '\x01') + good.substr(8 + m),
       DeltaFail::manifest_not_zlib},
      {"no frame", good.substr(0, 8 + m), DeltaFail::frame_missing},
      {"frame damaged", damaged_frame, DeltaFail::frame_damaged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    put("bad.delta", c.bytes);
    test_json::Json json;
    DeltaInfo info;
    // Each call gets its own Failure, so a reason left by the first cannot pass for the second's.
    Failure described, applied;
    EXPECT_EQ(describe_delta(path("bad.delta"), json.parser(), info, &described), DeltaRead::failed);
    EXPECT_EQ(described.what, c.why) << failure_words(described);
    EXPECT_EQ(described.input, Role::delta);
    EXPECT_EQ(restore_from_delta(path("base"), path("bad.delta"), path("out"), json.parser(), &applied),
              DeltaOutcome::failed);
    EXPECT_EQ(applied.what, c.why) << failure_words(applied);
    EXPECT_EQ(applied.input, Role::delta);
  }
}

// What can be told from the output's path and the inputs' first bytes
// fails before anything is read: the work control never sees a step.
TEST_F(DeltaInfoTest, FailuresKnownFromPathsAndFirstBytesComeBeforeTheWork) {
  // delta_with has to run first: it also writes the "base" and "target" files that the cases below
  // name.
  const std::string delta = put("good.delta", delta_with());
  const std::string base = path("base"), target = path("target");
  put("existing", "old");
  struct Case {
    const char* what;
    bool create;
    std::string a, b, out;
    bool keep_existing;
    // The role depends on the operation: an output path that cannot be used is reported as the
    // delta when creating, but as the output when applying.
    FailInput input;
    FailWhat why;
  };
  const Case cases[] = {
      {"create: a missing folder", true, base, target, path("gone/d.delta"), false, Role::delta,
       Fail::folder_missing},
      {"create: the output is a folder", true, base, target, temp_.path().string(), false, Role::delta,
       Fail::output_is_folder},
      {"create: an existing output kept", true, base, target, path("existing"), true, Role::delta,
       Fail::output_exists},
      {"create: a delta as the target", true, base, delta, path("o"), false, Role::target,
       DeltaFail::looks_like_delta},
      {"create: a delta as the base", true, delta, target, path("o"), false, Role::base,
       DeltaFail::looks_like_delta},
      {"apply: a model file as the delta", false, base, target, path("o"), false, Role::delta,
       DeltaFail::looks_like_model},
      {"apply: a delta as the base", false, delta, delta, path("o"), false, Role::base,
       DeltaFail::looks_like_delta},
      {"apply: a missing folder", false, base, delta, path("gone/o"), false, Role::output,
       Fail::folder_missing},
      {"apply: an existing output kept", false, base, delta, path("existing"), true, Role::output,
       Fail::output_exists},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test_json::Json json;
    // A new control for each case, so that a step begun in one case cannot show up in the next.
    WorkControl work;
    Failure why;
    // In the table a is the base for both operations, while b is the target for create and the
    // delta for apply.
    const DeltaOutcome outcome =
        c.create ? build_delta(c.a, c.b, c.out, json.generator(), &why, &work, c.keep_existing)
                 : restore_from_delta(c.a, c.b, c.out, json.parser(), &why, &work, c.keep_existing);
    EXPECT_EQ(outcome, DeltaOutcome::failed);
    EXPECT_EQ(why.what, c.why) << failure_words(why);
    EXPECT_EQ(why.input, c.input);
    EXPECT_EQ(work.step.load(), static_cast<int>(WorkStep::none)) << "no step began";
  }
  // Checked after all the cases: both operations were refused this path and must have left its
  // content as it was.
  Bytes old;
  ASSERT_TRUE(read_file_bytes(path("existing"), old));
  EXPECT_EQ(std::string(old.begin(), old.end()), "old");
}

// Provides the memory for decoded content through a callback. The static function finds its Sink
// through the context pointer, and with refuse set it returns null to play a caller that declines
// the buffer.
struct Sink {
  std::string buffer;
  bool refuse = false;
  static std::uint8_t* allocate(void* context, std::size_t size) {
    auto& s = *static_cast<Sink*>(context);
    if (s.refuse) return nullptr;
    s.buffer.assign(size, '\0');
    return reinterpret_cast<std::uint8_t*>(&s.buffer[0]);
  }
};

TEST_F(DeltaInfoTest, FingerprintDecodeGivesTheContentOrTheReason) {
  const std::string content = content_of(30000, 3);
  Sink sink;
  std::size_t length = 0;
  Failure why;
  ASSERT_EQ(decode_geometry(put("m.model", base_), ContentBuffer{&Sink::allocate, &sink, 1u << 20}, &length, &why),
            ContentResult::ok);
  // Only the first length bytes are compared, so the test does not depend on the requested buffer
  // having the exact size of the content.
  EXPECT_EQ(sink.buffer.substr(0, length), content);

  // A well-formed archive whose only entry is "a", so the failure must come from the absent
  // model.dat and not from the archive's structure.
  const std::string outside = ta::build({ta::stored_entry("a", "x")}).bytes;
  struct Case {
    const char* what;
    std::string bytes;
    FailWhat why;
  };
  const Case cases[] = {
      {"a delta", delta_with(), DeltaFail::is_a_delta},
      {"no model.dat", outside, ModelFail::no_main_entry},
      {"not a model file", std::string(100, 'x'), ModelFail::not_model_file},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Failure f;
    EXPECT_EQ(decode_geometry(put("bad.model", c.bytes), ContentBuffer{&Sink::allocate, &sink, 1u << 20}, &length, &f),
              ContentResult::failed);
    EXPECT_EQ(f.what, c.why) << failure_words(f);
    EXPECT_EQ(f.input, Role::model);
  }
  // The file is the one that decoded correctly above, so only the refused buffer can end this
  // call, and that counts as stopped, not failed.
  Sink refusing;
  refusing.refuse = true;
  EXPECT_EQ(decode_geometry(path("m.model"), ContentBuffer{&Sink::allocate, &refusing, 1u << 20}, &length),
            ContentResult::stopped);
}

}  // namespace
}  // namespace ckpt
