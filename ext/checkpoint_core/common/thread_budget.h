// How many threads the work started on the calling thread may use: every
// core the process may use (hardware_threads()) unless a caller that runs
// several pieces of work at once shares them out for as long as a
// ThreadBudget lives. A thread started on our layer (Thread, and so every
// worker of a Team) begins with the budget of the thread that started it.
#pragma once

namespace ckpt {

class ThreadBudget {
 public:
  explicit ThreadBudget(unsigned threads);  // 0 counts as 1
  ~ThreadBudget();
  ThreadBudget(const ThreadBudget&) = delete;
  ThreadBudget& operator=(const ThreadBudget&) = delete;

 private:
  unsigned saved_;
};

// The calling thread's share; at least 1.
unsigned thread_budget();

}  // namespace ckpt
