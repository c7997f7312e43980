#pragma once

#include <time.h>

#include <chrono>

#include "base/context/context.h"

namespace vek::timeutil {

// Waits for d or until ctx ends, whichever comes first.
inline void Sleep(const context::Context& ctx, std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return;
  (void)ctx.WaitFor(std::chrono::duration_cast<context::Clock::duration>(d));
}

// A steady clock that keeps counting while the machine is suspended, so that
// the time since a run includes any sleep in between.
struct BootClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<BootClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
  }
};

}  // namespace vek::timeutil
