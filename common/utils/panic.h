// The recovery guard of the shared library's tasks. Unlike the tunnel
// service's own guard, it does not let the process go on: a task of the DNS
// proxy or filter that fails with an escaping exception leaves state that
// nothing can trust, so the failure is logged with its stack trace, the log
// is flushed, and the process ends.
//
//   std::thread([] { utils::PanicCrash([] { serve(); }); });
#pragma once

#include <exception>
#include <functional>
#include <string>

namespace vek::utils {

// Runs fn. When an exception escapes it, logs at error level through the
// global logger "panic detected: <description>: stack trace: <stack>", closes
// every filter of the global logger (each writes out what it holds first),
// and raises the same exception again past a no-throw boundary, which ends
// the process with a failure status (SIGABRT). Without an exception it does
// nothing beyond running fn.
void PanicCrash(const std::function<void()>& fn) noexcept;

// What was thrown, for a log line: what() of a standard exception, otherwise
// the exception's type name.
std::string DescribeException(const std::exception_ptr& failure);

}  // namespace vek::utils
