// Reasons of failed reads and writes, the words each layer gives for the
// kinds it owns, stops through the work control, and the trial write.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "common/failure.h"
#include "common/work_control.h"
#include "delta/delta_failure.h"
#include "io/file_access.h"
#include "io/platform.h"
#include "temp_dir.h"

namespace ckpt {
namespace {

namespace fs = std::filesystem;

// Gives each test a folder of its own to write in, read back from and search for leftovers. The
// tests replace the platform's write, or install a work control or a trial scope, then call
// read_file_bytes or write_file_atomic. They check both the reason left in Failure and what is on
// disk afterwards. The replacement write functions take no context, so the globals they read must
// be set before the write starts.
class FailureTest : public ::testing::Test {
 protected:
  std::string path(const char* name) const { return (dir_ / name).string(); }
  void put(const std::string& p, const std::string& text) const { std::ofstream(p, std::ios::binary) << text; }
  std::string get(const std::string& p) const {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Files in the folder other than `keep`: leftovers of a write.
  std::size_t others(const std::string& keep) const {
    std::size_t n = 0;
    // Adds 1 for each name that differs; keep is a bare file name, not a path.
    for (const auto& e : fs::directory_iterator(dir_)) n += e.path().filename() != keep;
    return n;
  }

  // The running test's name goes into the folder's name; it is available here because gtest
  // constructs the fixture while that test is current.
  test_support::TempDir temp_{std::string("ckpt-failure-") +
                              ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-"};
  // Refers into temp_, so it must stay declared after it: members are initialised in order of
  // declaration.
  const fs::path& dir_ = temp_.path();
};

const std::uint8_t kNew[] = {'n', 'e', 'w'};

// The disk fills up while the file is written: the system's reason in the
// one set of words, the target as it was, no temporary file.
std::atomic<int> g_write_errno{0};
// Writes nothing and sets errno last, so the value is still there when the caller looks for the
// reason.
bool failing_write(std::FILE*, const void*, std::size_t) {
  errno = g_write_errno.load();
  return false;
}

TEST_F(FailureTest, WriteFailuresSayWhatTheSystemSaid) {
  const struct {
    int error;
    SystemError kind;
    const char* words;
  } cases[] = {
      {ENOSPC, SystemError::no_space, "output: no space left on the device"},
      {EROFS, SystemError::read_only, "output: the file system is read-only"},
      {EIO, SystemError::io_error, "output: writing failed (an input/output error of the device)"},
  };
  const std::string target = path("target");
  put(target, "old");
  for (const auto& c : cases) {
    // Starts from the real operations and replaces write alone, so the temporary file is really
    // created and its removal is really tested.
    PlatformOps ops = real_platform();
    ops.write = failing_write;
    g_write_errno = c.error;
    // Lives for one pass of the loop, so each case installs its own override and the real platform
    // is back afterwards.
    const ScopedPlatformOverride scope(ops);
    Failure why;
    // The role supplies the "output: " in front of the expected words.
    why.input = Role::output;
    EXPECT_FALSE(write_file_atomic(target, kNew, sizeof kNew, &why));
    EXPECT_EQ(why.what, Fail::write_failed);
    EXPECT_EQ(why.system, c.kind);
    EXPECT_EQ(failure_words(why), c.words);
    EXPECT_EQ(get(target), "old");
    EXPECT_EQ(others("target"), 0u);
  }
}

TEST_F(FailureTest, ReadAndWriteReasonsByKindOfPath) {
  put(path("empty"), "");
  Bytes bytes;
  const struct {
    std::string path;
    FailWhat what;
  } reads[] = {
      {path("missing"), Fail::missing},
      {path("empty"), Fail::empty},
      {dir_.string(), Fail::is_folder},
      {"", Fail::bad_path},
  };
  for (const auto& r : reads) {
    // A fresh Failure for each path, so a reason left by the previous case cannot satisfy the
    // check.
    Failure why;
    EXPECT_FALSE(read_file_bytes(r.path, bytes, &why)) << r.path;
    EXPECT_EQ(why.what, r.what) << r.path;
  }
  const struct {
    std::string path;
    FailWhat what;
  } writes[] = {
      {path("no/such/folder/x"), Fail::folder_missing},
      {dir_.string(), Fail::output_is_folder},
#ifndef _WIN32
      {"/dev/null", Fail::output_not_regular},
#endif
  };
  for (const auto& w : writes) {
    Failure why;
    EXPECT_FALSE(write_file_atomic(w.path, kNew, sizeof kNew, &why)) << w.path;
    EXPECT_EQ(why.what, w.what) << w.path;
  }
}

// A stop set while the file is written ends the write between pieces: the
// target keeps its content and the temporary file goes.
WorkControl* g_stop_on_write = nullptr;
// The data is still written and the real result returned, so the write itself gives no cause to
// fail: the failure must come from the stop being noticed afterwards.
bool stopping_write(std::FILE* f, const void* data, std::size_t size) {
  g_stop_on_write->stop = true;
  return real_platform().write(f, data, size);
}

// Every kind has words of its own, whichever layer owns it; those built
// from a layer's constants read as they always read to the user.
TEST(FailureWords, EveryKindHasItsOwnWords) {
  std::vector<FailWhat> kinds;
  // Common kinds are counted from 1, leaving out the value 0, while the numbers within a layer's
  // block start at 0.
  for (unsigned k = 1; k < Fail::count; ++k) kinds.push_back(static_cast<FailWhat>(k));
  for (unsigned n = 0; n < ModelFail::count; ++n) kinds.push_back(layer_kind(ModelFail::block, n));
  for (unsigned n = 0; n < DeltaFail::count; ++n) kinds.push_back(layer_kind(DeltaFail::block, n));
  std::set<std::string> words;
  for (const FailWhat k : kinds) {
    Failure f;
    f.what = k;
    const std::string reason = failure_reason(f);
    // The bare word "failed" counts as having no words of its own.
    EXPECT_NE(reason, "failed") << "kind " << static_cast<int>(k);
    // insert gives false in second when the text is already in the set, which exposes two kinds
    // with the same words.
    EXPECT_TRUE(words.insert(reason).second) << "kind " << static_cast<int>(k) << " shares its words: " << reason;
  }
  const struct {
    FailWhat what;
    const char* words;
  } cases[] = {
      {Fail::too_large, "is 2 GiB or larger; files of up to 2147483647 bytes can be read"},
      {ModelFail::not_model_file, "is not a model file: no ZIP end record after the 69-byte preamble"},
      {ModelFail::no_main_entry, "is not a model file: the archive has no model.dat entry"},
      {ModelFail::too_many_entries, "has more entries than a delta's manifest can describe (65535)"},
      {DeltaFail::delta_too_short, "is shorter than the 8-byte header of a delta"},
      {DeltaFail::not_delta, "is not a delta: it does not begin with \"NEV2\""},
  };
  for (const auto& c : cases) {
    Failure f;
    f.what = c.what;
    f.input = Role::base;
    EXPECT_EQ(failure_words(f), std::string("base: ") + c.words);
  }
}

// The first piece of the 20 MiB goes through stopping_write, which sets the stop; the write then
// ends before the rest, and the old content must survive.
TEST_F(FailureTest, AStopLeavesTheTargetAsItWas) {
  const std::string target = path("target");
  put(target, "old");
  WorkControl control;
  // Must point at the control before the write begins, since stopping_write dereferences it
  // unchecked.
  g_stop_on_write = &control;
  PlatformOps ops = real_platform();
  ops.write = stopping_write;
  const ScopedPlatformOverride scope(ops);
  const WorkScope work(&control);
  const Bytes big(20u << 20, 7);  // more than one piece
  Failure why;
  EXPECT_FALSE(write_file_atomic(target, big.data(), big.size(), &why));
  EXPECT_EQ(why.what, Fail::stopped);
  EXPECT_EQ(get(target), "old");
  EXPECT_EQ(others("target"), 0u);
  Bytes bytes;
  Failure read_why;
  // The stop is still set and the work scope still active, so a read of an intact file is refused
  // as well.
  EXPECT_FALSE(read_file_bytes(target, bytes, &read_why));
  EXPECT_EQ(read_why.what, Fail::stopped);
}

TEST_F(FailureTest, ProgressReportsTheBytesOfAWrite) {
  WorkControl control;
  const WorkScope work(&control);
  const Bytes big(20u << 20, 7);
  ASSERT_TRUE(write_file_atomic(path("out"), big.data(), big.size()));
  EXPECT_EQ(control.step.load(), static_cast<int>(WorkStep::writing));
  // done must reach total exactly: 20 << 20 is 20971520 bytes, counted over all the pieces.
  EXPECT_EQ(control.done.load(), big.size());
  EXPECT_EQ(control.total.load(), big.size());
}

TEST_F(FailureTest, ATrialWriteLeavesEverythingAsItWas) {
  const std::string target = path("target");
  put(target, "old");
  {
    // The trial lasts until the enclosing block ends; the checks on the disk come after it.
    const TrialWriteScope trial;
    Failure why;
    // Reports success although nothing may change: the target must still read "old" below.
    EXPECT_TRUE(write_file_atomic(target, kNew, sizeof kNew, &why));
    EXPECT_FALSE(failed(&why));
    EXPECT_TRUE(write_file_atomic(path("fresh"), kNew, sizeof kNew));
    // and fails where the real write fails
    EXPECT_FALSE(write_file_atomic(path("no/such/x"), kNew, sizeof kNew, &why));
    // The same Failure was clean after the first trial write, so this reason comes from the
    // missing folder.
    EXPECT_EQ(why.what, Fail::folder_missing);
  }
  EXPECT_EQ(get(target), "old");
  EXPECT_FALSE(fs::exists(path("fresh")));
  EXPECT_EQ(others("target"), 0u);
  // The same call as in the trial, now outside its scope, must really replace the content, which
  // shows that the scope's end restores normal writing.
  EXPECT_TRUE(write_file_atomic(target, kNew, sizeof kNew));
  EXPECT_EQ(get(target), "new");
}

}  // namespace
}  // namespace ckpt
