/*
 * Turns a path or full URL, a body and extra headers into one HTTP exchange, repeated when no
 * reply comes. The four verb methods all lead to requestWithRetry, which completes the URL,
 * gathers the headers, picks a client for the configured proxy and then loops over the attempts
 * with growing pauses. Settings and token are read from the two managers on every call, so a
 * change applies to the next request. The free functions hold the rules for header spelling,
 * backend hosts and token claims that the client builds on.
 */
#include "cmd/vek-admind/httpclient/httpclient.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <mutex>
#include <random>

#include "base/encoding/encoding.h"
#include "cmd/common/buildinfo/buildinfo.h"
#include "cmd/vek-admind/config/admin_config.h"
#include "cmd/vek-admind/config/token_manager.h"
#include "cmd/vek-admind/httpclient/url.h"
#include "cmd/vek-admind/logger/logger.h"

namespace vek::httpclient {

namespace {

bool isTokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Lower-cased because host names compare without regard to case. An empty result stands for an
// empty or unparseable URL, and IsBackendURL counts it as no match.
std::string hostOf(const std::string& url) {
  if (url.empty()) return "";
  auto u = ParseURL(url);
  if (!u) return "";
  std::string host = u->host;
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  return host;
}

struct tokenClaims {
  std::string device_id;
  static constexpr auto kFields = std::make_tuple(json::Field("device_id", &tokenClaims::device_id));
};

// A 53-bit random fraction in [0, 1).
double randomFraction() {
  // One generator serves all threads, and each draw changes its state, hence the lock.
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard lock(mu);
  // Dropping 11 of the 64 bits leaves 53, which a double holds exactly, so the largest draw stays
  // below 1 instead of rounding up to it.
  return static_cast<double>(gen() >> 11) * 0x1.0p-53;
}

}  // namespace

// ---- bodies and headers ----

Body Body::Bytes(std::string bytes) {
  Body b;
  b.kind_ = Kind::Bytes;
  b.data_ = std::move(bytes);
  return b;
}

Body Body::Upload(std::string bytes) {
  Body b = Bytes(std::move(bytes));
  b.progress_ = true;
  return b;
}

// An encoding failure travels inside the body until requestWithRetry asks for it here, before
// anything is sent.
errors::Error Body::EncodeError() const {
  if (!err_) return {};
  return errors::Errorf("marshal request body: {}", err_);
}

// Capitalises the first letter and each one after a hyphen and lowers the rest: "X-VLM-device-id"
// becomes "X-Vlm-Device-Id". A name with a character outside the token set, such as a space, comes
// back unchanged.
std::string CanonicalHeaderKey(std::string_view name) {
  for (char c : name) {
    if (!isTokenChar(static_cast<unsigned char>(c))) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

// Keeps one entry per header however it was spelled: setting "content-type" while "CONTENT-TYPE"
// is present removes that entry and leaves "Content-Type" with the new value.
void SetHeader(Header& h, std::string_view name, std::string value) {
  std::string key = CanonicalHeaderKey(name);
  for (auto it = h.begin(); it != h.end();) {
    if (it->first != key && CanonicalHeaderKey(it->first) == key) {
      it = h.erase(it);
    } else {
      ++it;
    }
  }
  h[key] = std::move(value);
}

Header BackendHeaders(const std::string& orgID, const std::string& deviceID, const std::string& userAgentID) {
  Header h;
  SetHeader(h, "velmora-org", orgID);
  SetHeader(h, "velmora-app", std::string(buildinfo::Version));
  SetHeader(h, "User-Agent", "KorvathVEK/" + std::string(buildinfo::Version) + " (vek-admind; linux/amd64)");
  if (!deviceID.empty()) SetHeader(h, "X-Vlm-Device-Id", deviceID);
  if (!userAgentID.empty()) SetHeader(h, "X-Vlm-User-Agent-Id", userAgentID);
  return h;
}

// Whole hosts must be equal, so a subdomain of a backend does not match. getHeaders relies on this
// to add the organisation and device headers for the configured backends only.
bool IsBackendURL(const std::string& url, const std::vector<std::string>& backendURLs) {
  std::string host = hostOf(url);
  if (host.empty()) return false;
  return std::any_of(backendURLs.begin(), backendURLs.end(), [&](const std::string& b) {
    std::string other = hostOf(b);
    return !other.empty() && other == host;
  });
}

// Accepts exactly three dot-separated parts and reads the middle one: in "aa.bbb.c" the dots are
// at 2 and 6, so three characters from position 3 are decoded. Any failure gives an empty id, for
// which BackendHeaders leaves the device header out.
std::string DeviceIDFromToken(const std::string& token) {
  auto first = token.find('.');
  if (first == std::string::npos) return "";
  auto second = token.find('.', first + 1);
  if (second == std::string::npos || token.find('.', second + 1) != std::string::npos) return "";
  auto payload = encoding::DecodeBase64(std::string_view(token).substr(first + 1, second - first - 1),
                                        encoding::Base64::kRawURL);
  if (!payload) return "";
  auto v = json::Parse(*payload);
  if (!v || !v->is_object()) return "";
  tokenClaims claims;
  if (json::FromValue(*v, claims)) return "";
  return claims.device_id;
}

// Cuts at the first "?" or "#" so that query values stay out of the request log line; without
// either, the whole URL is kept.
std::string RedactURL(std::string_view url) { return std::string(url.substr(0, url.find_first_of("?#"))); }

// ---- the REST client ----

std::chrono::milliseconds getBackoffDelayMs(int k) {
  // The base doubles with k, and the factor spreads it by a fifth either way so that clients do
  // not retry in step: k = 1 gives about 800 to 1200 ms, k = 2 about 1600 to 2400 ms. Values of k
  // below 1 count as 1.
  double base = std::ldexp(1000.0, std::max(k, 1) - 1);
  double f = 0.8 + 0.4 * randomFraction();
  return std::chrono::milliseconds(static_cast<int64_t>(base * f));
}

// Either manager may be null; the methods then work with empty settings or without a device id.
restapiClient::restapiClient(RESTAPIClientConfig config, std::shared_ptr<config::AdminConfigManager> adminConfigManager,
                             std::shared_ptr<config::TokenManager> tokenManager)
    : config_(std::move(config)),
      adminConfigManager_(std::move(adminConfigManager)),
      tokenManager_(std::move(tokenManager)) {}

std::string restapiClient::getURL(const context::Context& ctx, const std::string& path) const {
  if (path.starts_with("https://") || path.starts_with("http://")) return path;
  std::string helmDeck = adminConfigManager_ ? adminConfigManager_->Get().helmDeckUrl : "";
  auto u = ParseURL(helmDeck);
  if (!u) {
    logger::ServerLogger()->Error(ctx, "failed to parse helm deck URL", {logger::Error(u.error())});
    return path;
  }
  // Only the scheme and host of the configured URL are used; a path of its own is dropped.
  return u->scheme + "://" + u->host + path;
}

Header restapiClient::getHeaders(const std::string& url, const Header& headers) const {
  Header h;
  SetHeader(h, "Content-Type", "application/json");
  config::AdminConfig cfg = adminConfigManager_ ? adminConfigManager_->Get() : config::AdminConfig{};
  if (IsBackendURL(url, {cfg.helmDeckUrl, cfg.trustProviderUrl})) {
    std::string deviceID = tokenManager_ ? DeviceIDFromToken(tokenManager_->GetTokens().reporting) : "";
    for (auto& [name, value] : BackendHeaders(cfg.orgId, deviceID, config_.UserAgentID)) SetHeader(h, name, value);
  }
  // The caller's headers go in last, so they replace the default content type and the backend
  // headers of the same name.
  for (const auto& [name, value] : headers) SetHeader(h, name, value);
  return h;
}

std::shared_ptr<HTTPClient> restapiClient::getHTTPClient(const context::Context& ctx) {
  std::string proxy = adminConfigManager_ ? adminConfigManager_->Get().proxy : "";
  {
    std::shared_lock lock(clientCacheMu_);
    if (auto it = clientCache_.find(proxy); it != clientCache_.end()) return it->second;
  }
  // Built without holding the lock, so that other requests need not wait. Two threads may
  // therefore build a client for the same proxy; the later one stays in the cache, and the shared
  // pointer keeps the earlier alive for its user.
  auto client = BuildProxyHTTPClient(ctx, proxy, config_.Timeout);
  std::unique_lock lock(clientCacheMu_);
  clientCache_[proxy] = client;
  return client;
}

Result<Reply> restapiClient::requestWithRetry(const context::Context& ctx, const std::string& method,
                                              const std::string& path, const Body& body, const Header& headers) {
  std::string url = getURL(ctx, path);
  logger::ServerLogger()->Info(ctx, "request", {logger::String("method", method), logger::String("url", RedactURL(url))});
  if (url.empty()) return Fail(errors::New("invalid URL: HelmDeckURL not configured"));
  if (auto err = body.EncodeError()) return Fail(errors::Errorf("error in marshaling request body: {}", err));

  // The request and client are settled once before the loop, so a token or proxy changed during a
  // pause does not affect the remaining attempts.
  Request req;
  req.method = method;
  req.url = url;
  req.hasBody = body.kind() != Body::Kind::None;
  req.body = body.data();
  req.boundByProgress = body.boundByProgress();
  req.headers = getHeaders(url, headers);
  auto client = getHTTPClient(ctx);

  // MaxRetries counts all attempts, the first included; 0 selects 3, which means at most two
  // pauses.
  int attempts = config_.MaxRetries == 0 ? 3 : config_.MaxRetries;
  for (int k = 1; k <= attempts; ++k) {
    if (ctx.Done()) return Fail(errors::Errorf("context cancelled before request: {}", ctx.Err()));
    if (k >= 2) {
      auto delay = getBackoffDelayMs(k - 1);
      auto scaled = std::chrono::milliseconds(static_cast<int64_t>(static_cast<double>(delay.count()) * backoffScale_));
      // A true result means the context ended during the pause, so no further attempt is made.
      if (ctx.WaitFor(scaled)) return Fail(errors::Errorf("context cancelled during retry: {}", ctx.Err()));
    }
    // The URL stays the same between attempts, so one that does not parse ends the call on the
    // first pass.
    if (auto u = ParseURL(url); !u) return Fail(errors::Errorf("failed to create request: {}", u.error()));
    auto resp = client->Do(ctx, req);
    // Any reply ends the loop whatever its status, so callers must check the status themselves;
    // only a failed exchange is repeated.
    if (resp) return Reply{resp->status, std::move(resp->body)};
  }
  return Fail(errors::New("max retries reached"));
}

Result<Reply> restapiClient::Delete(const context::Context& ctx, const std::string& url, const Header& headers) {
  return requestWithRetry(ctx, "DELETE", url, Body::None(), headers);
}

Result<Reply> restapiClient::Get(const context::Context& ctx, const std::string& url, const Header& headers) {
  return requestWithRetry(ctx, "GET", url, Body::None(), headers);
}

Result<Reply> restapiClient::Post(const context::Context& ctx, const std::string& url, const Body& body,
                                  const Header& headers) {
  return requestWithRetry(ctx, "POST", url, body, headers);
}

Result<Reply> restapiClient::Put(const context::Context& ctx, const std::string& url, const Body& body,
                                 const Header& headers) {
  return requestWithRetry(ctx, "PUT", url, body, headers);
}

std::shared_ptr<Client> NewRESTAPIClient(RESTAPIClientConfig config,
                                         std::shared_ptr<config::AdminConfigManager> adminConfigManager,
                                         std::shared_ptr<config::TokenManager> tokenManager) {
  return std::make_shared<restapiClient>(std::move(config), std::move(adminConfigManager), std::move(tokenManager));
}

}  // namespace vek::httpclient
