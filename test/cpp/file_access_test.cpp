#include "io/file_access.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "io/platform.h"
#include "temp_dir.h"

#ifdef _WIN32
#include "common/windows_headers.h"

#include "common/threads.h"
#else
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#endif

namespace ckpt {
namespace {

namespace fs = std::filesystem;

// Test-side path conversion, kept apart from the code under test. On Windows
// it decodes well-formed UTF-8 only, which is all the fixtures use; it also
// keeps clear of the standard library's narrow-to-wide facets, which the
// cross toolchain's prebuilt library does not provide for the UCRT.
#ifdef _WIN32
fs::path u8(const std::string& s) {
  std::wstring w;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    const std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    std::uint32_t cp = n == 1 ? b : b & (0x7F >> n);
    for (std::size_t k = 1; k < n && i + k < s.size(); ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    }
    if (cp >= 0x10000) {
      w.push_back(static_cast<wchar_t>(0xD800 + ((cp - 0x10000) >> 10)));
      w.push_back(static_cast<wchar_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      w.push_back(static_cast<wchar_t>(cp));
    }
    i += n;
  }
  return fs::path(w);
}
std::string utf8_of(const fs::path& p) {
  const std::wstring w = p.wstring();
  std::string s;
  for (std::size_t i = 0; i < w.size(); ++i) {
    std::uint32_t cp = static_cast<std::uint16_t>(w[i]);
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < w.size()) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint16_t>(w[++i]) - 0xDC00);
    }
    if (cp < 0x80) {
      s.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      s += {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    } else if (cp < 0x10000) {
      s += {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
            static_cast<char>(0x80 | (cp & 0x3F))};
    } else {
      s += {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
            static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
    }
  }
  return s;
}

// wine stands in for Windows in the cross build and differs from it in two
// places the tests touch; those checks are relaxed only there.
bool under_wine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}
#else
fs::path u8(const std::string& s) { return fs::path(s); }
std::string utf8_of(const fs::path& p) { return p.string(); }
#endif

