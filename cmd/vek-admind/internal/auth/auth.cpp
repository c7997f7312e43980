/*
 * Answers the browser's return from a sign-in by routing it to one of three handlers. A double
 * authentication makes two passes: the external step redeems its code, saves the tokens and that
 * code in the shared AuthState record and redirects to the login; the login step finds the record
 * under the same state, redeems its own code and sends both token sets through the Sender. A
 * registration passes its code on without redeeming it. The saved entry is deleted only after the
 * send succeeds, so a failed send leaves it in place.
 */
#include "cmd/vek-admind/internal/auth/auth.h"

#include <utility>

#include <fmt/format.h>

#include "cmd/vek-admind/config/admin_config.h"
#include "cmd/vek-admind/httpclient/url.h"
#include "cmd/vek-admind/ipc/server.h"
#include "cmd/vek-admind/logger/logger.h"
#include "cmd/vek-admind/utils/utils.h"

namespace vek::auth {

namespace {

// Lets the handlers depend on the small Sender interface instead of the IPC server; the shared
// pointer keeps the server alive as long as the sender exists.
class ipcSender final : public Sender {
 public:
  explicit ipcSender(std::shared_ptr<ipc::Server> server) : server_(std::move(server)) {}
  errors::Error Send(const context::Context& ctx, const std::string& instanceID, const std::string& event,
                     const json::Value& data) override {
    return server_->Send(ctx, instanceID, event, data);
  }

