// Threads and locks of the extension's own, behind the platform layer.
//
// The same few primitives on every system: a mutex, a condition variable
// and a thread that is always joined. On POSIX they are the standard
// library's; on Windows they are the system's own slim reader/writer lock,
// condition variable and thread calls, so that nothing depends on a
// POSIX-threads emulation there. Nothing here starts a thread by itself.
//
// None of these can be copied or moved; a Mutex or CondVar must outlive
// every thread that uses it, and a Thread is joined by its destructor.
#pragma once

#if !defined(_WIN32)
#include <condition_variable>
#include <mutex>
#include <thread>
#endif

namespace ckpt {

struct WorkControl;
class CondVar;

class Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  void lock();
  void unlock();

 private:
  friend class CondVar;
#if defined(_WIN32)
  void* srw_ = nullptr;  // an SRWLOCK: one pointer, all bits clear when free
#else
  std::mutex m_;
#endif
};

// Holds a Mutex for its lifetime.
class MutexLock {
 public:
  explicit MutexLock(Mutex& m) : m_(m) { m_.lock(); }
  ~MutexLock() { m_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  friend class CondVar;
  Mutex& m_;
};

class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;
  // Releases the lock's mutex while asleep; may wake without a notify.
  void wait(MutexLock& lock);
  template <typename Pred>
  void wait(MutexLock& lock, Pred ready) {
    while (!ready()) wait(lock);
  }
  void notify_one();
  void notify_all();

 private:
#if defined(_WIN32)
  void* cv_ = nullptr;  // a CONDITION_VARIABLE: one pointer, zero at rest
#else
  std::condition_variable_any cv_;
#endif
};

// One thread running fn(arg) with the work control (common/work_control.h)
// and the thread budget (common/thread_budget.h) of the thread that started
// it. The destructor joins it when it was started.
class Thread {
 public:
  Thread() = default;
  ~Thread() { join(); }
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // False when no thread could be had (the caller then does the work
  // itself); fn must not throw.
  bool start(void (*fn)(void*), void* arg) noexcept;
  void join() noexcept;
  bool running() const { return started_; }

 private:
  static void run(void* self);  // fn_(arg_) under the starter's control and budget
  bool launch() noexcept;       // the platform's half: a thread that calls run(this)

  bool started_ = false;
  void (*fn_)(void*) = nullptr;
  void* arg_ = nullptr;
  WorkControl* control_ = nullptr;
  unsigned budget_ = 0;
#if defined(_WIN32)
  void* handle_ = nullptr;
#else
  std::thread t_;
#endif
};

// The cores this process may run on, counted afresh (at least 1): its CPU
// affinity, and on Linux also the CPU quota of its control group where one
// is set; on Windows the process's affinity mask.
unsigned count_usable_cores();

// The same, counted once for the process: how many threads the work may
// use at most.
unsigned hardware_threads();

}  // namespace ckpt
