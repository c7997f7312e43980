// The recovery guard of the tunnel service's own code: a control handler or a
// background loop that fails with an escaping exception is stopped there, the
// failure is logged with a stack trace, and the process goes on.
//
//   panicCrash([&] { handleBaseConfig(req, resp); });
#pragma once

#include <functional>

namespace vek::wgs {

// Runs fn; an exception escaping it (of any type) is logged at error level as
// "panic detected: <description>: stack trace: <stack>" and panicCrash returns
// normally.
void panicCrash(const std::function<void()>& fn) noexcept;

}  // namespace vek::wgs
