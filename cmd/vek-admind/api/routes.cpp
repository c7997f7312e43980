/*
 * Maps request paths to handlers and fills in their responses. ServeMux::ServeHTTP picks a handler
 * by path; those registered by NewRoutes first pass through a wrapper that puts a request ID in
 * the context, then one that logs the start and end of the request, and then write into the
 * Response passed by reference. Handlers run on pool threads and share the managers they capture,
 * so the route table has to be complete before serving starts.
 */
#include <chrono>
#include <exception>
#include <utility>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>

#include "cmd/vek-admind/api/api.h"
#include "cmd/vek-admind/ctxutil/ctxutil.h"
#include "cmd/vek-admind/httpclient/url.h"
#include "cmd/vek-admind/logger/logger.h"

namespace vek::api {

namespace http = boost::beast::http;

namespace {

// Sets the content type, the status, then the body.
void writeResponse(Response& w, int status, std::string_view contentType, std::string body) {
  w.set(http::field::content_type, std::string(contentType));
  w.result(static_cast<unsigned>(status));
  w.body() = std::move(body);
  // Derives the length headers from the body, so it has to follow the body assignment.
  w.prepare_payload();
}

// Fallback for WriteJSON. It calls json::Encode itself, because going back through WriteJSON could
// recurse without end if this payload failed to encode too; that case ends in a 500 with an empty
// body.
void writeJSONError(Response& w, const std::string& message) {
  json::Value payload = json::Value::object();
  payload["error"] = message;
  auto encoded = json::Encode(payload);
  if (!encoded) {
    logger::ServerLogger()->Error(context::Background(), "failed to encode error payload",
                                  {logger::Error(encoded.error())});
    writeResponse(w, 500, "application/json", "");
    return;
  }
  writeResponse(w, 500, "application/json", *encoded + "\n");
}

}  // namespace

std::string TargetPath(std::string_view target) {
  if (auto scheme = target.find("://"); !target.starts_with("/") && scheme != std::string_view::npos) {
    auto slash = target.find('/', scheme + 3);
    if (slash == std::string_view::npos) return "/";
    target = target.substr(slash);
  }
  return std::string(target.substr(0, target.find_first_of("?#")));
}

// A missing query, a missing key and an empty value all give "", so callers cannot tell them
// apart. When a key has several values, the first one held is returned.
std::string QueryValue(std::string_view target, std::string_view key) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return "";
  const httpclient::Values values = httpclient::ParseQuery(target.substr(q + 1));
  auto it = values.find(std::string(key));
  return it == values.end() || it->second.empty() ? "" : it->second.front();
}

// Encodes before touching the response, so a failure yields a 500 instead of the requested status
// with a broken body.
void WriteJSON(Response& w, int status, const json::Value& v) {
  auto encoded = json::Encode(v);
  if (!encoded) {
    writeJSONError(w, "error while marshalling json response");
    return;
  }
  writeResponse(w, status, "application/json", *encoded + "\n");
}

void WritePACResponse(Response& w, const std::string& text) {
  writeResponse(w, 200, "application/x-ns-proxy-autoconfig", text);
}

// Registering a path again replaces its handler. There is no lock here.
void ServeMux::HandleFunc(std::string path, HandlerFunc h) { routes_[std::move(path)] = std::move(h); }

void ServeMux::ServeHTTP(const context::Context& ctx, const Request& r, Response& w) const {
  auto it = routes_.find(TargetPath(TargetOf(r)));
  // Matching is exact, so "/health/" does not reach "/health"; it falls to the "/" entry, which
  // serves as the catch-all.
  if (it == routes_.end()) it = routes_.find(std::string_view("/"));
  if (it == routes_.end()) {
    writeResponse(w, 404, "text/plain; charset=utf-8", "404 page not found\n");
    return;
  }
  it->second(ctx, r, w);
}

HandlerFunc RequestIDMiddleware(HandlerFunc next) {
  return [next = std::move(next)](const context::Context& ctx, const Request& r, Response& w) {
    // An ID already in the context is kept, so nested wrapping does not change it midway.
    if (!ctxutil::GetRequestID(ctx).empty()) return next(ctx, r, w);
    next(ctxutil::WithRequestID(ctx, ctxutil::GenerateRequestID()), r, w);
  };
}

