// The browser's return to the loopback HTTP server after a sign-in: the
// catch-all login callback and its three roads (registration, and the two
// steps of a double authentication through an external identity provider).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "base/json/json.h"
#include "cmd/vek-admind/api/api.h"
#include "cmd/vek-admind/httpclient/trustprovider/trustprovider.h"
#include "cmd/vek-admind/state/auth_state.h"

namespace vek::config {
class AdminConfigManager;
}  // namespace vek::config

namespace vek::ipc {
class Server;
}  // namespace vek::ipc

namespace vek::auth {

// The loopback HTTP server's port, in the login step's redirect URI.
inline constexpr int kCallbackPort = 8118;
// "http://127.0.0.1:8118/vlm_trust_cb"
std::string LoginRedirectURI();
inline constexpr std::string_view kLoginScope = "openid profile groups email";
inline constexpr std::string_view kCodeChallengeMethod = "S256";

// Pushes an event to one desktop-application instance (the IPC server).
class Sender {
 public:
  virtual ~Sender() = default;
  virtual errors::Error Send(const context::Context& ctx, const std::string& instanceID, const std::string& event,
                             const json::Value& data) = 0;
};

// The IPC server as a Sender.
std::shared_ptr<Sender> NewIPCSender(std::shared_ptr<ipc::Server> server);

// What the callback reads from a request target.
struct CallbackURI {
  std::string path;  // decoded
  std::string state;
  std::string code;
};

// Reads a request target as the callback does: its first "#" is taken for
// "?" (some providers answer with a fragment), the result must parse as a
// request URI (an absolute path, or an absolute URL), and state and code are
// the first values of those query keys. nullopt when it does not parse.
std::optional<CallbackURI> ParseCallbackURI(std::string_view target);

// The second step's answer to the desktop application.
struct DoubleAuthIPCResponse {
  trustprovider::TokenResponse external;
  trustprovider::TokenResponse login;
  static constexpr auto kFields = std::make_tuple(json::Field("external", &DoubleAuthIPCResponse::external),
                                                  json::Field("login", &DoubleAuthIPCResponse::login));
};

class CallbackHandler final : public api::CallbackHandler {
 public:
  CallbackHandler(std::shared_ptr<state::AuthState> authState, std::shared_ptr<trustprovider::AuthAPI> authAPI,
                  std::shared_ptr<config::AdminConfigManager> adminConfigManager, std::shared_ptr<Sender> ipc);

  // Always answers: a 302 redirect, or the failure page (status 200, also
  // for the per-service proxy's login prompt, which carries no state or code).
  void ServeHTTP(const context::Context& ctx, const api::Request& r, api::Response& w) override;
  // A callback with state and code whose state a desktop application saved
  // (for a registration, or the double authentication its path leads to).
  bool Vouched(const api::Request& r) const override;

 private:
  std::shared_ptr<state::AuthState> authState_;
  std::shared_ptr<trustprovider::AuthAPI> authAPI_;
  std::shared_ptr<config::AdminConfigManager> adminConfigManager_;
  std::shared_ptr<Sender> ipc_;
};

std::shared_ptr<api::CallbackHandler> NewCallbackHandler(std::shared_ptr<state::AuthState> authState,
                                                         std::shared_ptr<trustprovider::AuthAPI> authAPI,
                                                         std::shared_ptr<config::AdminConfigManager> adminConfigManager,
                                                         std::shared_ptr<Sender> ipc);

// First step of a double authentication: redeems the external provider's
// code and sends the browser on to the login.
void handleExternalTokenRequest(const context::Context& ctx, api::Response& w, const api::Request& r,
                                const std::string& state, const std::string& code, state::AuthState& authState,
                                trustprovider::AuthAPI& authAPI);
// Second step: redeems the login code and hands both token sets to the
// desktop application.
void handleAuthTokenRequest(const context::Context& ctx, api::Response& w, const api::Request& r,
                            const std::string& code, state::AuthState& authState, const state::DoubleAuthData& authData,
                            config::AdminConfigManager& adminConfigManager, trustprovider::AuthAPI& authAPI,
                            Sender& ipc);
// Registration: hands the code to the desktop application that saved state.
void handleRegistrationRequest(const context::Context& ctx, api::Response& w, const api::Request& r,
                               const std::string& state, const std::string& code, state::AuthState& authState,
                               config::AdminConfigManager& adminConfigManager, Sender& ipc);

}  // namespace vek::auth
