/*
 * Trades an OAuth authorization code for tokens with one form POST to a token endpoint. Each call
 * takes the current administration settings, builds an HTTP client for the proxy they name, adds
 * the product's headers when the endpoint is on one of the product's own hosts, and decodes the
 * JSON reply. Failures come back as errors and are not retried here. Log entries carry the
 * redacted URL, the status and the body's length in place of the reply itself.
 */
#include "cmd/vek-admind/httpclient/trustprovider/trustprovider.h"

#include <utility>

#include "base/json/json.h"
#include "cmd/vek-admind/config/admin_config.h"
#include "cmd/vek-admind/config/token_manager.h"
#include "cmd/vek-admind/httpclient/url.h"
#include "cmd/vek-admind/logger/logger.h"

namespace vek::trustprovider {

authAPI::authAPI(std::shared_ptr<config::AdminConfigManager> adminConfigManager,
                 std::shared_ptr<config::TokenManager> tokenManager, std::string userAgentID, AuthAPIOptions options)
    : adminConfigManager_(std::move(adminConfigManager)),
      tokenManager_(std::move(tokenManager)),
      userAgentID_(std::move(userAgentID)),
      options_(std::move(options)) {
  // An empty buildClient means the normal proxy-aware client; a caller that sets it decides how
  // requests are sent.
  if (!options_.buildClient) options_.buildClient = httpclient::BuildProxyHTTPClient;
}

Result<TokenResponse> authAPI::TradeCodeForTokens(const context::Context& ctx, const std::string& tokenEndpoint,
                                                  const TradeCodeForTokensRequest& req) {
  auto log = logger::ServerLogger();
  // Token endpoints may carry secrets in their query; logs get the URL
  // without it.
  const std::string logURL = httpclient::RedactURL(tokenEndpoint);

  // The PKCE form of the code grant: code_verifier lets the provider check that the caller is the
  // one who began the login. EncodeQuery later turns this into the request body.
  httpclient::Values form{
      {"grant_type", {"authorization_code"}}, {"redirect_uri", {req.RedirectURI}}, {"code", {req.Code}},
      {"client_id", {req.ClientID}},          {"code_verifier", {req.Verifier}},
  };
  if (!req.VEKCode.empty()) form["vek_code"] = {req.VEKCode};

  log->Debug(ctx, "tradeCodeForTokens", {logger::String("endpoint", logURL)});

  // One copy serves the whole call, so proxy, organisation and host list agree even if the
  // settings change meanwhile. The client is built per call, so a new proxy setting counts from
  // the next exchange.
  const config::AdminConfig settings = adminConfigManager_->Get();
  auto client = options_.buildClient(ctx, settings.proxy, options_.timeout);

  httpclient::Request request;
  request.method = "POST";
  request.url = tokenEndpoint;
  request.body = httpclient::EncodeQuery(form);
  request.hasBody = true;
  // The organisation and device identifiers go just to these hosts; an outside identity provider
  // gets the plain form request. The registration URL is listed separately from the one in the
  // settings.
  if (httpclient::IsBackendURL(tokenEndpoint, {settings.trustProviderUrl, settings.helmDeckUrl,
                                               adminConfigManager_->RegistrationTrustProviderURL()})) {
    // Without a readable reporting token this is "", and BackendHeaders then leaves the device
    // header out.
    const std::string deviceID = httpclient::DeviceIDFromToken(tokenManager_->GetTokens().reporting);
    request.headers = httpclient::BackendHeaders(settings.orgId, deviceID, userAgentID_);
  }
  // Set after the block above, which assigns the whole header map and would discard them.
  httpclient::SetHeader(request.headers, "Accept", "application/json");
  httpclient::SetHeader(request.headers, "Cache-Control", "no-cache");
  httpclient::SetHeader(request.headers, "Content-Type", "application/x-www-form-urlencoded");

  // buildClient may come from the caller, so a null client is turned into an ordinary error and
  // takes the same path as a failed transfer.
  auto resp = client ? client->Do(ctx, request) : Result<httpclient::Response>(Fail(errors::New("no http client")));
  if (!resp) {
    log->Error(ctx, "Error in trust provider request", {logger::String("url", logURL), logger::Error(resp.error())});
    return Fail(errors::Errorf("trust provider request failed: {}", resp.error()));
  }

  // The body of a token endpoint's reply may hold tokens whatever its status:
  // only its length reaches the log.
  const std::string& body = resp->body;
  // A redirect counts as an error too, since the default client does not follow it.
  if (resp->status < 200 || resp->status > 299) {
    log->Error(ctx, "Erroneous status code from Trust Provider",
               {logger::String("url", logURL), logger::Int("status", resp->status),
                logger::Int("length", static_cast<int64_t>(body.size()))});
    return Fail(errors::Errorf("error from Trust Provider, status code: {}", resp->status));
  }
  // Caught before decoding, so that an empty 2xx reply gets a message of its own and not a JSON
  // syntax error.
  if (body.empty()) return Fail(errors::New("response body is empty, can't unmarshal"));

  TokenResponse tokens;
  if (auto err = json::Unmarshal(body, tokens)) {
    log->Error(ctx, "Unable to parse response from Trust Provider",
               {logger::Int("length", static_cast<int64_t>(body.size())), logger::Error(err)});
    return Fail(errors::Errorf("unable to parse Trust Provider response: {}", err));
  }
  return tokens;
}

// Hands the implementation out behind the AuthAPI interface; both managers are shared with the
// caller and stay alive as long as the result does.
std::shared_ptr<AuthAPI> NewAuthAPI(std::shared_ptr<config::AdminConfigManager> adminConfigManager,
                                    std::shared_ptr<config::TokenManager> tokenManager, std::string userAgentID,
                                    AuthAPIOptions options) {
  return std::make_shared<authAPI>(std::move(adminConfigManager), std::move(tokenManager), std::move(userAgentID),
                                   std::move(options));
}

}  // namespace vek::trustprovider
