#include "cmd/vekwgs/panic_crash.h"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <string>

#include "base/stacktrace/stacktrace.h"
#include "base/textlog/textlog.h"

namespace vek::wgs {

namespace {

// What was thrown, for the log: what() of a standard exception, else its type.
std::string describe(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (!type) return "unknown exception";
    int status = 0;
    char* name = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
    std::string out = "exception of type " + std::string(status == 0 && name ? name : type->name());
    std::free(name);
    return out;
  }
}

}  // namespace

void panicCrash(const std::function<void()>& fn) noexcept {
  std::exception_ptr failure;
  try {
    fn();
  } catch (...) {
    failure = std::current_exception();
  }
  // Logged outside the handler, which the compiler moves to a separate cold
  // part that has no name in the stack trace.
  if (failure) textlog::Error("panic detected: %s: stack trace: %s", describe(failure), stacktrace::Current());
}

}  // namespace vek::wgs
