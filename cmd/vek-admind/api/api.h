// The loopback HTTP server of the administration service (127.0.0.1:8118):
// the route table, the request-id and logging layers, the routes /health,
// /proxy.pac and /cert_update, the response writers, and the server that
// starts with retries and stops with its context.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "base/json/json.h"
#include "cmd/vek-admind/config/admin_config.h"
#include "cmd/vek-admind/config/pac_config.h"
#include "cmd/vek-admind/utils/utils.h"

namespace vek::api {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
// The response a handler fills in; the connection sends it when the handler
// returns. It starts as status 200 with no headers and no body.
using Response = utils::Response;

// Serves one request. ctx carries the request's values (the request id).
using HandlerFunc = std::function<void(const context::Context& ctx, const Request& r, Response& w)>;

// Pushes an event to every connected desktop application instance; the IPC
// server implements it.
class Broadcaster {
 public:
  virtual ~Broadcaster() = default;
  virtual void Broadcast(const context::Context& ctx, const std::string& event, const json::Value& message) = 0;
};

// The login callback served on every path that no other route takes.
class CallbackHandler {
 public:
  virtual ~CallbackHandler() = default;
  virtual void ServeHTTP(const context::Context& ctx, const Request& r, Response& w) = 0;
  // True for a callback that carries a state which a desktop application
  // saved: a sign-in somebody started. Anyone can send the others.
  virtual bool Vouched(const Request&) const { return false; }
};

// ---- Request helpers ----

// The request's target as a standard string view.
inline std::string_view TargetOf(const Request& r) {
  auto t = r.target();
  return {t.data(), t.size()};
}
// The path of a request target ("/a?b" -> "/a"; "/a#b" -> "/a"; "http://host/a?b" -> "/a").
std::string TargetPath(std::string_view target);
// The first value of key in the target's query, decoded ('+' is a space,
// %XX a byte); "" when absent. Pairs that do not decode are skipped.
std::string QueryValue(std::string_view target, std::string_view key);

// ---- Response writers ----

// The value as JSON (<, > and & escaped) and a line feed, with status and
// "application/json". A value that cannot be encoded gives a 500 reply
// {"error":"error while marshalling json response"}.
void WriteJSON(Response& w, int status, const json::Value& v);
// The text with status 200 and "application/x-ns-proxy-autoconfig".
void WritePACResponse(Response& w, const std::string& text);

// ---- Routes and layers ----

// Routes matched by exact path; "/" takes every path no other entry takes.
// A table without "/" answers other paths 404.
class ServeMux {
 public:
  void HandleFunc(std::string path, HandlerFunc h);
  // Runs the handler for the request's path.
  void ServeHTTP(const context::Context& ctx, const Request& r, Response& w) const;

