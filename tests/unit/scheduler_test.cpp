#include "cmd/vek-admind/scheduler/scheduler.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "cmd/vek-admind/ctxutil/ctxutil.h"
#include "tests/unit/eventually.h"
#include "tests/unit/log_capture.h"

namespace {

namespace sc = vek::scheduler;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using vek::testutil::Eventually;
using vek::testutil::ThreadCount;

// What the task saw of one run.
struct RunRecord {
  Steady::time_point begin;
  Steady::time_point end;
  std::string requestID;
};

// Records every run; body (when set) runs inside the task.
class Recorder {
 public:
  std::function<void(const context::Context&, sc::Scheduler&, int index)> body;

  sc::Worker Worker() {
    return [this](const context::Context& ctx, sc::Scheduler& self) {
      RunRecord r{Steady::now(), {}, vek::ctxutil::GetRequestID(ctx)};
      int index;
      {
        std::lock_guard lk(mu_);
        index = started_++;
      }
      struct Done {
        Recorder* rec;
        RunRecord& r;
        ~Done() {
          r.end = Steady::now();
          std::lock_guard lk(rec->mu_);
          rec->runs_.push_back(r);
        }
      } done{this, r};
      if (body) body(ctx, self, index);
    };
  }

  std::vector<RunRecord> Runs() {
    std::lock_guard lk(mu_);
    return runs_;
  }
  size_t Count() {
    std::lock_guard lk(mu_);
    return runs_.size();
  }
  bool WaitFor(size_t n, std::chrono::milliseconds within = 5s) {
    return Eventually([&] { return Count() >= n; }, within);
  }

 private:
  std::mutex mu_;
  int started_ = 0;
  std::vector<RunRecord> runs_;
};

class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override { baseline_ = ThreadCount(); }
  void TearDown() override {
    cancel_();
    // Every thread of the scheduler ends once its context has.
    EXPECT_TRUE(Eventually([&] { return ThreadCount() <= baseline_; })) << ThreadCount() << " > " << baseline_;
  }

  sc::Config Cfg(std::chrono::nanoseconds interval, bool runOnStart = true) {
    sc::Config c;
    c.name = "test";
    c.worker = rec_.Worker();
    c.runOnStart = runOnStart;
    c.interval = interval;
    c.wakePause = 0s;
    return c;
  }

  vek::testutil::LogCapture logs_;
  Recorder rec_;
  size_t baseline_ = 0;
  context::Context ctx_;
  context::CancelFunc cancel_;

 public:
  SchedulerTest() { std::tie(ctx_, cancel_) = context::WithCancel(context::Background()); }
};

TEST_F(SchedulerTest, RunsAtStartThenOneIntervalAfterEachTimedRunEnds) {
  constexpr auto kInterval = 300ms;
  constexpr auto kWork = 100ms;
  std::atomic<bool> blockFirst{true};
  rec_.body = [&](const context::Context&, sc::Scheduler&, int index) {
    if (index == 0) {
      // The run-on-start run is still busy when the first timed run is due.
      while (blockFirst) std::this_thread::sleep_for(1ms);
      return;
    }
    std::this_thread::sleep_for(kWork);
  };
  auto s = sc::New(Cfg(kInterval));
  auto t0 = Steady::now();
  s->Start(ctx_);
  EXPECT_LT(Steady::now() - t0, kInterval) << "Start waits for no run";

  // The first timed run overlaps the blocked run-on-start run.
  ASSERT_TRUE(rec_.WaitFor(1)) << "first timed run";
  blockFirst = false;
  ASSERT_TRUE(rec_.WaitFor(4));
  cancel_();

  auto runs = rec_.Runs();
  // runs[0] is the first timed run (it ended first); then the run-on-start
  // run; then the timed runs in order.
  std::vector<RunRecord> timed;
  for (auto& r : runs) {
    if (r.begin - t0 >= kInterval - 5ms) timed.push_back(r);
  }
  ASSERT_GE(timed.size(), 3u);
  EXPECT_GE(timed[0].begin - t0, kInterval - 5ms);
  for (size_t i = 1; i < timed.size(); ++i) {
    EXPECT_GE(timed[i].begin - timed[i - 1].end, kInterval - 5ms) << "timed runs never overlap; run " << i;
  }

  auto starting = logs_.With("starting scheduler");
  ASSERT_EQ(starting.size(), 1u);
  EXPECT_EQ(starting[0]["scheduler"], "test");
  EXPECT_DOUBLE_EQ(starting[0]["interval"].get<double>(), 0.3);
  auto completed = logs_.With("scheduler completed");
  ASSERT_FALSE(completed.empty());
  EXPECT_EQ(completed[0]["level"], "debug");
  EXPECT_TRUE(completed[0].contains("duration"));
}

