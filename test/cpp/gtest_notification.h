// GoogleTest's thread-start notification on our own threads layer, for a
// standard library without std::mutex (Debian's win32-threads mingw-w64
// g++). GoogleTest's other primitives on Windows are the system's own, so
// with this it stays thread-safe there. Force-included (-include) into
// GoogleTest and the tests by the Windows build.
#pragma once

#include "common/threads.h"

#define GTEST_HAS_NOTIFICATION_ 1

namespace testing {
namespace internal {

class Notification {
 public:
  Notification() = default;
  Notification(const Notification&) = delete;
  Notification& operator=(const Notification&) = delete;

  void Notify() {
    {
      ckpt::MutexLock lock(m_);
      notified_ = true;
    }
    cv_.notify_all();
  }

  void WaitForNotification() {
    ckpt::MutexLock lock(m_);
    cv_.wait(lock, [this] { return notified_; });
  }

 private:
  ckpt::Mutex m_;
  ckpt::CondVar cv_;
  bool notified_ = false;
};

}  // namespace internal
}  // namespace testing