void put_file(const std::string& path, const std::string& content) {
  std::ofstream out(u8(path), std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  ASSERT_TRUE(out.good()) << path;
}

std::string file_content(const std::string& path) {
  std::ifstream in(u8(path), std::ios::binary);
  if (!in) return "<missing>";
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string as_string(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Each test gets a fresh folder; every path handed to the code under test is
// a UTF-8 string below it.
class FileAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    temp_ = std::make_unique<test_support::TempDir>("ckpt_fa_" + std::string(info->name()) + "_");
    root_ = temp_->path();
    dir_ = utf8_of(root_);
  }

  std::string at(const std::string& name) const { return dir_ + "/" + name; }

  // Names in the test folder, sorted, as UTF-8.
  std::vector<std::string> names() const {
    std::vector<std::string> v;
    for (auto& e : fs::directory_iterator(root_)) v.push_back(utf8_of(e.path().filename()));
    std::sort(v.begin(), v.end());
    return v;
  }

  std::unique_ptr<test_support::TempDir> temp_;
  fs::path root_;
  std::string dir_;
};

// ---------------------------------------------------------------------------
// A fault-injecting, call-recording table over the real operations.

struct Faults {
  bool write = false, flush = false, close = false;
  bool discard_writes = false;       // report writes done without writing
  std::vector<RenameResult> renames;  // answers of the first renames; then real
  bool temp_vanishes = false;        // someone removes the temporary file first
  int remove_refusals = 0;           // the first removals fail, the file stays
  std::vector<std::uint32_t> randoms;  // drawn in turn; the last one repeats
  bool random_fails = false;

  // What happened, in order: "create", "write", "flush", "close", "rename",
  // "remove", "sync".
  std::vector<std::string> calls;
  std::FILE* created = nullptr;
  std::FILE* flushed = nullptr;
  std::u16string created_name, renamed_from, renamed_to, synced;
  std::size_t bytes_written = 0;
  unsigned temp_mode = 0;  // POSIX permission bits of the temporary file at its first write
  int random_calls = 0, rename_calls = 0;
  unsigned paused_ms = 0;
  int pauses = 0;
};
Faults g_faults;

CreateResult fake_create(const std::u16string& p, const PathStatus& st, std::FILE** out) {
  const CreateResult r = real_platform().create_exclusive(p, st, out);
  if (r == CreateResult::created) {
    g_faults.calls.push_back("create");
    g_faults.created = *out;
    g_faults.created_name = p;
  }
  return r;
}
bool fake_write(std::FILE* f, const void* d, std::size_t n) {
  g_faults.calls.push_back("write");
  g_faults.bytes_written += n;
#ifndef _WIN32
  struct stat st;
  if (g_faults.temp_mode == 0 && ::fstat(::fileno(f), &st) == 0) g_faults.temp_mode = st.st_mode & 0777;
#endif
  if (g_faults.discard_writes) return true;
  return !g_faults.write && real_platform().write(f, d, n);
}
bool fake_flush(std::FILE* f) {
  g_faults.calls.push_back("flush");
  g_faults.flushed = f;
  return !g_faults.flush && real_platform().flush(f);
}
bool fake_close(std::FILE* f) {
  g_faults.calls.push_back("close");
  return real_platform().close(f) && !g_faults.close;
}
RenameResult fake_rename_replace(const std::u16string& a, const std::u16string& b) {
  g_faults.calls.push_back("rename");
  g_faults.renamed_from = a;
  g_faults.renamed_to = b;
  const auto i = static_cast<std::size_t>(g_faults.rename_calls++);
  if (g_faults.temp_vanishes) real_platform().remove(a);
  if (i < g_faults.renames.size()) return g_faults.renames[i];
  return real_platform().rename_replace(a, b);
}
bool fake_remove(const std::u16string& p) {
  g_faults.calls.push_back("remove");
  if (g_faults.remove_refusals > 0) {
    --g_faults.remove_refusals;
    return false;
  }
  return real_platform().remove(p);
}
bool fake_sync(const std::u16string& p) {
  g_faults.calls.push_back("sync");
  g_faults.synced = p;
  return real_platform().sync_parent_dir(p);
}
bool fake_random(std::uint32_t* out) {
  const auto& r = g_faults.randoms;
  const int i = g_faults.random_calls++;
  if (g_faults.random_fails) return false;
  if (r.empty()) return real_platform().random(out);
  *out = r[std::min<std::size_t>(static_cast<std::size_t>(i), r.size() - 1)];
  return true;
}
void fake_pause(unsigned ms) {
  ++g_faults.pauses;
  g_faults.paused_ms += ms;
}

class FaultyPlatform {
 public:
  explicit FaultyPlatform(Faults f) : ops_(make_ops()), scope_(ops_) { g_faults = std::move(f); }
  ~FaultyPlatform() { g_faults = Faults{}; }

 private:
  static PlatformOps make_ops() {
    PlatformOps ops = real_platform();
    ops.create_exclusive = fake_create;
    ops.write = fake_write;
    ops.flush = fake_flush;
    ops.close = fake_close;
    ops.rename_replace = fake_rename_replace;
    ops.remove = fake_remove;
    ops.sync_parent_dir = fake_sync;
    ops.random = fake_random;
    ops.pause = fake_pause;
    return ops;
  }
  PlatformOps ops_;
  ScopedPlatformOverride scope_;
};

bool write_str(const std::string& path, const std::string& s) {
  return write_file_atomic(path, reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// ---------------------------------------------------------------------------

TEST(WidenPath, ConvertsAndReplacesIllFormedSequences) {
  const char16_t R = 0xFFFD;
  struct Case {
    const char* name;
    std::string in;
    std::u16string out;
    bool wine_differs = false;  // wine groups these bytes into other subparts
  } cases[] = {
      {"empty", "", u""},
      {"ascii", "C:/m/a.bin", u"C:/m/a.bin"},
      {"2-byte", "Mod\xC3\xA8le", u"Mod\u00E8le"},
      {"3-byte", "\xE2\x82\xAC", u"\u20AC"},
      {"4-byte to surrogate pair", "\xF0\x9F\x98\x80", u"\xD83D\xDE00"},
      {"highest scalar", "\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF"},
      {"U+FFFF", "\xEF\xBF\xBF", u"\xFFFF"},
      {"invalid byte", "a\xFF" "b", {u'a', R, u'b'}},
      {"lone continuation", "\x80", {R}},
      {"truncated 2-byte at end", "a\xC3", {u'a', R}},
      {"truncated 3-byte is one subpart", "\xE2\x82" "x", {R, u'x'}},
      {"truncated 4-byte then valid", "\xF0\x9F\x98\xE2\x82\xAC", {R, u'\u20AC'}},
      {"overlong 2-byte", "\xC0\xAF", {R, R}},
      {"overlong 3-byte", "\xE0\x80\xAF", {R, R, R}, true},
      {"overlong 4-byte", "\xF0\x8F\xBF\xBF", {R, R, R, R}, true},
      {"encoded surrogate", "\xED\xA0\x80", {R, R, R}, true},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", {R, R, R, R}, true},
      {"lead F5", "\xF5\x80", {R, R}},
      {"lead then lead", "\xC3\xC3\xA8", {R, u'\u00E8'}},
  };
  for (const auto& c : cases) {
#ifdef _WIN32
    if (c.wine_differs && under_wine()) {
      const std::u16string w = widen_path(c.in);
      EXPECT_FALSE(w.empty()) << c.name;
      EXPECT_EQ(w.find_first_not_of(R), std::u16string::npos) << c.name;
      continue;
    }
#endif
    EXPECT_EQ(widen_path(c.in), c.out) << c.name;
  }
}

// ---------------------------------------------------------------------------

TEST_F(FileAccessTest, ReadsOneByteAndBinaryContentUntranslated) {
  put_file(at("one"), "x");
  Bytes b;
  ASSERT_TRUE(read_file_bytes(at("one"), b));
  EXPECT_EQ(as_string(b), "x");

  // CR LF, NUL and Ctrl-Z would be altered or cut short by a text-mode read.
  const std::string bin("a\r\nb\0c\x1a" "d\n", 8);
  put_file(at("bin"), bin);
  Bytes c;
  ASSERT_TRUE(read_file_bytes(at("bin"), c));
  EXPECT_EQ(as_string(c), bin);
}

TEST_F(FileAccessTest, ReadFailures) {
  put_file(at("empty"), "");
  fs::create_directory(u8(at("folder")));
  struct Case {
    const char* name;
    std::string path;
  } cases[] = {
      {"empty file", at("empty")},
      {"missing file", at("missing")},
      {"empty path", ""},
      {"folder", at("folder")},
  };
  for (const auto& c : cases) {
    Bytes b;
    EXPECT_FALSE(read_file_bytes(c.path, b)) << c.name;
    if (c.path == at("missing")) {
      EXPECT_TRUE(b.empty());
    }
  }
}

TEST_F(FileAccessTest, ReadRejectsSizesOutsideSigned32Bits) {
  put_file(at("f"), "x");
  static long fake_size;
  PlatformOps ops = real_platform();
  ops.tell = [](std::FILE*) { return fake_size; };
  ScopedPlatformOverride scope(ops);
  std::vector<long> sizes = {0, -1};
#if LONG_MAX > INT32_MAX
  sizes.push_back(static_cast<long>(INT32_MAX) + 1);
#endif
  for (long s : sizes) {
    fake_size = s;
    Bytes b;
    EXPECT_FALSE(read_file_bytes(at("f"), b)) << s;
    EXPECT_TRUE(b.empty()) << s;  // refused before sizing the buffer
  }
}

TEST_F(FileAccessTest, NonAsciiFolderName) {
  const std::string folder = at("Mod\xC3\xA8le");
  ASSERT_TRUE(fs::create_directory(u8(folder)));
  put_file(folder + "/m.bin", "model");
  Bytes b;
  ASSERT_TRUE(read_file_bytes(folder + "/m.bin", b));
  EXPECT_EQ(as_string(b), "model");

  ASSERT_TRUE(write_str(folder + "/out.bin", "new"));
  EXPECT_EQ(file_content(folder + "/out.bin"), "new");
}

TEST_F(FileAccessTest, IllFormedNameBecomesReplacementCharacterOnDisk) {
  ASSERT_TRUE(write_str(at("a\xFFz"), "data"));
  EXPECT_EQ(names(), std::vector<std::string>{"a\xEF\xBF\xBDz"});
  // Any ill-formed byte there names the same file, and so does U+FFFD itself.
  for (const std::string name : {"a\xFEz", "a\xEF\xBF\xBDz"}) {
    Bytes b;
    ASSERT_TRUE(read_file_bytes(at(name), b)) << name;
    EXPECT_EQ(as_string(b), "data");
  }
}

// ---------------------------------------------------------------------------

TEST_F(FileAccessTest, WritesNewAndReplacesExistingTarget) {
  ASSERT_TRUE(write_str(at("out.bin"), "first content"));
  EXPECT_EQ(file_content(at("out.bin")), "first content");
  ASSERT_TRUE(write_str(at("out.bin"), "short"));
  EXPECT_EQ(file_content(at("out.bin")), "short");
  EXPECT_EQ(names(), std::vector<std::string>{"out.bin"});
}

TEST_F(FileAccessTest, ZeroBytesMakeAnEmptyTarget) {
  put_file(at("out.bin"), "old");
  ASSERT_TRUE(write_file_atomic(at("out.bin"), static_cast<const std::uint8_t*>(nullptr), 0));
  EXPECT_TRUE(fs::is_regular_file(u8(at("out.bin"))));
  EXPECT_EQ(file_content(at("out.bin")), "");
  EXPECT_EQ(names(), std::vector<std::string>{"out.bin"});
}

TEST_F(FileAccessTest, GatheredPartsAreWrittenInOrder) {
  const std::string a = "head-", c = std::string(100000, 'z');
  const ByteView parts[] = {view_of(a), ByteView{}, view_of(c)};
  ASSERT_TRUE(write_file_atomic(at("out.bin"), parts, 3));
  EXPECT_EQ(file_content(at("out.bin")), a + c);
}

TEST_F(FileAccessTest, MissingFolderCreatesNothing) {
  EXPECT_FALSE(write_str(at("missing/out.bin"), "x"));
  EXPECT_TRUE(names().empty());
}

// The platform itself refuses both the replacing rename and the removal.
TEST_F(FileAccessTest, FolderTargetIsLeftAlone) {
  // Removal deletes files only, so even an empty folder is never replaced.
  for (const std::string inside : {"", "keep"}) {
    const std::string target = at("out" + inside);
    ASSERT_TRUE(fs::create_directory(u8(target)));
    if (!inside.empty()) put_file(target + "/" + inside, "k");
    EXPECT_FALSE(write_str(target, "new")) << inside;
    EXPECT_TRUE(fs::is_directory(u8(target))) << inside;
  }
  EXPECT_EQ(file_content(at("outkeep/keep")), "k");
  EXPECT_EQ(names(), (std::vector<std::string>{"out", "outkeep"}));
}

#ifdef _WIN32
// A target held open by another program makes the rename busy: retried for
// about a second, then refused with the target as it was; let go of while
// the rename is being retried (as a scanner does), it is replaced.
TEST_F(FileAccessTest, OpenTargetIsLeftAloneOrReplacedOnceLetGo) {
  put_file(at("open.bin"), "old");
  std::FILE* hold = _wfopen(u8(at("open.bin")).c_str(), L"rb");
  ASSERT_NE(hold, nullptr);
  EXPECT_FALSE(write_str(at("open.bin"), "new"));
  std::fclose(hold);
  EXPECT_EQ(file_content(at("open.bin")), "old");
  EXPECT_EQ(names(), std::vector<std::string>{"open.bin"});

  hold = _wfopen(u8(at("open.bin")).c_str(), L"rb");
  ASSERT_NE(hold, nullptr);
  Thread release;
  ASSERT_TRUE(release.start(
      [](void* f) {
        Sleep(100);
        std::fclose(static_cast<std::FILE*>(f));
      },
      hold));
  const bool replaced = write_str(at("open.bin"), "new");
  release.join();
  EXPECT_TRUE(replaced);
  EXPECT_EQ(file_content(at("open.bin")), "new");
  EXPECT_EQ(names(), std::vector<std::string>{"open.bin"});
}

TEST_F(FileAccessTest, ReadOnlyTargetIsLeftAlone) {
  put_file(at("ro.bin"), "old");
  fs::permissions(u8(at("ro.bin")), fs::perms::owner_write | fs::perms::group_write |
                                        fs::perms::others_write, fs::perm_options::remove);
  ASSERT_TRUE(GetFileAttributesW(u8(at("ro.bin")).c_str()) & FILE_ATTRIBUTE_READONLY);
  const bool refused = !write_str(at("ro.bin"), "new");
  EXPECT_EQ(names(), std::vector<std::string>{"ro.bin"});
  if (under_wine() && !refused) {
    // wine's MoveFileExW replaces read-only files, which Windows refuses.
    GTEST_SKIP() << "read-only target replaced under wine";
  }
  EXPECT_TRUE(refused);
  EXPECT_EQ(file_content(at("ro.bin")), "old");
}
#endif

TEST_F(FileAccessTest, FailedWriteFlushOrCloseLeavesNoTemporaryFile) {
  struct Case {
    const char* name;
    bool Faults::*fault;
  } cases[] = {
      {"write", &Faults::write},
      {"flush", &Faults::flush},
      {"close", &Faults::close},
  };
  put_file(at("out.bin"), "old");
  for (const auto& c : cases) {
    Faults f;
    f.*c.fault = true;
    FaultyPlatform p(f);
    EXPECT_FALSE(write_str(at("out.bin"), "new")) << c.name;
    EXPECT_EQ(file_content(at("out.bin")), "old") << c.name;
    EXPECT_EQ(names(), std::vector<std::string>{"out.bin"}) << c.name;
  }
}

// The target is never removed to make room for the new file: the old
// fallback (remove the target, then a plain rename) lost both contents when
// the second rename failed too, for instance because the temporary file had
// been removed by a cleaner in the meantime. A rename that does not happen
// leaves the old target and no temporary file.
TEST_F(FileAccessTest, FailedRenameKeepsTheTargetAndRemovesTheTemporaryFile) {
  struct Case {
    const char* name;
    std::vector<RenameResult> renames;
    bool temp_vanishes;
  } cases[] = {
      {"refused", {RenameResult::failed}, false},
      {"temporary file gone", {}, true},
      {"busy for longer than the retries", std::vector<RenameResult>(1000, RenameResult::busy), false},
  };
  put_file(at("out.bin"), "old");
  for (const auto& c : cases) {
    Faults f;
    f.renames = c.renames;
    f.temp_vanishes = c.temp_vanishes;
    FaultyPlatform p(f);
    EXPECT_FALSE(write_str(at("out.bin"), "new")) << c.name;
    EXPECT_EQ(file_content(at("out.bin")), "old") << c.name;
    EXPECT_EQ(names(), std::vector<std::string>{"out.bin"}) << c.name;
    EXPECT_EQ(std::count(g_faults.calls.begin(), g_faults.calls.end(), "sync"), 0) << c.name;
  }
}

// A file held open for a moment (on Windows a scanner or indexer looking at
// the new file) makes the rename busy; it is tried again after a pause, for
// about a second at most.
TEST_F(FileAccessTest, BusyRenameIsRetriedForAShortBoundedTime) {
  put_file(at("out.bin"), "old");
  {
    Faults f;
    f.renames = {RenameResult::busy, RenameResult::busy};
    FaultyPlatform p(f);
    ASSERT_TRUE(write_str(at("out.bin"), "new"));
    EXPECT_EQ(g_faults.rename_calls, 3);
    EXPECT_EQ(g_faults.pauses, 2);
  }
  EXPECT_EQ(file_content(at("out.bin")), "new");
  EXPECT_EQ(names(), std::vector<std::string>{"out.bin"});

  // Whatever held the file may still hold it when the retries end; its
  // removal is retried as well.
  Faults f;
  f.renames = std::vector<RenameResult>(1000, RenameResult::busy);
  f.remove_refusals = 2;
  FaultyPlatform p(f);
  EXPECT_FALSE(write_str(at("out.bin"), "newer"));
  EXPECT_GT(g_faults.rename_calls, 2);
  EXPECT_EQ(std::count(g_faults.calls.begin(), g_faults.calls.end(), "remove"), 3);
  // No pause after the last rename or the successful removal.
  EXPECT_EQ(g_faults.pauses, g_faults.rename_calls - 1 + 2);
  EXPECT_GE(g_faults.paused_ms, 500u);
  EXPECT_LE(g_faults.paused_ms, 1500u);
  EXPECT_EQ(file_content(at("out.bin")), "new");
  EXPECT_EQ(names(), std::vector<std::string>{"out.bin"});
}

// Durability: the new bytes reach the disk before the rename makes them the
// target, and the folder is synced after it so that the rename survives.
TEST_F(FileAccessTest, FlushesTheTemporaryFileBeforeTheRenameAndSyncsTheFolderAfter) {
  put_file(at("out.bin"), "old");
  Faults f;
  FaultyPlatform p(f);
  const std::string a = "head", b = "tail";
  const ByteView parts[] = {view_of(a), view_of(b)};
  ASSERT_TRUE(write_file_atomic(at("out.bin"), parts, 2));
  EXPECT_EQ(g_faults.calls,
            (std::vector<std::string>{"create", "write", "write", "flush", "close", "rename", "sync"}));
  EXPECT_EQ(g_faults.flushed, g_faults.created);
  EXPECT_EQ(g_faults.renamed_from, g_faults.created_name);
  EXPECT_EQ(g_faults.renamed_to, widen_path(at("out.bin")));
  EXPECT_EQ(g_faults.synced, widen_path(at("out.bin")));
  EXPECT_EQ(file_content(at("out.bin")), "headtail");
}

// Every file written can be read back: content over the read limit is
// refused before anything is created. The views repeat one small buffer, so
// no such amount is ever allocated; at the limit itself the writes are only
// counted.
TEST_F(FileAccessTest, ContentOverTheReadLimitIsRefusedUnwritten) {
  put_file(at("out.bin"), "old");
  const std::string chunk(1 << 20, 'c');
  const std::size_t whole = kMaxFileSize / chunk.size();  // 2047 full chunks
  std::vector<ByteView> parts(whole, view_of(chunk));
  parts.push_back(ByteView{view_of(chunk).data, kMaxFileSize - whole * chunk.size()});
  ASSERT_EQ(kMaxFileSize, 2147483647u);

  std::vector<ByteView> over = parts;
  over.back().size += 1;
  std::vector<ByteView> wraps = {ByteView{view_of(chunk).data, SIZE_MAX},
                                       ByteView{view_of(chunk).data, 2}};
  for (const std::vector<ByteView>* v : {&over, &wraps}) {
    Faults f;
    FaultyPlatform p(f);
    EXPECT_FALSE(write_file_atomic(at("out.bin"), v->data(), v->size()));
    EXPECT_TRUE(g_faults.calls.empty());
    EXPECT_EQ(file_content(at("out.bin")), "old");
    EXPECT_EQ(names(), std::vector<std::string>{"out.bin"});
  }

  Faults f;
  f.discard_writes = true;
  FaultyPlatform p(f);
  EXPECT_TRUE(write_file_atomic(at("out.bin"), parts.data(), parts.size()));
  EXPECT_EQ(g_faults.bytes_written, kMaxFileSize);
}

TEST_F(FileAccessTest, FailingRandomSourceFailsTheWrite) {
  put_file(at("out.bin"), "old");
  Faults f;
  f.random_fails = true;
  FaultyPlatform p(f);
  EXPECT_FALSE(write_str(at("out.bin"), "new"));
  EXPECT_EQ(file_content(at("out.bin")), "old");
  EXPECT_EQ(names(), std::vector<std::string>{"out.bin"});
}

TEST_F(FileAccessTest, TakenTemporaryNameIsNeitherOverwrittenNorFollowed) {
  put_file(at("out.bin.tmp.41"), "someone else's");
#ifndef _WIN32
  put_file(at("victim"), "victim");
  fs::create_symlink(u8(at("victim")), u8(at("out.bin.tmp.42")));
#endif
  Faults f;
  f.randoms = {100041, 42, 7};  // the name takes the number modulo 100000
  FaultyPlatform p(f);
  ASSERT_TRUE(write_str(at("out.bin"), "new"));
  EXPECT_EQ(file_content(at("out.bin")), "new");
  EXPECT_EQ(file_content(at("out.bin.tmp.41")), "someone else's");
#ifndef _WIN32
  EXPECT_EQ(g_faults.random_calls, 3);
  EXPECT_TRUE(fs::is_symlink(u8(at("out.bin.tmp.42"))));
  EXPECT_EQ(file_content(at("victim")), "victim");
  EXPECT_EQ(names(), (std::vector<std::string>{"out.bin", "out.bin.tmp.41", "out.bin.tmp.42", "victim"}));
#else
  EXPECT_EQ(g_faults.random_calls, 2);
  EXPECT_EQ(names(), (std::vector<std::string>{"out.bin", "out.bin.tmp.41"}));
#endif
}

TEST_F(FileAccessTest, GivesUpWhenEveryDrawnNameIsTaken) {
  put_file(at("out.bin"), "old");
  put_file(at("out.bin.tmp.41"), "taken");
  Faults f;
  f.randoms = {41};
  FaultyPlatform p(f);
  EXPECT_FALSE(write_str(at("out.bin"), "new"));
  EXPECT_GT(g_faults.random_calls, 1);
  EXPECT_EQ(file_content(at("out.bin")), "old");
  EXPECT_EQ(file_content(at("out.bin.tmp.41")), "taken");
  EXPECT_EQ(names(), (std::vector<std::string>{"out.bin", "out.bin.tmp.41"}));
}

// ---------------------------------------------------------------------------
// Outputs must not replace inputs: which paths name the same file.

TEST_F(FileAccessTest, PathsNameTheSameFileByIdentityNotSpelling) {
  put_file(at("x"), "model");
  put_file(at("twin"), "model");  // same bytes, another file
  fs::create_directory(u8(at("sub")));
  fs::create_hard_link(u8(at("x")), u8(at("hard")));
  struct Case {
    const char* name;
    std::string a, b;
    bool same;
  } cases[] = {
      {"same string", at("x"), at("x"), true},
      {"dot segment", dir_ + "/./x", at("x"), true},
      {"dot-dot segment", at("sub/../x"), at("x"), true},
      {"doubled separator", dir_ + "//x", at("x"), true},
      {"hard link", at("hard"), at("x"), true},
      {"other file with the same bytes", at("twin"), at("x"), false},
      {"missing", at("missing"), at("x"), false},
      {"both missing", at("missing"), at("missing"), false},
      {"folder", at("sub"), at("sub"), false},
      {"empty path", "", at("x"), false},
#ifdef _WIN32
      {"letter case", at("X"), at("x"), true},
      {"backslash", dir_ + "\\x", at("x"), true},
#endif
  };
  for (const auto& c : cases) {
    EXPECT_EQ(paths_name_same_file(c.a, c.b), c.same) << c.name;
    EXPECT_EQ(paths_name_same_file(c.b, c.a), c.same) << c.name;
  }
}

#ifndef _WIN32
TEST_F(FileAccessTest, SymbolicLinksNameTheFileTheyLeadTo) {
  put_file(at("x"), "model");
  fs::create_symlink(u8(at("x")), u8(at("link")));
  fs::create_directory_symlink(root_, u8(at("again")));
  fs::create_symlink(u8(at("missing")), u8(at("dangling")));
  EXPECT_TRUE(paths_name_same_file(at("link"), at("x")));
  EXPECT_TRUE(paths_name_same_file(at("again/x"), at("x")));
  EXPECT_TRUE(paths_name_same_file(at("again/link"), at("x")));
  EXPECT_FALSE(paths_name_same_file(at("dangling"), at("missing")));
}

// ---------------------------------------------------------------------------
// Only regular files are read or replaced.

class SpecialFiles {
 public:
  explicit SpecialFiles(const std::string& dir) {
    fifo = dir + "/fifo";
    socket = dir + "/socket";
    device = dir + "/device";
    EXPECT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    EXPECT_LT(socket.size(), sizeof addr.sun_path);
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // A character device like /dev/null; only root (with the capability)
    // may make one.
    has_device = ::mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
  }
  ~SpecialFiles() { ::close(fd_); }

  std::string fifo, socket, device;
  bool has_device = false;

 private:
  int fd_ = -1;
};

std::string kind_of(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return "missing";
  if (S_ISREG(st.st_mode)) return "file";
  if (S_ISDIR(st.st_mode)) return "folder";
  if (S_ISFIFO(st.st_mode)) return "fifo";
  if (S_ISSOCK(st.st_mode)) return "socket";
  if (S_ISCHR(st.st_mode)) return "device";
  return "other";
}

// A FIFO without a writer would block an open for reading, and a device
// has no end: neither is read. A folder opens on POSIX but is no file.
TEST_F(FileAccessTest, ReadsOnlyRegularFiles) {
  SpecialFiles special(dir_);
  std::vector<std::string> paths = {special.fifo, special.socket, "/dev/zero", "/dev/null"};
  if (special.has_device) paths.push_back(special.device);
  for (const auto& p : paths) {
    Bytes b;
    EXPECT_FALSE(read_file_bytes(p, b)) << p;
    EXPECT_TRUE(b.empty()) << p;
  }
}

// A rename would put a regular file where the node stood (as root even over
// a device node); such a target is refused before anything is created.
TEST_F(FileAccessTest, NonRegularTargetsAreLeftAlone) {
  SpecialFiles special(dir_);
  std::vector<std::pair<std::string, std::string>> targets = {
      {special.fifo, "fifo"}, {special.socket, "socket"}};
  if (special.has_device) targets.push_back({special.device, "device"});
  fs::create_symlink(u8(special.fifo), u8(at("link-to-fifo")));
  for (const auto& [path, kind] : targets) {
    Faults f;
    FaultyPlatform p(f);
    EXPECT_FALSE(write_str(path, "new")) << kind;
    EXPECT_EQ(kind_of(path), kind);
    EXPECT_TRUE(g_faults.calls.empty()) << kind;
  }
  EXPECT_FALSE(write_str(at("link-to-fifo"), "new"));
  EXPECT_EQ(kind_of(special.fifo), "fifo");
  for (const auto& n : names()) EXPECT_EQ(n.find(".tmp."), std::string::npos) << n;
}

// A replaced file keeps its permission bits exactly, and the temporary file
// is never more open than the file it replaces, even before its bits are
// set. A new file gets 0666 less the umask.
TEST_F(FileAccessTest, ReplacedFilesKeepTheirPermissionBits) {
  struct UmaskScope {
    mode_t old = ::umask(022);
    ~UmaskScope() { ::umask(old); }
  } umask_scope;
  for (const unsigned mode : {0600u, 0640u, 0444u, 0777u, 0606u}) {
    const std::string target = at("m" + std::to_string(mode));
    put_file(target, "old");
    ASSERT_EQ(::chmod(target.c_str(), mode), 0);
    Faults f;
    FaultyPlatform p(f);
    ASSERT_TRUE(write_str(target, "new")) << std::oct << mode;
    struct stat st;
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode) << std::oct << mode;
    EXPECT_EQ(g_faults.temp_mode & ~mode, 0u) << std::oct << mode << " " << g_faults.temp_mode;
    EXPECT_EQ(file_content(target), "new");
  }
  ASSERT_TRUE(write_str(at("fresh"), "new"));
  struct stat st;
  ASSERT_EQ(::stat(at("fresh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}
#endif

}  // namespace
}  // namespace ckpt
