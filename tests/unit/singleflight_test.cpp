#include "base/singleflight/singleflight.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// A gate the running function waits at until the test opens it.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Starts n callers of group.Do(key, fn) while the first call is held at
// gate, and lets the run end once all of them are inside Do. The later
// callers can only be seen to have called Do, not to be waiting yet, so
// they get a moment before the gate opens.
template <class T>
std::vector<Result<T>> CallConcurrently(singleflight::Group<T>& group, int n, Gate& gate, std::atomic<int>& started,
                                        const std::function<Result<T>()>& fn) {
  std::vector<Result<T>> results(n, Fail(errors::New("not called")));
  std::vector<std::thread> threads;
  std::atomic<int> calling{0};
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      ++calling;
      try {
        results[i] = group.Do("k", fn);
      } catch (const std::exception&) {
        results[i] = Fail(errors::New("threw"));
      }
    });
  }
  while (started.load() == 0 || calling.load() < n) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(100ms);
  gate.Open();
  for (auto& t : threads) t.join();
  return results;
}

TEST(Singleflight, ConcurrentCallersShareOneRunAndItsResult) {
  const errors::Error failed = errors::New("load failed");
  struct Case {
    const char* name;
    bool fail;
  };
  for (const Case c : {Case{"value", false}, Case{"error", true}}) {
    SCOPED_TRACE(c.name);
    singleflight::Group<int> group;
    Gate gate;
    std::atomic<int> runs{0};
    auto results = CallConcurrently<int>(group, 8, gate, runs, [&]() -> Result<int> {
      int run = ++runs;
      gate.Wait();
      if (c.fail) return Fail(failed);
      return 40 + run;
    });
    EXPECT_EQ(runs.load(), 1);
    for (const auto& r : results) {
      if (c.fail) {
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().Is(failed)) << r.error().Message();
      } else {
        ASSERT_TRUE(r.has_value()) << r.error().Message();
        EXPECT_EQ(*r, 41);
      }
    }
  }
}

TEST(Singleflight, EndedRunFreesItsKeyAndKeysRunApart) {
  singleflight::Group<void> group;
  int runs = 0;
  auto count = [&]() -> Result<void> {
    ++runs;
    return {};
  };
  ASSERT_TRUE(group.Do("a", count).has_value());
  ASSERT_TRUE(group.Do("a", count).has_value());
  EXPECT_EQ(runs, 2) << "a result is shared only while its run is going, never cached";

  // A run held for key "a" does not hold up key "b".
  Gate gate;
  std::atomic<bool> aRunning{false};
  std::thread held([&] {
    (void)group.Do("a", [&]() -> Result<void> {
      aRunning = true;
      gate.Wait();
      return {};
    });
  });
  while (!aRunning) std::this_thread::sleep_for(1ms);
  bool bRan = false;
  EXPECT_TRUE(group
                  .Do("b",
                      [&]() -> Result<void> {
                        bRan = true;
                        return {};
                      })
                  .has_value());
  EXPECT_TRUE(bRan);
  gate.Open();
  held.join();
}

TEST(Singleflight, ThrowingRunReleasesWaitersAndKey) {
  singleflight::Group<int> group;
  Gate gate;
  std::atomic<int> runs{0};
  auto results = CallConcurrently<int>(group, 4, gate, runs, [&]() -> Result<int> {
    ++runs;
    gate.Wait();
    throw std::runtime_error("boom");
  });
  EXPECT_EQ(runs.load(), 1);
  int threw = 0;
  for (const auto& r : results) {
    ASSERT_FALSE(r.has_value());
    if (r.error().Message() == "threw") {
      ++threw;
    } else {
      EXPECT_TRUE(r.error().Is(singleflight::ErrRunThrew)) << r.error().Message();
    }
  }
  EXPECT_EQ(threw, 1) << "the exception reaches only the caller that ran";

  auto again = group.Do("k", [] { return Result<int>(7); });
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, 7);
}

}  // namespace
