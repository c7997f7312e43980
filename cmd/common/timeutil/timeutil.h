#pragma once

#include <chrono>

#include "base/context/context.h"

namespace vek::timeutil {

// Waits for d or until ctx ends, whichever comes first.
inline void Sleep(const context::Context& ctx, std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return;
  (void)ctx.WaitFor(std::chrono::duration_cast<context::Clock::duration>(d));
}

}  // namespace vek::timeutil
