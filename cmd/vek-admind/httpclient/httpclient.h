// The service's outbound HTTP: the REST client that carries every cloud
// request, the HTTP clients it is built from (one per proxy setting, over
// libcurl with the system trust store), the product's request headers, and
// the tunnel service's control API binding.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "base/json/json.h"

namespace vek::config {
class AdminConfigManager;
class TokenManager;
}  // namespace vek::config

namespace vek::httpclient {

// Header names to one value each. Names are sent in canonical form
// ("content-type" -> "Content-Type"); a later set under any spelling replaces
// an earlier one.
using Header = std::map<std::string, std::string>;

// The canonical form of a header name: each hyphen-separated word with a
// capital first letter and the rest lower case.
std::string CanonicalHeaderKey(std::string_view name);
// Sets name (in canonical form) to value in h, replacing any spelling of it.
void SetHeader(Header& h, std::string_view name, std::string value);

// A request body as the caller gives it.
class Body {
 public:
  enum class Kind { None, Bytes, JSON };

  Body() = default;
  static Body None() { return Body(); }
  // Sent as it is.
  static Body Bytes(std::string bytes);
  // An archive or other large upload: sent as it is, and the attempt is
  // bounded by progress (no byte moved for the attempt's time limit) rather
  // than by its total time, so a slow but moving link is not cut off.
  static Body Upload(std::string bytes);
  // Encoded as JSON; an encoding failure is kept and reported by the client
  // that sends it ("marshal request body: %w").
  template <class T>
  static Body JSON(const T& value) {
    Body b;
    b.kind_ = Kind::JSON;
    auto text = json::Marshal(value);
    if (text)
      b.data_ = std::move(*text);
    else
      b.err_ = text.error();
    return b;
  }

  Kind kind() const { return kind_; }
  const std::string& data() const { return data_; }
  bool boundByProgress() const { return progress_; }
  // The encoding failure as "marshal request body: %w"; empty when none.
  errors::Error EncodeError() const;

