#include "cmd/vek-admind/scheduler/scheduler.h"

#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <typeinfo>
#include <utility>

#include "cmd/vek-admind/ctxutil/ctxutil.h"
#include "cmd/vek-admind/logger/logger.h"
#include "cmd/vek-admind/utils/utils.h"

namespace vek::scheduler {

namespace {

using BootClock = timeutil::BootClock;
using std::chrono::nanoseconds;

// A one-shot timer on the boot clock that can be re-armed, stopped and woken.
// The expiry is a timerfd on CLOCK_BOOTTIME, so a suspend counts; should the
// descriptor not be available (descriptor limit), the timer still works on a
// condition variable, only without counting a suspend.
class bootTimer {
 public:
  bootTimer() : fd_(timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC | TFD_NONBLOCK)) {}
  ~bootTimer() {
    if (fd_ >= 0) close(fd_);
  }
  bootTimer(const bootTimer&) = delete;
  bootTimer& operator=(const bootTimer&) = delete;

  // Expires d from now (at once when d is not positive); an expiry not yet
  // taken by Wait is discarded.
  void Arm(nanoseconds d) {
    std::lock_guard lk(mu_);
    deadline_ = BootClock::now() + std::max(d, nanoseconds::zero());
    lockedProgram();
  }

  // Disarms the timer, discarding a pending expiry.
  void Stop() {
    std::lock_guard lk(mu_);
    deadline_.reset();
    lockedProgram();
  }

  // Ends every present and future Wait with false.
  void Wake() {
    std::lock_guard lk(mu_);
    woken_ = true;
    lockedProgram();
  }

  // True when the armed time came, false when woken.
  bool Wait() {
    for (;;) {
      {
        std::unique_lock lk(mu_);
        if (woken_) return false;
        if (deadline_ && BootClock::now() >= *deadline_) {
          deadline_.reset();
          return true;
        }
        if (fd_ < 0) {
          if (deadline_) {
            cv_.wait_for(lk, *deadline_ - BootClock::now());
          } else {
            cv_.wait(lk);
          }
          continue;
        }
      }
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, -1) < 0 && errno != EINTR) {
        // Cannot happen with a valid descriptor; avoid spinning all the same.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      uint64_t expirations = 0;
      (void)!read(fd_, &expirations, sizeof expirations);
    }
  }