TEST_F(SchedulerTest, EveryRunHasItsOwnRequestID) {
  auto s = sc::New(Cfg(10ms));
  s->Start(ctx_);
  ASSERT_TRUE(rec_.WaitFor(4));
  cancel_();
  auto wellFormed = [](const std::string& id) {
    const std::string prefix = "Scheduler-test-";
    return id.size() == prefix.size() + 24 && id.starts_with(prefix) &&
           id.find_first_not_of("0123456789abcdef", prefix.size()) == std::string::npos;
  };
  std::set<std::string> ids;
  for (auto& r : rec_.Runs()) {
    EXPECT_TRUE(wellFormed(r.requestID)) << r.requestID;
    ids.insert(r.requestID);
  }
  EXPECT_EQ(ids.size(), rec_.Runs().size());
  // The completion line carries the run's id.
  auto completed = logs_.With("scheduler completed");
  ASSERT_FALSE(completed.empty());
  EXPECT_TRUE(ids.count(completed[0]["req_id"].get<std::string>()));
}

TEST_F(SchedulerTest, StartDelay) {
  struct Case {
    const char* name;
    bool stopBeforeItFires;
  };
  for (Case c : {Case{"stopped first", true}, Case{"fires", false}}) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    auto cfg = Cfg(1h);
    cfg.worker = rec.Worker();
    cfg.startDelay = 150ms;
    auto s = sc::New(cfg);
    auto t0 = Steady::now();
    s->Start(ctx_);
    EXPECT_LT(Steady::now() - t0, 100ms);
    EXPECT_EQ(rec.Count(), 0u);
    if (c.stopBeforeItFires) {
      s->Stop(ctx_);
      std::this_thread::sleep_for(300ms);
      EXPECT_EQ(rec.Count(), 0u) << "nothing runs after a Stop";
      EXPECT_FALSE(logs_.Has("starting scheduler"));
    } else {
      ASSERT_TRUE(rec.WaitFor(1));
      EXPECT_GE(rec.Runs()[0].begin - t0, 150ms);
      EXPECT_TRUE(logs_.Has("starting scheduler"));
      s->Stop(ctx_);
    }
  }
  auto will = logs_.With("scheduler will start");
  ASSERT_EQ(will.size(), 2u);
  EXPECT_DOUBLE_EQ(will[0]["start_delay"].get<double>(), 0.15);
  // The stop before the delay ended disarmed it.
  EXPECT_EQ(logs_.With("stopping delay timer for scheduler").size(), 2u)
      << "once by the fired delay's own start, once by the early Stop";
}

TEST_F(SchedulerTest, AStartDelayPendingAtShutdownLeavesNoThreadBehind) {
  auto cfg = Cfg(1h);
  cfg.startDelay = 1h;
  auto s = sc::New(cfg);
  s->Start(ctx_);
  cancel_();
  s.reset();
  EXPECT_TRUE(Eventually([&] { return ThreadCount() <= baseline_; }));
  EXPECT_TRUE(Eventually([&] { return logs_.Has("stopping scheduler"); }));
  EXPECT_EQ(rec_.Count(), 0u) << "no run after the context ended";
}