 private:
  Kind kind_ = Kind::None;
  std::string data_;
  errors::Error err_;
  bool progress_ = false;
};

// A reply that arrived whole: any status, 4xx and 5xx included.
struct Reply {
  int status = 0;
  std::string body;
};

// A cloud client. Every operation returns the status and the whole body of
// the reply, or an error when no whole reply could be obtained; checking the
// status is the caller's business (velmora::ParseResponse).
class Client {
 public:
  virtual ~Client() = default;
  virtual Result<Reply> Delete(const context::Context& ctx, const std::string& url, const Header& headers) = 0;
  virtual Result<Reply> Get(const context::Context& ctx, const std::string& url, const Header& headers) = 0;
  virtual Result<Reply> Post(const context::Context& ctx, const std::string& url, const Body& body,
                             const Header& headers) = 0;
  virtual Result<Reply> Put(const context::Context& ctx, const std::string& url, const Body& body,
                            const Header& headers) = 0;
};

// ---- HTTP clients ----

struct Request {
  std::string method;
  std::string url;
  Header headers;
  std::string body;
  bool hasBody = false;
  // See Body::Upload.
  bool boundByProgress = false;
};

struct Response {
  int status = 0;
  Header headers;  // canonical names; the last value of a repeated header
  std::string body;
};

// How an HTTP client reaches its peers.
struct Transport {
  enum class Proxy {
    Environment,  // the standard proxy variables (http_proxy, https_proxy, no_proxy...)
    None,         // always direct, whatever the environment says
    HTTP,         // through the HTTP proxy at proxyURL ("http://host:port")
    HTTPS,        // through the HTTPS proxy at proxyURL ("https://host:port")
    SOCKS5,       // every connection through the SOCKS5 proxy at proxyURL ("host:port"), no authentication
  };
  Proxy proxy = Proxy::Environment;
  std::string proxyURL;
  // A client certificate for mutual TLS (both PEM); empty for none.
  std::string clientCertPEM;
  std::string clientKeyPEM;
};

// One HTTP client: peers verified against the system trust store, connections
// kept and reused across requests and threads, every request bounded by the
// time-out (connection, request and the whole reply together) and by its
// context (a cancelled context ends the transfer within about a second).
class HTTPClient {
 public:
  virtual ~HTTPClient() = default;
  // One request, sent once. Failures: the transport's message (connection,
  // TLS, time-out, cancellation).
  virtual Result<Response> Do(const context::Context& ctx, const Request& req) = 0;
};

// A client with the time-out and transport. A client certificate that does
// not load is an error ("load client certificate: %w").
Result<std::shared_ptr<HTTPClient>> NewHTTPClient(std::chrono::milliseconds timeout, Transport transport);

// A client for a proxy text as a PAC script returns it ("PROXY host:port;
// DIRECT", "SOCKS5 host:port", "HTTPS host:port", "DIRECT"...). Only the
// first entry counts; a text that names no proxy, or one that does not parse
// (logged), gives a client with the time-out that follows the proxy
// environment variables. Never fails.
std::shared_ptr<HTTPClient> BuildProxyHTTPClient(const context::Context& ctx, const std::string& proxyText,
                                                 std::chrono::milliseconds timeout);

// ---- the product's request headers ----

// "Velmora-Org" (always, maybe empty), "Velmora-App" (the build version),
// "User-Agent" ("KorvathVEK/<version> (vek-admind; linux/amd64)"),
// "X-Vlm-Device-Id" and "X-Vlm-User-Agent-Id" (each only when not empty).
Header BackendHeaders(const std::string& orgID, const std::string& deviceID, const std::string& userAgentID);

// True when url has a host (host[:port], lower-cased) equal to that of one of
// the backend URLs.
bool IsBackendURL(const std::string& url, const std::vector<std::string>& backendURLs);

// The "device_id" member of a JWT's payload, without checking signature or
// expiry; "" when the token is not three parts of base64url JSON.
std::string DeviceIDFromToken(const std::string& token);

// A URL for logs: everything from the first "?" or "#" on is left out, since
// invite codes and pre-signed upload URLs carry secrets in their query.
std::string RedactURL(std::string_view url);

// ---- the REST client ----

struct RESTAPIClientConfig {
  std::chrono::milliseconds Timeout{10000};
  int MaxRetries = 3;  // 0 means 3
  std::string UserAgentID;
};

// The REST client: relative paths resolve against the management URL of the
// administration settings (read at every request), the product's headers go
// only to the management and trust-provider hosts, requests go through the
// proxy that the desktop application last reported, and transport failures
// are retried with a jittered exponential back-off (about 1 s, then 2 s).
class restapiClient final : public Client {
 public:
  restapiClient(RESTAPIClientConfig config, std::shared_ptr<config::AdminConfigManager> adminConfigManager,
                std::shared_ptr<config::TokenManager> tokenManager);

  Result<Reply> Delete(const context::Context& ctx, const std::string& url, const Header& headers) override;
  Result<Reply> Get(const context::Context& ctx, const std::string& url, const Header& headers) override;
  Result<Reply> Post(const context::Context& ctx, const std::string& url, const Body& body,
                     const Header& headers) override;
  Result<Reply> Put(const context::Context& ctx, const std::string& url, const Body& body,
                    const Header& headers) override;

  // Test seam: the back-off before attempt k+1 is scaled by this factor.
  void SetBackoffScaleForTest(double scale) { backoffScale_ = scale; }

 private:
  std::string getURL(const context::Context& ctx, const std::string& path) const;
  Header getHeaders(const std::string& url, const Header& headers) const;
  std::shared_ptr<HTTPClient> getHTTPClient(const context::Context& ctx);
  Result<Reply> requestWithRetry(const context::Context& ctx, const std::string& method, const std::string& path,
                                 const Body& body, const Header& headers);

  RESTAPIClientConfig config_;
  std::shared_ptr<config::AdminConfigManager> adminConfigManager_;
  std::shared_ptr<config::TokenManager> tokenManager_;
  std::map<std::string, std::shared_ptr<HTTPClient>> clientCache_;
  mutable std::shared_mutex clientCacheMu_;
  double backoffScale_ = 1.0;
};

std::shared_ptr<Client> NewRESTAPIClient(RESTAPIClientConfig config,
                                         std::shared_ptr<config::AdminConfigManager> adminConfigManager,
                                         std::shared_ptr<config::TokenManager> tokenManager);

// The back-off before attempt k+1 (k >= 1): 2^(k-1) s times a factor drawn
// uniformly from [0.8, 1.2), in whole milliseconds.
std::chrono::milliseconds getBackoffDelayMs(int k);

}  // namespace vek::httpclient
