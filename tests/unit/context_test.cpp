#include <gtest/gtest.h>

#include <atomic>
#include <thread>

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

}  // namespace
