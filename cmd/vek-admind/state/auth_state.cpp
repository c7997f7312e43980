/*
 * Keeps two maps of login state, each bounded in age, count and bytes, behind one shared mutex.
 * Saves and deletes take the mutex exclusively, while lookups share it and hand back copies. Each
 * save first clears its own map of expired entries and then evicts the oldest ones. An expired
 * entry is hidden from lookups at once, but its memory is held until a later save or delete
 * removes it.
 */
#include "cmd/vek-admind/state/auth_state.h"

#include <mutex>

namespace vek::state {

namespace {

// Counts string contents only, not object or map overhead. A string field added to DoubleAuthData
// must be listed here too, or it escapes the byte bounds.
size_t recordBytes(const DoubleAuthData& d) {
  size_t n = 0;
  for (const std::string* s :
       {&d.IPCClientID, &d.AuthURL, &d.LoginClientID, &d.LoginCodeChallenge, &d.State, &d.SavedCode, &d.SbxCode,
        &d.LoginVerifier, &d.ExternalClientID, &d.ExternalVerifier, &d.ExternalRedirectURL, &d.TokenEndpoint,
        &d.ExternalTokens.access_token, &d.ExternalTokens.id_token, &d.ExternalTokens.token_type})
    n += s->size();
  return n;
}

}  // namespace

template <class V>
bool boundedMap<V>::lockedSave(const std::string& key, V value, size_t bytes, Clock::time_point now,
                               const AuthStateLimits& l) {
  bytes += key.size();
  // Checked before anything changes, so an oversized save leaves the key's earlier entry in place.
  if (bytes > l.max_entry_bytes) return false;
  // Removing the old entry first keeps its slot and bytes from forcing out an unrelated sign-in.
  lockedErase(key);
  // Entries past their time go first, then the oldest until the new one fits.
  std::erase_if(entries_, [&](const auto& kv) {
    if (now - kv.second.saved <= l.ttl) return false;
    bytes_ -= kv.second.bytes;
    return true;
  });
  // With max_entries at 1024 and 1024 live entries, one is dropped here and the insert brings the
  // count back to 1024.
  while (!entries_.empty() && (entries_.size() >= l.max_entries || bytes_ + bytes > l.max_bytes)) {
    auto oldest = entries_.begin();
    // The map is ordered by key, not by time, so finding the oldest takes a full scan.
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (it->second.saved < oldest->second.saved) oldest = it;
    bytes_ -= oldest->second.bytes;
    entries_.erase(oldest);
  }
  entries_.emplace(key, Entry{std::move(value), bytes, now});
  bytes_ += bytes;
  return true;
}

template <class V>
void boundedMap<V>::lockedErase(const std::string& key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  bytes_ -= it->second.bytes;
  entries_.erase(it);
}

authState::authState(AuthStateLimits limits) : limits_(std::move(limits)) {}

void authState::DeleteDoubleAuth(const std::string& state) {
  std::unique_lock lock(mu_);
  doubleAuth_.lockedErase(state);
}

void authState::DeleteIPCClient(const std::string& state) {
  std::unique_lock lock(mu_);
  ipcClients_.lockedErase(state);
}

std::optional<DoubleAuthData> authState::GetDoubleAuth(const std::string& state) {
  auto now = limits_.now ? limits_.now() : timeutil::BootClock::now();
  std::shared_lock lock(mu_);
  // The pointer leads into the map, so the copy must be made while the lock is held.
  if (const auto* rec = doubleAuth_.lockedFind(state, now, limits_.ttl)) return *rec;
  return std::nullopt;
}

std::optional<std::string> authState::GetIPCClient(const std::string& state) {
  auto now = limits_.now ? limits_.now() : timeutil::BootClock::now();
  std::shared_lock lock(mu_);
  if (const auto* id = ipcClients_.lockedFind(state, now, limits_.ttl)) return *id;
  return std::nullopt;
}

bool authState::SaveDoubleAuth(DoubleAuthData rec, const std::string& clientID) {
  rec.IPCClientID = clientID;
  auto now = limits_.now ? limits_.now() : timeutil::BootClock::now();
  size_t bytes = recordBytes(rec);
  // Copied out because rec is moved in the same call that needs the key.
  std::string key = rec.State;
  std::unique_lock lock(mu_);
  return doubleAuth_.lockedSave(key, std::move(rec), bytes, now, limits_);
}

bool authState::SaveIPCClient(const std::string& state, const std::string& clientID) {
  auto now = limits_.now ? limits_.now() : timeutil::BootClock::now();
  std::unique_lock lock(mu_);
  return ipcClients_.lockedSave(state, clientID, clientID.size(), now, limits_);
}

std::shared_ptr<AuthState> NewAuthState(AuthStateLimits limits) { return std::make_shared<authState>(std::move(limits)); }

}  // namespace vek::state
