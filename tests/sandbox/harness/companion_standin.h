// The companion client for sandbox tests: companion_standin.py run as root
// with /usr/bin/python3 and python3-cryptography. It serves the companion's
// local HTTPS API on 127.0.0.1 with a CA of its own (server certificate with
// the IP address 127.0.0.1):
//   GET  /api/v1/certs/ca-cert       the CA certificate (PEM)
//   POST /api/v1/certs/client-cert   signs the CSR of an enrolRequest
//   POST /api/v1/auth/token          new / renew tokens
//   POST /api/v1/user/identity, /api/v1/device/trust-factor
//                                    reports: need a client certificate of its
//                                    CA and a bearer token it issued
// and publishes its port in the segment file (4-byte little-endian length,
// then {"port", "timestamp", "magic"}). Every request it served is logged
// (method, path, headers, body, the client certificate's common name). Its
// behaviour is steered through a control file it reads on each request.
// Only inside the sandbox.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors/error.h"
#include "tests/sandbox/harness/command.h"

namespace sandbox {

// The segment as the updater sees it through PrivateRoot.
std::string DefaultSegmentPath();  // "/run/updater-root/Global\Omnivane_Port_SHM"

// Writes a segment file atomically: the length of payload, then payload,
// then `padding` zero bytes.
errors::Error WriteSegmentFile(const std::string& path, std::string_view payload, size_t padding = 0);
// The payload the companion writes for port.
std::string SegmentPayload(int port, int64_t magic = 0x12345678);

struct CompanionOptions {
  uint16_t port = 0;        // 0: a free port
  std::string dir;          // state (CA, log, control); empty: a new one under /run
  std::string segmentPath;  // empty: DefaultSegmentPath(); "-": none written
  int64_t tokenLifetimeSeconds = 3600;  // expires_at of the tokens it issues
};

// A reply that replaces the stand-in's own for matching requests.
struct CompanionReply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  int times = 0;  // answer the next `times` matching requests this way; 0: always
  // Instead of answering, hold matching requests until ReleaseHeld(); they
  // are then answered as without this rule (status and body unused). A
  // stalled companion.
  bool hold = false;
};

// One request as the stand-in saw it.
struct CompanionRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string clientCN;  // common name of a verified client certificate; empty: none
  int status = 0;        // of the reply

  // A header's value (names compared without regard to case).
  std::optional<std::string> Header(std::string_view name) const;
};

class CompanionStandin {
 public:
  // Starts it, waits until it listens and writes the segment (unless told
  // not to). May be called at any time, e.g. after the program under test
  // has started ("starts late").
  static Result<std::unique_ptr<CompanionStandin>> Start(CompanionOptions options = {});
  ~CompanionStandin();  // Stop()
  CompanionStandin(const CompanionStandin&) = delete;
  CompanionStandin& operator=(const CompanionStandin&) = delete;

  // Ends the server; the segment stays as it is (it still names the port).
  void Stop();
  // Starts again with the same CA (and state) on newPort (0: a free port
  // other than the current one), and rewrites the segment.
  errors::Error Restart(uint16_t newPort = 0);
  // Makes a new CA (new server certificate too) and restarts on the same
  // port: a companion whose CA changed.
  errors::Error RotateCA();

  uint16_t Port() const { return port_; }
  const std::string& Dir() const { return opts_.dir; }
  const std::string& SegmentPath() const { return segment_; }
  std::string CAFile() const;  // its CA certificate (PEM)
  std::string CAPEM() const;
  bool Running() const { return proc_.has_value(); }

  // The segment file: written for the current port, for any payload, removed.
  errors::Error WriteSegment() const;
  errors::Error WriteSegment(int port, int64_t magic = 0x12345678) const;
  errors::Error RemoveSegment() const;

  // Replies for method+path (exact path), in the order set; ClearReplies
  // drops them.
  errors::Error SetReply(const std::string& method, const std::string& path, CompanionReply reply);
  errors::Error ClearReplies();
  // Requests held by hold rules so far, and the end of every hold, now and
  // later.
  int Held() const;
  errors::Error ReleaseHeld();
  // expires_at of tokens issued from now on (seconds from the moment of
  // issue), or a fixed RFC 3339 text.
  errors::Error SetTokenLifetime(int64_t seconds);
  errors::Error SetTokenExpiresAt(const std::string& rfc3339);

  // Every request served so far, in order.
  Result<std::vector<CompanionRequest>> Requests() const;
  // The requests for path.
  Result<std::vector<CompanionRequest>> RequestsFor(const std::string& path) const;
  errors::Error ClearRequests();
  std::string Output() const { return proc_ ? proc_->Output() : std::string(); }

 private:
  explicit CompanionStandin(CompanionOptions o) : opts_(std::move(o)) {}
  errors::Error launch();
  errors::Error writeControl();

  CompanionOptions opts_;
  std::string segment_;
  uint16_t port_ = 0;
  std::optional<Process> proc_;
  struct Rule {
    std::string method, path;
    CompanionReply reply;
    int id;
  };
  std::vector<Rule> rules_;
  int nextRule_ = 1;
  std::optional<int64_t> lifetime_;
  std::string expiresAt_;
};

// Someone else's server on a port: a TLS server (a self-signed certificate
// of its own that also answers the CA download with it) or a bare TCP
// listener, run as uid (nobody by default) on 127.0.0.1 or the wildcard
// address. It counts the connections it accepted.
class ForeignListener {
 public:
  static Result<std::unique_ptr<ForeignListener>> Start(uint16_t port, uid_t uid = 65534, bool tls = true,
                                                        bool wildcard = false);
  ~ForeignListener();
  uint16_t Port() const { return port_; }
  // Connections accepted so far.
  int Accepted() const;
  std::string Output() const { return proc_ ? proc_->Output() : std::string(); }

 private:
  ForeignListener() = default;
  std::optional<Process> proc_;
  std::string dir_;
  uint16_t port_ = 0;
};

}  // namespace sandbox
