/*
 * Round-trips model frames through compress_model_frame and decompress_model_frame, with libzstd's
 * header parser and the zstd command as independent judges. The base is reproducible random bytes,
 * and edited() derives a target that shares nearly all of them, so a small frame proves that the
 * base served as a prefix. Further input comes from unsized_frame, which drives libzstd directly,
 * and forged_frame, which assembles header bytes by hand. Decoding must refuse damaged, cut,
 * extended or falsely sized frames. Each test builds its own data, but one lowers a process-wide
 * memory limit and has to restore it.
 */
#define ZSTD_STATIC_LINKING_ONLY
#include "delta/model_frame.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <zstd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <new>
#include <string>

#include "delta/delta_format.h"
#include "temp_dir.h"

namespace ckpt {
namespace {

// Fast incompressible filler.
Bytes random_bytes(std::size_t size, std::uint64_t seed) {
  Bytes out(size);
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  // A new 64-bit word is drawn at each multiple of 8 and handed out low byte first, so a seed
  // gives the same leading bytes at any size: random_bytes(4096, 2) is the start of
  // random_bytes(4103, 2).
  for (std::size_t i = 0; i < size; ++i) {
    if (i % 8 == 0) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
    }
    out[i] = static_cast<std::uint8_t>(x >> (8 * (i % 8)));
  }
  return out;
}

// The base with a few local edits and an insertion, as a re-saved model
// looks next to its predecessor.
Bytes edited(const Bytes& base) {
  Bytes out(base.begin(), base.end());
  // For a 1 MiB base the step is 149797, which changes seven bytes from offset 1000 to 899782. The
  // + 1 keeps the step above zero for very small input.
  for (std::size_t i = 1000; i < out.size(); i += out.size() / 7 + 1) out[i] ^= 0x5A;
  const Bytes extra = random_bytes(3000, 99);
  // The insertion moves the second half 3000 bytes further from its source, so matches there need
  // another distance than in the first half.
  out.insert(out.begin() + static_cast<std::ptrdiff_t>(out.size() / 2), extra.begin(), extra.end());
  return out;
}

Bytes repeated(std::size_t size, std::size_t period, std::uint64_t seed) {
  const Bytes unit = random_bytes(period, seed);
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = unit[i % period];
  return out;
}

// A fatal assertion cannot be used in a function that returns a value, so after a failure the
// caller goes on with whatever `frame` holds.
Bytes compress(const Bytes& base, const Bytes& target, int workers = kFrameWorkers) {
  Bytes frame;
  EXPECT_TRUE(compress_model_frame(view_of(base), view_of(target), workers, frame));
  return frame;
}

bool decompress(const Bytes& frame, const Bytes& base, Bytes& content) {
  return decompress_model_frame(view_of(frame), view_of(base), content);
}

// A frame as deltas written before content size and checksum were added:
// no size in the header (the frame is begun with input still to come), no
// checksum, window 2^27.
Bytes unsized_frame(const Bytes& base, const Bytes& target) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 1);
  ZSTD_CCtx_setParameter(c, ZSTD_c_enableLongDistanceMatching, 1);
  ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, 27);
  ZSTD_CCtx_setParameter(c, ZSTD_c_nbWorkers, 4);
  // The prefix is referenced, not copied, and serves the next frame only, so `base` must stay
  // alive until the frame is ended.
  ZSTD_CCtx_refPrefix_advanced(c, base.data(), base.size(), ZSTD_dct_rawContent);
  Bytes frame(ZSTD_compressBound(target.size()));
  ZSTD_inBuffer in{target.data(), target.size(), 0};
  ZSTD_outBuffer out{frame.data(), frame.size(), 0};
  bool good = true;
  while (good && in.pos < in.size) good = !ZSTD_isError(ZSTD_compressStream2(c, &out, &in, ZSTD_e_continue));
  // Each ZSTD_e_end call returns the bytes still to be flushed, and 0 ends the frame. Starting at
  // 1 forces one call even for an empty target, where libzstd then knows the total and states size
  // 0.
  std::size_t left = 1;
  while (good && left != 0) {
    left = ZSTD_compressStream2(c, &out, &in, ZSTD_e_end);
    good = !ZSTD_isError(left);
  }
  ZSTD_freeCCtx(c);
  EXPECT_TRUE(good);
  frame.resize(out.pos);
  return frame;
}

bool has_checksum(const Bytes& frame) {
  ZSTD_frameHeader header{};
  // Zero means a fully parsed header. A request for more input and an error code are both nonzero,
  // so an unreadable header also gives false.
  return ZSTD_getFrameHeader(&header, frame.data(), frame.size()) == 0 && header.checksumFlag;
}

