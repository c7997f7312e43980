// Periodic tasks of the service: a named task run at start and then after
// each interval, until the context given to Start ends.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/context/context.h"

namespace vek::scheduler {

class Scheduler {
 public:
  virtual ~Scheduler() = default;
  // Begins the runs (after the start delay, if any) and returns; the runs
  // stop when ctx ends.
  virtual void Start(const context::Context& ctx) = 0;
  virtual void Stop() = 0;
  // Used from the next run on.
  virtual void UpdateInterval(std::chrono::nanoseconds interval) = 0;
};

// A stand-in for a scheduler whose task does not exist yet: it never runs.
std::shared_ptr<Scheduler> NewUnavailableScheduler(std::string name);

}  // namespace vek::scheduler
