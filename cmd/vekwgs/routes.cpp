// The control API's route table and its handlers.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/printf.h>

#include "base/json/json.h"
#include "base/textlog/textlog.h"
#include "cmd/vekwgs/logging.h"
#include "cmd/vekwgs/panic_crash.h"
#include "cmd/vekwgs/records.h"
#include "cmd/vekwgs/reply.h"
#include "cmd/vekwgs/server.h"
#include "cmd/vekwgs/signature.h"

namespace vek::wgs {
namespace {

constexpr const char* kTextContentType = "text/plain; charset=utf-8";
constexpr const char* kCompactJSONContentType = "application/json";

// The request's context inside a handler.
struct Call {
  // The members are borrowed references: a Call is built for a single handler run and must not be
  // kept after it.
  Provider& p;
  const ServerSettings& settings;
  const ControlRequest& req;
  ControlResponse& w;
};

// Writes v as JSON followed by a line feed with the JSON content type.
void JSONError(ControlResponse& w, const json::Value& v, int status) {
  w.contentType = kJSONContentType;
  w.body = jsonReplyBody(v);
  w.status = status;
}

// The HTTP status and the record's code are independent. A body that does not decode is answered
// with status 400 everywhere, but with error_code 1001 on /vantor/list and
// /url_filtering/exclude_domains and 1002 on the other routes.
void bldSndJSONError(ControlResponse& w, int status, int64_t code, std::string description) {
  JSONError(w, json::ToValue(bldJSONError(code, std::move(description))), status);
}

void emptyOK(ControlResponse& w) {
  w.status = 200;
  w.contentType.clear();
  w.body.clear();
}

// Sends v as JSON and a line feed (content type text/plain); when it cannot
// be encoded, logs failLog with the error and answers 500 with failCode.
void sendJSON(ControlResponse& w, const json::Value& v, textlog::FormatString<std::string> failLog, int64_t failCode) {
  // Encoded before w is touched, so a failure goes out as a clean 500 and not as a half-built 200.
  auto enc = json::Encode(v);
  if (!enc) {
    textlog::Error(failLog, enc.error().Message());
    bldSndJSONError(w, 500, failCode, enc.error().Message());
    return;
  }
  w.status = 200;
  w.contentType = kTextContentType;
  w.body = *enc + "\n";
}

// Decodes the first JSON value of the body into out.
template <class T>
errors::Error decodeBody(const std::string& body, T& out) {
  auto v = json::DecodeFirst(body);
  if (!v) return v.error();
  // These three records have their own FromValue in records.cpp, which decodes base64 or adds the
  // 16-bit range checks. The generic decoder would skip those checks: a proxy_listen_port of 70000
  // fits the record's int64_t and is refused only by the uint16_t of proxyWire. A further record
  // with its own FromValue has to be added to this list.
  if constexpr (std::is_same_v<T, DomainFilterDetail> || std::is_same_v<T, EndUserServiceTunnelConfig> ||
                std::is_same_v<T, BaseConfig>) {
    return FromValue(*v, out);
  } else {
    return json::FromValue(*v, out);
  }
}

enum class LogAt { kInfo, kError };

void wrongMethod(const Call& c, textlog::FormatString<std::string> text, LogAt level = LogAt::kError) {
  // Formatted once so that the log line and the reply carry the same text, for example "got
  // unsupported request method:PUT" with status 405 and error_code 1002.
  std::string why = textlog::Sprintf(text, c.req.method);
  if (level == LogAt::kInfo) textlog::Info("%s", why);
  else textlog::Error("%s", why);
  bldSndJSONError(c.w, 405, kErrBadRequest, why);
}

// A provider result: a non-zero code is logged with failLog and the whole
// record goes out with 500. True when the code is 0.
bool providerOK(const Call& c, const JsonErrResponse& r, textlog::FormatString<std::string> failLog) {
  // On true nothing has been written and the caller still owes the reply. On false the reply is
  // complete and the caller must simply return.
  if (r.error_code == 0) return true;
  auto v = json::ToValue(r);
  textlog::Error(failLog, plusV(v));
  JSONError(c.w, v, 500);
  return false;
}

constexpr textlog::FormatString<std::string> kMethodText = "got unsupported request method:%s";
constexpr textlog::FormatString<std::string> kRecievedMethodText = "Recieved unsupported request method:%s";

void tunConfig(const Call& c) {
  if (c.req.method == "GET") {
    textlog::Info("Getting tunnel configuration");
    // Redacted before the conversion, so v can go into the reply and also into the error log
    // below.
    auto v = json::ToValue(servicetunnel::Redacted(c.p.GetServiceTunnelConfig(), servicetunnel::kRedactedReply));
    auto enc = json::Encode(v);
    if (!enc) {
      textlog::Error("Error in tunnel config response marshal, config: %s, err: %s", plusV(v), enc.error().Message());
      bldSndJSONError(c.w, 500, kErrEncodeReply, enc.error().Message());
      return;
    }
    c.w.status = 200;
    c.w.contentType = kCompactJSONContentType;
    // Unlike sendJSON, this route sends application/json without a closing line feed, here and in
    // the POST branch.
    c.w.body = *enc;
    return;
  }
  if (c.req.method == "POST") {
    textlog::Info("Setting tunnel configuration");
    EndUserServiceTunnelConfig cfg;
    // After an error cfg must not be used: the record is filled first and the range check runs
    // after it, so cfg may already hold the refused values.
    if (auto err = decodeBody(c.req.body, cfg)) {
      textlog::Error("Failed to decode tunnel configuration, err: %s", err.Message());
      bldSndJSONError(c.w, 400, kErrBadRequest, err.Message());
      return;
    }
    JsonErrResponse r = c.p.SetupTunnels(cfg);
    if (!providerOK(c, r, "Configuration of tunnel failed, eResp: %s")) return;
    // Success returns the provider's whole record, data and metadata included, where the other
    // routes that check a provider record answer with an empty 200 or the current setting.
    auto enc = json::Encode(json::ToValue(r));
    if (!enc) {
      // The configuration as received holds the private key: log it redacted.
      textlog::Error("Error in setup tunnel response marshal, config: %s, err: %s",
                     describe(servicetunnel::Redacted(cfg, servicetunnel::kRedactedReply)), enc.error().Message());
      bldSndJSONError(c.w, 500, kErrEncodeReply, enc.error().Message());
      return;
    }
    c.w.status = 200;
    c.w.contentType = kCompactJSONContentType;
    c.w.body = *enc;
    return;
  }
  // The one route that logs an unsupported method at info level; the others keep the error
  // default.
  wrongMethod(c, kMethodText, LogAt::kInfo);
}

void tunDelete(const Call& c) {
  textlog::Info("Tunnel deletion ........");
  // No result is taken from the provider, so the reply is the empty 200 whenever this call
  // returns.
  c.p.DeleteTunnels();
  emptyOK(c.w);
}

// Asks the provider nothing, so the answer shows that requests are being served and says nothing
// about the tunnel.
void tunTestme(const Call& c) {
  c.w.status = 200;
  c.w.contentType = kTextContentType;
  c.w.body = "korvath-vek-wgs v1.0.0";
  textlog::Info("Responding to alive check request");
}

void tunTunnelStatus(const Call& c) {
  if (c.req.method != "GET") return wrongMethod(c, kMethodText);
  textlog::Info("Tunnel status endpoint called");
  // Read once, so the status that is logged is the same one that is sent.
  auto v = json::ToValue(c.p.HandleTunnelStatus());
  textlog::Info("Tunnel status: %s", plusV(v));
  sendJSON(c.w, v, "Failed to get the tunnel status, err:%s", kErrEncodeReply);
}

void tunBaseConfig(const Call& c) {
  if (c.req.method == "GET") {
    textlog::Info("Received GET base configuration");
    sendJSON(c.w, json::ToValue(c.p.GetBaseConfig()), "Failed to encode base config, err: %s", kErrBadRequest);
    return;
  }
  if (c.req.method == "POST") {
    textlog::Info("Received POST base configuration");
    BaseConfig cfg;
    if (auto err = decodeBody(c.req.body, cfg)) {
      textlog::Error("Failed to decode base configuration, err:%s", err.Message());
      bldSndJSONError(c.w, 400, kErrBadRequest, err.Message());
      return;
    }
    // The provider's record is sent only on failure; on success it is dropped and the reply has no
    // body.
    if (!providerOK(c, c.p.HandleBaseConfig(cfg), "Base configuration failed, eResp: %s")) return;
    emptyOK(c.w);
    return;
  }
  wrongMethod(c, kMethodText);
}

void discoveryDomains(const Call& c) {
  if (c.req.method != "GET") return wrongMethod(c, "unsupported http method in discovery domains: %s");
  // Two separate takes: a name recorded in between is reported next time
  // with the time stamp 0.
  auto list = c.p.GetAppDiscoveryDomainList();
  auto times = c.p.GetAppDiscoveryDomainAccessTimes();
  const bool logIt = c.p.IsDnsFilterEnabled() && !list.empty();
  if (logIt) textlog::Info("GET /discovery/domains, len = %d", list.size());
  DiscoveryDomains out;
  if (!list.empty()) {
    // Creates the vector inside the optional, which reserve and push_back need. An empty list
    // skips this, so "data" goes out as null and not as [].
    out.Data.emplace();
    out.Data->reserve(list.size());
    for (const auto& [domain, _] : list) {
      // The list decides what is reported: a name found only in times does not appear in this
      // reply.
      auto it = times.find(domain);
      out.Data->push_back({domain, it == times.end() ? 0 : it->second});
    }
  }
  auto v = json::ToValue(out);
  if (logIt) textlog::Info("GET /discovery/domains, result = %s", plusV(v["data"], false));
  sendJSON(c.w, v, "Failed to encode discovery domains, err: %s", kErrBadRequest);
}

void vantorList(const Call& c) {
  if (c.req.method != "POST") return wrongMethod(c, kMethodText);
  textlog::Info("Update Vantor FQDN called");
  VantorAddressList list;
  if (auto err = decodeBody(c.req.body, list)) {
    textlog::Error("Failed to decode Vantor FQDN list, err:%s", err.Message());
    bldSndJSONError(c.w, 400, kErrInvalidContent, err.Message());
    return;
  }
  // A null list becomes an empty one, so the provider is still called and is told that there are
  // no names.
  c.p.VntFQDNsHandler(list.VantorAddress.value_or(std::vector<std::string>{}));
  emptyOK(c.w);
}

void tunBaseConfigStatus(const Call& c) {
  if (c.req.method != "GET") return wrongMethod(c, kRecievedMethodText);
  textlog::Info("Received GET base configuration status");
  auto v = json::ToValue(c.p.HandleBaseConfigStatus());
  textlog::Info("status: %s", plusV(v));
  sendJSON(c.w, v, "Failed to encode base configuration status, err: %s", kErrBadRequest);
}

void tunContinuousPing(const Call& c) {
  if (c.req.method == "GET") {
    textlog::Info("Received GET continuous ping configuration");
    auto v = json::ToValue(c.p.GetContinuousPing());
    textlog::Info("Continuous ping config: %s", plusV(v));
    sendJSON(c.w, v, "Failed to encode continuous ping config, err: %s", kErrBadRequest);
    return;
  }
  if (c.req.method == "POST") {
    ContinuousPingConfig cfg;
    // An interval of 300 does not fit the record's uint8_t, so it ends here with a 400 and the
    // provider's setting stays as it was.
    if (auto err = decodeBody(c.req.body, cfg)) {
      bldSndJSONError(c.w, 400, kErrBadRequest, err.Message());
      return;
    }
    textlog::Info("Received POST request for continuous ping: %s", plusV(json::ToValue(cfg)));
    if (!providerOK(c, c.p.SetContinuousPing(cfg), "Continuous ping configuration failed, eResp: %s")) return;
    // Read back from the provider instead of echoing cfg, so the client sees the setting now in
    // force.
    sendJSON(c.w, json::ToValue(c.p.GetContinuousPing()), "Failed to encode continuous ping config, err: %s",
             kErrEncodeReply);
    return;
  }
  wrongMethod(c, kRecievedMethodText);
}

void discoveryFilter(const Call& c) {
  if (c.req.method != "POST") return wrongMethod(c, "Unsupported http method in discovery filters: %s");
  DomainFilterDetail detail;
  if (auto err = decodeBody(c.req.body, detail)) {
    textlog::Error("Failed to decode domain filter, err: %s", err.Message());
    bldSndJSONError(c.w, 400, kErrBadRequest, err.Message());
    return;
  }
  // The data is already decoded here, so the length counts raw bytes: the text "AAEC" is logged as
  // 3, not 4.
  textlog::Info("Got POST domain filter request: len = %d", detail.Data.size());
  // Text that is not base64 was refused above with 400; bytes that decode but that the provider
  // does not accept as a filter give 500.
  if (auto err = c.p.SetAppDiscoveryDomainBloomFilter(detail.Data)) {
    textlog::Error("Failed to deserialize bloom filter, err: %s", err.Message());
    bldSndJSONError(c.w, 500, kErrBadRequest, err.Message());
    return;
  }
  emptyOK(c.w);
}

void urlFilteringExcludeDomains(const Call& c) {
  if (c.req.method != "POST") return wrongMethod(c, kRecievedMethodText);
  textlog::Info("Update url-filter exclude domains called");
  URLFilterExcDomains domains;
  if (auto err = decodeBody(c.req.body, domains)) {
    textlog::Error("Failed to decode url-filter exclude domains, err:%s", err.Message());
    bldSndJSONError(c.w, 400, kErrInvalidContent, err.Message());
    return;
  }
  c.p.URLFilterExcDomainsHandler(domains);
  emptyOK(c.w);
}

void tunWebTunnel(const Call& c) {
  if (c.req.method != "POST") return wrongMethod(c, kMethodText);
  WebTunnelConfig cfg;
  if (auto err = decodeBody(c.req.body, cfg)) {
    textlog::Error("Failed to decode tunnel configuration, err: %s", err.Message());
    bldSndJSONError(c.w, 400, kErrBadRequest, err.Message());
    return;
  }
  if (!providerOK(c, c.p.HandleWebTunnel(cfg), "Web tunnel configuration failed, eResp: %s")) return;
  emptyOK(c.w);
}

void tunVekProxyStatus(const Call& c) {
  VEKProxyStatus status{.VEKProxyEnabled = c.p.IsVEKHttpProxyRunning()};
  sendJSON(c.w, json::ToValue(status), "failed to get the vek http proxy status, err:%s", kErrEncodeReply);
}

struct Route {
  // Compared whole with the request's path after the query is cut off, so "/tun/config/" does not
  // match "/tun/config".
  std::string_view path;
  // Logged on arrival, ahead of any signature failure; none when null.
  const char* arrival;
  void (*handle)(const Call&);
};

constexpr Route kRoutes[] = {
    {"/tun/config", "Starting Tunnel Configuration Handler", tunConfig},
    {"/tun/delete", "Delete tunnel configuration called", tunDelete},
    {"/tun/testme", "Keepalive endpoint called", tunTestme},
    {"/tun/tunnelstatus", nullptr, tunTunnelStatus},
    {"/tun/baseconfig", nullptr, tunBaseConfig},
    {"/discovery/domains", nullptr, discoveryDomains},
    {"/vantor/list", nullptr, vantorList},
    {"/tun/baseconfigstatus", nullptr, tunBaseConfigStatus},
    {"/tun/continuousping", nullptr, tunContinuousPing},
    {"/discovery/filter", nullptr, discoveryFilter},
    {"/url_filtering/exclude_domains", nullptr, urlFilteringExcludeDomains},
    {"/tun/webtunnel", "Web tunnel configuration handler", tunWebTunnel},
    {"/tun/vekproxystatus", nullptr, tunVekProxyStatus},
};

// The request URI of a target: the origin form "/a?b" as it is; the absolute
// form "https://host/a?b" without scheme and host.
std::string_view requestURI(std::string_view target) {
  // The result is a view into target, or the literal "/", so the target's text must outlive it.
  if (target.starts_with('/')) return target;
  auto scheme = target.find("://");
  // A target in neither form, such as "*", is passed on unchanged; it equals no route path and
  // ends as a 404.
  if (scheme == std::string_view::npos) return target;
  auto slash = target.find('/', scheme + 3);
  return slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
}

// The route of a request and its request URI, or none.
struct Routed {
  // Points into the static kRoutes table, so it stays valid; uri, in contrast, is a view that
  // depends on the request.
  const Route* route = nullptr;
  std::string_view uri;
};

// Any other path: the HTTP server's plain reply.
ControlResponse notFound() { return {404, kTextContentType, "404 page not found\n"}; }

Routed findRoute(const ControlRequest& req) {
  Routed r;
  r.uri = requestURI(req.target);
  // Without a '?' find gives npos and substr keeps the whole URI; "/tun/config?x=1" gives
  // "/tun/config".
  const std::string_view path = r.uri.substr(0, r.uri.find('?'));
  for (const auto& route : kRoutes) {
    // The loop needs no break, since the paths in the table are distinct and at most one can
    // match.
    if (route.path == path) r.route = &route;
  }
  return r;
}

}  // namespace

// First of the two steps. It uses only the method, target and headers, so it does not need the
// body. An empty optional means that the request may go on to ServeCheckedControlRequest; a
// response is the final answer.
std::optional<ControlResponse> CheckControlRequestHead(const ServerSettings& settings, const ControlRequest& head) {
  const Routed routed = findRoute(head);
  if (routed.route == nullptr) return notFound();
  ControlResponse w;
  // Set as the last statement of the guarded block, so it stays false when that block is cut
  // short.
  bool finished = false;
  panicCrash([&] {
    // The signature covers the request URI, also when the target came in
    // absolute form.
    auto now = settings.now ? settings.now() : std::chrono::system_clock::now();
    auto out = checkSignature(head.method, routed.uri, head.headers, settings.signatureKey, now);
    // The arrival comes first in the log; for a request that anyone could
    // have sent it is written once an episode (one for each route), like the
    // refusal that follows it.
    if (routed.route->arrival) PerEpisode(out.ok(), routed.route).Info("%s", routed.route->arrival);
    logSignatureFailure(out);
    if (!out.ok()) bldSndJSONError(w, out.status, out.code, out.description);
    finished = true;
  });
  // A check that did not run to its end counts as a refusal. Without this line w could still have
  // status 0 and the request would pass as accepted.
  if (!finished) bldSndJSONError(w, 500, kErrBadRequest, "internal error");
  // Status 0 means that nothing above wrote a refusal.
  if (w.status == 0) return std::nullopt;
  return w;
}

// Second step: it does not check the signature, so the caller must first have got an empty
// optional from CheckControlRequestHead for the same request. The route is looked up again because
// the first step does not hand it over.
ControlResponse ServeCheckedControlRequest(Provider& provider, const ServerSettings& settings,
                                           const ControlRequest& req) {
  const Routed routed = findRoute(req);
  if (routed.route == nullptr) return notFound();
  ControlResponse w;
  ControlRequest origin;
  const ControlRequest* in = &req;
  // Comparing lengths is enough, because requestURI returns either the whole target or something
  // shorter. Only an absolute target costs a copy of the request, in which the handler then sees
  // the origin form. The copy is declared outside this block because in still points to it during
  // the handler call.
  if (routed.uri.size() != req.target.size()) {
    origin = req;
    origin.target = std::string(routed.uri);
    in = &origin;
  }
  bool finished = false;
  panicCrash([&] {
    routed.route->handle(Call{provider, settings, *in, w});
    finished = true;
  });
  // A handler that had set a status before it was cut short keeps the response it had written;
  // only an untouched one is replaced.
  if (!finished && w.status == 0) {
    // Never the empty 200 that several routes answer on success.
    bldSndJSONError(w, 500, kErrBadRequest, "internal error");
  }
  // A handler that finishes without choosing a status is answered as a success.
  if (w.status == 0) w.status = 200;
  return w;
}

// Runs both steps for a caller that already has the whole request; the provider is not reached
// when the check refuses.
ControlResponse ServeControlRequest(Provider& provider, const ServerSettings& settings, const ControlRequest& req) {
  if (auto refused = CheckControlRequestHead(settings, req)) return std::move(*refused);
  return ServeCheckedControlRequest(provider, settings, req);
}

}  // namespace vek::wgs