TEST_F(SchedulerTest, ASecondDelayedStartSupersedesTheFirst) {
  auto cfg = Cfg(1h);
  cfg.startDelay = 80ms;
  auto s = sc::New(cfg);
  s->Start(ctx_);
  std::this_thread::sleep_for(40ms);
  s->Start(ctx_);
  ASSERT_TRUE(rec_.WaitFor(1));
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(rec_.Count(), 1u) << "one start, one run-on-start run";
  EXPECT_EQ(logs_.With("starting scheduler").size(), 1u);
}

TEST_F(SchedulerTest, UpdateIntervalInsideARunReArmsTheTimer) {
  constexpr auto kShort = 60ms;
  std::mutex mu;
  std::vector<Steady::time_point> calls;
  rec_.body = [&](const context::Context& ctx, sc::Scheduler& self, int index) {
    if (index > 2) return;
    {
      std::lock_guard lk(mu);
      calls.push_back(Steady::now());
    }
    self.UpdateInterval(ctx, kShort);
    // Work on after the change: the next timed run is counted from the end.
    if (index > 0) std::this_thread::sleep_for(100ms);
  };
  auto s = sc::New(Cfg(1h));
  s->Start(ctx_);
  ASSERT_TRUE(rec_.WaitFor(3));
  cancel_();
  auto runs = rec_.Runs();
  // The run-on-start run moved the waiting timer from an hour to 60 ms.
  EXPECT_GE(runs[1].begin - calls[0], kShort - 5ms);
  EXPECT_LT(runs[1].begin - calls[0], 30s);
  // A timed run's change still counts from the end of that run.
  EXPECT_GE(runs[2].begin - runs[1].end, kShort - 5ms);
  auto updated = logs_.With("updated scheduler");
  ASSERT_GE(updated.size(), 3u);
  EXPECT_EQ(updated[0]["level"], "info");
  EXPECT_DOUBLE_EQ(updated[0]["interval"].get<double>(), 0.06);
  EXPECT_TRUE(updated[0]["req_id"].get<std::string>().starts_with("Scheduler-test-"));
}

TEST_F(SchedulerTest, APanickingTaskIsCaughtAndTheNextRunFollows) {
  rec_.body = [](const context::Context&, sc::Scheduler&, int index) {
    if (index == 0) throw std::runtime_error("boom");
    if (index == 1) throw 42;
  };
  auto s = sc::New(Cfg(20ms));
  s->Start(ctx_);
  ASSERT_TRUE(rec_.WaitFor(3)) << "runs go on after a panic";
  cancel_();
  auto panics = logs_.With("panic in scheduler");
  ASSERT_EQ(panics.size(), 2u);
  EXPECT_EQ(panics[0]["level"], "error");
  EXPECT_EQ(panics[0]["scheduler"], "test");
  // The run-on-start run and the first timed run may end in either order.
  std::set<std::string> values{panics[0]["panic"], panics[1]["panic"]};
  EXPECT_EQ(values, (std::set<std::string>{"boom", "unknown exception"}));
  EXPECT_FALSE(panics[0]["stack"].get<std::string>().empty());
  EXPECT_TRUE(panics[0].contains("duration"));
  EXPECT_TRUE(panics[0]["req_id"].get<std::string>().starts_with("Scheduler-test-"));
}

