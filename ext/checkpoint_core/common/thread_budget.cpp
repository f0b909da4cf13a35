#include "common/thread_budget.h"

#include "common/threads.h"

namespace ckpt {
namespace {

// The calling thread's share; 0 while no caller set one.
thread_local unsigned t_budget = 0;

}  // namespace

ThreadBudget::ThreadBudget(unsigned threads) : saved_(t_budget) { t_budget = threads == 0 ? 1 : threads; }
ThreadBudget::~ThreadBudget() { t_budget = saved_; }

unsigned thread_budget() { return t_budget != 0 ? t_budget : hardware_threads(); }

}  // namespace ckpt
