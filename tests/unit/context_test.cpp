#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context/context.h"
#include "tests/unit/eventually.h"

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

// A wait under a lock may ask Done() in its condition while an OnDone
// callback of the same context takes that lock: past the deadline, Done()
// must say so without running the callbacks on the asking thread.
TEST(Context, DonePastTheDeadlineLeavesTheCallbacksToTheTimer) {
  // The deadline timer is held up in the callback of an earlier deadline,
  // so that the second deadline passes before the timer reaches it.
  std::mutex holdMu;
  std::condition_variable holdCv;
  bool timerHeld = false, releaseTimer = false;
  auto [first, cancelFirst] = context::WithTimeout(context::Background(), 1ms);
  auto holdReg = first.OnDone([&] {
    std::unique_lock l(holdMu);
    timerHeld = true;
    holdCv.notify_all();
    holdCv.wait(l, [&] { return releaseTimer; });
  });
  {
    std::unique_lock l(holdMu);
    holdCv.wait(l, [&] { return timerHeld; });
  }
  auto release = [&] {
    std::lock_guard l(holdMu);
    releaseTimer = true;
    holdCv.notify_all();
  };
  struct Releaser {
    std::function<void()> f;
    ~Releaser() { f(); }
  } releaser{release};

  auto [ctx, cancel] = context::WithTimeout(context::Background(), 1ms);
  std::atomic<bool> ran{false};
  std::atomic<bool> ranHere{false};
  const auto self = std::this_thread::get_id();
  auto reg = ctx.OnDone([&] {
    if (std::this_thread::get_id() == self) ranHere = true;
    ran = true;
  });
  const auto deadline = *ctx.Deadline();
  while (context::Clock::now() < deadline) std::this_thread::yield();
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(ctx.Err().Is(context::DeadlineExceeded));
  EXPECT_FALSE(ranHere) << "Done() ran the callbacks on the thread that asked";
  release();
  // The timer, once free, cancels it and runs the callback on its thread.
  EXPECT_TRUE(vek::testutil::Eventually([&] { return ran.load(); }, 10s));
  EXPECT_FALSE(ranHere);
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
