// What every platform's Thread shares: the started thread runs under the
// work control and thread budget of the thread that started it.
#include "common/threads.h"

#include "common/thread_budget.h"
#include "common/work_control.h"

namespace ckpt {

bool Thread::start(void (*fn)(void*), void* arg) noexcept {
  if (started_) return false;
  fn_ = fn;
  arg_ = arg;
  control_ = current_work();
  budget_ = thread_budget();
  started_ = launch();
  return started_;
}

void Thread::run(void* self) {
  const Thread& t = *static_cast<const Thread*>(self);
  const WorkScope scope(t.control_);
  const ThreadBudget budget(t.budget_);
  t.fn_(t.arg_);
}

unsigned hardware_threads() {
  static const unsigned cores = count_usable_cores();
  return cores;
}

}  // namespace ckpt
