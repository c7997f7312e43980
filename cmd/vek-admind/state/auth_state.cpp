#include "cmd/vek-admind/state/auth_state.h"

#include <mutex>

namespace vek::state {

void authState::DeleteDoubleAuth(const std::string& state) {
  std::unique_lock lock(mu_);
  doubleAuth_.erase(state);
}

void authState::DeleteIPCClient(const std::string& state) {
  std::unique_lock lock(mu_);
  ipcClients_.erase(state);
}

std::optional<DoubleAuthData> authState::GetDoubleAuth(const std::string& state) {
  std::shared_lock lock(mu_);
  auto it = doubleAuth_.find(state);
  if (it == doubleAuth_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> authState::GetIPCClient(const std::string& state) {
  std::shared_lock lock(mu_);
  auto it = ipcClients_.find(state);
  if (it == ipcClients_.end()) return std::nullopt;
  return it->second;
}

void authState::SaveDoubleAuth(DoubleAuthData rec, const std::string& clientID) {
  rec.IPCClientID = clientID;
  std::unique_lock lock(mu_);
  std::string key = rec.State;
  doubleAuth_.insert_or_assign(std::move(key), std::move(rec));
}

void authState::SaveIPCClient(const std::string& state, const std::string& clientID) {
  std::unique_lock lock(mu_);
  ipcClients_.insert_or_assign(state, clientID);
}

std::shared_ptr<AuthState> NewAuthState() { return std::make_shared<authState>(); }

}  // namespace vek::state
