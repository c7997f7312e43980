// systemd-resolved as a real peer inside the sandbox: Debian's package,
// unpacked by scripts/setup into build-deps/resolved (never installed on the
// machine), run beside a private system bus. Only for tests that run inside
// vek-sandbox, whose /etc is an overlay and whose /run is a tmpfs.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/errors/error.h"
#include "tests/sandbox/harness/command.h"

namespace sandbox {

// Where the unpacked package lives.
struct UnpackedResolved {
  std::string daemon;      // .../lib/systemd/systemd-resolved
  std::string resolvectl;  // .../usr/bin/resolvectl
  std::string policy;      // .../usr/share/dbus-1/system.d/org.freedesktop.resolve1.conf
};

// The unpacked files, or why they are missing (the text a skipping test
// shows).
Result<UnpackedResolved> FindUnpackedResolved();

class Resolved {
 public:
  // Adds the systemd-resolve user and group, installs the bus policy,
  // starts dbus-daemon --system and systemd-resolved, and waits until
  // "resolvectl status" answers.
  static Result<std::unique_ptr<Resolved>> Start();

  Resolved(const Resolved&) = delete;
  Resolved& operator=(const Resolved&) = delete;
  // Stops systemd-resolved and the bus.
  ~Resolved();

  // The unpacked resolvectl, and the directory that holds it (to put first
  // on a search path).
  const std::string& Resolvectl() const { return paths_.resolvectl; }
  std::string BinDir() const;
  // resolvectl args... (standard output), failing on a non-zero exit.
  Result<std::string> Ctl(const std::vector<std::string>& args) const;
  // What the daemon has logged so far.
  std::string Log() const { return daemon_ ? daemon_->Output() : std::string(); }

 private:
  explicit Resolved(UnpackedResolved paths) : paths_(std::move(paths)) {}

  UnpackedResolved paths_;
  pid_t bus_pid_ = -1;
  std::optional<Process> daemon_;
};

}  // namespace sandbox