 private:
  std::map<std::string, HandlerFunc, std::less<>> routes_;
};

// Tells whether somebody vouched for a request (see CallbackHandler::Vouched).
using VouchFunc = std::function<bool(const Request& r)>;

// Gives the request a new request id unless ctx already carries one.
HandlerFunc RequestIDMiddleware(HandlerFunc next);
// Logs "http request started" and "http request completed" (with the status
// the handler set) on the server log: every time for a request that vouched
// accepts, once an episode (logger::PerEpisode) for the others, which anyone
// can send.
HandlerFunc LoggingMiddleware(HandlerFunc next, VouchFunc vouched = {});

inline constexpr std::string_view kDirectPAC = R"(function FindProxyForURL(url, host) { return "DIRECT"; })";

HandlerFunc HealthHandler();
// The stored PAC script, or kDirectPAC when none is stored.
HandlerFunc PACHandler(std::shared_ptr<config::PACConfigManager> pac);
// Broadcasts "certificate.update" and redirects to the success page when the
// query has cert_update_code and the settings an organisation name; answers
// the failure page otherwise.
HandlerFunc CertUpdateHandler(std::shared_ptr<config::AdminConfigManager> settings,
                              std::shared_ptr<Broadcaster> ipc);

// The service's route table: "/health", "/proxy.pac", "/cert_update" and "/",
// each wrapped in the request-id layer, then the logging layer (which takes
// the callbacks that callback vouches for as somebody's).
ServeMux NewRoutes(std::shared_ptr<config::PACConfigManager> pac, std::shared_ptr<config::AdminConfigManager> settings,
                   std::shared_ptr<Broadcaster> ipc, std::shared_ptr<CallbackHandler> callback);

// ---- Server ----

struct ServerOptions {
  std::string address = "127.0.0.1";
  uint16_t port = 8118;
  // Delay after the first failed start; doubled after each further failure
  // up to maxRetryDelay.
  std::chrono::nanoseconds firstRetryDelay = std::chrono::seconds(5);
  std::chrono::nanoseconds maxRetryDelay = std::chrono::seconds(900);
  // From waiting for a request (also between requests on a kept-alive
  // connection) to its complete header.
  std::chrono::nanoseconds readHeaderTimeout = std::chrono::seconds(5);
  // From the end of the header to the end of the body (and trailer).
  std::chrono::nanoseconds readBodyTimeout = std::chrono::seconds(10);
  // For sending one response.
  std::chrono::nanoseconds writeTimeout = std::chrono::seconds(10);
  // Time that requests in progress get to finish once the context ends.
  std::chrono::nanoseconds shutdownTimeout = std::chrono::seconds(5);
  // The request line with the header fields; also bounds a chunked body's
  // trailer and chunk lines.
  size_t maxHeaderBytes = 1 << 20;
  size_t maxBodyBytes = 1 << 20;
  // Connections served at once; never more than a quarter of the process's
  // descriptor limit. A connection beyond the cap closes the one that has
  // waited longest for its request (or the new one, when every other is
  // being answered).
  size_t maxConnections = 128;
  // Threads that run handlers (never the I/O thread).
  int handlerThreads = 4;
};

// Reads the requests of one connection, one after the other, from the bytes
// the connection delivers, with the server's limits. Nothing that arrives
// throws: every input ends in a request, a wait for more bytes, or a failure
// that names the status to answer.
class RequestReader {
 public:
  enum class State { kNeedMore, kDone, kFailed };

  explicit RequestReader(const ServerOptions& opts);

  // Starts the next request; bytes read past the previous one are kept.
  void Next();
  // Room for the next read; never empty while the request is unfinished.
  boost::asio::mutable_buffer Prepare();
  // n bytes were read into the room Prepare gave: parses what has arrived.
  State Commit(size_t n);
  // Parses the bytes already buffered (a pipelined request after Next).
  State Parse();
  // The peer closed its side before the request was complete.
  State End();

  // The header is complete (the body may still be on its way).
  bool HeaderDone() const;
  // After kFailed: the status to answer (400, 413 or 431), or 0 when there
  // is nobody to answer (the peer closed); and what went wrong.
  int FailureStatus() const { return failureStatus_; }
  const std::string& Failure() const { return failure_; }
  // After kDone: the request.
  Request Release();

 private:
  State Fail(int status, std::string why);

  size_t maxHeaderBytes_;
  size_t maxBodyBytes_;
  size_t headerBytes_ = 0;  // of the request being read
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  State state_ = State::kNeedMore;
  int failureStatus_ = 0;
  std::string failure_;
};

// Returned by an attempt whose listener was closed by a shutdown.
extern const errors::Error ErrServerClosed;

class Server {
 public:
  virtual ~Server() = default;
  // Serves until ctx ends, retrying a failed start with a growing delay.
  // Success after a clean stop; "server start context error: %w" with ctx's
  // error when ctx ended and the last attempt failed (a listen failure, or
  // requests in progress that did not finish within the shutdown time-out).
  virtual errors::Error Start(const context::Context& ctx) = 0;
};

std::unique_ptr<Server> NewServer(ServerOptions opts, ServeMux mux);

}  // namespace vek::api