HandlerFunc LoggingMiddleware(HandlerFunc next, VouchFunc vouched) {
  return [next = std::move(next), vouched = std::move(vouched)](const context::Context& ctx, const Request& r,
                                                                 Response& w) {
    const auto start = std::chrono::steady_clock::now();
    const std::string method(r.method_string());
    const std::string path = TargetPath(TargetOf(r));
    // An empty vouched counts as false and is not called.
    auto log = logger::PerEpisode(logger::ServerLogger(), vouched && vouched(r));
    log.Info(ctx, "http request started", {logger::String("method", method), logger::String("path", path)});
    // If the handler throws, the completion line is skipped and the exception travels on to the
    // session, which ends the connection without a response.
    next(ctx, r, w);
    log.Info(ctx, "http request completed",
             {logger::String("method", method), logger::String("path", path),
              logger::Int("status code", w.result_int()),
              logger::Duration("duration", std::chrono::steady_clock::now() - start)});
  };
}

HandlerFunc HealthHandler() {
  return [](const context::Context&, const Request&, Response& w) {
    json::Value body = json::Value::object();
    body["message"] = "server is running";
    WriteJSON(w, 200, body);
  };
}

HandlerFunc PACHandler(std::shared_ptr<config::PACConfigManager> pac) {
  return [pac = std::move(pac)](const context::Context&, const Request&, Response& w) {
    // Asked for on each request rather than once at registration.
    std::string text = pac->Get();
    if (text.empty()) text = kDirectPAC;
    WritePACResponse(w, text);
  };
}

HandlerFunc CertUpdateHandler(std::shared_ptr<config::AdminConfigManager> settings, std::shared_ptr<Broadcaster> ipc) {
  return [settings = std::move(settings), ipc = std::move(ipc)](const context::Context& ctx, const Request& r, Response& w) {
    const std::string code = QueryValue(TargetOf(r), "cert_update_code");
    const std::string orgName = settings->Get().orgName;
    // Anyone can send this request, with or without a code.
    if (code.empty() || orgName.empty()) {
      logger::PerEpisode(logger::ServerLogger())
          .Error(ctx, "Missing cert_update_code or orgName for cert_update request.");
      utils::RedirectToFailure(ctx, w);
      return;
    }
    json::Value data = json::Value::object();
    data["certUpdateCode"] = code;
    data["orgName"] = orgName;
    // Both values are known to be non-empty here. The browser is redirected to success after this
    // call without looking at any outcome of it.
    ipc->Broadcast(ctx, "certificate.update", data);
    utils::RedirectToSuccess(ctx, w, settings->RegistrationTrustProviderURL(), false);
  };
}

ServeMux NewRoutes(std::shared_ptr<config::PACConfigManager> pac, std::shared_ptr<config::AdminConfigManager> settings,
                   std::shared_ptr<Broadcaster> ipc, std::shared_ptr<CallbackHandler> callback) {
  auto wrap = [](HandlerFunc h, VouchFunc vouched = {}) {
    // The ID wrapper is outermost, so both log lines get a context that already carries the ID.
    return RequestIDMiddleware(LoggingMiddleware(std::move(h), std::move(vouched)));
  };
  ServeMux mux;
  mux.HandleFunc("/health", wrap(HealthHandler()));
  mux.HandleFunc("/proxy.pac", wrap(PACHandler(std::move(pac))));
  mux.HandleFunc("/cert_update", wrap(CertUpdateHandler(std::move(settings), std::move(ipc))));
  // Copies the pointer; this must come before the handler below moves callback away. Both lambdas
  // then share one CallbackHandler.
  VouchFunc vouched = [callback](const Request& r) { return callback->Vouched(r); };
  mux.HandleFunc("/", wrap(
                          [callback = std::move(callback)](const context::Context& ctx, const Request& r, Response& w) {
                            callback->ServeHTTP(ctx, r, w);
                          },
                          std::move(vouched)));
  return mux;
}

}  // namespace vek::api
