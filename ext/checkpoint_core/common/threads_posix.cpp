// POSIX threads behind threads.h: the standard library's.
#ifndef _WIN32

#include <system_error>

#include "common/threads.h"

namespace ckpt {

void Mutex::lock() { m_.lock(); }
void Mutex::unlock() { m_.unlock(); }

// condition_variable_any waits on the Mutex itself, so the lock never
// changes hands between the two classes.
void CondVar::wait(MutexLock& lock) { cv_.wait(lock.m_); }
void CondVar::notify_one() { cv_.notify_one(); }
void CondVar::notify_all() { cv_.notify_all(); }

bool Thread::start(void (*fn)(void*), void* arg) noexcept {
  if (started_) return false;
  try {
    t_ = std::thread(fn, arg);
  } catch (...) {  // std::system_error, or no memory for the thread's state
    return false;
  }
  started_ = true;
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

unsigned hardware_threads() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

}  // namespace ckpt

#endif  // !_WIN32