TEST(ModelFrame, RoundTripsAndStatesSizeAndChecksum) {
  const Bytes base = random_bytes(1 << 20, 1);
  // Seed 2 returns in the last case's target, whose 4103-byte unit begins with this whole base and
  // adds 7 new bytes.
  const Bytes small_base = random_bytes(4096, 2);
  const struct {
    const char* what;
    Bytes base, target;
  } cases[] = {
      {"edited base", base, edited(base)},
      {"no prefix", {}, repeated(200000, 1234, 3)},
      {"empty target", base, {}},
      {"both empty", {}, {}},
      {"target much larger than base", small_base, repeated(64 * 4096 + 17, 4096 + 7, 2)},
  };
  for (const auto& c : cases) {
    const Bytes frame = compress(c.base, c.target);
    EXPECT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), c.target.size()) << c.what;
    EXPECT_TRUE(has_checksum(frame)) << c.what;
    // Old bytes in the output show whether decoding replaces the content or appends to it.
    Bytes content = {1, 2, 3};
    ASSERT_TRUE(decompress(frame, c.base, content)) << c.what;
    EXPECT_TRUE(content == c.target) << c.what;
  }
}

TEST(ModelFrame, PrefixIsUsed) {
  const Bytes base = random_bytes(1 << 20, 4);
  const Bytes target = edited(base);
  const Bytes frame = compress(base, target);
  // The 3000 inserted bytes are new and must be stored, while a frame made without the prefix
  // would exceed 1 MiB.
  EXPECT_LT(frame.size(), 20000u);  // the random content itself is not stored again
}

TEST(ModelFrame, WorkerCountsDecodeToTheSameContent) {
  const Bytes base = random_bytes(3 << 20, 5);
  const Bytes target = edited(base);
  for (int workers : {0, 1, 4}) {
    const Bytes frame = compress(base, target, workers);
    Bytes content;
    ASSERT_TRUE(decompress(frame, base, content)) << workers;
    EXPECT_TRUE(content == target) << workers;
    EXPECT_LT(frame.size(), 40000u) << workers;
  }
}

TEST(ModelFrame, ReachesBaseContentBeyond128MiB) {
  // The copy of the base sits 132 MiB behind the base's start. A fixed
  // 2^27 window loses it; a window sized to base and target keeps it.
  const Bytes base = random_bytes(4 << 20, 6);
  Bytes target(130u << 20);
  std::memset(target.data(), 0, 128u << 20);
  // Every copied byte lies 4 MiB of base plus 128 MiB of zeros behind its source. If that match
  // were lost, 2 MiB of random bytes would be stored, about twenty times the limit below.
  std::memcpy(target.data() + (128u << 20), base.data(), 2u << 20);
  const Bytes frame = compress(base, target);
  EXPECT_LT(frame.size(), 100000u);
  Bytes content;
  ASSERT_TRUE(decompress(frame, base, content));
  EXPECT_TRUE(content == target);
}

TEST(ModelFrame, DecodesUnsizedFramesWithoutChecksum) {
  const Bytes base = random_bytes(1 << 20, 7);
  const Bytes tiny_base = random_bytes(100, 8);
  const struct {
    const char* what;
    Bytes base, target;
  } cases[] = {
      {"edited base", base, edited(base)},
      {"empty target", base, {}},
      {"far larger than three times the base", tiny_base, repeated(300000, 1000, 9)},
  };
  for (const auto& c : cases) {
    const Bytes frame = unsized_frame(c.base, c.target);
    // Only an empty content was stated by that writer.
    ASSERT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()),
              c.target.empty() ? 0 : ZSTD_CONTENTSIZE_UNKNOWN)
        << c.what;
    // This is false for an unreadable header too, which the size check above has already ruled
    // out.
    ASSERT_FALSE(has_checksum(frame)) << c.what;
    Bytes content;
    ASSERT_TRUE(decompress(frame, c.base, content)) << c.what;
    EXPECT_TRUE(content == c.target) << c.what;
  }
}

TEST(ModelFrame, ContentBeyondTheFirstBufferGrows) {
  // The content is far beyond what the small inputs make plausible for a
  // first buffer, with and without a stated size.
  const Bytes base = random_bytes(1000, 10);
  // Mostly zeros, with a marker every 4000 bytes so that the blocks are
  // compressed ones rather than runs.
  Bytes target(80u << 20);
  std::memset(target.data(), 0, target.size());
  // The marker value wraps at 256, so the one at offset 1024000 is zero again.
  for (std::size_t i = 0; i < target.size(); i += 4000) target[i] = static_cast<std::uint8_t>(i / 4000);
  for (const Bytes& frame : {compress(base, target, 0), unsized_frame(base, target)}) {
    Bytes content;
    ASSERT_TRUE(decompress(frame, base, content));
    EXPECT_TRUE(content == target);
  }
}

