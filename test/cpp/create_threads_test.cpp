// build_delta reads and decodes the target on a second thread when the base
// is large enough; restore_from_delta and build_delta let each
// model file go once its content is decoded. These tests run both operations
// end to end on files large enough for the thread, and on small ones that stay
// on the calling thread.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "archive/archive_index.h"
#include "archive_builder.h"
#include "common/bytes.h"
#include "delta/delta_container.h"
#include "delta/delta_ops.h"
#include "delta/model_frame.h"
#include "temp_dir.h"

namespace ckpt {
namespace {

namespace fs = std::filesystem;
namespace ta = test_archive;

std::string as_string(ByteView v) { return std::string(reinterpret_cast<const char*>(v.data), v.size); }

// Content that deflates to well past the size at which the target gets a
// thread of its own, yet still compresses (so the deflate stream has coded
// blocks, not only stored ones).
std::string model_content(std::size_t size, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(size, '\0');
  for (char& c : s) c = static_cast<char>("abcdefghijklmnop"[rng() % 16]);
  return s;
}

// Everything the manifest step saw, copied while build_delta still ran.
struct SeenManifest {
  std::vector<std::string> order;
  std::vector<std::string> changed;  // name, then local header, payload, central header
  std::string preamble;
};

bool record_manifest(const ManifestSource& source, void* context, ByteView* text) {
  auto* seen = static_cast<SeenManifest*>(context);
  seen->order = *source.order;
  for (const ArchiveEntry* e : source.changed) {
    seen->changed.push_back(e->name);
    seen->changed.push_back(as_string(e->local_header));
    seen->changed.push_back(as_string(e->payload));
    seen->changed.push_back(as_string(e->central_header));
  }
  seen->preamble = as_string(source.preamble);
  static const char kEmpty[] = "{}";
  *text = ByteView{reinterpret_cast<const std::uint8_t*>(kEmpty), 2};
  return true;
}

bool no_manifest(ByteView, void*, DeltaManifest*) { return true; }

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class CreateThreads : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  std::string put(const std::string& name, const std::string& bytes) {
    std::ofstream(path(name), std::ios::binary) << bytes;
    return path(name);
  }

  DeltaOutcome create(const std::string& base, const std::string& target, const std::string& delta) {
    seen_ = SeenManifest();
    return build_delta(base, target, delta, ManifestGenerator{&record_manifest, &seen_});
  }

