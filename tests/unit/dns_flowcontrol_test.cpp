#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/dns/flowcontrol.h"

namespace vek::dns {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
  std::atomic<int64_t> ms{0};
  DuplicateRequestFlowControl::Clock::time_point now() const {
    return DuplicateRequestFlowControl::Clock::time_point(std::chrono::milliseconds(ms.load()));
  }
};

std::shared_ptr<DuplicateRequestFlowControl> tunnelControl(FakeClock& clock) {
  return NewDuplicateRequestFlowControl()
      ->WithClock([&clock] { return clock.now(); })
      ->WithThreshold(25)
      ->WithExpirationPeriod(30s)
      ->WithCheckInterval(1h);  // sweeps run by hand below
}

TEST(DnsFlowControl, BlocksAtThresholdAndResetsPerType) {
  FakeClock clock;
  auto fc = tunnelControl(clock);
  for (int i = 1; i <= 24; ++i) {
    fc->AddFQDN("bad.example", 1);
    EXPECT_FALSE(fc->IsFQDNBlocking("bad.example", 1)) << i;
  }
  fc->AddFQDN("bad.example", 1);
  EXPECT_TRUE(fc->IsFQDNBlocking("bad.example", 1));
  fc->AddFQDN("bad.example", 1);
  EXPECT_TRUE(fc->IsFQDNBlocking("bad.example", 1));
  // Other types and other letter cases are counted apart.
  EXPECT_FALSE(fc->IsFQDNBlocking("bad.example", 28));
  EXPECT_FALSE(fc->IsFQDNBlocking("BAD.example", 1));

  fc->AddFQDN("bad.example", 28);
  fc->RemoveFQDN("bad.example", 28);  // success of another type
  EXPECT_TRUE(fc->IsFQDNBlocking("bad.example", 1));
  fc->RemoveFQDN("bad.example", 1);
  EXPECT_FALSE(fc->IsFQDNBlocking("bad.example", 1));
  fc->AddFQDN("bad.example", 1);
  EXPECT_FALSE(fc->IsFQDNBlocking("bad.example", 1));
}

// Entries that queries have ended are used again for other names: a name
// that comes back starts from a fresh count and its own expiry, and an old
// name, or one that differs only in its type, is not found through the
// entry that held it.
TEST(DnsFlowControl, EndedEntriesStartAfreshForTheNextNames) {
  FakeClock clock;
  auto fc = tunnelControl(clock);
  const std::string longName(200, 'a');
  for (int round = 0; round < 3; ++round) {
    std::vector<std::string> names = {longName + ".example", "b.example", "c" + std::to_string(round) + ".example"};
    for (const auto& n : names) {
      for (int i = 0; i < 24; ++i) EXPECT_FALSE(fc->AddFQDNAndCheck(n, 1)) << n << " " << i;
      EXPECT_FALSE(fc->IsFQDNBlocking(n, 28)) << n;
    }
    EXPECT_EQ(fc->size(), names.size());
    for (const auto& n : names) fc->RemoveFQDN(n, 1);
    EXPECT_EQ(fc->size(), 0u);
    for (const auto& n : names) EXPECT_FALSE(fc->IsFQDNBlocking(n, 1)) << n;
    // Each reused entry counts from one again and expires from now.
    clock.ms += 40'000;
    fc->AddFQDN("d.example", 28);
    fc->sweep();
    EXPECT_EQ(fc->size(), 1u);
    for (int i = 0; i < 24; ++i) fc->AddFQDN("d.example", 28);
    EXPECT_TRUE(fc->IsFQDNBlocking("d.example", 28));
    EXPECT_FALSE(fc->IsFQDNBlocking("d.example", 1));
    fc->RemoveFQDN("d.example", 28);
  }
}

TEST(DnsFlowControl, EntriesExpireFromCreation) {
  FakeClock clock;
  auto fc = tunnelControl(clock);
  for (int i = 0; i < 25; ++i) fc->AddFQDN("x.example", 1);
  clock.ms = 29'000;
  fc->AddFQDN("x.example", 1);  // does not move the expiry
  fc->sweep();
  EXPECT_TRUE(fc->IsFQDNBlocking("x.example", 1));
  clock.ms = 30'001;
  fc->sweep();
  EXPECT_FALSE(fc->IsFQDNBlocking("x.example", 1));
  EXPECT_EQ(fc->size(), 0u);
}

TEST(DnsFlowControl, FullMapCountsNoNewNames) {
  FakeClock clock;
  auto fc = tunnelControl(clock);
  fc->WithThreshold(1);
  for (int i = 0; i < 1000; ++i) fc->AddFQDN("n" + std::to_string(i) + ".example", 1);
  EXPECT_EQ(fc->size(), 1000u);
  fc->AddFQDN("new.example", 1);
  EXPECT_FALSE(fc->IsFQDNBlocking("new.example", 1));
  EXPECT_EQ(fc->size(), 1000u);
  EXPECT_TRUE(fc->IsFQDNBlocking("n7.example", 1));
}

TEST(DnsFlowControl, DefaultsAndZeroThreshold) {
  auto fc = NewDuplicateRequestFlowControl();
  EXPECT_EQ(fc->Threshold(), 0);
  EXPECT_EQ(fc->Limit(), 1000);
  EXPECT_EQ(fc->ExpirationPeriod(), 0s);
  EXPECT_EQ(fc->CheckInterval(), 0s);
  EXPECT_FALSE(fc->IsFQDNBlocking("a.example", 1));
  fc->WithExpirationPeriod(1h);
  fc->AddFQDN("a.example", 1);
  EXPECT_TRUE(fc->IsFQDNBlocking("a.example", 1));
}