TEST_F(SchedulerTest, CancelEndsTheLoopWithoutFurtherRuns) {
  std::atomic<bool> inRun{false}, sawCancel{false};
  rec_.body = [&](const context::Context& ctx, sc::Scheduler&, int index) {
    if (index == 2) {
      inRun = true;
      ctx.Wait();  // a run in progress sees the cancellation
      sawCancel = true;
    }
  };
  auto s = sc::New(Cfg(10ms));
  s->Start(ctx_);
  ASSERT_TRUE(Eventually([&] { return inRun.load(); }));
  cancel_();
  // The scheduler may go right after its context ends.
  s.reset();
  auto loopEnds = [&] {
    std::vector<json::Value> out;
    for (auto& e : logs_.With("stopping scheduler")) {
      if (e.contains("name")) out.push_back(e);
    }
    return out;
  };
  ASSERT_TRUE(Eventually([&] { return !loopEnds().empty(); }));
  EXPECT_TRUE(Eventually([&] { return ThreadCount() <= baseline_; }));
  EXPECT_TRUE(sawCancel);
  size_t after = rec_.Count();
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(rec_.Count(), after) << "no run after the cancellation";
  auto stopping = loopEnds();
  ASSERT_EQ(stopping.size(), 1u) << "the loop logs its end once";
  EXPECT_EQ(stopping[0]["name"], "test");
  EXPECT_FALSE(stopping[0].contains("scheduler"));
}

TEST_F(SchedulerTest, ATaskMayStopAndRestartItsOwnScheduler) {
  // Each call runs inside a run, where the scheduler's lock would deadlock
  // it if the lock were held across the task.
  rec_.body = [&](const context::Context& ctx, sc::Scheduler& self, int index) {
    if (index == 0) {
      self.UpdateInterval(ctx, 1h);
      self.Stop(ctx);
      self.Stop(ctx);  // a second Stop repeats harmlessly
      EXPECT_TRUE(ctx.Done()) << "Stop cancels the run's context";
    } else if (index == 1) {
      self.UpdateInterval(ctx, 10ms);
      self.Start(ctx_);
    }
  };
  auto s = sc::New(Cfg(1h));
  s->Start(ctx_);
  // Stopped from its first run: only Start brings it back.
  ASSERT_TRUE(rec_.WaitFor(1));
  ASSERT_TRUE(Eventually([&] { return logs_.With("stopping scheduler").size() >= 4; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rec_.Count(), 1u);
  s->Start(ctx_);
  ASSERT_TRUE(rec_.WaitFor(5)) << "runs after a restart from inside a run";
  EXPECT_GE(logs_.With("canceling scheduler context").size(), 3u);
  EXPECT_GE(logs_.With("stopping main timer for scheduler").size(), 3u);
}

TEST_F(SchedulerTest, AWakeFromSleepPausesTheNextRunOnce) {
  constexpr auto kInterval = 400ms;
  constexpr auto kPause = 600ms;
  auto offset = std::make_shared<std::atomic<int64_t>>(0);
  auto cfg = Cfg(kInterval);
  cfg.wakePause = kPause;
  // The clock of the wake check stands still but for the simulated suspend,
  // so that a slow machine's delays cannot look like a sleep.
  auto base = vek::timeutil::BootClock::now();
  cfg.now = [offset, base] { return base + std::chrono::nanoseconds(offset->load()); };
  rec_.body = [&](const context::Context&, sc::Scheduler&, int index) {
    // The machine "sleeps" for an hour after the run-on-start run.
    if (index == 0) offset->store(std::chrono::nanoseconds(1h).count());
  };
  auto s = sc::New(cfg);
  auto t0 = Steady::now();
  s->Start(ctx_);
  ASSERT_TRUE(rec_.WaitFor(3, 10s));
  cancel_();
  auto runs = rec_.Runs();
  EXPECT_LT(runs[0].begin - t0, kPause) << "the first run has no previous one";
  EXPECT_GE(runs[1].begin - t0, kInterval + kPause) << "the run after the wake pauses first";
  EXPECT_LT(runs[2].begin - runs[1].end, kInterval + kPause - 100ms) << "later runs do not pause";
}

TEST_F(SchedulerTest, RunsWithoutDescriptorsLeft) {
  // With every descriptor taken, the timer cannot count suspended time, but
  // the runs still come.
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  std::vector<int> fds;
  rlimit low = old;
  low.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fds.push_back(fd);
  auto s = sc::New(Cfg(10ms));
  s->Start(ctx_);
  bool ran = rec_.WaitFor(4);
  cancel_();
  for (int fd : fds) close(fd);
  setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_TRUE(ran);
}

}  // namespace