  test_support::TempDir temp_{"create_threads_"};
  const fs::path& dir_ = temp_.path();
  SeenManifest seen_;
};

struct Pair {
  std::string base_content, target_content;
  ta::Built base, target;
};

enum class Damage { none, bad_block_type, cut_short };

ta::Entry model_entry(const std::string& content, Damage damage) {
  ta::Entry e = ta::deflated_entry("model.dat", content);
  if (damage == Damage::bad_block_type) e.data[0] = 0x07;  // final block of the reserved type 3
  // The headers give half the stored length: the stream stops in the middle.
  if (damage == Damage::cut_short) e.compressed_size = static_cast<std::uint32_t>(e.data.size() / 2);
  return e;
}

// A base and a target with the same small entries except one changed and
// one new one, so the manifest carries entries taken from the target file.
Pair make_pair(std::size_t content_size, Damage base_damage = Damage::none,
               Damage target_damage = Damage::none) {
  Pair p;
  p.base_content = model_content(content_size, 1);
  p.target_content = p.base_content;
  for (std::size_t i = 0; i < p.target_content.size(); i += 4099) p.target_content[i] = 'z';
  p.base = ta::build({ta::deflated_entry("meta.json", "{\"v\":1}"), model_entry(p.base_content, base_damage),
                      ta::stored_entry("thumb.png", "base thumbnail")});
  ta::Options opt;
  opt.preamble = std::string(ta::kPreamble, 'T');
  p.target = ta::build({ta::deflated_entry("meta.json", "{\"v\":2}"), model_entry(p.target_content, target_damage),
                        ta::stored_entry("thumb.png", "base thumbnail"), ta::stored_entry("extra.bin", "new")},
                       opt);
  return p;
}

TEST_F(CreateThreads, RoundTripsWithTheSameFrameAsOneAfterTheOther) {
  // 1 MiB (about 512 KiB deflated) takes the second thread; 64 KiB stays on the calling thread.
  for (const std::size_t size : {std::size_t{1} << 20, std::size_t{64} << 10}) {
    SCOPED_TRACE(size);
    const Pair p = make_pair(size);
    const std::string base = put("base.model", p.base.bytes);
    const std::string target = put("target.model", p.target.bytes);
    ASSERT_EQ(create(base, target, path("d.delta")), DeltaOutcome::written);

    // The manifest step ran after both files were let go: what it saw must
    // still be the target's own bytes.
    EXPECT_EQ(seen_.order, (std::vector<std::string>{"meta.json", "model.dat", "thumb.png", "extra.bin"}));
    EXPECT_EQ(seen_.preamble, std::string(ta::kPreamble, 'T'));
    ASSERT_EQ(seen_.changed.size(), 8u);
    const std::string& t = p.target.bytes;
    EXPECT_EQ(seen_.changed[0], "extra.bin");
    EXPECT_EQ(seen_.changed[1], t.substr(p.target.local_at[3], 30 + 9));
    EXPECT_EQ(seen_.changed[2], "new");
    EXPECT_EQ(seen_.changed[3], t.substr(p.target.central_at[3], 46 + 9));
    EXPECT_EQ(seen_.changed[4], "meta.json");
    EXPECT_EQ(seen_.changed[5], t.substr(p.target.local_at[0], 30 + 9));
    EXPECT_EQ(seen_.changed[6], ta::raw_deflate("{\"v\":2}"));
    EXPECT_EQ(seen_.changed[7], t.substr(p.target.central_at[0], 46 + 9));

    const std::string delta = slurp(path("d.delta"));
    ByteView manifest, frame;
    ASSERT_TRUE(split_delta(view_of(delta), manifest, frame));
    Bytes expected;
    ASSERT_TRUE(compress_model_frame(view_of(p.base_content), view_of(p.target_content), expected));
    EXPECT_EQ(as_string(frame), as_string(view_of(expected)));

    // The rebuild copies the base's other entries after the base file is gone.
    ASSERT_EQ(restore_from_delta(base, path("d.delta"), path("out.model"), ManifestParser{&no_manifest, nullptr}),
              DeltaOutcome::written);
    const std::string out = slurp(path("out.model"));
    ArchiveIndex index;
    ASSERT_TRUE(index_archive(view_of(out), index));
    Bytes content;
    ASSERT_TRUE(extract_main_entry(index, content));
    EXPECT_EQ(as_string(view_of(content)), p.target_content);
    ASSERT_EQ(index.order, (std::vector<std::string>{"meta.json", "model.dat", "thumb.png"}));
    EXPECT_EQ(as_string(index.entries["meta.json"].payload), ta::raw_deflate("{\"v\":1}"));
    EXPECT_EQ(as_string(index.entries["thumb.png"].payload), "base thumbnail");
    EXPECT_EQ(as_string(index.preamble), p.base.bytes.substr(0, ta::kPreamble));
  }
}

// A damaged "model.dat" fails the call with nothing written, on the worker
// thread (target) as on the calling thread (base), and with both at once.
TEST_F(CreateThreads, DamagedContentOnEitherThreadFailsAndWritesNothing) {
  struct Case {
    const char* name;
    Damage base, target;
  } cases[] = {
      {"target: bad block type", Damage::none, Damage::bad_block_type},
      {"target: cut short", Damage::none, Damage::cut_short},
      {"base: bad block type", Damage::bad_block_type, Damage::none},
      {"base: cut short", Damage::cut_short, Damage::none},
      {"both", Damage::cut_short, Damage::bad_block_type},
  };
  // 1 MiB: the target is decoded on the second thread; 16 KiB: both on the
  // calling thread.
  for (const std::size_t size : {std::size_t{1} << 20, std::size_t{16} << 10}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(size));
      const Pair p = make_pair(size, c.base, c.target);
      const std::string delta = path("d.delta");
      EXPECT_EQ(create(put("base.model", p.base.bytes), put("target.model", p.target.bytes), delta),
                DeltaOutcome::failed);
      EXPECT_FALSE(fs::exists(delta));
      EXPECT_TRUE(seen_.order.empty());  // the manifest step was never reached
    }
    // The worker also reads the target: a missing or unreadable one fails
    // the call the same way.
    const Pair p = make_pair(size);
    const std::string base = put("base.model", p.base.bytes);
    for (const std::string& target : {path("missing.model"), put("short.model", "PK")}) {
      SCOPED_TRACE(target);
      EXPECT_EQ(create(base, target, path("d.delta")), DeltaOutcome::failed);
      EXPECT_FALSE(fs::exists(path("d.delta")));
    }
  }
}

}  // namespace
}  // namespace ckpt
