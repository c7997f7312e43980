/*
 * Binds the cloud's REST calls to typed results. A binding builds a path or full URL and a body,
 * and exchange sends them through the shared client and has ParseResponse judge the status. The
 * reply is then decoded by call, unwrapped from its data envelope by callEnvelope, or dropped by
 * send. GetStagedReportingToken alone goes around the shared client, because it must present a
 * client certificate. Failures come back as errors worded by the binding's Messages, and the
 * concrete classes stay hidden behind the factory functions at the end.
 */
#include "cmd/vek-admind/httpclient/velmora/velmora.h"

#include <algorithm>
#include <cctype>

#include "cmd/common/constant/fixed_hosts.h"
#include "cmd/common/customerror/customerror.h"
#include "cmd/vek-admind/config/admin_config.h"
#include "cmd/vek-admind/config/token_manager.h"
#include "cmd/vek-admind/httpclient/url.h"
#include "cmd/vek-admind/logger/logger.h"

namespace vek::velmora {

using httpclient::Body;
using httpclient::Header;

// Turns an HTTP status into an error, empty for 200 to 299, and writes the log entry. The log gets
// the redacted URL, while the returned API error is built from the URL, status and body as
// received. logBody matters only in the success branch.
errors::Error ParseResponse(const context::Context& ctx, const std::string& url, int status, const std::string& body,
                            bool logBody) {
  std::string shown = httpclient::RedactURL(url);
  if (status >= 200 && status <= 299) {
    if (logBody) {
      logger::APILogger()->Debug(ctx, "success response",
                                 {logger::String("url", shown), logger::String("response", body)});
    } else {
      logger::APILogger()->Debug(ctx, "success response", {logger::String("url", shown)});
    }
    return {};
  }
  // Returned before any logging, so a throttled call leaves no warning here and yields a fixed
  // error value instead of one built from the reply.
  if (status == 429) return customerror::ErrTooManyRequests;
  auto parsed = json::Parse(body);
  // Only a JSON object can take the two extra keys. Arrays, plain values and text that does not
  // parse are logged as a string in the other branch.
  if (parsed && parsed->is_object()) {
    json::Value data = std::move(*parsed);
    // A url or status member sent by the server is overwritten in the log entry; body itself is
    // untouched, so the error below still carries the original text.
    data["url"] = shown;
    data["status"] = status;
    logger::ServerLogger()->Warn(ctx, "failure in API request", {logger::Any("error_data", std::move(data))});
  } else {
    logger::ServerLogger()->Warn(ctx, "failure in API request",
                                 {logger::String("url", shown), logger::Int("statusCode", status),
                                  logger::String("response", body)});
  }
  return customerror::NewAPIError(url, status, body);
}

namespace {

// The decoding rules of the replies: the whole body as one JSON value, or
// only its first value with anything after it ignored.
template <class T>
errors::Error decodeWhole(const std::string& body, T& out) {
  return json::Unmarshal(body, out);
}

// Parsing and conversion are separate steps here, and either can fail: first the text has to yield
// a JSON value, then that value has to fit T.
template <class T>
errors::Error decodeFirst(const std::string& body, T& out) {
  auto v = json::DecodeFirst(body);
  if (!v) return v.error();
  return json::FromValue(*v, out);
}

// Reads the token anew for each request, so a token replaced in the manager is used from the next
// call on. It is sent as it stands, with no scheme word in front. Without a manager the header is
// set with an empty value.
Header tokenHeader(const TokenManagerPtr& tokenManager) {
  Header h;
  httpclient::SetHeader(h, "Authorization", tokenManager ? tokenManager->GetTokens().reporting : "");
  return h;
}

// The messages of one binding: the REST client failed, the status check
// failed, the reply did not decode.
struct Messages {
  // Each text that gets used is a format string with one {} for the underlying error. Bindings
  // that decode nothing leave decode empty.
  const char* call;
  const char* status;
  const char* decode;
};

// Sends through the client and checks the status; the reply body on success.
Result<std::string> exchange(const context::Context& ctx, const ClientPtr& client, const std::string& method,
                             const std::string& url, const Body& body, const Header& headers, const Messages& m,
                             bool logBody = true) {
  // Starts as a placeholder and is assigned in exactly one branch. The body goes out with POST and
  // PUT only, and a method name other than GET, POST or PUT ends up as a DELETE, so a new verb
  // needs its own branch.
  Result<httpclient::Reply> reply;
  if (method == "GET") {
    reply = client->Get(ctx, url, headers);
  } else if (method == "POST") {
    reply = client->Post(ctx, url, body, headers);
  } else if (method == "PUT") {
    reply = client->Put(ctx, url, body, headers);
  } else {
    reply = client->Delete(ctx, url, headers);
  }
  // fmt::runtime is required since the format text comes from a variable and cannot be checked at
  // compile time. A mistake in a message therefore shows up only when that error occurs.
  if (!reply) return Fail(errors::Errorf(fmt::runtime(m.call), reply.error()));
  if (auto err = ParseResponse(ctx, url, reply->status, reply->body, logBody)) {
    return Fail(errors::Errorf(fmt::runtime(m.status), err));
  }
  // Moved out of the local reply, which spares a copy of a possibly large body.
  return std::move(reply->body);
}

// A binding with the token and a reply to decode.
template <class T, bool kFirstValue>
Result<T> call(const context::Context& ctx, const TokenManagerPtr& tokens, const ClientPtr& client,
               const std::string& method, const std::string& path, const Body& body, const Messages& m) {
  // The path is handed on without a host, unlike the bindings that build a full URL and call
  // exchange themselves. Errors from exchange already carry their message and are passed up
  // unwrapped.
  auto reply = exchange(ctx, client, method, path, body, tokenHeader(tokens), m);
  if (!reply) return Fail(reply.error());
  // Value-initialised, so plain members that the decoder does not set hold zero or their defaults
  // instead of garbage.
  T out{};
  errors::Error err = kFirstValue ? decodeFirst(*reply, out) : decodeWhole(*reply, out);
  if (err) return Fail(errors::Errorf(fmt::runtime(m.decode), err));
  return out;
}

// For replies of the form {"data": ...}: decodes the envelope around T and hands out only the
// inner value. Endpoints that answer with a bare array use call directly.
template <class T, bool kFirstValue>
Result<T> callEnvelope(const context::Context& ctx, const TokenManagerPtr& tokens, const ClientPtr& client,
                       const std::string& method, const std::string& path, const Body& body, const Messages& m) {
  auto r = call<APIResponseV2<T>, kFirstValue>(ctx, tokens, client, method, path, body, m);
  if (!r) return Fail(r.error());
  return std::move(r->data);
}

// For requests where only success matters. The reply body has been logged and checked by exchange
// and is then discarded.
errors::Error send(const context::Context& ctx, const TokenManagerPtr& tokens, const ClientPtr& client,
                   const std::string& method, const std::string& path, const Body& body, const Messages& m) {
  auto r = exchange(ctx, client, method, path, body, tokenHeader(tokens), m);
  return r ? errors::Error() : r.error();
}

// Names for the kFirstValue argument, so that a binding shows which decoding rule it picks. kFirst
// tolerates text behind the first JSON value, where kWhole wants the body to be one value and
// nothing else.
constexpr bool kFirst = true;
constexpr bool kWhole = false;

// Shared members and constructor of the bindings that need just these two objects. They inherit it
// privately and take over the constructor with a using declaration, which is why the factories can
// pass both arguments straight on.
struct base {
  base(TokenManagerPtr t, ClientPtr c) : tokenManager(std::move(t)), client(std::move(c)) {}
  TokenManagerPtr tokenManager;
  ClientPtr client;
};

class archiveAPI final : public ArchiveAPI, base {
 public:
  using base::base;
  errors::Error Upload(const context::Context& ctx, const std::string& url, std::string archive) override {
    // Only the content type is set. The reporting token is not added to this request, so the given
    // URL has to be sufficient by itself for the upload.
    Header h;
    httpclient::SetHeader(h, "Content-Type", "application/zip");
    // The archive is taken by value and moved into the body, so a caller that moves it in avoids
    // holding the zip twice in memory.
    auto r = exchange(ctx, client, "PUT", url, Body::Upload(std::move(archive)), h,
                      {"error uploading archive: {}", "error while uploading archive: {}", ""});
    return r ? errors::Error() : r.error();
  }
};

class certificateAPI final : public CertificateAPI, base {
 public:
  using base::base;
  Result<CACertificateResponse> GetCACerts(const context::Context& ctx, const std::string& helmDeckURL,
                                           const std::string& orgID) override {
    auto u = httpclient::ParseURL(helmDeckURL);
    if (!u) return Fail(errors::Errorf("invalid helmDeckURL: {}", u.error()));
    // Appends to the path already in the URL. With path /deck, query b=1 and organisation 7 the
    // request goes to /deck/ca_certs?b=1&org_id=7.
    u->path = httpclient::JoinPath(u->path, "/ca_certs");
    auto query = httpclient::ParseQuery(u->rawQuery);
    // Assignment, not push_back: an org_id already in the URL is replaced, so the parameter is
    // sent exactly once. The query is decoded and encoded again around this step, which escapes
    // orgID and sorts the keys.
    query["org_id"] = {orgID};
    u->rawQuery = httpclient::EncodeQuery(query);
    // URL::String writes the query only when this flag is set. A URL that came without a query
    // would otherwise lose org_id.
    u->hasQuery = !u->rawQuery.empty();
    Messages m{"error fetching CA certs: {}", "error fetching CA certs: {}", "error unmarshalling CA certs response: {}"};
    // Empty headers, so this call sends no Authorization value from here.
    auto reply = exchange(ctx, client, "GET", u->String(), Body::None(), {}, m);
    if (!reply) return Fail(reply.error());
    CACertificateResponse out;
    if (auto err = decodeFirst(*reply, out)) return Fail(errors::Errorf(fmt::runtime(m.decode), err));
    return out;
  }
};

struct sendFeaturesRequest {
  // Wraps the features in an object with kind, api_version and spec. The feature members lie
  // directly in spec beside the two source keys, not in an object of their own.
  static json::Value Build(const cache::Features& features) {
    json::Value spec = json::Value::object();
    spec["source"] = "VelmoraApp";
    spec["source_type"] = "Velmora";
    json::Value members = json::ToValue(features);
    // Runs after the source keys are set, so a feature member named source or source_type would
    // replace the fixed value.
    for (const auto& el : members.items()) spec[el.key()] = el.value();
    json::Value req = json::Value::object();
    req["kind"] = "VelmoraDeviceFeatures";
    req["api_version"] = std::string(constant::kFeaturesAPIVersion);
    req["spec"] = std::move(spec);
    return req;
  }
};

class featuresAPI final : public FeaturesAPI, base {
 public:
  using base::base;
  Result<cache::ExtendedFactorResponse> GetExtendedFactors(const context::Context& ctx) override {
    return callEnvelope<cache::ExtendedFactorResponse, kWhole>(
        ctx, tokenManager, client, "GET", "/api/v2/enduser_facing/granular_trust/extended_factor", Body::None(),
        {"error while calling get extended factors api: {}", "error while parsing get extended factors api: {}",
         "error unmarshaling extended factors response: {}"});
  }
  Result<std::vector<cache::IntegrationResponse>> GetIntegrations(const context::Context& ctx) override {
    return callEnvelope<std::vector<cache::IntegrationResponse>, kWhole>(
        ctx, tokenManager, client, "GET", "/api/v2/enduser_facing/integration/device_identity_command", Body::None(),
        {"error while calling get integrations api: {}", "error while parsing get integrations api: {}",
         "error unmarshaling integrations response: {}"});
  }
  Result<std::vector<cache::PreferredAppResponse>> GetPreferredApps(const context::Context& ctx) override {
    // This reply is a bare array, hence call instead of callEnvelope. Switching it would make the
    // decoder look for a data member.
    return call<std::vector<cache::PreferredAppResponse>, kWhole>(
        ctx, tokenManager, client, "GET", "/api/v1/fidexa_config/device/org_preferred_apps", Body::None(),
        {"error while calling get preferred apps api: {}", "error while parsing get preferred apps api: {}",
         "error unmarshaling preferred apps response: {}"});
  }
  errors::Error SendAppVersion(const context::Context& ctx, const std::string& version) override {
    return send(ctx, tokenManager, client, "PUT", "/api/v1/enduser_facing/app_version",
                Body::JSON(SendAppVersionReq{version}),
                {"error sending app version: {}", "error sending app version: {}", ""});
  }
  errors::Error SendFeatures(const context::Context& ctx, const cache::Features& features) override {
    return send(ctx, tokenManager, client, "POST", "/api/v1/enduser_facing/device_features",
                Body::JSON(sendFeaturesRequest::Build(features)),
                {"error while calling send features api: {}", "error while parsing send features api: {}", ""});
  }
};

class inboxAPI final : public InboxAPI, base {
 public:
  using base::base;
  Result<InboxRes> GetInbox(const context::Context& ctx) override {
    return callEnvelope<InboxRes, kFirst>(
        ctx, tokenManager, client, "GET", "/api/v2/enduser_facing/inbox", Body::None(),
        {"error fetching inbox: {}", "error while fetching inbox: {}", "error unmarshalling inbox response: {}"});
  }
  Result<GetScriptRes> GetScript(const context::Context& ctx, const std::string& endpoint) override {
    // The endpoint is glued on as text and must begin with a slash: /v2/x becomes /api/v2/x. It is
    // not escaped, so a query string within it survives.
    return callEnvelope<GetScriptRes, kFirst>(
        ctx, tokenManager, client, "GET", "/api" + endpoint, Body::None(),
        {"error fetching script: {}", "error while fetching script: {}", "error unmarshalling script response: {}"});
  }
  errors::Error PostResponse(const context::Context& ctx, const InboxResponse& response) override {
    return send(ctx, tokenManager, client, "POST", "/api/v2/enduser_facing/inbox/response", Body::JSON(response),
                {"error posting response: {}", "error while posting response: {}", ""});
  }
};

// Body of the itp_switch request; kFields maps the members to their JSON keys. SetITPStatus fills
// it by position, so the member order has to stay flag first, code second.
struct itpSwitchRequest {
  bool is_enabled = false;
  std::string itp_disable_code;
  static constexpr auto kFields = std::make_tuple(json::Field("is_enabled", &itpSwitchRequest::is_enabled),
                                                  json::Field("itp_disable_code", &itpSwitchRequest::itp_disable_code));
};

class itpAPI final : public ITPAPI, base {
 public:
  using base::base;
  Result<DeviceRegisterResponse> DeviceRegister(const context::Context& ctx) override {
    // A POST without a body; in this class the request carries nothing but the token header.
    return callEnvelope<DeviceRegisterResponse, kWhole>(
        ctx, tokenManager, client, "POST", "/api/v2/enduser_facing/dnsfilter/device_register", Body::None(),
        {"error while calling device register api: {}", "error while parsing device register api: {}",
         "error unmarshaling Device registration response: {}"});
  }
  Result<VantorsResponse> GetVantors(const context::Context& ctx) override {
    return callEnvelope<VantorsResponse, kFirst>(
        ctx, tokenManager, client, "GET", "/api/v2/enduser_facing/vantors", Body::None(),
        {"error fetching vantors: {}", "error while fetching vantors: {}", "error unmarshalling vantors response: {}"});
  }
  Result<ExcludeDomainsResponse> GetExcludeDomains(const context::Context& ctx) override {
    return callEnvelope<ExcludeDomainsResponse, kFirst>(
        ctx, tokenManager, client, "GET", "/api/v2/enduser_facing/url_filtering/exclude_domains", Body::None(),
        {"error fetching exclude domains: {}", "error while fetching exclude domains : {}",
         "error unmarshalling exclude domains response: {}"});
  }
  errors::Error SetITPStatus(const context::Context& ctx, bool enabled, const std::string& userCode) override {
    // The code is passed along for enabling as well as disabling, and may be empty. Nothing is
    // checked before sending.
    return send(ctx, tokenManager, client, "POST", "/api/v2/enduser_facing/itp_switch",
                Body::JSON(itpSwitchRequest{enabled, userCode}),
                {"error calling itp_switch: {}", "error response from itp_switch: {}", ""});
  }
};

class logsAPI final : public LogsAPI, base {
 public:
  using base::base;
  Result<LogURLResponse> GetLogURL(const context::Context& ctx) override {
    // POST although the call returns data and sends no body; a GET would be a different request to
    // the server.
    return callEnvelope<LogURLResponse, kFirst>(
        ctx, tokenManager, client, "POST", "/api/v2/enduser_facing/logs", Body::None(),
        {"error fetching log url: {}", "error while fetching log url: {}", "error unmarshalling log url response: {}"});
  }
};

class orgAPI final : public OrgAPI, base {
 public:
  using base::base;
  Result<cache::OrgConfigDetails> GetConfigDetails(const context::Context& ctx) override {
    return callEnvelope<cache::OrgConfigDetails, kFirst>(
        ctx, tokenManager, client, "GET", "/api/v2/enduser_facing/config", Body::None(),
        {"error fetching org config details: {}", "error fetching org config details: {}",
         "error unmarshalling org config details response: {}"});
  }
};

// Works on its own copy. The lambda takes unsigned char because tolower is undefined for negative
// values.
std::string lowerText(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

class servicesAPI final : public ServicesAPI, base {
 public:
  using base::base;
  // Collects web origins from the service list. A failed request or an undecodable list fails the
  // whole call, while a single bad entry only costs that entry; an empty result is a valid answer.
  Result<std::vector<std::string>> ListHostedWebServicesWithCorsEnabled(const context::Context& ctx) override {
    auto services = call<std::vector<ServiceDetails>, kWhole>(
        ctx, tokenManager, client, "GET", "/api/v1/enduser_facing/services", Body::None(),
        {"error while calling get services api: {}", "error while parsing get services api: {}",
         "error unmarshaling services response: {}"});
    if (!services) return Fail(services.error());
    std::vector<std::string> sites;
    for (const auto& s : *services) {
      ServiceMetadata meta;
      // Metadata is itself JSON text inside the decoded reply and needs a second parse. On failure
      // the entry is logged and skipped, so the remaining services still count.
      if (auto err = json::Unmarshal(s.Metadata, meta)) {
        logger::ServerLogger()->Error(ctx, "unable to parse enduser services",
                                      {logger::Any("service", json::ToValue(s))});
        continue;
      }
      const auto& t = meta.tags;
      // The type is compared without regard to case, so Web and WEB pass too. Services without
      // CORS are left out even when they are web services.
      if (lowerText(t.service_app_type) != "web" || !s.CorsEnabled) continue;
      if (t.protocol.empty() || t.domain.empty() || t.port.empty()) continue;
      // The port is written even when it is the protocol's default, so https with 443 keeps :443.
      // Code that compares these strings with browser origins has to allow for that. Duplicates
      // are kept, in the order of the reply.
      sites.push_back(t.protocol + "://" + t.domain + ":" + t.port);
    }
    return sites;
  }
};

// ---- registration ----

struct stagedTokenData {
  std::string token;
  static constexpr auto kFields = std::make_tuple(json::Field("token", &stagedTokenData::token));
};
// Together with stagedTokenData this mirrors {"data": {"token": "..."}}, the only part of the
// reply that is read.
struct stagedTokenReply {
  stagedTokenData data;
  static constexpr auto kFields = std::make_tuple(json::Field("data", &stagedTokenReply::data));
};

// The calls used around registration. The first three go through client_ and add no token header;
// the managers and userAgentID_ serve only GetStagedReportingToken, which accepts either manager
// being null.
class registerAPI final : public RegisterAPI {
 public:
  registerAPI(TokenManagerPtr tokenManager, std::shared_ptr<config::AdminConfigManager> adminConfigManager,
              std::string userAgentID, ClientPtr client)
      : tokenManager_(std::move(tokenManager)),
        adminConfigManager_(std::move(adminConfigManager)),
        userAgentID_(std::move(userAgentID)),
        client_(std::move(client)) {}

  Result<DeviceOnlyRes> GetDeviceOnlyCert(const context::Context& ctx, const std::string& helmDeckURL,
                                          const DeviceOnlyReq& req) override {
    auto u = httpclient::ParseURL(helmDeckURL);
    if (!u) return Fail(errors::Errorf("error parsing helm deck url: {}", u.error()));
    // ParseURL accepts relative references such as /path, so a successful parse does not yet prove
    // that there is a scheme and a host to build on.
    if (u->scheme.empty() || u->host.empty()) return Fail(errors::Errorf("invalid helm deck url: {}", helmDeckURL));
    // Keeps only scheme and host with port; path, query and user information of the given URL are
    // dropped. A deck URL with path /deck thus still reaches /api at the root, unlike GetCACerts,
    // which extends the path.
    std::string url = u->scheme + "://" + u->host + "/api/experimental/v2/cert_request/device_only_registration";
    Messages m{"error getting device only cert: {}", "error parsing device only cert response: {}",
               "error unmarshalling device only cert response: {}"};
    // The reply holds the password of the certificate's key file.
    auto reply = exchange(ctx, client_, "POST", url, Body::JSON(req), {}, m, false);
    if (!reply) return Fail(reply.error());
    APIResponseV2<DeviceOnlyRes> out;
    if (auto err = decodeWhole(*reply, out)) return Fail(errors::Errorf(fmt::runtime(m.decode), err));
    return std::move(out.data);
  }

  Result<OrgConfigRes> GetOrgConfig(const context::Context& ctx, const std::string& helmDeckURL,
                                    const std::string& orgID) override {
    Messages m{"error getting org config: {}", "error parsing org config response: {}",
               "error unmarshalling org config response: {}"};
    // Plain text joining, so helmDeckURL must come without a query, a fragment or a trailing
    // slash. orgID is escaped, which keeps a & or # in it from changing the request.
    auto reply = exchange(ctx, client_, "GET", helmDeckURL + "/config?org_id=" + httpclient::QueryEscape(orgID),
                          Body::None(), {}, m);
    if (!reply) return Fail(reply.error());
    OrgConfigRes out;
    if (auto err = decodeWhole(*reply, out)) return Fail(errors::Errorf(fmt::runtime(m.decode), err));
    return out;
  }

  Result<OrgInfoRes> GetOrgInfo(const context::Context& ctx, const std::string& inviteCode) override {
    Messages m{"error getting org info: {}", "error parsing org info response: {}",
               "error unmarshalling org info response: {}"};
    // The host is a constant because no deck URL is known from the arguments, only the invite
    // code. A code typed as a b&c is sent as a+b%26c.
    std::string url = "https://" + std::string(constant::kInviteCodeLookupHost) +
                      "/api/v1/config_url?invite_code=" + httpclient::QueryEscape(inviteCode);
    auto reply = exchange(ctx, client_, "GET", url, Body::None(), {}, m);
    if (!reply) return Fail(reply.error());
    // Decoded straight into the result: this reply and that of GetOrgConfig have no data envelope,
    // unlike the device-only certificate.
    OrgInfoRes out;
    if (auto err = decodeWhole(*reply, out)) return Fail(errors::Errorf(fmt::runtime(m.decode), err));
    return out;
  }

  // Fetches a token by proving possession of the certificate's key in the TLS handshake. The
  // client is made for this one call, since the certificate belongs to its transport and must not
  // leak into other requests.
  Result<std::string> GetStagedReportingToken(const context::Context& ctx, const std::string& baseURL,
                                              const std::string& certPEM, const std::string& keyPEM) override {
    std::string url = baseURL + "/v2/cert_token_response";
    httpclient::Transport transport;
    transport.proxy = httpclient::Transport::Proxy::None;
    transport.clientCertPEM = certPEM;
    transport.clientKeyPEM = keyPEM;
    // One attempt, bounded like one attempt of the REST client.
    auto client = httpclient::NewHTTPClient(httpclient::RESTAPIClientConfig{}.Timeout, std::move(transport));
    // Client construction comes first, so a bad certificate or key is reported ahead of a bad URL.
    if (!client) return Fail(errors::Errorf("error loading client cert and key: {}", client.error()));
    // The parsed URL is thrown away; the parse only gives malformed text its own error message
    // before the request is built.
    if (auto u = httpclient::ParseURL(url); !u) return Fail(errors::Errorf("failed to create request: {}", u.error()));

    // Without a config manager a default config supplies the organisation id, and without a token
    // manager the device id is empty. The request is still sent in both cases.
    config::AdminConfig cfg = adminConfigManager_ ? adminConfigManager_->Get() : config::AdminConfig{};
    std::string deviceID = tokenManager_ ? httpclient::DeviceIDFromToken(tokenManager_->GetTokens().reporting) : "";
    httpclient::Request req;
    req.method = "GET";
    req.url = url;
    req.headers = httpclient::BackendHeaders(cfg.orgId, deviceID, userAgentID_);
    auto resp = (*client)->Do(ctx, req);
    if (!resp) return Fail(errors::Errorf("error getting staged reporting token: {}", resp.error()));
    // This path does not use exchange, so the status check has to be made here. The last argument
    // keeps the token out of the success log.
    if (auto err = ParseResponse(ctx, url, resp->status, resp->body, false)) {
      return Fail(errors::Errorf("error getting staged reporting token: {}", err));
    }
    stagedTokenReply out;
    if (auto err = decodeWhole(resp->body, out)) {
      return Fail(errors::Errorf("error unmarshalling staged reporting token response: {}", err));
    }
    // A reply can decode without error and still bring no token, either because the member is
    // missing or because it is blank. Returning an error here means that a successful result is
    // never an empty string.
    if (out.data.token.empty()) return Fail(errors::Errorf("malformed staged reporting token response: {}", resp->body));
    return out.data.token;
  }

 private:
  TokenManagerPtr tokenManager_;
  std::shared_ptr<config::AdminConfigManager> adminConfigManager_;
  std::string userAgentID_;
  ClientPtr client_;
};

}  // namespace

// This and the following factories return the interface type, so callers depend on the header
// alone. The client must not be null, as the bindings dereference it without a check; a null token
// manager is tolerated by tokenHeader.
std::shared_ptr<ArchiveAPI> NewArchiveAPI(TokenManagerPtr t, ClientPtr c) {
  return std::make_shared<archiveAPI>(std::move(t), std::move(c));
}
// The token manager is stored but not read by this class or by archiveAPI; the parameter keeps the
// factories alike.
std::shared_ptr<CertificateAPI> NewCertificateAPI(TokenManagerPtr t, ClientPtr c) {
  return std::make_shared<certificateAPI>(std::move(t), std::move(c));
}
std::shared_ptr<FeaturesAPI> NewFeaturesAPI(TokenManagerPtr t, ClientPtr c) {
  return std::make_shared<featuresAPI>(std::move(t), std::move(c));
}
std::shared_ptr<InboxAPI> NewInboxAPI(TokenManagerPtr t, ClientPtr c) {
  return std::make_shared<inboxAPI>(std::move(t), std::move(c));
}
std::shared_ptr<ITPAPI> NewITPAPI(TokenManagerPtr t, ClientPtr c) {
  return std::make_shared<itpAPI>(std::move(t), std::move(c));
}
std::shared_ptr<LogsAPI> NewLogsAPI(TokenManagerPtr t, ClientPtr c) {
  return std::make_shared<logsAPI>(std::move(t), std::move(c));
}
std::shared_ptr<OrgAPI> NewOrgAPI(TokenManagerPtr t, ClientPtr c) {
  return std::make_shared<orgAPI>(std::move(t), std::move(c));
}
std::shared_ptr<ServicesAPI> NewServicesAPI(TokenManagerPtr t, ClientPtr c) {
  return std::make_shared<servicesAPI>(std::move(t), std::move(c));
}
// Takes more than the others because the staged token request builds its own backend headers from
// the config, the device id and the user agent id.
std::shared_ptr<RegisterAPI> NewRegisterAPI(TokenManagerPtr tokenManager,
                                            std::shared_ptr<config::AdminConfigManager> adminConfigManager,
                                            std::string userAgentID, ClientPtr client) {
  return std::make_shared<registerAPI>(std::move(tokenManager), std::move(adminConfigManager), std::move(userAgentID),
                                       std::move(client));
}

}  // namespace vek::velmora
