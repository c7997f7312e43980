// Periodic work of the service: a named task run on a timer, each interval
// counted from the end of the previous timed run, until the context given to
// Start ends.
//
// Timers count on the boot clock, so time the machine spent suspended counts
// too: a laptop that slept through several intervals runs the task once at
// wake (after a short pause for the network), never a burst of missed runs.
// Every run carries a request id of its own ("Scheduler-<name>-<24 hex>") and
// an exception escaping the task is caught and logged with a stack. The
// scheduler's lock is never held while the task runs, so a task may call
// UpdateInterval, Stop or Start on its own scheduler.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/context/context.h"
#include "cmd/common/system/system.h"
#include "cmd/common/timeutil/timeutil.h"

namespace vek::scheduler {

class Scheduler {
 public:
  virtual ~Scheduler() = default;
  // Starts at once, or after the start delay on a thread of its own (then it
  // returns at once). A start always begins from a stopped scheduler.
  virtual void Start(const context::Context& ctx) = 0;
  // Cancels the context of the current start and stops the timers; a run in
  // progress is not waited for. Repeats harmlessly.
  virtual void Stop(const context::Context& ctx) = 0;
  // Takes effect at once: the waiting timer is re-armed for the new interval
  // from now, and each later timed run follows one new interval after the end
  // of the previous one.
  virtual void UpdateInterval(const context::Context& ctx, std::chrono::nanoseconds interval) = 0;
};

// The task: called with the run's context (cancelled when the scheduler
// stops) and the scheduler itself.
using Worker = std::function<void(const context::Context& ctx, Scheduler& self)>;

using Clock = std::function<timeutil::BootClock::time_point()>;

struct Config {
  std::string name;
  Worker worker;
  // Run the task once as soon as the scheduler starts (beside the timer).
  bool runOnStart = false;
  // Zero or negative: start at once.
  std::chrono::nanoseconds startDelay{0};
  std::chrono::nanoseconds interval{0};
  std::shared_ptr<system::Service> systemService;
  // The pause before a run that follows a suspected wake from sleep.
  std::chrono::nanoseconds wakePause = std::chrono::seconds(2);
  // The clock of the wake-from-sleep check and of the run durations; the
  // boot clock when empty (tests move it on to simulate a suspend).
  Clock now;
};

// A scheduler over cfg; it does nothing until Start. It may be released at
// any time: its threads keep it alive for as long as they run.
std::shared_ptr<Scheduler> New(Config cfg);

}  // namespace vek::scheduler
