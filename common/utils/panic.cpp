/*
 * Ends the process in a controlled way when a task throws: the exception is caught and held,
 * described and logged, the log is closed, and then it is rethrown into a noexcept boundary.
 */
#include "common/utils/panic.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

#include "base/stacktrace/stacktrace.h"
#include "base/textlog/textlog.h"

namespace vek::utils {

std::string DescribeException(const std::exception_ptr& failure) {
  try {
    // failure must not be null, as rethrowing a null exception_ptr is undefined; PanicCrash
    // returns earlier in that case.
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (!type) return "unknown exception";
    int status = 0;
    char* name = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
    std::string out = "exception of type " + std::string(status == 0 && name ? name : type->name());
    // The demangled name is a malloc'd buffer or null, and free accepts both.
    std::free(name);
    return out;
  }
}

void PanicCrash(const std::function<void()>& fn) noexcept {
  std::exception_ptr failure;
  try {
    fn();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) return;
  textlog::Error("panic detected: %s: stack trace: %s", DescribeException(failure), stacktrace::Current());
  textlog::Global().Close();
  // Leaving a noexcept function by an exception ends the process through
  // std::terminate, which reports the exception and aborts.
  std::rethrow_exception(failure);
}

}  // namespace vek::utils
