// The login state: for each sign-in the desktop application starts, which
// application instance gets the result, and the data of a two-step sign-in.
// Kept in memory only; a restart forgets it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <tuple>

#include "base/json/json.h"

namespace vek::state {

// A token endpoint's answer.
struct TokenResponse {
  std::string access_token;
  int64_t expires_in = 0;  // seconds
  std::string id_token;
  std::string token_type;

  bool operator==(const TokenResponse&) const = default;
  static constexpr auto kFields = std::make_tuple(
      json::Field("access_token", &TokenResponse::access_token), json::Field("expires_in", &TokenResponse::expires_in),
      json::Field("id_token", &TokenResponse::id_token), json::Field("token_type", &TokenResponse::token_type));
};

// The data of a sign-in in two steps (an external provider first, then the
// login), keyed by its OAuth state.
struct DoubleAuthData {
  std::string IPCClientID;  // set by the service; never in JSON
  std::string AuthURL;
  std::string LoginClientID;
  std::string LoginCodeChallenge;
  std::string State;
  std::string SavedCode;  // the external step's code, filled in by the first step
  std::string SbxCode;
  std::string LoginVerifier;
  std::string ExternalClientID;
  std::string ExternalVerifier;
  std::string ExternalRedirectURL;
  TokenResponse ExternalTokens;
  std::string TokenEndpoint;

  bool operator==(const DoubleAuthData&) const = default;
  static constexpr auto kFields = std::make_tuple(
      json::Field("authUrl", &DoubleAuthData::AuthURL), json::Field("loginClientId", &DoubleAuthData::LoginClientID),
      json::Field("loginCodeChallenge", &DoubleAuthData::LoginCodeChallenge),
      json::Field("state", &DoubleAuthData::State),
      json::Field("savedCode", &DoubleAuthData::SavedCode, json::kOmitEmpty),
      json::Field("sbxCode", &DoubleAuthData::SbxCode, json::kOmitEmpty),
      json::Field("loginVerifier", &DoubleAuthData::LoginVerifier),
      json::Field("externalClientId", &DoubleAuthData::ExternalClientID),
      json::Field("externalVerifier", &DoubleAuthData::ExternalVerifier),
      json::Field("externalRedirectUrl", &DoubleAuthData::ExternalRedirectURL),
      json::Field("externalTokens", &DoubleAuthData::ExternalTokens),
      json::Field("tokenEndpoint", &DoubleAuthData::TokenEndpoint));
};

class AuthState {
 public:
  virtual ~AuthState() = default;
  virtual void DeleteDoubleAuth(const std::string& state) = 0;
  virtual void DeleteIPCClient(const std::string& state) = 0;
  // A copy of the record saved under state, or nullopt.
  virtual std::optional<DoubleAuthData> GetDoubleAuth(const std::string& state) = 0;
  // The client id saved under state, or nullopt.
  virtual std::optional<std::string> GetIPCClient(const std::string& state) = 0;
  // Stores the record under its own State with IPCClientID set to clientID,
  // replacing any earlier record of that state.
  virtual void SaveDoubleAuth(DoubleAuthData rec, const std::string& clientID) = 0;
  // Stores clientID under state, replacing any earlier one.
  virtual void SaveIPCClient(const std::string& state, const std::string& clientID) = 0;
};

class authState final : public AuthState {
 public:
  void DeleteDoubleAuth(const std::string& state) override;
  void DeleteIPCClient(const std::string& state) override;
  std::optional<DoubleAuthData> GetDoubleAuth(const std::string& state) override;
  std::optional<std::string> GetIPCClient(const std::string& state) override;
  void SaveDoubleAuth(DoubleAuthData rec, const std::string& clientID) override;
  void SaveIPCClient(const std::string& state, const std::string& clientID) override;

 private:
  std::shared_mutex mu_;
  std::map<std::string, std::string> ipcClients_;
  std::map<std::string, DoubleAuthData> doubleAuth_;
};

std::shared_ptr<AuthState> NewAuthState();

}  // namespace vek::state
