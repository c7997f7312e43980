// The trust provider's token endpoint: an OAuth 2 authorization-code grant
// with PKCE, sent once through the proxy that the desktop application last
// reported.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "cmd/vek-admind/httpclient/httpclient.h"
#include "cmd/vek-admind/state/auth_state.h"

namespace vek::config {
class AdminConfigManager;
class TokenManager;
}  // namespace vek::config

namespace vek::trustprovider {

// The token endpoint's answer (also the token sets the desktop application
// receives).
using TokenResponse = state::TokenResponse;

struct TradeCodeForTokensRequest {
  std::string RedirectURI{};
  std::string Code{};
  std::string ClientID{};
  std::string VEKCode{};  // sent as "vek_code" only when not empty
  std::string Verifier{};
};

// The time limit of one exchange.
inline constexpr std::chrono::milliseconds kExchangeTimeout = std::chrono::seconds(30);

class AuthAPI {
 public:
  virtual ~AuthAPI() = default;
  // Redeems the code at tokenEndpoint, once. Failures: "trust provider
  // request failed: %w", "failed to read response body: %w", "error from
  // Trust Provider, status code: %d", "response body is empty, can't
  // unmarshal", "unable to parse Trust Provider response: %w".
  virtual Result<TokenResponse> TradeCodeForTokens(const context::Context& ctx, const std::string& tokenEndpoint,
                                                   const TradeCodeForTokensRequest& req) = 0;
};

// Makes the HTTP client of one exchange from the proxy text and the time
// limit; httpclient::BuildProxyHTTPClient unless a test replaces it.
using HTTPClientBuilder = std::function<std::shared_ptr<httpclient::HTTPClient>(
    const context::Context& ctx, const std::string& proxyText, std::chrono::milliseconds timeout)>;

struct AuthAPIOptions {
  std::chrono::milliseconds timeout = kExchangeTimeout;
  HTTPClientBuilder buildClient;
};

class authAPI final : public AuthAPI {
 public:
  authAPI(std::shared_ptr<config::AdminConfigManager> adminConfigManager,
          std::shared_ptr<config::TokenManager> tokenManager, std::string userAgentID, AuthAPIOptions options = {});

  Result<TokenResponse> TradeCodeForTokens(const context::Context& ctx, const std::string& tokenEndpoint,
                                           const TradeCodeForTokensRequest& req) override;

 private:
  std::shared_ptr<config::AdminConfigManager> adminConfigManager_;
  std::shared_ptr<config::TokenManager> tokenManager_;
  std::string userAgentID_;
  AuthAPIOptions options_;
};

std::shared_ptr<AuthAPI> NewAuthAPI(std::shared_ptr<config::AdminConfigManager> adminConfigManager,
                                    std::shared_ptr<config::TokenManager> tokenManager, std::string userAgentID,
                                    AuthAPIOptions options = {});

}  // namespace vek::trustprovider
