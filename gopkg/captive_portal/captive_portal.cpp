#include "gopkg/captive_portal/captive_portal.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

namespace vek::captive_portal {

namespace {

using Clock = std::chrono::steady_clock;

class cPortal final : public CPortal {
 public:
  cPortal(std::shared_ptr<textlog::Logger> log, std::shared_ptr<CPStatusHandler> handler, std::string address,
          Options opts)
      : logHold_(log ? std::move(log) : nullptr),
        cplog(logHold_ ? *logHold_ : textlog::Global()),
        sHandler(std::move(handler)),
        fwdProxyAddress(std::move(address)),
        opts_(std::move(opts)) {}

  ~cPortal() override {
    {
      std::lock_guard l(mu_);
      closed_ = true;
      cv_.notify_all();
    }
    // Whoever drops the watcher does not wait for a check in progress.
    cancel_.Trigger();
    if (loop_.joinable()) loop_.join();
  }

  void Run() override {
    std::lock_guard l(mu_);
    if (isRunning_) return;
    cplog.Info("start captive portal detection routine");
    loop_ = std::thread([this] { loop(); });
    isRunning_ = true;
  }

  bool IsRunning() override {
    std::lock_guard l(mu_);
    return isRunning_;
  }

  void Check() override {
    std::unique_lock l(mu_);
    if (!acceptsRequests()) return;
    // A hand-over without a buffer: one request at a time, and the caller
    // returns once the loop has taken it, or once the watcher is stopped.
    cv_.wait(l, [&] { return closed_ || !pending_; });
    if (closed_) return;
    uint64_t mine = post();
    cv_.wait(l, [&] { return closed_ || taken_ >= mine; });
  }

  void Trigger() override {
    std::lock_guard l(mu_);
    if (!acceptsRequests()) return;
    // A request not yet taken is due already: the check it starts comes
    // after this call too.
    if (!pending_) (void)post();
  }

  void Stop() override {
    std::lock_guard l(mu_);
    if (closed_) return;
    cplog.Info("captive portal detected stopped");
    closed_ = true;
    cv_.notify_all();
  }

 private:
  enum class Event { Stopped, Trigger, AgentTimer, PortalTimer };

  // Whether a request can be handed to the loop now; mu_ held.
  bool acceptsRequests() {
    if (closed_) return false;
    cplog.Info("trigger captive portal check");
    if (!sHandler) {
      cplog.Warn("captive portal handler not set");
      return false;
    }
    // Nobody would take the request before Run.
    return isRunning_;
  }

  // Hands one request to the loop; mu_ held, none pending. Its number.
  uint64_t post() {
    pending_ = true;
    cv_.notify_all();
    return ++sent_;
  }

  // Waits for the next event: the trigger channel first, then the timers.
  Event next(Clock::time_point agentAt, const std::optional<Clock::time_point>& portalAt) {
    std::unique_lock l(mu_);
    for (;;) {
      if (closed_) return Event::Stopped;
      if (pending_) {
        pending_ = false;
        ++taken_;
        cv_.notify_all();
        return Event::Trigger;
      }
      auto now = Clock::now();
      if (now >= agentAt) return Event::AgentTimer;
      if (portalAt && now >= *portalAt) return Event::PortalTimer;
      cv_.wait_until(l, portalAt ? std::min(agentAt, *portalAt) : agentAt);
    }
  }

  void loop() {
    Duration swgDur = opts_.swgInterval;
    int failedChecks = 0;
    auto agentAt = Clock::now() + swgDur;
    std::optional<Clock::time_point> portalAt = Clock::now() + opts_.portalInterval;
    auto rearmAgent = [&](Duration d) {
      agentAt = Clock::now() + d;
      swgDur = d;
    };
    for (;;) {
      switch (next(agentAt, portalAt)) {
        case Event::Stopped:
          cplog.Info("got trigger to stop SWG agent reachability");
          return;
        case Event::Trigger:
          cplog.Info("got trigger to check for SWG agent reachability");
          rearmAgent(opts_.triggerDelay);
          break;
        case Event::AgentTimer: {
          bool unreachable = checkSwgNotReachable(cplog, fwdProxyAddress, opts_, &cancel_);
          if (cancel_.Triggered()) return;
          if (!unreachable) {
            failedChecks = 0;
            if (sHandler) sHandler->SWGNotReachable(false);
            rearmAgent(opts_.swgInterval);
          } else {
            ++failedChecks;
            if (failedChecks > 1 && sHandler) sHandler->SWGNotReachable(true);
            rearmAgent(opts_.swgRetry);
          }
          break;
        }
        case Event::PortalTimer: {
          auto res = checkForCPortal(cplog, opts_, &cancel_);
          if (cancel_.Triggered()) return;
          if (!res.err && !res.portal) {
            if (sHandler) sHandler->CPStatusCB(false);
            portalAt = Clock::now() + opts_.portalInterval;
          } else {
            // A portal or a failed probe ends probing for this watcher.
            portalAt.reset();
            rearmAgent(swgDur);
          }
          break;
        }
      }
    }
  }

  std::shared_ptr<textlog::Logger> logHold_;
  textlog::Logger& cplog;
  const std::shared_ptr<CPStatusHandler> sHandler;
  const std::string fwdProxyAddress;
  const Options opts_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;   // the trigger channel is closed
  bool pending_ = false;  // a request handed over, not yet taken
  uint64_t sent_ = 0, taken_ = 0;
  bool isRunning_ = false;
  Cancel cancel_;
  std::thread loop_;
};

}  // namespace

std::unique_ptr<CPortal> NewCPortal(std::shared_ptr<textlog::Logger> log, std::shared_ptr<CPStatusHandler> handler,
                                    std::string fwdProxyAddress, Options opts) {
  return std::make_unique<cPortal>(std::move(log), std::move(handler), std::move(fwdProxyAddress), std::move(opts));
}

}  // namespace vek::captive_portal
