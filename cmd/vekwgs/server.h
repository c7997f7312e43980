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
#include <optional>
#include <string>
#include <string_view>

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
  // larger header (or a single field of 65,534 bytes or more) is answered
  // 431, a larger body 413, and the connection is closed.
  size_t maxHeaderBytes = size_t{1} << 20;
  size_t maxBodyBytes = size_t{16} << 20;
  // A connection that has not finished its TLS handshake within
  // handshakeTimeout, or has not sent a whole request head within
  // headerTimeout (counted from the handshake, or from the previous reply on
  // a kept-alive connection), is closed.
  std::chrono::milliseconds handshakeTimeout{10'000};
  std::chrono::milliseconds headerTimeout{10'000};
  // Reading the body of a request that was let in, and writing a reply.
  std::chrono::milliseconds bodyTimeout{60'000};
  // Connections held at once. A connection beyond it (or one that finds no
  // descriptor left) replaces the oldest connection that has not been let in
  // yet: one in its handshake, or waiting for a request head.
  size_t maxConnections = 128;
  // Descriptors that the connections leave to the rest of the service
  // (commands, the device's socket, files) beside those it had open when it
  // began to serve: the descriptor limit less both lowers the cap. The limit
  // is read at each new connection, so that one lowered while the service
  // runs counts at once.
  size_t descriptorHeadroom = 32;
  // What the bodies of signed requests may hold together while they are read
  // and served; a request whose body does not fit is answered 503. A body is
  // read only after the request's head passed the signature check.
  size_t maxBodyBytesInFlight = size_t{64} << 20;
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

// The part of a request's handling that needs only its head (method, target,
// headers): the route (any other path: a plain 404 with no signature check),
// the route's arrival log and the signature check (for a request whose
// signature fails both entries are written once an episode: PerEpisode in
// logging.h). A reply means the request ends there, and its body need not be
// read; nullopt lets it in.
std::optional<ControlResponse> CheckControlRequestHead(const ServerSettings& settings, const ControlRequest& head);

// Serves a request whose head CheckControlRequestHead let in: the route's
// handler behind the recovery guard. An exception that escapes a handler
// before it wrote a reply is answered 500 with a JsonErrResponse (code 1002).
ControlResponse ServeCheckedControlRequest(Provider& provider, const ServerSettings& settings,
                                           const ControlRequest& req);

// Both steps: CheckControlRequestHead, then ServeCheckedControlRequest.
ControlResponse ServeControlRequest(Provider& provider, const ServerSettings& settings, const ControlRequest& req);

// Reads one request as the server does, from bytes as they come: the head
// first, so that it can be checked before any of the body is taken, then the
// body. Field sizes that the HTTP library cannot hold are refused (431)
// rather than failing.
class RequestReader {
 public:
  RequestReader(size_t maxHeaderBytes, size_t maxBodyBytes);
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  enum class Step {
    kMore,    // all of data was taken; more is needed
    kHead,    // the head is complete (reported once); call Put again for the body
    kDone,    // the request is complete; what follows in data was not taken
    kRefuse,  // the request cannot be taken: RefusalStatus()
  };
  // Parses from the front of data and sets used to the bytes it took.
  Step Put(std::string_view data, size_t& used);
  // 400 (malformed), 413 (body too large), 431 (head or a field too large),
  // 503 (no memory for the body).
  int RefusalStatus() const { return refusal_; }
  // Whether any byte of a request was taken.
  bool Started() const { return started_; }

  // After kHead:
  ControlRequest Head() const;  // without the body
  unsigned Version() const;     // 10 or 11
  bool KeepAlive() const;
  bool IsHead() const;  // the HEAD method
  bool ExpectsContinue() const;
  // Whether a body follows the head, and its announced length (none when
  // chunked).
  bool HasBody() const;
  std::optional<uint64_t> ContentLength() const;
  // The body bytes read so far; TakeBody moves them out after kDone.
  size_t BodySize() const;
  std::string TakeBody();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int refusal_ = 0;
  bool started_ = false;
  bool headReported_ = false;
  size_t maxHeader_;
  size_t headBytes_ = 0;  // taken so far while the head is not complete
};

// What serverStart returns after Shutdown.
extern const errors::Error ErrServerClosed;

class server {
 public:
  server(server&&) noexcept;
  server& operator=(server&&) noexcept;
  ~server();  // Shutdown()

  // Stops accepting, closes every connection and ends the connections'
  // tasks as soon as they can (a handler that is running finishes, and its
  // reply is dropped); serverStart returns ErrServerClosed once they have
  // ended. Idempotent, from any thread. Before serverStart, makes it return
  // at once.
  void StopAccepting();
  // The same as StopAccepting.
  void Shutdown();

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

// Logs "Web server: listening for connections", listens and serves until the listener fails (e.g. the port is taken: "listen
// tcp 127.0.0.1:8119: bind: Address already in use") or Shutdown is called
// (ErrServerClosed). Returns once every connection's task has ended.
errors::Error serverStart(server& s);

}  // namespace vek::wgs
