// The threads layer and the team built on it, in the pattern the encoder
// and decoder use: tasks handed out in order, each waiting for its
// predecessor's mark before it finishes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <stdexcept>
#include <vector>

#include "common/thread_team.h"
#include "common/threads.h"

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

}  // namespace
}  // namespace ckpt
