// The login state: for each sign-in the desktop application starts, which
// application instance gets the result, and the data of a two-step sign-in.
// Kept in memory only; a restart forgets it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <tuple>

#include "base/json/json.h"
#include "cmd/common/timeutil/timeutil.h"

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
  // replacing any earlier record of that state. False (nothing stored) when
  // the entry is larger than AuthStateLimits::max_entry_bytes.
  virtual bool SaveDoubleAuth(DoubleAuthData rec, const std::string& clientID) = 0;
  // Stores clientID under state, replacing any earlier one; false as above.
  virtual bool SaveIPCClient(const std::string& state, const std::string& clientID) = 0;
};

// A sign-in that never comes back would otherwise stay for the life of the
// service. Each map keeps an entry for at most ttl (a later save of the same
// state starts it again) and holds at most max_entries entries and
// max_bytes of keys and values; saving past a bound drops the oldest entries
// first.
struct AuthStateLimits {
  std::chrono::nanoseconds ttl = std::chrono::hours(1);
  size_t max_entries = 1024;
  size_t max_bytes = size_t{4} << 20;
  size_t max_entry_bytes = size_t{64} << 10;
  // Replaces the boot-time clock (tests).
  std::function<timeutil::BootClock::time_point()> now;
};

// One map of the login state with its bounds; the caller holds the lock.
template <class V>
class boundedMap {
 public:
  using Clock = timeutil::BootClock;
  // The entry's value, unless it is missing or older than ttl.
  const V* lockedFind(const std::string& key, Clock::time_point now, std::chrono::nanoseconds ttl) const {
    auto it = entries_.find(key);
    if (it == entries_.end() || now - it->second.saved > ttl) return nullptr;
    return &it->second.value;
  }
  bool lockedSave(const std::string& key, V value, size_t bytes, Clock::time_point now, const AuthStateLimits& l);
  void lockedErase(const std::string& key);

 private:
  struct Entry {
    V value;
    size_t bytes = 0;
    Clock::time_point saved;
  };
  std::map<std::string, Entry> entries_;
  size_t bytes_ = 0;
};

class authState final : public AuthState {
 public:
  explicit authState(AuthStateLimits limits);
  void DeleteDoubleAuth(const std::string& state) override;
  void DeleteIPCClient(const std::string& state) override;
  std::optional<DoubleAuthData> GetDoubleAuth(const std::string& state) override;
  std::optional<std::string> GetIPCClient(const std::string& state) override;
  bool SaveDoubleAuth(DoubleAuthData rec, const std::string& clientID) override;
  bool SaveIPCClient(const std::string& state, const std::string& clientID) override;

 private:
  const AuthStateLimits limits_;
  std::shared_mutex mu_;
  boundedMap<std::string> ipcClients_;
  boundedMap<DoubleAuthData> doubleAuth_;
};

std::shared_ptr<AuthState> NewAuthState(AuthStateLimits limits = {});

}  // namespace vek::state
