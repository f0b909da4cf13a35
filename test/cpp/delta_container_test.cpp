/*
 * Checks the delta container: a header with magic and manifest length M, then M manifest bytes,
 * then the frame up to the end. Headers are built with put_delta_header and taken apart again by
 * split_delta, while deflate_manifest is checked on its own by inflating its output with zlib.
 */
#include "delta/delta_container.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>

namespace ckpt {
namespace {

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// M goes into the header as given, whatever the size of rest, so a case can claim more bytes than
// follow.
Bytes delta_with(std::uint32_t m, const std::string& rest) {
  Bytes d(kDeltaHeaderSize);
  put_delta_header(m, d.data());
  d.insert(d.end(), rest.begin(), rest.end());
  return d;
}

TEST(DeltaContainer, HeaderLayout) {
  std::uint8_t h[kDeltaHeaderSize];
  put_delta_header(0x01020304u, h);
  const std::uint8_t expected[kDeltaHeaderSize] = {'N', 'E', 'V', '2', 4, 3, 2, 1};
  EXPECT_EQ(std::memcmp(h, expected, kDeltaHeaderSize), 0);
}

// M near 2^32 guards the bounds check: 8 + 0xFFFFFFFF wraps to 7 in 32 bits and would look as if
// it fitted.
TEST(DeltaContainer, Split) {
  Bytes wrong_magic = delta_with(0, "frame");
  wrong_magic[3] = '1';
  const struct {
    const char* what;
    Bytes delta;
    bool good;
    std::string manifest, frame;
  } cases[] = {
      {"7 bytes", Bytes{'N', 'E', 'V', '2', 0, 0, 0}, false, "", ""},
      {"wrong magic", wrong_magic, false, "", ""},
      {"M past the end", delta_with(6, "abcde"), false, "", ""},
      {"M near 2^32", delta_with(0xFFFFFFFFu, "abc"), false, "", ""},
      {"M = 0", delta_with(0, "frame"), true, "", "frame"},
      {"header only", delta_with(0, ""), true, "", ""},
      {"manifest fills the rest", delta_with(5, "abcde"), true, "abcde", ""},
      {"manifest and frame", delta_with(3, "abcde"), true, "abc", "de"},
  };
  for (const auto& c : cases) {
    ByteView manifest{}, frame{};
    ASSERT_EQ(split_delta(view_of(c.delta), manifest, frame), c.good) << c.what;
    if (!c.good) continue;
    EXPECT_EQ(std::string(manifest.begin(), manifest.end()), c.manifest) << c.what;
    EXPECT_EQ(std::string(frame.begin(), frame.end()), c.frame) << c.what;
    // The manifest must be a view into the delta, not a copy; this holds for an empty one too.
    EXPECT_EQ(manifest.data, c.delta.data() + kDeltaHeaderSize) << c.what;
  }
}

TEST(DeltaContainer, DeflatedManifestInflatesToTheText) {
  std::mt19937 rng(3);
  std::string random_text(100000, '\0');
  for (auto& ch : random_text) ch = static_cast<char>(rng());
  std::string json = "{\"order\":[";
  for (int i = 0; i < 2000; ++i) json += "\"part/" + std::to_string(i) + ".bin\",";
  json += "\"model.dat\"],\"files\":{}}";
  for (const std::string& text : {std::string(), json, random_text}) {
    // Starts with two stray bytes to show that the output is replaced, not appended to.
    Bytes out = {9, 9};
    ASSERT_TRUE(deflate_manifest(view_of(text), out)) << text.size();
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out[0], 0x78) << "zlib wrapper with a 32 KiB window";
    EXPECT_EQ(out[1], 0xDA) << "level 9";
    // One spare byte keeps the buffer non-empty for the empty text and lets an overlong result
    // show up in the comparison.
    Bytes back(text.size() + 1);
    uLongf length = static_cast<uLongf>(back.size());
    ASSERT_EQ(uncompress(back.data(), &length, out.data(), static_cast<uLong>(out.size())), Z_OK);
    back.resize(length);
    EXPECT_TRUE(back == bytes_of(text)) << text.size();
  }
}

}  // namespace
}  // namespace ckpt
