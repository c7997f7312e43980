// The tunnel service process: its command line, the order in which it builds
// and starts everything, the wait for the event that ends it, and the order
// in which it takes everything down again.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "cmd/vekwgs/provider.h"

namespace vek::wgs {

// The version every log and the usage text carry.
extern const char* const VEKWGSVersion;

inline constexpr uint16_t kDefaultControlPort = 8119;
inline constexpr const char* kDefaultDeviceName = "wg0";
inline constexpr const char* kStopServiceArg = "stop-service";

// The lock that keeps to one running service at a time, whatever its port or
// device; held for the life of the process.
inline constexpr const char* kInstanceLockPath = "/run/vekwgs/vekwgs.lock";

// Takes the instance lock at path without waiting for a running holder: its
// descriptor (kept open for the life of the process), or an error that says
// another service holds it (with that service's pid). While the pid in the
// file no longer runs (a killed run whose just-started child still holds the
// lock), waits up to 2 s for the lock. Creates the lock's directory and file
// only.
Result<int> lockInstance(const std::string& path = kInstanceLockPath);

// "/etc/korvathvek/vekwgs/vekwgs-port-<port>.log"
std::string serviceLogPath(uint16_t port);

// The usage text, for the program invoked as prog.
std::string usage(const std::string& prog);

struct CommandLine {
  uint16_t port = kDefaultControlPort;
  std::string device = kDefaultDeviceName;
  bool stopMode = false;
};

// The outcome of reading the arguments (after the program name).
struct ParsedArgs {
  // Set when the process ends at once: exitCode, with errText (the parser's
  // line, or empty) and the usage on standard error.
  std::optional<int> exitNow;
  std::string errText;
  CommandLine cmd;
};

// Options and the one positional argument in any order; "--" ends the
// options. -l/--listenport takes "N", "=N" or the next argument (-lN too).
ParsedArgs parseArgs(const std::vector<std::string>& args);

// Where the parts of one run live; tests point them elsewhere.
struct ServiceOptions {
  ProviderParts parts;
  std::string keyPath;          // control-API signature key; keyfile default when empty
  std::string certificatePath;  // published certificate; default when empty
};

// The service body: returns when the service stops. An error says why it
// ended on a failure (nothing is returned after a stop by signal).
errors::Error StartTunnel(const std::string& device, uint16_t port, const ServiceOptions& opts = {});

// The whole program: arguments without the program name; the exit status.
int serviceMain(const std::string& prog, const std::vector<std::string>& args);

}  // namespace vek::wgs