 private:
  std::shared_ptr<ipc::Server> server_;
};

// {"data": value}: the data of the events sent to the desktop application.
json::Value Wrapped(json::Value value) {
  json::Value data = json::Value::object();
  data["data"] = std::move(value);
  return data;
}

// Logs the endpoint only in redacted form and leaves the exchange error itself out of the entry.
void logExchangeFailure(const context::Context& ctx, const std::string& endpoint) {
  logger::ServerLogger()->Error(ctx, "error trading code for tokens",
                                {logger::String("endpoint", httpclient::RedactURL(endpoint))});
}

}  // namespace

// Used both in the login redirect and in the later token exchange: OAuth requires the two redirect
// URIs to be identical, so both must come from here.
std::string LoginRedirectURI() { return fmt::format("http://127.0.0.1:{}/vlm_trust_cb", kCallbackPort); }

std::shared_ptr<Sender> NewIPCSender(std::shared_ptr<ipc::Server> server) {
  return std::make_shared<ipcSender>(std::move(server));
}

CallbackHandler::CallbackHandler(std::shared_ptr<state::AuthState> authState,
                                 std::shared_ptr<trustprovider::AuthAPI> authAPI,
                                 std::shared_ptr<config::AdminConfigManager> adminConfigManager,
                                 std::shared_ptr<Sender> ipc)
    : authState_(std::move(authState)),
      authAPI_(std::move(authAPI)),
      adminConfigManager_(std::move(adminConfigManager)),
      ipc_(std::move(ipc)) {}

void CallbackHandler::ServeHTTP(const context::Context& ctx, const api::Request& r, api::Response& w) {
  auto uri = ParseCallbackURI(api::TargetOf(r));
  if (!uri) {
    utils::RedirectToFailure(ctx, w);
    return;
  }
  // Checked before any lookup, so the handlers can rely on a non-empty state and code.
  if (uri->state.empty() || uri->code.empty()) {
    // Anyone can send this (the per-service proxy's login prompt does).
    logger::PerEpisode(logger::ServerLogger())
        .Error(ctx, "State or Code URL parameters were not provided for the authentication request.");
    utils::RedirectToFailure(ctx, w);
    return;
  }
  // The path has to be tested before the state, because both steps of a double authentication
  // carry the same state. With state s1 saved, "/external?state=s1&code=c1" is the first step and
  // "/vlm_trust_cb?state=s1&code=c2" the second; looking up s1 first would redeem c1 as a login
  // code.
  if (uri->path.starts_with("/external")) {
    handleExternalTokenRequest(ctx, w, r, uri->state, uri->code, *authState_, *authAPI_);
    return;
  }
  if (auto authData = authState_->GetDoubleAuth(uri->state)) {
    handleAuthTokenRequest(ctx, w, r, uri->code, *authState_, *authData, *adminConfigManager_, *authAPI_, *ipc_);
    return;
  }
  // Any other state lands here, including an unknown one, which the handler itself turns into the
  // failure page.
  handleRegistrationRequest(ctx, w, r, uri->state, uri->code, *authState_, *adminConfigManager_, *ipc_);
}

// Follows the routing of ServeHTTP without redeeming or deleting anything. A registration state on
// an "/external" path gives false, since that path leads only to the double-authentication lookup.
bool CallbackHandler::Vouched(const api::Request& r) const {
  auto uri = ParseCallbackURI(api::TargetOf(r));
  if (!uri || uri->state.empty() || uri->code.empty()) return false;
  if (authState_->GetDoubleAuth(uri->state)) return true;
  return !uri->path.starts_with("/external") && authState_->GetIPCClient(uri->state).has_value();
}

std::shared_ptr<api::CallbackHandler> NewCallbackHandler(std::shared_ptr<state::AuthState> authState,
                                                         std::shared_ptr<trustprovider::AuthAPI> authAPI,
                                                         std::shared_ptr<config::AdminConfigManager> adminConfigManager,
                                                         std::shared_ptr<Sender> ipc) {
  return std::make_shared<CallbackHandler>(std::move(authState), std::move(authAPI), std::move(adminConfigManager),
                                           std::move(ipc));
}

void handleExternalTokenRequest(const context::Context& ctx, api::Response& w, const api::Request&,
                                const std::string& state, const std::string& code, state::AuthState& authState,
                                trustprovider::AuthAPI& authAPI) {
  auto log = logger::ServerLogger();
  auto found = authState.GetDoubleAuth(state);
  if (!found) {
    // A state nobody saved: anyone can send this.
    logger::PerEpisode(log).Error(ctx, "AuthData not found for Authentication Request when fetching External Token");
    utils::RedirectToFailure(ctx, w);
    return;
  }
  state::DoubleAuthData authData = std::move(*found);
  // Kept for the second step, which sends it as VEKCode when it redeems the login code.
  authData.SavedCode = code;

  // Redeems the code with the external client, redirect URI and verifier; VEKCode stays empty
  // because no earlier code exists yet. The second step uses the same TokenEndpoint with the login
  // values instead.
  auto tokens = authAPI.TradeCodeForTokens(ctx, authData.TokenEndpoint,
                                           {.RedirectURI = authData.ExternalRedirectURL,
                                            .Code = code,
                                            .ClientID = authData.ExternalClientID,
                                            .VEKCode = "",
                                            .Verifier = authData.ExternalVerifier});
  if (!tokens) {
    logExchangeFailure(ctx, authData.TokenEndpoint);
    utils::RedirectToFailure(ctx, w);
    return;
  }
  authData.ExternalTokens = std::move(*tokens);
  // The store refuses an oversized record and then keeps the earlier one; the
  // login must not start without the tokens it would hand over at its end.
  const std::string clientID = authData.IPCClientID;
  if (!authState.SaveDoubleAuth(authData, clientID)) {
    log->Error(ctx, "error saving AuthData after fetching External Token");
    utils::RedirectToFailure(ctx, w);
    return;
  }

  // The state goes on unchanged so that the login's return finds the record just saved. Only the
  // PKCE challenge travels through the browser; its verifier stays in the record until the login
  // code is redeemed.
  httpclient::Values query{
      {"client_id", {authData.LoginClientID}},
      {"code_challenge", {authData.LoginCodeChallenge}},
      {"code_challenge_method", {std::string(kCodeChallengeMethod)}},
      {"redirect_uri", {LoginRedirectURI()}},
      {"response_type", {"code"}},
      {"scope", {std::string(kLoginScope)}},
      {"state", {state}},
      {"vek_login", {code}},
  };
  // Left out altogether when empty, rather than sent as an empty parameter.
  if (!authData.SbxCode.empty()) query["sbxcode"] = {authData.SbxCode};
  // The "?" is joined on here, so AuthURL has to come without a query of its own.
  utils::RedirectToURL(ctx, w, authData.AuthURL + "?" + httpclient::EncodeQuery(query));
}

// Works on the record that ServeHTTP looked up, which must already hold the first step's tokens
// and code; the answer to the application combines them with the tokens redeemed here.
void handleAuthTokenRequest(const context::Context& ctx, api::Response& w, const api::Request&,
                            const std::string& code, state::AuthState& authState, const state::DoubleAuthData& authData,
                            config::AdminConfigManager& adminConfigManager, trustprovider::AuthAPI& authAPI,
                            Sender& ipc) {
  // VEKCode ties this exchange to the external sign-in: it is the code that the first step saved
  // and also sent to the login as vek_login.
  auto tokens = authAPI.TradeCodeForTokens(ctx, authData.TokenEndpoint,
                                           {.RedirectURI = LoginRedirectURI(),
                                            .Code = code,
                                            .ClientID = authData.LoginClientID,
                                            .VEKCode = authData.SavedCode,
                                            .Verifier = authData.LoginVerifier});
  if (!tokens) {
    logExchangeFailure(ctx, authData.TokenEndpoint);
    utils::RedirectToFailure(ctx, w);
    return;
  }
  DoubleAuthIPCResponse response{.external = authData.ExternalTokens, .login = std::move(*tokens)};
  if (auto err = ipc.Send(ctx, authData.IPCClientID, "authentication.doubleResponse",
                          Wrapped(json::ToValue(response)))) {
    logger::ServerLogger()->Error(ctx, "failed to send double auth response to ipc server",
                                  {logger::String("ipcClientID", authData.IPCClientID), logger::Error(err)});
    utils::RedirectToFailure(ctx, w);
    return;
  }
  // Comes after the send because the record holds the only copy of the external tokens kept here.
  // Once it is gone, a repeated callback with this state no longer takes the double-authentication
  // road.
  authState.DeleteDoubleAuth(authData.State);
  utils::RedirectToSuccess(ctx, w, adminConfigManager.RegistrationTrustProviderURL());
}

// Makes no token exchange: the raw code goes out as {"data": "<code>"}, and redeeming it is left
// to the receiver.
void handleRegistrationRequest(const context::Context& ctx, api::Response& w, const api::Request&,
                               const std::string& state, const std::string& code, state::AuthState& authState,
                               config::AdminConfigManager& adminConfigManager, Sender& ipc) {
  // The state maps to the application instance that the event is sent to; without an entry there
  // is no receiver, so the request fails before anything is sent.
  auto clientID = authState.GetIPCClient(state);
  if (!clientID) {
    utils::RedirectToFailure(ctx, w);
    return;
  }
  if (auto err = ipc.Send(ctx, *clientID, "authentication.response", Wrapped(json::Value(code)))) {
    logger::ServerLogger()->Error(ctx, "failed to send authentication response to ipc server",
                                  {logger::String("ipcClientID", *clientID), logger::Error(err)});
    utils::RedirectToFailure(ctx, w);
    return;
  }
  // Ends the use of this state, but only after a successful send; on the error path above the
  // entry remains.
  authState.DeleteIPCClient(state);
  utils::RedirectToSuccess(ctx, w, adminConfigManager.RegistrationTrustProviderURL());
}

}  // namespace vek::auth
