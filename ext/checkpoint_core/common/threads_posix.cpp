// POSIX threads behind threads.h: the standard library's.
#ifndef _WIN32

#if defined(__linux__)
#include <sched.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <system_error>

#include "common/cpu_quota.h"
#include "common/threads.h"

namespace ckpt {

void Mutex::lock() { m_.lock(); }
void Mutex::unlock() { m_.unlock(); }

// condition_variable_any waits on the Mutex itself, so the lock never
// changes hands between the two classes.
void CondVar::wait(MutexLock& lock) { cv_.wait(lock.m_); }
void CondVar::notify_one() { cv_.notify_one(); }
void CondVar::notify_all() { cv_.notify_all(); }

bool Thread::launch() noexcept {
  try {
    t_ = std::thread(&Thread::run, this);
  } catch (...) {  // std::system_error, or no memory for the thread's state
    return false;
  }
  return true;
}

void Thread::join() noexcept {
  if (!started_) return;
  started_ = false;
  try {
    t_.join();
  } catch (const std::system_error&) {
  }
}

#if defined(__linux__)
namespace {

// A small file of the kernel's, whole; empty when it cannot be read.
std::string read_small_file(const std::string& path) {
  std::string text;
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return text;
  char buf[4096];
  const std::size_t n = std::fread(buf, 1, sizeof buf, f);
  std::fclose(f);
  text.assign(buf, n);
  return text;
}

unsigned affinity_cores() {
  for (int cpus = 1024; cpus <= (1 << 16); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) return 0;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    const int rc = sched_getaffinity(0, size, set);
    const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    const int err = errno;
    CPU_FREE(set);
    if (rc == 0) return static_cast<unsigned>(count);
    if (err != EINVAL) return 0;  // EINVAL: the kernel's mask is larger
  }
  return 0;
}

unsigned tighter(unsigned a, unsigned b) { return a == 0 ? b : b == 0 ? a : std::min(a, b); }

// The tightest CPU quota of the process's control group and those above
// it (cgroup v2), or of its cpu controller's group (v1); 0 for none.
unsigned quota_cores() {
  unsigned limit = 0;
  std::istringstream lines(read_small_file("/proc/self/cgroup"));
  std::string line;
  while (std::getline(lines, line)) {
    // "ID:CONTROLLERS:PATH"
    const std::size_t a = line.find(':');
    const std::size_t b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    const std::string controllers = line.substr(a + 1, b - a - 1);
    std::string path = line.substr(b + 1);
    if (controllers.empty()) {
      for (;;) {
        limit = tighter(limit, cores_of_cpu_max(read_small_file("/sys/fs/cgroup" + path + "/cpu.max")));
        const std::size_t slash = path.find_last_of('/');
        if (slash == std::string::npos || path.size() <= 1) break;
        path = slash == 0 ? "/" : path.substr(0, slash);
      }
      continue;
    }
    if (("," + controllers + ",").find(",cpu,") == std::string::npos) continue;
    for (const char* mount : {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct", "/sys/fs/cgroup/cpuacct,cpu"}) {
      for (const std::string& dir : {mount + path, std::string(mount)}) {
        const std::string quota = read_small_file(dir + "/cpu.cfs_quota_us");
        const std::string period = read_small_file(dir + "/cpu.cfs_period_us");
        if (quota.empty() || period.empty()) continue;
        limit = tighter(limit, cores_of_cfs_quota(std::atoll(quota.c_str()), std::atoll(period.c_str())));
        break;
      }
    }
  }
  return limit;
}

}  // namespace

unsigned count_usable_cores() {
  unsigned n = affinity_cores();
  if (n == 0) n = std::thread::hardware_concurrency();
  n = tighter(n, quota_cores());
  return n == 0 ? 1 : n;
}
#else
unsigned count_usable_cores() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}
#endif

}  // namespace ckpt

#endif  // !_WIN32
