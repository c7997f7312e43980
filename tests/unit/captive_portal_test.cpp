// The agent watcher's loop and lifecycle against loopback peers that refuse
// or never answer: when reports come, what Check and Stop wait for, and that
// dropping the watcher does not wait for a check in progress.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gopkg/captive_portal/captive_portal.h"
#include "tests/common/net_test_util.h"
#include "tests/unit/eventually.h"

namespace {

using namespace std::chrono_literals;
using vek::testutil::Eventually;
namespace cp = vek::captive_portal;

// The reports, in order: 'S' for SWGNotReachable, 'C' for CPStatusCB.
class Recorder : public cp::CPStatusHandler {
 public:
  struct Report {
    char kind;
    bool status;
  };
  void CPStatusCB(bool s) override { add({'C', s}); }
  void SWGNotReachable(bool s) override { add({'S', s}); }
  std::vector<Report> Reports() {
    std::lock_guard g(mu_);
    return reports_;
  }
  size_t Count(char kind, bool status) {
    auto r = Reports();
    return std::count_if(r.begin(), r.end(), [&](auto& x) { return x.kind == kind && x.status == status; });
  }

 private:
  void add(Report r) {
    std::lock_guard g(mu_);
    reports_.push_back(r);
  }
  std::mutex mu_;
  std::vector<Report> reports_;
};

class CPortalWatcherTest : public testing::Test {
 protected:
  CPortalWatcherTest() : log_(std::make_shared<textlog::Logger>()) { rec_.Attach(*log_, textlog::Level::FINE, "test"); }

  static cp::Options Fast() {
    cp::Options o;
    o.swgInterval = 20ms;
    o.swgRetry = 20ms;
    o.portalInterval = 1h;
    o.swgStepTimeout = 500ms;
    o.connectivityHost = "127.0.0.1";
    return o;
  }

  // Number of lines that contain text (at the given level, when set).
  size_t Lines(const std::string& text, std::optional<textlog::Level> level = std::nullopt) {
    return rec_.Count(text, level);
  }
  // Index of the first line that contains text, or -1.
  int IndexOf(const std::string& text) { return rec_.IndexOf(text); }
  // A watcher of agent, running.
  std::unique_ptr<cp::CPortal> Running(std::shared_ptr<Recorder> handler, const std::string& agent, cp::Options o) {
    auto w = cp::NewCPortal(log_, std::move(handler), agent, o);
    w->Run();
    return w;
  }

