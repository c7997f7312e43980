// Running outside tools from sandbox tests: argument vectors, never a shell.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/errors/error.h"

namespace sandbox {

struct RunOptions {
  // Written to the command's standard input; without it, standard input is
  // /dev/null.
  std::optional<std::string> input;
  // "NAME=value" entries added to (or replacing those of) the environment.
  std::vector<std::string> env;
  // The command (and its process group) is killed after this long.
  std::chrono::milliseconds timeout{30'000};
};

struct CommandResult {
  int status = 0;  // wait status
  std::string out;
  std::string err;

  bool Ok() const;
  // "exit status 3" or "killed by signal 9".
  std::string Describe() const;
};

// The command line as one string, for messages.
std::string JoinCommand(const std::vector<std::string>& argv);

// Runs argv[0] (looked up in PATH, then in the sbin directories) to its end.
// An error means it could not be started or ran out of time; a non-zero exit
// is a result.
Result<CommandResult> Run(const std::vector<std::string>& argv, const RunOptions& options = {});

// Like Run, but a non-zero exit is an error that names the command and
// carries its standard error. Returns standard output.
Result<std::string> Check(const std::vector<std::string>& argv, const RunOptions& options = {});

// Runs work in a forked child and kills it with SIGKILL once work calls
// killHere (which never returns), while everything work set up is still
// alive: a crash at that point. Fails when the child ends before (work's
// result as its exit status).
errors::Error KillAfter(const std::function<int(const std::function<void()>& killHere)>& work);

// A command running in the background, in a process group of its own, with
// standard input from /dev/null and its output kept in memory.
class Process {
 public:
  static Result<Process> Start(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});

  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // Stops the process as Stop() does.
  ~Process();

  pid_t Pid() const { return pid_; }
  // The wait status once the process has ended (reaps it), nullopt while it
  // runs.
  std::optional<int> Status();
  // Everything it wrote to standard output and standard error so far.
  std::string Output() const;
  // SIGTERM, up to `grace` for it to end, then SIGKILL to its process group.
  // Returns the wait status.
  int Stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

 private:
  Process(pid_t pid, int pidfd, int log) : pid_(pid), pidfd_(pidfd), log_(log) {}
  void Close();

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int log_ = -1;
  std::optional<int> status_;
};

}  // namespace sandbox
