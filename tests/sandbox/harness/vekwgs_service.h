// The vekwgs program as tests drive it: started in the sandbox, called over
// its control API with signed curl requests, stopped with a signal.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "tests/sandbox/harness/command.h"

namespace sandbox {

struct ControlReply {
  int status = 0;  // HTTP status; 0 when curl got no reply
  std::string body;
};

class VekwgsService {
 public:
  static constexpr const char* kLog = "/etc/korvathvek/vekwgs/vekwgs-port-8119.log";
  static constexpr const char* kKey = "/etc/korvathvek/vekwgs/control-api.key";
  static constexpr const char* kCert = "/etc/korvathvek/vekwgs/control-api.pem";

  // Starts program with args (and "NAME=value" entries added to its
  // environment) and waits (up to 30 s) until its control API answers and
  // `wg show wg0` reads its device.
  static Result<std::unique_ptr<VekwgsService>> Start(const std::string& program,
                                                      const std::vector<std::string>& args = {},
                                                      const std::vector<std::string>& env = {});

  // A request signed the way the administration service signs it
  // (hmac-sha256 over "date: <Date>"), through curl pinning the published
  // certificate. body is sent as JSON when given.
  Result<ControlReply> Call(const std::string& method, const std::string& path,
                            const std::optional<std::string>& body = std::nullopt) const;

  // SIGTERM and the wait status (up to 30 s, then SIGKILL).
  int Stop();
  Process& process() { return *proc_; }
  std::string Log() const;

 private:
  explicit VekwgsService(Process p) : proc_(std::make_unique<Process>(std::move(p))) {}
  std::unique_ptr<Process> proc_;
};

// An IMF-fixdate of now.
std::string HTTPDateNow();
// base64(HMAC-SHA-256(key, text)).
std::string HmacSHA256Base64(const std::string& key, const std::string& text);

}  // namespace sandbox
