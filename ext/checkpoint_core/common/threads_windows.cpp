// Windows threads behind threads.h: slim reader/writer locks, condition
// variables, _beginthreadex and WaitForSingleObject.
#ifdef _WIN32

// Processor groups (GetActiveProcessorCount) came with Windows 7; the
// interpreter's build names an older Windows (0x0600) for its headers, and
// every Windows the UCRT runs on is newer.
#if defined(_WIN32_WINNT) && _WIN32_WINNT < 0x0601
#undef _WIN32_WINNT
#define _WIN32_WINNT 0x0601
#endif
#include "common/windows_headers.h"

#include <process.h>

#include <algorithm>
#include <new>

#include "common/threads.h"

namespace ckpt {
namespace {

static_assert(sizeof(SRWLOCK) == sizeof(void*), "an SRWLOCK is one pointer");
static_assert(sizeof(CONDITION_VARIABLE) == sizeof(void*), "a CONDITION_VARIABLE is one pointer");

PSRWLOCK srw(void** p) { return reinterpret_cast<PSRWLOCK>(p); }
PCONDITION_VARIABLE cond(void** p) { return reinterpret_cast<PCONDITION_VARIABLE>(p); }

struct Start {
  void (*fn)(void*);
  void* arg;
};

unsigned __stdcall thread_main(void* p) {
  const Start start = *static_cast<Start*>(p);
  delete static_cast<Start*>(p);
  start.fn(start.arg);
  return 0;
}

}  // namespace

// The zero-initialised pointer is SRWLOCK_INIT and CONDITION_VARIABLE_INIT.
void Mutex::lock() { AcquireSRWLockExclusive(srw(&srw_)); }
void Mutex::unlock() { ReleaseSRWLockExclusive(srw(&srw_)); }

void CondVar::wait(MutexLock& lock) {
  // INFINITE: returns only when woken (or spuriously, which callers allow).
  SleepConditionVariableSRW(cond(&cv_), srw(&lock.m_.srw_), INFINITE, 0);
}
void CondVar::notify_one() { WakeConditionVariable(cond(&cv_)); }
void CondVar::notify_all() { WakeAllConditionVariable(cond(&cv_)); }

bool Thread::launch() noexcept {
  Start* s = new (std::nothrow) Start{&Thread::run, this};
  if (s == nullptr) return false;
  // _beginthreadex, not CreateThread: the thread uses the C runtime.
  const uintptr_t h = _beginthreadex(nullptr, 0, thread_main, s, 0, nullptr);
  if (h == 0) {
    delete s;
    return false;
  }
  handle_ = reinterpret_cast<void*>(h);
  return true;
}

void Thread::join() noexcept {
  if (!started_) return;
  started_ = false;
  WaitForSingleObject(static_cast<HANDLE>(handle_), INFINITE);
  CloseHandle(static_cast<HANDLE>(handle_));
  handle_ = nullptr;
}

unsigned count_usable_cores() {
  // All processor groups: GetSystemInfo sees only the caller's group. A
  // process limited to some processors has an affinity mask narrower than
  // the system's (masks cover the process's one group).
  const DWORD all = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  DWORD_PTR process = 0, system = 0;
  unsigned n = all == 0 ? 1 : static_cast<unsigned>(all);
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0 && process != system) {
    unsigned bits = 0;
    for (DWORD_PTR m = process; m != 0; m &= m - 1) ++bits;
    n = std::min(n, bits);
  }
  return n;
}

}  // namespace ckpt

#endif  // _WIN32
