// Stopping and watching one long call from outside it.
//
// A caller that wants to stop a call early, or show how far it has got,
// makes a WorkControl and makes it current on the calling thread with a
// WorkScope for the length of the call. The work polls work_stopped()
// between its steps and inside its long loops and reports its step and
// bytes with work_report(); both do nothing when no control is current, as
// for the extension's own methods. A thread that the work starts on our
// layer (common/threads.h, and so every worker of a Team) begins with the
// control of the thread that started it.
//
// The control is only read and written through atomics, so any thread may
// set `stop` or read the progress while the work runs.
#pragma once

#include <atomic>
#include <cstdint>

namespace ckpt {

enum class WorkStep : int { none, reading, inflating, compressing, decompressing, deflating, writing };

struct WorkControl {
  std::atomic<bool> stop{false};
  std::atomic<int> step{0};  // a WorkStep
  std::atomic<std::uint64_t> done{0};
  std::atomic<std::uint64_t> total{0};
  std::atomic<int> file{0};  // the file the step works on: a FailInput, 0 for none named
  // A test's hook: called on the working thread just before an output's
  // final rename (renamed false) and just after it (true).
  void (*at_rename)(void* context, bool renamed) = nullptr;
  void* at_rename_context = nullptr;
};

inline void work_at_rename(WorkControl* control, bool renamed) {
  if (control != nullptr && control->at_rename != nullptr) control->at_rename(control->at_rename_context, renamed);
}

namespace work_detail {
inline WorkControl*& current() {
  static thread_local WorkControl* control = nullptr;
  return control;
}
inline int& current_file() {
  static thread_local int file = 0;
  return file;
}
}  // namespace work_detail

inline WorkControl* current_work() { return work_detail::current(); }

// Makes `control` current on this thread until the scope ends.
class WorkScope {
 public:
  explicit WorkScope(WorkControl* control) : previous_(work_detail::current()) {
    work_detail::current() = control;
  }
  ~WorkScope() { work_detail::current() = previous_; }
  WorkScope(const WorkScope&) = delete;
  WorkScope& operator=(const WorkScope&) = delete;

 private:
  WorkControl* previous_;
};

// Names the file (a FailInput) that this thread's reports are about until
// the scope ends. Reports from a thread that names none leave the file of
// the last report that named one.
class WorkFileScope {
 public:
  explicit WorkFileScope(int file) : previous_(work_detail::current_file()) { work_detail::current_file() = file; }
  ~WorkFileScope() { work_detail::current_file() = previous_; }
  WorkFileScope(const WorkFileScope&) = delete;
  WorkFileScope& operator=(const WorkFileScope&) = delete;

 private:
  int previous_;
};

// Names the file of this thread's next reports, within a WorkFileScope.
inline void work_name_file(int file) { work_detail::current_file() = file; }

inline bool work_stopped(const WorkControl* control) {
  return control != nullptr && control->stop.load(std::memory_order_relaxed);
}
inline bool work_stopped() { return work_stopped(current_work()); }

inline void work_report(WorkControl* control, WorkStep step, std::uint64_t done, std::uint64_t total) {
  if (control == nullptr) return;
  if (work_detail::current_file() != 0) control->file.store(work_detail::current_file(), std::memory_order_relaxed);
  control->step.store(static_cast<int>(step), std::memory_order_relaxed);
  control->total.store(total, std::memory_order_relaxed);
  control->done.store(done, std::memory_order_relaxed);
}
inline void work_report(WorkStep step, std::uint64_t done, std::uint64_t total) {
  work_report(current_work(), step, done, total);
}

}  // namespace ckpt
