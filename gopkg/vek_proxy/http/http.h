// A small HTTP client for fetching PAC scripts: a direct transport (never
// through a proxy) for http and https URLs, a transport that retries failed
// attempts with exponential back-off, and a client over either.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/errors/error.h"

namespace vek::vek_proxy::http {

using Duration = std::chrono::steady_clock::duration;

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // none: the request has no body
};

struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  // The body as received; bodyOpen is false once it has been drained and closed.
  std::string body;
  bool bodyOpen = true;
};

// The parts of an absolute URL that the PAC code needs.
struct URL {
  std::string scheme;  // lower case
  std::string host;    // without the brackets of an IPv6 literal
  std::string port;    // empty when the URL names none
  std::string target;  // path and query, "/" when empty
};

// Parses "scheme://[userinfo@]host[:port][/path][?query][#fragment]". Refuses
// control characters, blanks, an empty host and a port that is not a number.
Result<URL> ParseURL(const std::string& text);

// host:port for a connect: the URL's port, else the scheme's default port
// (80 for http, 443 for https); IPv6 hosts in brackets.
std::string HostPort(const URL& u);

class Transport {
 public:
  virtual ~Transport() = default;
  // One exchange; a transport failure is an error, any status is a response.
  virtual Result<Response> RoundTrip(const Request& req) = 0;
};

struct TransportOptions {
  Duration connectTimeout = std::chrono::seconds(30);
  // Bound on one whole exchange (resolve, connect, handshake, request, reply).
  Duration exchangeTimeout = std::chrono::seconds(60);
  // A reply body longer than this fails the exchange.
  std::size_t maxBodyBytes = 8u << 20;
  // PEM roots for https; empty: the system's default roots.
  std::string rootCAsPEM;
};

// A direct transport: http:// and https:// URLs, no proxy, redirects not
// followed, certificates and host names verified for https.
std::shared_ptr<Transport> NewTransport(TransportOptions opts = {});

// Reads a response body to its end and closes it; nothing without a response.
void drainBody(Response* resp);

struct RetryOptions {
  int maxRetries = 5;
  Duration baseDelay = std::chrono::milliseconds(250);
  // How the transport waits between attempts (replaceable in tests).
  std::function<void(Duration)> sleep;
};

// Retries an exchange that failed in transport or answered 502, 503 or 504:
// after failed attempt n (from 0) below maxRetries it waits baseDelay * 2^n
// and sends again; after the last retry the last result is returned as it is.
class retryableTransport : public Transport {
 public:
  explicit retryableTransport(std::shared_ptr<Transport> transport, RetryOptions opts = {});
  Result<Response> RoundTrip(const Request& req) override;

 private:
  std::shared_ptr<Transport> transport;
  RetryOptions opts_;
};

class Client {
 public:
  explicit Client(std::shared_ptr<Transport> transport) : transport_(std::move(transport)) {}
  Result<Response> Get(const std::string& url);
  Result<Response> Do(const Request& req) { return transport_->RoundTrip(req); }

 private:
  std::shared_ptr<Transport> transport_;
};

}  // namespace vek::vek_proxy::http
