#include "cmd/vek-admind/scheduler/scheduler.h"

namespace vek::scheduler {

namespace {

class unavailableScheduler final : public Scheduler {
 public:
  void Start(const context::Context&) override {}
  void Stop() override {}
  void UpdateInterval(std::chrono::nanoseconds) override {}
};

}  // namespace

std::shared_ptr<Scheduler> NewUnavailableScheduler(std::string) { return std::make_shared<unavailableScheduler>(); }

}  // namespace vek::scheduler
