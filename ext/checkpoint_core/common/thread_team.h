// Worker threads started for one call and joined when it ends.
//
// run() hands out task indices, in increasing order, to the workers and the
// calling thread, and returns when every task has finished. Every task runs
// even after another one failed, so a task may wait for an earlier one: the
// earlier one has always been handed out already. An exception in a task
// marks the run failed and is not rethrown.
//
// A team that could not start all its threads has fewer: the work is the
// same, only slower. Tasks must not call run() on their own team.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "common/threads.h"

namespace ckpt {

class Team {
 public:
  // `threads` in all, the calling thread included (0 counts as 1).
  explicit Team(unsigned threads);
  ~Team();
  Team(const Team&) = delete;
  Team& operator=(const Team&) = delete;

  unsigned size() const { return static_cast<unsigned>(workers_.size()) + 1; }

  bool run(std::size_t tasks, const std::function<void(std::size_t)>& fn);

 private:
  static void worker_main(void* self);
  void work();
  void loop();

  std::vector<std::unique_ptr<Thread>> workers_;
  Mutex m_;
  CondVar wake_;
  CondVar done_;
  const std::function<void(std::size_t)>* fn_ = nullptr;
  std::size_t tasks_ = 0;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> failed_{false};
  unsigned busy_ = 0;
  std::uint64_t generation_ = 0;
  bool stop_ = false;
};

}  // namespace ckpt
