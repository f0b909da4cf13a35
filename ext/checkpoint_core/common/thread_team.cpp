/*
 * Runs numbered tasks on the workers and the calling thread together. run() publishes a batch
 * under the mutex and raises generation_; each thread then draws indices from next_ until none are
 * left. The batch fields are shared, so calls of run() must not overlap.
 */
#include "common/thread_team.h"

#include <new>

namespace ckpt {

Team::Team(unsigned threads) {
  if (threads < 2) return;
  try {
    workers_.reserve(threads - 1);
  } catch (...) {
    return;
  }
  for (unsigned i = 1; i < threads; ++i) {
    std::unique_ptr<Thread> t(new (std::nothrow) Thread);
    // A failed start just leaves a smaller team; with no workers, run() does every task itself.
    if (!t || !t->start(worker_main, this)) break;
    workers_.push_back(std::move(t));  // room reserved: cannot throw
  }
}

Team::~Team() {
  {
    MutexLock lock(m_);
    stop_ = true;
  }
  wake_.notify_all();
  workers_.clear();  // each Thread joins as it goes
}

bool Team::run(std::size_t tasks, const std::function<void(std::size_t)>& fn) {
  {
    MutexLock lock(m_);
    fn_ = &fn;
    tasks_ = tasks;
    next_.store(0);
    busy_ = static_cast<unsigned>(workers_.size());
    failed_.store(false);
    ++generation_;
  }
  wake_.notify_all();
  work();
  MutexLock lock(m_);
  // Waits for each worker, even one that drew no task, so none can still use fn or the old batch
  // afterwards.
  done_.wait(lock, [this] { return busy_ == 0; });
  fn_ = nullptr;
  return !failed_.load();
}

void Team::worker_main(void* self) { static_cast<Team*>(self)->loop(); }

void Team::work() {
  for (;;) {
    const std::size_t i = next_.fetch_add(1);
    if (i >= tasks_) return;
    try {
      (*fn_)(i);
    } catch (...) {
      failed_.store(true);
    }
  }
}

void Team::loop() {
  std::uint64_t seen = 0;
  for (;;) {
    {
      MutexLock lock(m_);
      wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
      if (stop_) return;
      seen = generation_;
    }
    work();
    bool last;
    {
      MutexLock lock(m_);
      last = --busy_ == 0;
    }
    if (last) done_.notify_one();
  }
}

}  // namespace ckpt