TEST(ModelFrame, FrameMadeAgainstAnotherBaseFails) {
  const Bytes base = random_bytes(1 << 20, 12);
  const Bytes other = random_bytes(1 << 20, 13);
  const Bytes frame = compress(base, edited(base));
  Bytes content = {1};
  // Both bases have the same length, so matches stay in range and merely copy other bytes. The
  // checksum is what exposes that.
  EXPECT_FALSE(decompress(frame, other, content));
  EXPECT_TRUE(content.empty());
  // Without a base the matches reach back before the start of the content.
  EXPECT_FALSE(decompress(frame, {}, content));
}

TEST(ModelFrame, EveryTruncationFails) {
  const Bytes base = random_bytes(50000, 14);
  const Bytes frame = compress(base, edited(base));
  // The second frame has neither a size nor a checksum to compare, so a cut shows only through the
  // missing end of its blocks.
  for (const Bytes& f : {frame, unsized_frame(base, edited(base))}) {
    // Every prefix is decoded from its start, so the cost grows with the square of the frame size.
    // The 50000-byte base keeps that bearable.
    for (std::size_t cut = 0; cut < f.size(); ++cut) {
      Bytes part(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(cut));
      Bytes content;
      ASSERT_FALSE(decompress(part, base, content)) << "cut at " << cut << " of " << f.size();
    }
  }
}

TEST(ModelFrame, DamagedOrExtraBytesFail) {
  const Bytes base = random_bytes(50000, 15);
  const Bytes target = edited(base);
  const Bytes frame = compress(base, target);
  auto with = [&](auto change) {
    Bytes f = frame;
    change(f);
    return f;
  };
  // Four bytes of magic, a length of 4 and four bytes of data form a skippable frame: valid in the
  // format, but without any content.
  Bytes skippable(12, 0);
  store_u32le(skippable.data(), 0x184D2A50);
  store_u32le(skippable.data() + 4, 4);
  const struct {
    const char* what;
    Bytes frame;
  } cases[] = {
      {"checksum byte flipped", with([](Bytes& f) { f[f.size() - 1] ^= 1; })},
      {"a middle byte flipped", with([](Bytes& f) { f[f.size() / 2] ^= 0x10; })},
      {"one byte appended", with([](Bytes& f) { f.push_back(0); })},
      {"a second frame appended", with([&](Bytes& f) { f.insert(f.end(), frame.begin(), frame.end()); })},
      {"a skippable frame appended", with([&](Bytes& f) { f.insert(f.end(), skippable.begin(), skippable.end()); })},
      {"a skippable frame alone", skippable},
      {"wrong magic", with([](Bytes& f) { f[0] ^= 1; })},
  };
  for (const auto& c : cases) {
    Bytes content;
    EXPECT_FALSE(decompress(c.frame, base, content)) << c.what;
  }
}

// A hand-made frame: header with an 8-byte content size field and a window
// descriptor, then `blocks`, no checksum.
Bytes forged_frame(std::uint64_t stated, const Bytes& blocks) {
  // After the magic, 0xC0 selects an 8-byte content size and leaves the single-segment and
  // checksum bits clear. A window byte must therefore follow: exponent 17 over the minimum of 10
  // gives 2^27.
  Bytes f = {0x28, 0xB5, 0x2F, 0xFD, 0xC0, (27 - 10) << 3};
  for (int i = 0; i < 8; ++i) f.push_back(static_cast<std::uint8_t>(stated >> (8 * i)));
  f.insert(f.end(), blocks.begin(), blocks.end());
  return f;
}

Bytes block_header(bool last, int type, std::uint32_t size) {
  // Bit 0 marks the last block, bits 1 and 2 hold the type, and the size starts at bit 3. A last
  // raw block of 5 bytes gives 5 * 8 + 1 = 41, stored as 29 00 00 in hex.
  const std::uint32_t v = (size << 3) | (static_cast<std::uint32_t>(type) << 1) | (last ? 1 : 0);
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16)};
}

