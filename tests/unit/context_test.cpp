#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context/context.h"

using namespace std::chrono_literals;

namespace {

const int kKey = 0;

TEST(Context, CancelReachesChildrenNotParents) {
  auto [parent, cancel_parent] = context::WithCancel(context::Background());
  auto [child, cancel_child] = context::WithCancel(parent);
  auto [other, cancel_other] = context::WithCancel(parent);
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(child.Err().Is(context::Canceled));
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(other.Done());
  cancel_parent();
  EXPECT_TRUE(other.Done());
  EXPECT_EQ(other.Err().Message(), "context canceled");
}

TEST(Context, DeadlineCancelsWithDeadlineExceeded) {
  auto [ctx, cancel] = context::WithTimeout(context::Background(), 50ms);
  auto [child, cancel_child] = context::WithCancel(ctx);
  std::atomic<bool> fired{false};
  auto reg = child.OnDone([&] { fired = true; });
  auto start = context::Clock::now();
  EXPECT_TRUE(child.WaitFor(5s));
  EXPECT_LT(context::Clock::now() - start, 4s);
  EXPECT_TRUE(child.Err().Is(context::DeadlineExceeded));
  for (int i = 0; i < 100 && !fired; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(fired);
  ASSERT_TRUE(child.Deadline().has_value());
}

TEST(Context, OnDoneRunsAtOnceWhenAlreadyDoneAndNotAfterReset) {
  auto [ctx, cancel] = context::WithCancel(context::Background());
  int runs = 0;
  {
    auto reg = ctx.OnDone([&] { ++runs; });
    reg.Reset();
  }
  cancel();
  EXPECT_EQ(runs, 0);
  auto reg = ctx.OnDone([&] { ++runs; });
  EXPECT_EQ(runs, 1);
}

TEST(Context, ValuesAreFoundNearestFirst) {
  auto a = context::WithValue(context::Background(), &kKey, "outer");
  auto b = context::WithValue(a, &kKey, "inner");
  auto [c, cancel] = context::WithCancel(b);
  ASSERT_NE(c.Value(&kKey), nullptr);
  EXPECT_EQ(*c.Value(&kKey), "inner");
  EXPECT_EQ(*a.Value(&kKey), "outer");
  EXPECT_EQ(context::Background().Value(&kKey), nullptr);
}

TEST(Context, BackgroundWaitForTimesOut) {
  EXPECT_FALSE(context::Background().WaitFor(10ms));
  EXPECT_FALSE(context::Background().Done());
}


// Dropping a registration while its callback runs on the cancelling thread
// waits for the callback to return.
TEST(Context, ResetWaitsForARunningCallback) {
  auto [ctx, cancel] = context::WithCancel(context::Background());
  std::atomic<bool> started{false}, finished{false};
  auto reg = ctx.OnDone([&] {
    started = true;
    std::this_thread::sleep_for(100ms);
    finished = true;
  });
  std::thread canceller([cancel = cancel] { cancel(); });
  while (!started) std::this_thread::yield();
  reg.Reset();
  EXPECT_TRUE(finished) << "Reset returned while the callback was still running";
  canceller.join();
}

// An owner whose callback locks the owner's own mutex, destroyed right after
// its registration is dropped, while another thread runs the callbacks.
// AddressSanitizer reports a callback that outlives its owner.
TEST(Context, CallbackNeverOutlivesItsOwner) {
  struct Owner {
    std::mutex mu;
    int hits = 0;
  };
  constexpr int kWorkers = 16;
  for (int round = 0; round < 20; ++round) {
    auto [ctx, cancel] = context::WithCancel(context::Background());
    std::atomic<int> registered{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < kWorkers; ++i) {
      workers.emplace_back([&, ctx = ctx] {
        auto owner = std::make_unique<Owner>();
        {
          auto reg = ctx.OnDone([o = owner.get()] {
            std::lock_guard l(o->mu);
            std::this_thread::sleep_for(200us);
            ++o->hits;
          });
          ++registered;
          while (!ctx.Done()) std::this_thread::yield();
        }
        owner.reset();
      });
    }
    while (registered < kWorkers) std::this_thread::yield();
    cancel();
    for (auto& w : workers) w.join();
  }
}

// Removal from inside a callback, of itself or of one not yet run, never
// waits on the thread that runs the callbacks; a removed callback never runs.
TEST(Context, CallbackMayRemoveRegistrations) {
  auto [ctx, cancel] = context::WithCancel(context::Background());
  context::Registration self, later;
  bool laterRan = false;
  int selfRuns = 0;
  self = ctx.OnDone([&] {
    ++selfRuns;
    self.Reset();
    later.Reset();
  });
  later = ctx.OnDone([&] { laterRan = true; });
  std::thread t([cancel = cancel] { cancel(); });
  t.join();  // a deadlock would hang here (and time the test out)
  EXPECT_EQ(selfRuns, 1);
  EXPECT_FALSE(laterRan);

  // A child cancelled from its parent's callback detaches from the parent
  // on the same thread.
  auto [parent, cancelParent] = context::WithCancel(context::Background());
  auto [child, cancelChild] = context::WithCancel(parent);
  std::atomic<bool> childDone{false};
  auto reg = child.OnDone([&] { childDone = true; });
  cancelParent();
  EXPECT_TRUE(childDone);
  cancelChild();
}

}  // namespace
