// File access seen from outside the process: what child processes draw for
// temporary names, and which descriptors stay open when memory runs out.
// Both need fork, so they run on POSIX only.
#ifndef _WIN32

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "io/file_access.h"
#include "io/platform.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CKPT_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define CKPT_TEST_ASAN 1
#endif

namespace ckpt {
namespace {

namespace fs = std::filesystem;

// Runs `body` in a child process; returns its exit status, or -1 when it
// did not exit normally.
template <typename Body>
int in_child(Body body) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Temporary names once came from an unseeded generator, so every process
// drew the same numbers and stale names of one run blocked all later ones.
// Forked children share any state a generator in the process has; the
// system's source still gives each its own number.
TEST(TemporaryNames, NumbersDifferBetweenProcesses) {
  std::vector<std::uint32_t> drawn;
  for (int i = 0; i < 4; ++i) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const int status = in_child([&] {
      ::close(fds[0]);
      std::uint32_t r = 0;
      const bool ok = real_platform().random(&r) && ::write(fds[1], &r, sizeof r) == sizeof r;
      return ok ? 0 : 1;
    });
    ::close(fds[1]);
    std::uint32_t r = 0;
    const bool got = ::read(fds[0], &r, sizeof r) == sizeof r;
    ::close(fds[0]);
    ASSERT_EQ(status, 0);
    ASSERT_TRUE(got);
    drawn.push_back(r);
  }
  std::sort(drawn.begin(), drawn.end());
  EXPECT_GT(std::unique(drawn.begin(), drawn.end()) - drawn.begin(), 1);
}

[[maybe_unused]] std::size_t open_descriptors() {
  std::size_t n = 0;
  for (auto it = fs::directory_iterator("/proc/self/fd"); it != fs::directory_iterator(); ++it) ++n;
  return n;
}

[[maybe_unused]] std::size_t address_space_in_use() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmSize:", 0) == 0) return std::stoul(line.substr(7)) * 1024;
  }
  return 0;
}

// The buffer for a file of 2 GiB - 1 bytes cannot be had under an address
// space limit; the bad_alloc must not leave the file open (on Windows an
// open handle would also keep the model file locked).
TEST(ReadFileBytes, ClosesTheFileWhenTheBufferCannotBeAllocated) {
#ifdef CKPT_TEST_ASAN
  GTEST_SKIP() << "the sanitizer's allocator aborts instead of throwing";
#else
  if (!fs::exists("/proc/self/fd")) GTEST_SKIP() << "no /proc/self/fd";
  const fs::path file = fs::temp_directory_path() / ("ckpt_oom_" + std::to_string(::getpid()));
  {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // Sparse: the largest readable size costs no disk.
    const bool sized = ::ftruncate(fd, static_cast<off_t>(kMaxFileSize)) == 0;
    ::close(fd);
    if (!sized) {
      fs::remove(file);
      GTEST_SKIP() << "cannot make a sparse file of 2 GiB";
    }
  }
  const int status = in_child([&] {
    const std::size_t before = open_descriptors();
    const std::size_t in_use = address_space_in_use();
    if (in_use == 0) return 10;
    rlimit lim;
    lim.rlim_cur = lim.rlim_max = in_use + (256u << 20);
    if (::setrlimit(RLIMIT_AS, &lim) != 0) return 11;
    for (int i = 0; i < 6; ++i) {
      try {
        Bytes b;
        read_file_bytes(file.string(), b);
        return 12;  // the allocation was expected to fail
      } catch (const std::bad_alloc&) {
      }
    }
    return open_descriptors() == before ? 0 : 13;
  });
  fs::remove(file);
  EXPECT_EQ(status, 0) << "10: no VmSize, 11: no limit, 12: no bad_alloc, 13: descriptors left open";
#endif
}

}  // namespace
}  // namespace ckpt

#endif  // !_WIN32
