// The organisation's cloud for sandbox tests: tests/sandbox/cloud/cloud_standin.py
// run with /usr/bin/python3, serving the management host, the trust provider,
// the upload host and the invite-code lookup host over HTTPS on port 443, one
// loopback address each, named in the sandbox's /etc/hosts and trusted
// through the test CA bind-mounted over the system bundle. A plain-HTTP
// control API on loopback changes its replies and reads its state; every
// request it served is in a JSON-lines log. Only inside the sandbox.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors/error.h"
#include "base/json/json.h"
#include "tests/sandbox/harness/command.h"
#include "tests/sandbox/harness/test_certs.h"

namespace sandbox {

enum class CloudHost { kManagement, kTrust, kUpload, kLookup };

// The stand-in's name of a host ("management", "trust", "upload", "lookup").
std::string_view CloudHostName(CloudHost host);

struct CloudStandinOptions {
  std::string managementHost = "deck.cloud.test";
  std::string trustHost = "trust.cloud.test";
  std::string uploadHost = "upload.cloud.test";
  std::string lookupHost;  // empty: the fixed invite-code lookup host
  std::string managementAddress = "127.0.0.11";
  std::string trustAddress = "127.0.0.12";
  std::string uploadAddress = "127.0.0.13";
  std::string lookupAddress = "127.0.0.14";
  // A further name on 127.0.0.1 that the servers' certificate also holds,
  // for a test's own TLS peers there (an HTTPS proxy); empty for none.
  std::string localHost = "local.cloud.test";
  uint16_t port = 443;   // of every host
  std::string dir;       // state directory; empty: a new one under /run
  std::string orgId = "org-standin-1";
  std::string deviceId = "device-standin-1";  // the device id of tokens it issues
  std::string inviteCode = "STANDIN-INVITE";
  bool writeHosts = true;  // append the host names to /etc/hosts
  bool trustCA = true;     // bind-mount the test CA over the system bundle
};

// One request as the stand-in logged it.
struct CloudRequest {
  std::string time;    // UTC, ISO 8601 with milliseconds
  std::string host;    // CloudHostName
  std::string method;  // "GET"
  std::string path;    // without the query
  std::string query;   // raw, as sent
  std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
  std::string body;    // not kept for the upload host (see Uploaded)
  size_t bodySize = 0;
  std::string clientCertSubject;  // "commonName=..." when a verified client certificate came
  int status = 0;                 // of the reply
  bool overridden = false;        // answered by a SetReply rule

  // The value of a header, names compared without regard to case; nullopt
  // when it was not sent.
  std::optional<std::string> Header(std::string_view name) const;
  // The first value of a query key, decoded ("+" as blank).
  std::optional<std::string> QueryValue(std::string_view key) const;
};

// A reply that replaces the stand-in's own for matching requests.
struct CloudReply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::map<std::string, std::string> headers;
  std::chrono::milliseconds delay{0};  // before the head is sent
  // Send the head and this many body bytes, then hold the connection open
  // without another byte until the client gives up.
  std::optional<size_t> stallAfter;
  // Serve this reply for the next `times` matching requests, then fall back;
  // 0: until ClearReplies.
  int times = 0;
};

class CloudStandin {
 public:
  // Starts it and returns once every host accepts connections and the
  // control API answers.
  static Result<std::unique_ptr<CloudStandin>> Start(CloudStandinOptions options = {});
  // Stop().
  ~CloudStandin();
  CloudStandin(const CloudStandin&) = delete;
  CloudStandin& operator=(const CloudStandin&) = delete;

  // Kills its process group and undoes the CA mount.
  void Stop();

  // "https://<name>" (":<port>" when the port is not 443), no trailing slash.
  std::string URL(CloudHost host) const;
  std::string ManagementURL() const { return URL(CloudHost::kManagement); }
  std::string TrustProviderURL() const { return URL(CloudHost::kTrust); }
  std::string AuthorizeURL() const;  // the trust provider's login authorize endpoint
  std::string TokenURL() const;      // the trust provider's OAuth token endpoint
  const std::string& HostName(CloudHost host) const;
  const std::string& Address(CloudHost host) const;

  const CloudStandinOptions& Options() const { return opts_; }
  const Certs& TestCerts() const { return certs_; }  // certs_.ca issued the servers' certificate
  std::string DeviceCAFile() const;                   // the CA of the device certificates it issues
  // The organisation's URL-filtering root CA that /ca_certs hands out, made
  // at start, and its private key (for a test's own servers signed by it).
  std::string URLFilterCAFile() const;
  std::string URLFilterCAKeyFile() const;
  std::string Dir() const { return opts_.dir; }
  uint16_t ControlPort() const { return controlPort_; }

  // The logged requests, oldest first; an empty path or host matches all.
  std::vector<CloudRequest> Requests(std::string_view path = {}, std::optional<CloudHost> host = {}) const;
  // Polls the log until at least count requests for path arrived or within
  // passed; returns what Requests(path) holds then.
  std::vector<CloudRequest> WaitForRequests(std::string_view path, size_t count = 1,
                                            std::chrono::milliseconds within = std::chrono::seconds(10)) const;

  // Replies to requests of method (empty: any) for path (a trailing "*"
  // matches a prefix) on host with reply; the newest rule wins.
  errors::Error SetReply(CloudHost host, std::string_view method, std::string_view path, const CloudReply& reply);
  // The next n matching requests get status with an error envelope.
  errors::Error FailNext(CloudHost host, std::string_view method, std::string_view path, int n, int status);
  errors::Error ClearReplies();

  // Queues an inbox message (it stays until an answer names its id); a
  // "device_diagnostic" without payload gets a script endpoint of its own.
  // Returns the message id.
  Result<std::string> QueueInboxMessage(std::string_view type, std::optional<json::Value> payload = std::nullopt);
  errors::Error SetPollingInterval(int seconds);
  // Replaces the organisation configuration that
  // GET /api/v2/enduser_facing/config answers (the reply's "data").
  errors::Error SetOrgConfigDetails(const json::Value& details);
  // The answers posted to the inbox, oldest first.
  Result<std::vector<json::Value>> InboxResponses() const;

  // A reporting token (JWT with "device_id" and "exp") that the management
  // host accepts until exp.
  Result<std::string> IssueReportingToken(std::string_view deviceId, std::chrono::system_clock::time_point exp);
  // A fresh pre-signed upload URL, as /logs hands out.
  Result<std::string> PresignedUploadURL();
  errors::Error AddInviteCode(std::string_view code);

  // The uploaded objects' names, oldest first, and the bytes of one.
  std::vector<std::string> UploadedNames() const;
  Result<std::string> Uploaded(std::string_view name) const;

  // The reply envelope the cloud wraps data in.
  static std::string Envelope(const json::Value& data, int errorCode = 0, std::string_view description = "");

  // One control API call: (status, parsed reply).
  Result<std::pair<int, json::Value>> Control(std::string_view method, std::string_view path,
                                              const json::Value& body = json::Value::object()) const;

 private:
  explicit CloudStandin(CloudStandinOptions opts) : opts_(std::move(opts)) {}
  errors::Error Launch();

  CloudStandinOptions opts_;
  Certs certs_;
  std::optional<Process> process_;
  uint16_t controlPort_ = 0;
  bool mountedCA_ = false;
};

}  // namespace sandbox