  std::shared_ptr<textlog::Logger> log_;
  vek::testutil::LogRecorder rec_;
};

using vek::testutil::SilentListener;

TEST_F(CPortalWatcherTest, LifecycleAndCheckWithoutHandlerOrLoop) {
  {
    auto w = cp::NewCPortal(log_, nullptr, "");
    EXPECT_FALSE(w->IsRunning());
    w->Check();  // no handler: a warning, no waiting
    w->Run();
    w->Run();  // a second start changes nothing
    EXPECT_TRUE(w->IsRunning());
    w->Stop();
    w->Stop();
    EXPECT_TRUE(w->IsRunning());
    ASSERT_TRUE(Eventually([&] { return Lines("got trigger to stop SWG agent reachability") == 1; }));
    EXPECT_EQ(Lines("trigger captive portal check", textlog::Level::INFO), 1u);
    EXPECT_EQ(Lines("captive portal handler not set", textlog::Level::WARN), 1u);
    EXPECT_EQ(Lines("start captive portal detection routine"), 1u);
    EXPECT_EQ(Lines("captive portal detected stopped"), 1u);
  }
  auto handler = std::make_shared<Recorder>();
  {
    // With a handler but before Run nobody takes the request: no waiting.
    auto w = cp::NewCPortal(log_, handler, "", Fast());
    w->Check();
    w->Run();
    w->Stop();
    w->Check();  // after Stop: nothing at all
    log_->Info("marker");  // records of one filter keep their order
    ASSERT_TRUE(Eventually([&] { return Lines("marker") == 1; }));
    EXPECT_EQ(Lines("trigger captive portal check"), 2u);
    EXPECT_EQ(Lines("got trigger to check for SWG agent reachability"), 0u);
  }
  // Dropped without Stop: the loop ends all the same.
  auto w = Running(handler, "", Fast());
  w.reset();
  EXPECT_TRUE(handler->Reports().empty());
}

// Addresses that give no agent to check count as reachable at every check,
// so the flag is cleared on every interval and never set.
TEST_F(CPortalWatcherTest, MissingOrMalformedAgentAddressCountsAsReachable) {
  struct Case {
    std::string address;
    bool warns;
  };
  for (const Case& c : std::vector<Case>{
           {"", false}, {"swg.example.net", true}, {"a:b:c", true}, {":8443", true}, {"[::1]:8443", true}}) {
    SCOPED_TRACE(c.address);
    auto handler = std::make_shared<Recorder>();
    auto w = Running(handler, c.address, Fast());
    ASSERT_TRUE(Eventually([&] { return handler->Count('S', false) >= 3; }));
    w->Stop();
    w.reset();
    EXPECT_EQ(handler->Count('S', true), 0u);
    EXPECT_EQ(handler->Count('C', false), 0u);
    if (c.warns) {
      // The log is written on its own thread: its lines may trail the reports.
      EXPECT_TRUE(Eventually(
          [&] { return Lines("invalid forward proxy address port, " + c.address, textlog::Level::WARN) >= 3; }));
    }
  }
  EXPECT_EQ(Lines("checking swg-agent"), 0u);
}

// The first failure alone reports nothing; the second and every later one
// report unreachable.
TEST_F(CPortalWatcherTest, RefusingAgentReportedFromTheSecondFailure) {
  SilentListener gone;
  gone.Close();
  auto handler = std::make_shared<Recorder>();
  auto o = Fast();
  o.swgInterval = 100ms;  // the first check
  o.swgRetry = 150ms;
  auto w = Running(handler, gone.Address(), o);
  ASSERT_TRUE(Eventually([&] { return Lines("dial failed while checking swg-agent status, err: ") >= 1; }));
  EXPECT_TRUE(handler->Reports().empty());
  ASSERT_TRUE(Eventually([&] { return handler->Count('S', true) >= 2; }));
  w->Stop();
  ASSERT_TRUE(Eventually([&] { return Lines("got trigger to stop SWG agent reachability") == 1; }));
  w.reset();
  EXPECT_EQ(handler->Count('S', false), 0u);
  EXPECT_EQ(Lines("dial failed while checking swg-agent status, err: ", textlog::Level::EROR),
            handler->Count('S', true) + 1);
  EXPECT_GE(Lines("checking swg-agent [" + gone.Address() + "] reachability from localproxy"), 3u);
}

// Stop while a check hangs on a silent agent: Stop returns at once, a Check
// waiting for the busy loop is released, the check runs to its time limit
// and only then does the loop end.
TEST_F(CPortalWatcherTest, StopDuringCheckReleasesWaitersAndLetsTheCheckFinish) {
  SilentListener silent;
  auto handler = std::make_shared<Recorder>();
  auto o = Fast();
  o.swgInterval = 1h;
  o.swgStepTimeout = 1500ms;
  auto w = Running(handler, silent.Address(), o);
  w->Check();  // taken at once; the check starts a millisecond later
  ASSERT_TRUE(Eventually([&] { return Lines("reachability from localproxy") == 1; }));
  std::atomic<bool> released{false};
  std::thread waiter([&] {
    w->Check();  // waits: the loop is busy with the check
    released = true;
  });
  ASSERT_TRUE(Eventually([&] { return Lines("trigger captive portal check") == 2; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(released);
  w->Stop();
  waiter.join();
  // Released before the check ended.
  EXPECT_EQ(Lines("dial failed while checking swg-agent status"), 0u);
  ASSERT_TRUE(Eventually([&] { return Lines("got trigger to stop SWG agent reachability") == 1; }));
  int failed = IndexOf("dial failed while checking swg-agent status, err: ");
  ASSERT_GE(failed, 0);
  EXPECT_LT(failed, IndexOf("got trigger to stop SWG agent reachability"));
  EXPECT_GT(failed, IndexOf("captive portal detected stopped"));
  EXPECT_EQ(Lines("i/o timeout"), 1u);
  EXPECT_EQ(Lines("got trigger to check for SWG agent reachability"), 1u);
  EXPECT_TRUE(handler->Reports().empty());  // a first failure
}

// Dropping the watcher right after Stop does not wait for the check (its
// limit here is far longer than the test) and reports nothing afterwards.
TEST_F(CPortalWatcherTest, DestroyRightAfterStopCutsTheCheckShort) {
  SilentListener silent;
  auto handler = std::make_shared<Recorder>();
  auto o = Fast();
  o.swgInterval = 1ms;
  o.swgStepTimeout = 10min;
  auto w = Running(handler, silent.Address(), o);
  ASSERT_TRUE(Eventually([&] { return Lines("reachability from localproxy") == 1; }));
  std::this_thread::sleep_for(50ms);
  w->Stop();
  w.reset();
  EXPECT_TRUE(handler->Reports().empty());
  EXPECT_EQ(Lines("dial failed while checking swg-agent status"), 0u);
}

// Trigger hands the request over without waiting for the check under way
// (here one that a silent agent would hold for minutes); requests made
// while one is pending are one request; the check they ask for comes as
// soon as the one under way ends.
TEST_F(CPortalWatcherTest, TriggerDoesNotWaitForTheCheckUnderWay) {
  SilentListener silent;
  auto handler = std::make_shared<Recorder>();
  auto o = Fast();
  o.swgInterval = 1ms;
  o.swgRetry = 1h;
  o.swgStepTimeout = 5min;
  auto w = Running(handler, silent.Address(), o);
  ASSERT_TRUE(Eventually([&] { return Lines("reachability from localproxy") == 1; }));
  auto triggered = std::async(std::launch::async, [&] {
    w->Trigger();
    w->Trigger();
  });
  const bool returned = triggered.wait_for(30s) == std::future_status::ready;
  silent.Close();  // the check under way fails now
  triggered.get();
  EXPECT_TRUE(returned) << "Trigger waited for the check under way";
  EXPECT_TRUE(Eventually([&] { return Lines("reachability from localproxy") == 2; }, 30s));
  EXPECT_EQ(Lines("trigger captive portal check"), 2u);
  EXPECT_EQ(Lines("got trigger to check for SWG agent reachability"), 1u);
  w->Stop();
}

// Many callers of Check at once: each returns once the loop took its own
// request, and Stop releases those still waiting.
TEST_F(CPortalWatcherTest, ConcurrentChecksAreEachTakenOrReleased) {
  auto handler = std::make_shared<Recorder>();
  auto o = Fast();
  o.swgInterval = 1h;
  auto w = Running(handler, "", o);
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) callers.emplace_back([&] {
      for (int j = 0; j < 20; ++j) w->Check();
    });
  for (auto& t : callers) t.join();
  EXPECT_TRUE(Eventually([&] { return Lines("got trigger to check for SWG agent reachability") == 160; }));
  ASSERT_TRUE(Eventually([&] { return handler->Count('S', false) >= 1; }));
  w->Stop();
}

}  // namespace
