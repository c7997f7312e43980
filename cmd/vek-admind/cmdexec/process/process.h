// The running processes of the host.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "cmd/vek-admind/cmdexec/cmdexec.h"

namespace vek::cmdexec::process {

class Manager {
 public:
  virtual ~Manager() = default;
  // The lower-cased names of the running processes, each mapped to true: the
  // kernel's name of each process and, where the kernel cut that name, the
  // full name of the program from its command line. Failure: "failed to
  // list processes: <cause>".
  virtual Result<std::map<std::string, bool>> ListRunning(const context::Context& ctx) = 0;
};

// The columns of ps that ListRunning asks for: the kernel's name, the command
// line cut to a width (so that no line grows past the line reader's bound)
// and the process id, which only closes the command-line column.
inline constexpr std::string_view kPsFormat = "comm=,args:1024=,pid=";

// The running-process set of ps output in kPsFormat. A line past the line
// reader's bound fails with "failed to scan processes: <cause>".
Result<std::map<std::string, bool>> ParseProcessList(std::string_view output);

std::shared_ptr<Manager> NewManager(std::shared_ptr<const CommandExecutor> executor);

}  // namespace vek::cmdexec::process
