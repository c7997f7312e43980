#include "base/taskpool/taskpool.h"
#include "tests/unit/eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace vek {
namespace {

using namespace std::chrono_literals;

// Blocks the tasks that wait on it until Open.
class Gate {
 public:
  void Wait() {
    std::unique_lock l(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(l, [&] { return open_; });
  }
  void Open() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // True once n tasks wait at the gate at the same time (within the time).
  bool Waiting(int n, std::chrono::milliseconds within = 5s) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, within, [&] { return waiting_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool open_ = false;
};

using vek::testutil::Eventually;

TEST(TaskPool, BlockedTasksNeverHoldBackNewOnesAndThreadsAreReused) {
  TaskPool pool;
  // Each task blocks until all have started: the pool must run all at once.
  const int n = 40;
  for (int round = 0; round < 3; ++round) {
    Gate gate;
    std::atomic<int> done{0};
    for (int i = 0; i < n; ++i)
      ASSERT_TRUE(pool.Submit([&] {
        gate.Wait();
        ++done;
      }));
    ASSERT_TRUE(gate.Waiting(n)) << "round " << round;
    gate.Open();
    ASSERT_TRUE(Eventually([&] { return done == n; }));
  }
  // The later rounds ran on the threads of the first (a few more may have
  // been started while the first round's threads were waking).
  EXPECT_GE(pool.Started(), static_cast<size_t>(n));
  EXPECT_LT(pool.Started(), static_cast<size_t>(2 * n));

  // Tasks one after another share one thread.
  size_t before = pool.Started();
  std::set<std::thread::id> ids;
  for (int i = 0; i < 20; ++i) {
    std::atomic<bool> ran{false};
    std::thread::id id;
    ASSERT_TRUE(pool.Submit([&] {
      id = std::this_thread::get_id();
      ran = true;
    }));
    ASSERT_TRUE(Eventually([&] { return ran.load(); }));
    ids.insert(id);
  }
  EXPECT_EQ(pool.Started(), before);
  EXPECT_NE(ids.count(std::this_thread::get_id()), 1u);
}

TEST(TaskPool, IdleThreadsEndAndQueuedTasksOutliveThePool) {
  std::atomic<int> done{0};
  auto gate = std::make_shared<Gate>();
  {
    TaskPool pool(TaskPool::Options{.idleTime = 30ms});
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(pool.Submit([&] { ++done; }));
    ASSERT_TRUE(Eventually([&] { return done == 4; }));
    ASSERT_TRUE(Eventually([&] { return pool.Threads() == 0; })) << pool.Threads() << " threads left";
    // Work again after every thread has gone.
    ASSERT_TRUE(pool.Submit([&] { ++done; }));
    ASSERT_TRUE(Eventually([&] { return done == 5; }));
    // A task still running when the pool goes keeps its thread until it ends.
    ASSERT_TRUE(pool.Submit([&, gate] {
      gate->Wait();
      ++done;
    }));
    ASSERT_TRUE(gate->Waiting(1));
  }
  gate->Open();
  EXPECT_TRUE(Eventually([&] { return done == 6; }));
}

// A burst leaves no more idle threads than the pool keeps: the others end as
// soon as their task is done, long before the idle time, and the kept ones
// serve what comes next.
TEST(TaskPool, ABurstLeavesOnlyTheIdleThreadsThePoolKeeps) {
  constexpr int kBurst = 12;
  constexpr size_t kKept = 3;
  auto gate = std::make_shared<Gate>();
  std::atomic<int> done{0};
  TaskPool pool(TaskPool::Options{.idleTime = 10min, .maxIdle = kKept});
  for (int i = 0; i < kBurst; ++i) {
    ASSERT_TRUE(pool.Submit([&, gate] {
      gate->Wait();
      ++done;
    }));
  }
  ASSERT_TRUE(gate->Waiting(kBurst));
  EXPECT_EQ(pool.Threads(), static_cast<size_t>(kBurst));
  gate->Open();
  ASSERT_TRUE(Eventually([&] { return done == kBurst; }));
  ASSERT_TRUE(Eventually([&] { return pool.Threads() == kKept; })) << pool.Threads() << " threads left";
  const size_t started = pool.Started();
  for (size_t i = 0; i < kKept; ++i) ASSERT_TRUE(pool.Submit([&] { ++done; }));
  ASSERT_TRUE(Eventually([&] { return done == kBurst + static_cast<int>(kKept); }));
  EXPECT_EQ(pool.Started(), started);
}

// A task handed to a thread just as that thread's idle time ends still
// runs, once: with an idle time of a millisecond and tasks submitted at
// varying gaps, threads keep ending while tasks come, and none is lost or
// run twice.
TEST(TaskPool, TasksThatMeetAThreadAtTheEndOfItsIdleTimeRunOnce) {
  constexpr int kTasks = 3000;
  std::vector<std::atomic<int>> runs(kTasks);
  std::atomic<int> done{0};
  {
    TaskPool pool(TaskPool::Options{.idleTime = 1ms, .maxIdle = 2});
    std::minstd_rand rng(7);
    for (int i = 0; i < kTasks; ++i) {
      ASSERT_TRUE(pool.Submit([&, i] {
        ++runs[i];
        ++done;
      }));
      // Gaps from nothing to about the idle time.
      for (auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(rng() % 1500);
           std::chrono::steady_clock::now() < end;) {
      }
    }
    ASSERT_TRUE(Eventually([&] { return done == kTasks; })) << done << " of " << kTasks << " ran";
  }
  for (int i = 0; i < kTasks; ++i) ASSERT_EQ(runs[i].load(), 1) << "task " << i;
}

}  // namespace
}  // namespace vek