// The real sweeper with a short interval removes an expired entry by itself,
// and Stop (or dropping the control) ends it.
TEST(DnsFlowControl, SweeperRunsAndStops) {
  auto fc = NewDuplicateRequestFlowControl()->WithThreshold(1)->WithExpirationPeriod(20ms)->WithCheckInterval(10ms);
  fc->AddFQDN("s.example", 1);
  EXPECT_TRUE(fc->IsFQDNBlocking("s.example", 1));
  for (int i = 0; i < 200 && fc->size() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(fc->size(), 0u);
  fc->Stop();
  fc->Stop();
  fc->WithExpirationPeriod(1ms);
  fc->AddFQDN("s.example", 1);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(fc->size(), 1u);  // nothing sweeps any more
  // A control with a long interval is dropped without waiting out the
  // interval (a hang here ends the test by its time limit).
  auto slow = NewDuplicateRequestFlowControl()->WithCheckInterval(1h);
  slow.reset();
}

// Many clients asking one healthy name at once are never refused, as long as
// fewer than the threshold are in flight: each success clears the count.
TEST(DnsFlowControl, ConcurrentHealthyName) {
  auto fc = NewDuplicateRequestFlowControl()->WithThreshold(25)->WithExpirationPeriod(30s)->WithCheckInterval(10s);
  std::atomic<int> blocked{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        fc->AddFQDN("ok.example", 1);
        if (fc->IsFQDNBlocking("ok.example", 1)) {
          ++blocked;
          continue;
        }
        fc->RemoveFQDN("ok.example", 1);
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(blocked.load(), 0);
}

// A burst of one healthy name: 30 queries in flight before the first answer.
// Counting every query refuses the last six although nothing failed;
// counting failures only refuses none, and still blocks a failing name.
TEST(DnsFlowControl, BurstOfHealthyNameAndFailureCounting) {
  auto burst = [](bool failuresOnly) {
    auto fc = NewDuplicateRequestFlowControl()
                  ->WithThreshold(25)
                  ->WithExpirationPeriod(30s)
                  ->WithCheckInterval(10s)
                  ->WithCountFailuresOnly(failuresOnly);
    int blocked = 0;
    for (int i = 0; i < 30; ++i) {
      fc->AddFQDN("busy.example", 1);
      if (fc->IsFQDNBlocking("busy.example", 1)) ++blocked;
    }
    return blocked;
  };
  EXPECT_EQ(burst(false), 6);
  EXPECT_EQ(burst(true), 0);

  auto fc = NewDuplicateRequestFlowControl()
                ->WithThreshold(25)
                ->WithExpirationPeriod(30s)
                ->WithCheckInterval(10s)
                ->WithCountFailuresOnly(true);
  // Twenty-four failures: the twenty-fifth query is blocked, as with the
  // counting of every query.
  for (int i = 1; i <= 24; ++i) {
    fc->AddFQDN("dead.example", 1);
    EXPECT_FALSE(fc->IsFQDNBlocking("dead.example", 1)) << i;
    fc->FailFQDN("dead.example", 1);
  }
  fc->AddFQDN("dead.example", 1);
  EXPECT_TRUE(fc->IsFQDNBlocking("dead.example", 1));
  fc->RemoveFQDN("dead.example", 1);
  fc->AddFQDN("dead.example", 1);
  EXPECT_FALSE(fc->IsFQDNBlocking("dead.example", 1));
  // A failure of a name that was never added (map full) is not counted.
  fc->WithLimit(0);
  fc->FailFQDN("other.example", 1);
  EXPECT_EQ(fc->size(), 1u);
}

// The proxy's one-step form answers each query as AddFQDN followed by
// IsFQDNBlocking does, with thresholds, a full map, failure counting,
// removals and expiry in between.
TEST(DnsFlowControl, AddAndCheckAnswersAsTheTwoStepsDo) {
  struct Setting {
    const char* name;
    int threshold, limit;
    bool failuresOnly;
  };
  for (const Setting& c : {Setting{"tunnel", 25, 1000, false}, Setting{"low threshold", 2, 1000, false},
                           Setting{"zero threshold", 0, 1000, false}, Setting{"full map", 3, 2, false},
                           Setting{"no room", 3, 0, false}, Setting{"failures only", 3, 1000, true}}) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    auto make = [&] {
      return NewDuplicateRequestFlowControl()
          ->WithClock([&clock] { return clock.now(); })
          ->WithThreshold(c.threshold)
          ->WithLimit(c.limit)
          ->WithCountFailuresOnly(c.failuresOnly)
          ->WithExpirationPeriod(30s)
          ->WithCheckInterval(1h);
    };
    auto one = make(), two = make();
    const char* names[] = {"a.example", "b.example", "A.example", "c.example"};
    for (int step = 0; step < 200; ++step) {
      const char* name = names[(step * 7 + step / 5) % 4];
      const uint16_t type = step % 3 == 0 ? 28 : 1;
      two->AddFQDN(name, type);
      EXPECT_EQ(one->AddFQDNAndCheck(name, type), two->IsFQDNBlocking(name, type)) << step;
      if (step % 11 == 0) {
        one->FailFQDN(name, type);
        two->FailFQDN(name, type);
      }
      if (step % 17 == 0) {
        one->RemoveFQDN(name, type);
        two->RemoveFQDN(name, type);
      }
      if (step % 50 == 49) {
        clock.ms += 31000;
        one->sweep();
        two->sweep();
      }
      EXPECT_EQ(one->size(), two->size()) << step;
    }
  }
}

}  // namespace
}  // namespace vek::dns