TEST(ModelFrame, StatedSizeMustMatchTheBlocks) {
  Bytes hello = block_header(true, 0, 5);
  for (char ch : std::string("hello")) hello.push_back(static_cast<std::uint8_t>(ch));
  const struct {
    std::uint64_t stated;
    bool good;
  } cases[] = {{5, true}, {4, false}, {6, false}, {0xFFFFFFFFu, false}, {0xFFFFFFFFFFFFFFF0u, false}};
  // The largest value is 16 below 2^64, so even a small addition to it wraps around.
  for (const auto& c : cases) {
    Bytes content;
    EXPECT_EQ(decompress(forged_frame(c.stated, hello), {}, content), c.good) << c.stated;
    if (c.good) {
      EXPECT_EQ(std::string(content.begin(), content.end()), "hello");
    }
  }
}

#if defined(__SANITIZE_ADDRESS__)
#define CKPT_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The nested condition is needed because a compiler without __has_feature could not parse the call
// in the same #elif.
#define CKPT_ASAN 1
#endif
#endif

TEST(ModelFrame, ForgedSizeAllocatesNothingLarge) {
#ifdef CKPT_ASAN
  GTEST_SKIP() << "address-space limits do not mix with the sanitizer's shadow memory";
#else
  // 40000 one-byte compressed blocks: the block headers allow 5 GiB, the
  // header states 4 GiB - 1, and the first block is garbage. Decoding must
  // fail without first asking for gigabytes.
  Bytes blocks;
  for (int i = 0; i < 40000; ++i) {
    const Bytes h = block_header(i == 39999, 2, 1);
    blocks.insert(blocks.end(), h.begin(), h.end());
    blocks.push_back(0xFF);
  }
  const Bytes frame = forged_frame(0xFFFFFFFFu, blocks);

  long pages = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  if (pages == 0) GTEST_SKIP() << "no /proc/self/statm";
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
  rlimit tight = saved;
  // The first statm field is the virtual size in pages, read after the frame was built so that its
  // memory counts as used. With 25000 pages the limit is 102400000 + 536870912 = 639270912 bytes.
  tight.rlim_cur = static_cast<rlim_t>(pages) * 4096 + (512u << 20);
  if (saved.rlim_cur != RLIM_INFINITY && saved.rlim_cur < tight.rlim_cur) tight.rlim_cur = saved.rlim_cur;
  ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
  // Starting with true makes an exception fail both checks at the end.
  bool result = true, out_of_memory = false;
  try {
    Bytes content;
    result = decompress(frame, {}, content);
  } catch (const std::bad_alloc&) {
    out_of_memory = true;
  }
  // The limit is restored before any check and after a caught bad_alloc as well, or later tests
  // would run under it. Only the soft limit was lowered, so raising it again needs no privilege.
  setrlimit(RLIMIT_AS, &saved);
  EXPECT_FALSE(out_of_memory);
  EXPECT_FALSE(result);
#endif
}

// The command-line tool as an independent peer.
class ModelFramePeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("zstd --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "zstd command not installed";
    temp_ = std::make_unique<test_support::TempDir>("ckpt_model_frame_");
    dir_ = temp_->path().string();
  }
  std::string path(const char* name) const { return dir_ + "/" + name; }
  static void write(const std::string& path, const Bytes& b) {
    // The temporary stream closes at the end of this statement, so a command started next sees the
    // whole file.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()),
                                                static_cast<std::streamsize>(b.size()));
  }
  static Bytes read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return Bytes(s.begin(), s.end());
  }
  std::unique_ptr<test_support::TempDir> temp_;
  std::string dir_;
};

TEST_F(ModelFramePeer, ToolDecodesOurFrame) {
  const Bytes base = random_bytes(1 << 20, 16);
  const Bytes target = edited(base);
  write(path("base"), base);
  write(path("frame.zst"), compress(base, target));
  // --long=31 raises the tool's window limit, so that a large window is no reason for it to refuse
  // the frame.
  const std::string cmd = "zstd -d -q -f --long=31 --patch-from='" + path("base") + "' '" + path("frame.zst") +
                          "' -o '" + path("out") + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  EXPECT_TRUE(read(path("out")) == target);
}

TEST_F(ModelFramePeer, WeDecodeToolFrames) {
  const Bytes base = random_bytes(1 << 20, 17);
  const Bytes target = edited(base);
  write(path("base"), base);
  write(path("target"), target);
  for (const char* flags : {"", "--no-content-size"}) {
    const std::string cmd = std::string("zstd -q -f ") + flags + " --patch-from='" + path("base") + "' '" +
                            path("target") + "' -o '" + path("frame.zst") + "' 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    const Bytes frame = read(path("frame.zst"));
    Bytes content;
    ASSERT_TRUE(decompress(frame, base, content)) << flags;
    EXPECT_TRUE(content == target) << flags;
  }
}

}  // namespace
}  // namespace ckpt
