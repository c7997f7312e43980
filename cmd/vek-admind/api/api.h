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
#include <string>
#include <string_view>

#include <boost/beast/http/message.hpp>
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
};

// The login callback used until the sign-in flow is wired in: a request
// without `state` or `code` (the first "#" of the target read as "?") is
// logged as such; every request gets the failure page.
std::shared_ptr<CallbackHandler> NewDefaultCallbackHandler();

// ---- Request helpers ----

// The request's target as a standard string view.
inline std::string_view TargetOf(const Request& r) {
  auto t = r.target();
  return {t.data(), t.size()};
}
// The path of a request target ("/a?b" -> "/a"; "http://host/a?b" -> "/a").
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

// Gives the request a new request id unless ctx already carries one.
HandlerFunc RequestIDMiddleware(HandlerFunc next);
// Logs "http request started" and "http request completed" (with the status
// the handler set) on the server log.
HandlerFunc LoggingMiddleware(HandlerFunc next);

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
// each wrapped in the request-id layer, then the logging layer.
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
  // Time that requests in progress get to finish once the context ends.
  std::chrono::nanoseconds shutdownTimeout = std::chrono::seconds(5);
  size_t maxHeaderBytes = 1 << 20;
  size_t maxBodyBytes = 1 << 20;
  // Threads that run handlers (never the I/O thread).
  int handlerThreads = 4;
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
