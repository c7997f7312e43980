#include "cmd/vekwgs/panic_crash.h"

#include <cstdlib>
#include <exception>
#include <string>

#include "base/stacktrace/stacktrace.h"
#include "base/textlog/textlog.h"
#include "common/utils/panic.h"

namespace vek::wgs {

void panicCrash(const std::function<void()>& fn) noexcept {
  std::exception_ptr failure;
  try {
    fn();
  } catch (...) {
    failure = std::current_exception();
  }
  // Logged outside the handler, which the compiler moves to a separate cold
  // part that has no name in the stack trace.
  if (failure)
    textlog::Error("panic detected: %s: stack trace: %s", utils::DescribeException(failure), stacktrace::Current());
}

}  // namespace vek::wgs
