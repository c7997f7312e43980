/*
 * Keeps values in memory until their lifetimes run out and binds typed items to that store.
 * MemoryCache holds type-erased values with an expiry time in one map, guarded by one mutex.
 * NewAppCache gives nine items the same store; an item's Set wraps its value in std::any, and its
 * Get casts it back, calling LogTypeMismatch when the stored type differs.
 */
#include "cmd/vek-admind/cache/cache.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeindex>

#include "base/context/context.h"
#include "cmd/vek-admind/logger/logger.h"

namespace vek::cache {

MemoryCache::MemoryCache(std::chrono::nanoseconds default_lifetime, std::chrono::nanoseconds cleanup_interval,
                         Clock now)
    : defaultLifetime_(default_lifetime), cleanupInterval_(cleanup_interval), now_(std::move(now)) {
  // The parameter now hides the method, hence this->. Starting here puts the first sweep at least
  // one full interval after construction.
  lastCleanup_ = this->now();
}

std::chrono::steady_clock::time_point MemoryCache::now() const {
  return now_ ? now_() : std::chrono::steady_clock::now();
}

void MemoryCache::Delete(const std::string& key) {
  std::lock_guard lock(mu_);
  entries_.erase(key);
}

void MemoryCache::Flush() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

std::optional<std::any> MemoryCache::Get(const std::string& key) {
  // The clock is read before locking, so a supplied clock function never runs with mu_ held.
  auto t = now();
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  // Expiry is exclusive: an entry set at minute 0 for 5 minutes is already missing at minute 5. It
  // stays in the map, and in Len(), until swept, replaced or deleted.
  if (it == entries_.end() || t >= it->second.expires) return std::nullopt;
  return it->second.value;
}

void MemoryCache::Set(const std::string& key, std::any value, std::chrono::nanoseconds lifetime) {
  auto t = now();
  if (lifetime == std::chrono::nanoseconds::zero()) lifetime = defaultLifetime_;
  std::lock_guard lock(mu_);
  // An interval of zero or less turns sweeping off. With 30 minutes and a last sweep at minute 0,
  // a Set at minute 29 sweeps nothing and one at minute 30 does.
  if (cleanupInterval_ > std::chrono::nanoseconds::zero() && t - lastCleanup_ >= cleanupInterval_) {
    std::erase_if(entries_, [&](const auto& e) { return t >= e.second.expires; });
    lastCleanup_ = t;
  }
  entries_.insert_or_assign(key, entry{std::move(value), t + lifetime});
}

size_t MemoryCache::Len() {
  std::lock_guard lock(mu_);
  return entries_.size();
}

namespace detail {

namespace {

// Short names for the value types of the items; others are demangled.
std::string typeName(const std::type_info& t) {
  static const std::map<std::type_index, const char*> kNames = {
      {typeid(int64_t), "int64_t"},
      {typeid(std::string), "std::string"},
      {typeid(std::vector<IntegrationResponse>), "std::vector<IntegrationResponse>"},
      {typeid(ExtendedFactorResponse), "ExtendedFactorResponse"},
      {typeid(std::vector<PreferredAppResponse>), "std::vector<PreferredAppResponse>"},
      {typeid(SystemInfo), "SystemInfo"},
      {typeid(OrgConfigDetails), "OrgConfigDetails"},
  };
  if (auto it = kNames.find(t); it != kNames.end()) return it->second;
  int status = 0;
  // The demangled name is allocated with malloc, so it is copied into name and then released with
  // free, which accepts the null of a failed call.
  char* d = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  std::string name = status == 0 && d ? d : t.name();
  std::free(d);
  return name;
}

}  // namespace

void LogTypeMismatch(const std::string& key, const std::type_info& expected, const std::type_info& got) {
  logger::ServerLogger()->Error(context::Background(), "cache type mismatch",
                                {logger::String("key", key), logger::String("expected", typeName(expected)),
                                 logger::String("got", typeName(got))});
}

}  // namespace detail

// Cache must be set, as NewAppCache does; a default-constructed AppCache holds a null pointer.
void AppCache::FlushAll() const { Cache->Flush(); }

AppCache NewAppCache(std::shared_ptr<::vek::cache::Cache> c) {
  AppCache a;
  // Every item shares this one store and its key space, so each needs a distinct key, or items
  // would overwrite each other's values.
  a.Cache = c;
  a.API = std::make_shared<item<int64_t>>(kAPIKey, c, kAPILifetime);
  a.Factor = std::make_shared<item<std::string>>(kFactorKey, c, kCloudLifetime);
  a.Integration = std::make_shared<item<std::vector<IntegrationResponse>>>(kIntegrationKey, c, kCloudLifetime);
  a.ExtendedFactor = std::make_shared<item<ExtendedFactorResponse>>(kExtendedFactorKey, c, kCloudLifetime);
  a.PreferredApp = std::make_shared<item<std::vector<PreferredAppResponse>>>(kPreferredAppKey, c, kCloudLifetime);
  a.SentinelOneID = std::make_shared<item<std::string>>(kSentinelOneIDKey, c, kAgentIDLifetime);
  a.CrowdStrikeID = std::make_shared<item<std::string>>(kCrowdStrikeIDKey, c, kAgentIDLifetime);
  a.SystemInfo = std::make_shared<item<::vek::cache::SystemInfo>>(kSystemInfoKey, c, kCloudLifetime);
  a.OrgConfig = std::make_shared<item<OrgConfigDetails>>(kOrgConfigKey, c, kOrgConfigLifetime);
  return a;
}

}  // namespace vek::cache
