// The threads layer and the team built on it, in the pattern the encoder
// and decoder use: tasks handed out in order, each waiting for its
// predecessor's mark before it finishes; what a started thread inherits;
// the count of usable cores.
#include <gtest/gtest.h>

#if defined(__linux__)
#include <sched.h>

#include <thread>
#endif

#include <atomic>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/cpu_quota.h"
#include "common/thread_budget.h"
#include "common/thread_team.h"
#include "common/threads.h"
#include "common/work_control.h"

namespace ckpt {
namespace {

enum : char { kPending, kDone, kFailed };

struct Chain {
  Mutex m;
  CondVar cv;
  std::vector<char> marks;
  std::vector<std::size_t> order;  // task indices in the order they completed
};

void mark(Chain& c, std::size_t i, char v) {
  {
    MutexLock lock(c.m);
    c.marks[i] = v;
    if (v == kDone) c.order.push_back(i);
  }
  c.cv.notify_all();
}

char wait_for(Chain& c, std::size_t i) {
  MutexLock lock(c.m);
  c.cv.wait(lock, [&] { return c.marks[i] != kPending; });
  return c.marks[i];
}

TEST(Threads, ChainedTasksCompleteInOrderForEveryTeamSize) {
  for (const unsigned threads : {1u, 2u, 3u, 15u}) {
    Team team(threads);
    EXPECT_EQ(team.size(), threads);
    Chain c;
    for (int round = 0; round < 300; ++round) {
      const std::size_t tasks = 1 + static_cast<std::size_t>(round % 37);
      c.marks.assign(tasks, kPending);
      c.order.clear();
      const bool ok = team.run(tasks, [&](std::size_t i) {
        if (i > 0 && wait_for(c, i - 1) != kDone) {
          mark(c, i, kFailed);
          return;
        }
        mark(c, i, kDone);
      });
      ASSERT_TRUE(ok) << threads << " threads, round " << round;
      ASSERT_EQ(c.order.size(), tasks) << threads << " threads, round " << round;
      for (std::size_t i = 0; i < tasks; ++i) ASSERT_EQ(c.order[i], i) << threads << " threads";
    }
  }
}

TEST(Threads, AFailedTaskFailsTheRunButEveryTaskStillRuns) {
  for (const unsigned threads : {1u, 2u, 3u, 15u}) {
    Team team(threads);
    std::atomic<int> ran{0};
    const bool ok = team.run(64, [&](std::size_t i) {
      ++ran;
      if (i == 5) throw std::runtime_error("task failed");
    });
    EXPECT_FALSE(ok) << threads;
    EXPECT_EQ(ran.load(), 64) << threads;
    // The team stays usable after a failed run.
    EXPECT_TRUE(team.run(8, [](std::size_t) {})) << threads;
    EXPECT_TRUE(team.run(0, [](std::size_t) {})) << threads << ": no tasks";
  }
}

TEST(Threads, ThreadRunsItsFunctionAndIsJoined) {
  std::atomic<int> value{0};
  {
    Thread t;
    EXPECT_FALSE(t.running());
    ASSERT_TRUE(t.start([](void* p) { static_cast<std::atomic<int>*>(p)->store(42); }, &value));
    EXPECT_TRUE(t.running());
    EXPECT_FALSE(t.start([](void*) {}, nullptr)) << "a started thread is not started again";
    t.join();
    EXPECT_EQ(value.load(), 42);
    EXPECT_FALSE(t.running());
    t.join();  // a second join does nothing
  }
  {
    Thread t;  // joined by the destructor
    ASSERT_TRUE(t.start([](void* p) { static_cast<std::atomic<int>*>(p)->store(7); }, &value));
  }
  EXPECT_EQ(value.load(), 7);
  EXPECT_GE(hardware_threads(), 1u);
}

TEST(Threads, ABudgetHoldsForItsScopeOnly) {
  const unsigned all = thread_budget();
  EXPECT_EQ(all, hardware_threads());
  {
    ThreadBudget half(all / 2);
    EXPECT_EQ(thread_budget(), all / 2 == 0 ? 1u : all / 2);
    {
      ThreadBudget one(1);
      EXPECT_EQ(thread_budget(), 1u);
    }
    EXPECT_EQ(thread_budget(), all / 2 == 0 ? 1u : all / 2);
  }
  EXPECT_EQ(thread_budget(), all);
}

// Every worker runs its tasks under the work control and the budget of the
// thread that made the team, and a plain Thread starts with its starter's.
TEST(Threads, StartedThreadsCarryTheStartersControlAndBudget) {
  struct Seen {
    WorkControl* control;
    unsigned budget;
  };
  WorkControl control;
  const WorkScope scope(&control);
  const ThreadBudget budget(3);
  for (const unsigned threads : {2u, 4u}) {
    std::vector<Seen> seen(64, Seen{nullptr, 0});
    Team team(threads);
    ASSERT_TRUE(team.run(seen.size(), [&](std::size_t i) { seen[i] = Seen{current_work(), thread_budget()}; }));
    for (const Seen& s : seen) {
      EXPECT_EQ(s.control, &control) << threads << " threads";
      EXPECT_EQ(s.budget, 3u) << threads << " threads";
    }
  }
  Seen plain{nullptr, 0};
  {
    Thread t;
    ASSERT_TRUE(t.start([](void* p) { *static_cast<Seen*>(p) = Seen{current_work(), thread_budget()}; }, &plain));
  }
  EXPECT_EQ(plain.control, &control);
  EXPECT_EQ(plain.budget, 3u);
  // The starter's own scope is untouched by its threads'.
  EXPECT_EQ(current_work(), &control);
}

TEST(Threads, CpuQuotasCountAsWholeCores) {
  struct Case {
    const char* cpu_max;
    unsigned cores;
  };
  for (const Case& c : {Case{"max 100000\n", 0}, Case{"200000 100000\n", 2}, Case{"150000 100000", 2},
                        Case{"50000 100000\n", 1}, Case{"100000 100000\n", 1}, Case{"", 0},
                        Case{"junk", 0}, Case{"100000\n", 0}, Case{"0 100000\n", 0}, Case{"-5 100000\n", 0}}) {
    EXPECT_EQ(cores_of_cpu_max(c.cpu_max), c.cores) << '"' << c.cpu_max << '"';
  }
  EXPECT_EQ(cores_of_cfs_quota(-1, 100000), 0u);
  EXPECT_EQ(cores_of_cfs_quota(250000, 100000), 3u);
  EXPECT_EQ(cores_of_cfs_quota(100000, 0), 0u);
}

#if defined(__linux__)
// A thread limited to one core counts one, whatever the machine has.
TEST(Threads, UsableCoresFollowTheAffinity) {
  unsigned counted = 0;
  Thread t;
  ASSERT_TRUE(t.start(
      [](void* p) {
        cpu_set_t one;
        CPU_ZERO(&one);
        if (sched_getaffinity(0, sizeof one, &one) != 0) return;
        int first = 0;
        while (first < CPU_SETSIZE && !CPU_ISSET(first, &one)) ++first;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        if (sched_setaffinity(0, sizeof one, &one) != 0) return;
        *static_cast<unsigned*>(p) = count_usable_cores();
      },
      &counted));
  t.join();
  EXPECT_EQ(counted, 1u);
  EXPECT_LE(hardware_threads(), std::thread::hardware_concurrency());
}
#endif

}  // namespace
}  // namespace ckpt
