// A real unbound resolver inside the sandbox on 127.0.0.1: plain DNS on a
// port (UDP and TCP) and DNS over TLS on another, answering a local zone so
// that no recursion is needed, with remote control for its statistics.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "tests/sandbox/harness/command.h"

namespace sandbox {

struct UnboundOptions {
  uint16_t port = 53;
  uint16_t tlsPort = 853;
  // PEM files of the TLS service (both empty: no TLS port).
  std::string tlsCert, tlsKey;
  // How long unbound keeps an idle TCP or TLS connection open.
  std::chrono::milliseconds tcpIdleTimeout{30'000};
  // Records of the local zone, in text form.
  std::vector<std::string> localData;
  std::string localZone = "corp.test.";
};

class Unbound {
 public:
  static Result<Unbound> Start(const UnboundOptions& o);
  Unbound(Unbound&&) = default;
  Unbound& operator=(Unbound&&) = default;
  ~Unbound();

  // "name=value" lines of unbound-control stats_noreset.
  Result<std::map<std::string, std::string>> Stats();
  std::string Output() const { return proc_ ? proc_->Output() : ""; }
  const std::string& dir() const { return dir_; }

 private:
  Unbound() = default;
  std::string dir_;
  std::string conf_;
  std::optional<Process> proc_;
};

// Connections this network namespace has opened so far (TCP ActiveOpens of
// /proc/net/snmp): the number of TCP, and so TLS, handshakes it started.
Result<long> TcpActiveOpens();

}  // namespace sandbox