 private:
  void lockedProgram() {
    cv_.notify_all();
    if (fd_ < 0) return;
    itimerspec its{};
    int flags = 0;
    if (woken_) {
      its.it_value.tv_nsec = 1;
    } else if (deadline_) {
      auto since = deadline_->time_since_epoch();
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
      its.it_value.tv_sec = static_cast<time_t>(secs.count());
      its.it_value.tv_nsec = static_cast<long>((since - secs).count());
      if (its.it_value.tv_sec == 0 && its.it_value.tv_nsec == 0) its.it_value.tv_nsec = 1;
      flags = TFD_TIMER_ABSTIME;
    }
    timerfd_settime(fd_, flags, &its, nullptr);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  const int fd_;
  std::optional<BootClock::time_point> deadline_;
  bool woken_ = false;
};

std::string PanicText(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

class scheduler final : public Scheduler, public std::enable_shared_from_this<scheduler> {
 public:
  explicit scheduler(Config cfg)
      : name_(std::move(cfg.name)),
        worker_(std::move(cfg.worker)),
        runOnStart_(cfg.runOnStart),
        startDelay_(cfg.startDelay),
        interval_(cfg.interval),
        systemService_(cfg.systemService ? std::move(cfg.systemService) : system::NewService()),
        wakePause_(cfg.wakePause),
        now_(cfg.now ? std::move(cfg.now) : Clock([] { return BootClock::now(); })) {}

  void Start(const context::Context& ctx) override {
    if (startDelay_ <= nanoseconds::zero()) {
      start(ctx);
      return;
    }
    logger::ServerLogger()->Info(ctx, "scheduler will start",
                                 {logger::String("scheduler", name_), logger::Duration("start_delay", startDelay_)});
    std::lock_guard lk(mu_);
    // A delay still pending from an earlier Start would start the scheduler
    // a second time: it is superseded by this one.
    if (delayTimer_) delayTimer_->Wake();
    auto t = std::make_shared<bootTimer>();
    t->Arm(startDelay_);
    delayTimer_ = t;
    spawn(ctx, "delay timer", [self = shared_from_this(), t, ctx] { self->awaitDelay(ctx, t); });
  }

  void Stop(const context::Context& ctx) override {
    context::CancelFunc cancel;
    {
      std::lock_guard lk(mu_);
      auto log = logger::ServerLogger();
      if (delayTimer_) {
        log->Debug(ctx, "stopping delay timer for scheduler", {logger::String("scheduler", name_)});
        delayTimer_->Wake();
        delayTimer_.reset();
      }
      log->Info(ctx, "stopping scheduler", {logger::String("scheduler", name_)});
      if (cancel_) {
        log->Debug(ctx, "canceling scheduler context", {logger::String("scheduler", name_)});
        cancel = cancel_;
      }
      if (timer_) {
        log->Debug(ctx, "stopping main timer for scheduler", {logger::String("scheduler", name_)});
        timer_->Stop();
      }
    }
    // Outside the lock: cancelling runs the callbacks of whatever waits on
    // the context, on this thread.
    if (cancel) cancel();
  }

  void UpdateInterval(const context::Context& ctx, nanoseconds d) override {
    std::lock_guard lk(mu_);
    interval_ = d;
    if (timer_) timer_->Arm(d);
    logger::ServerLogger()->Info(ctx, "updated scheduler",
                                 {logger::String("scheduler", name_), logger::Duration("interval", d)});
  }

 private:
  // Runs fn on a detached thread; fn holds the scheduler alive.
  template <class Fn>
  void spawn(const context::Context& ctx, const char* what, Fn&& fn) {
    try {
      std::thread(std::forward<Fn>(fn)).detach();
    } catch (const std::system_error& e) {
      logger::ServerLogger()->Error(ctx, "error starting scheduler thread",
                                    {logger::String("scheduler", name_), logger::String("thread", what),
                                     logger::String("error", e.what())});
    }
  }

  // The delay thread: starts the scheduler when the delay is over, unless a
  // Stop (or a later Start) disarmed it first. When the context ends first,
  // it starts at once, so that the loop sees the ended context and finishes
  // instead of a thread lingering until the delay is over.
  void awaitDelay(const context::Context& ctx, const std::shared_ptr<bootTimer>& t) {
    {
      auto reg = ctx.OnDone([t] { t->Wake(); });
      t->Wait();
    }
    {
      std::lock_guard lk(mu_);
      if (delayTimer_ != t) return;
    }
    start(ctx);
  }

  void start(const context::Context& ctx) {
    Stop(ctx);
    context::CancelFunc previous;
    {
      std::lock_guard lk(mu_);
      previous = lockedStart(ctx);
    }
    // A start that ran between the Stop above and the lock is superseded.
    if (previous) previous();
  }

  // Returns the cancel function of the start it replaces.
  context::CancelFunc lockedStart(const context::Context& ctx) {
    auto [child, cancel] = context::WithCancel(ctx);
    auto previous = std::exchange(cancel_, cancel);
    logger::ServerLogger()->Info(ctx, "starting scheduler",
                                 {logger::String("scheduler", name_), logger::Duration("interval", interval_)});
    auto self = shared_from_this();
    // A start after the context ended only lets the loop finish; a run then
    // could do nothing but fail.
    if (runOnStart_ && !child.Done()) {
      spawn(child, "run on start", [self, c = child] { self->run(c); });
    }
    auto t = std::make_shared<bootTimer>();
    t->Arm(interval_);
    timer_ = t;
    spawn(child, "run loop", [self, c = child, t] { self->loop(c, t); });
    return previous;
  }

  void loop(const context::Context& ctx, const std::shared_ptr<bootTimer>& t) {
    auto reg = ctx.OnDone([t] { t->Wake(); });
    while (t->Wait() && !ctx.Done()) {
      run(ctx);
      std::lock_guard lk(mu_);
      t->Arm(interval_);
    }
    reg.Reset();
    logger::ServerLogger()->Info(ctx, "stopping scheduler", {logger::String("name", name_)});
  }

  void run(const context::Context& ctx) {
    std::optional<BootClock::time_point> last;
    nanoseconds interval;
    {
      std::lock_guard lk(mu_);
      last = lastExecution_;
      interval = interval_;
    }
    utils::WaitForWakeFromSleep(ctx, last, interval, *systemService_, wakePause_, now_());
    auto begin = now_();
    {
      std::lock_guard lk(mu_);
      lastExecution_ = begin;
    }
    auto runCtx = ctxutil::WithRequestID(ctx, "Scheduler-" + name_ + "-" + ctxutil::GenerateRequestID());
    std::exception_ptr panic;
    try {
      worker_(runCtx, *this);
    } catch (...) {
      panic = std::current_exception();
    }
    auto duration = now_() - begin;
    auto log = logger::ServerLogger();
    if (panic) {
      log->Error(runCtx, "panic in scheduler",
                 {logger::String("scheduler", name_), logger::String("panic", PanicText(panic)),
                  logger::Stack("stack"), logger::Duration("duration", duration)});
    } else {
      log->Debug(runCtx, "scheduler completed",
                 {logger::String("scheduler", name_), logger::Duration("duration", duration)});
    }
  }

  const std::string name_;
  const Worker worker_;
  const bool runOnStart_;
  const nanoseconds startDelay_;

  std::mutex mu_;  // guards the fields below
  nanoseconds interval_;
  std::shared_ptr<bootTimer> timer_;
  std::shared_ptr<bootTimer> delayTimer_;
  context::CancelFunc cancel_;
  std::optional<BootClock::time_point> lastExecution_;

  const std::shared_ptr<system::Service> systemService_;
  const nanoseconds wakePause_;
  const Clock now_;
};

}  // namespace

std::shared_ptr<Scheduler> New(Config cfg) { return std::make_shared<scheduler>(std::move(cfg)); }

}  // namespace vek::scheduler
