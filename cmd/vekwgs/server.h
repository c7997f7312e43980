// The control API of the tunnel service: an HTTPS server on 127.0.0.1 with a
// fresh self-signed certificate at every start, and its thirteen routes, each
// behind the HTTP-signature check.
//
//   auto srv = NewServer(provider, "8119", {.signatureKey = key});
//   if (!srv) ...;
//   errors::Error why = serverStart(*srv);  // blocks until it fails or Shutdown
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/errors/error.h"
#include "cmd/vekwgs/certificate.h"
#include "cmd/vekwgs/provider.h"
#include "cmd/vekwgs/signature.h"

namespace vek::wgs {

struct ServerSettings {
  // The control API's signature key (keyfile::LoadControlAPIKey).
  std::string signatureKey;
  // Where the certificate of this start is published for callers to pin.
  std::string certificatePath = kCertificatePath;
  std::string address = "127.0.0.1";
  // The clock the request's Date is checked against; the system clock when
  // empty.
  std::function<std::chrono::system_clock::time_point()> now;
  // Bounds of one request, so that a local caller cannot exhaust memory: a
  // larger header is answered 431, a larger body 413, and the connection is
  // closed.
  size_t maxHeaderBytes = size_t{1} << 20;
  size_t maxBodyBytes = size_t{16} << 20;
};

// One request as the routes see it.
struct ControlRequest {
  std::string method;  // as received ("GET", "DELETE", ...)
  std::string target;  // the request URI: encoded path and "?query"
  Headers headers;     // in the order received
  std::string body;
};

// The reply a route writes. status 0 means nothing was written yet; the
// connection then sends an empty 200. An empty contentType sends none.
struct ControlResponse {
  int status = 0;
  std::string contentType;
  std::string body;
};

// Serves one request through the route table: exact path match (any other
// path: a plain 404 with no signature check), then the route's handler
// behind the recovery guard. An exception that escapes a handler before it
// wrote a reply is answered 500 with a JsonErrResponse (code 1002).
ControlResponse ServeControlRequest(Provider& provider, const ServerSettings& settings, const ControlRequest& req);

// What serverStart returns after Shutdown.
extern const errors::Error ErrServerClosed;

class server {
 public:
  server(server&&) noexcept;
  server& operator=(server&&) noexcept;
  ~server();  // Shutdown()

  // Closes the listener and every connection; serverStart returns
  // ErrServerClosed once the connections' tasks have ended. Before
  // serverStart, makes it return at once.
  void Shutdown();

  // Stops taking requests and ends the connections, so that their tasks end
  // promptly; serverStart returns once they have. Safe to call again.
  void StopAccepting();

  struct Impl;

 private:
  explicit server(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
  friend Result<server> NewServer(std::shared_ptr<Provider>, std::string, ServerSettings);
  friend errors::Error serverStart(server&);
};

// Makes a new self-signed certificate, publishes it at
// settings.certificatePath, and builds the TLS settings (that certificate,
// TLS 1.2 or later, HTTP/1.1 only) for address:port. A failure of any step is
// returned and no server is built. Logs "New Server done".
Result<server> NewServer(std::shared_ptr<Provider> provider, std::string port, ServerSettings settings);

// Logs "Web server: listening for connections", listens and serves, one task
// a connection, until the listener fails (e.g. the port is taken: "listen
// tcp 127.0.0.1:8119: bind: Address already in use") or Shutdown is called
// (ErrServerClosed). Returns once every connection's task has ended.
errors::Error serverStart(server& s);

}  // namespace vek::wgs
