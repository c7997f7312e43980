// The application cache: answers and results that the administration service
// would otherwise fetch from the cloud or collect from the device again and
// again, kept in memory only, each under its own key with its own lifetime.
//
//   auto appCache = cache::NewAppCache(std::make_shared<cache::MemoryCache>(
//       cache::kDefaultLifetime, cache::kCleanupInterval));
//   appCache.API->Set(now_ns);
//   if (auto v = appCache.Factor->Get()) ...
//
// Copies of an AppCache share the same items and entries.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "cmd/vek-admind/cache/types.h"

namespace vek::cache {

// The expiring key-value store under the items. Safe for concurrent use.
class Cache {
 public:
  virtual ~Cache() = default;
  virtual void Delete(const std::string& key) = 0;
  // Removes every entry.
  virtual void Flush() = 0;
  // The value stored under key, or nullopt when there is none or its lifetime
  // has run out.
  virtual std::optional<std::any> Get(const std::string& key) = 0;
  // Stores value under key for lifetime (zero: the cache's default lifetime),
  // replacing an earlier entry and starting its lifetime afresh.
  virtual void Set(const std::string& key, std::any value, std::chrono::nanoseconds lifetime) = 0;
};

inline constexpr std::chrono::nanoseconds kDefaultLifetime = std::chrono::minutes(15);
inline constexpr std::chrono::nanoseconds kCleanupInterval = std::chrono::minutes(30);

// Cache in memory. An entry whose lifetime has run out reads as missing at
// once; expired entries are removed at most every cleanup_interval, during a
// Set (there are few keys, so no thread of its own does this).
class MemoryCache final : public Cache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // now replaces the steady clock (tests).
  MemoryCache(std::chrono::nanoseconds default_lifetime, std::chrono::nanoseconds cleanup_interval, Clock now = {});

  void Delete(const std::string& key) override;
  void Flush() override;
  std::optional<std::any> Get(const std::string& key) override;
  void Set(const std::string& key, std::any value, std::chrono::nanoseconds lifetime) override;

  // Entries held, expired ones included until they are cleaned up (tests).
  size_t Len();

 private:
  struct entry {
    std::any value;
    std::chrono::steady_clock::time_point expires;
  };
  std::chrono::steady_clock::time_point now() const;

  std::mutex mu_;
  std::map<std::string, entry> entries_;
  std::chrono::nanoseconds defaultLifetime_;
  std::chrono::nanoseconds cleanupInterval_;
  std::chrono::steady_clock::time_point lastCleanup_;
  Clock now_;
};

// One typed value of the cache.
template <class T>
class Item {
 public:
  virtual ~Item() = default;
  virtual void Delete() = 0;
  // The stored value, or nullopt when it is missing, expired or of another
  // type (then "cache type mismatch" is logged on the service log).
  virtual std::optional<T> Get() = 0;
  // Stores a copy of value for the item's lifetime, starting it afresh.
  virtual void Set(T value) = 0;
};

namespace detail {
// Logs Error "cache type mismatch" with key, expected and got.
void LogTypeMismatch(const std::string& key, const std::type_info& expected, const std::type_info& got);
}  // namespace detail

template <class T>
class item final : public Item<T> {
 public:
  item(std::string key, std::shared_ptr<Cache> cache, std::chrono::nanoseconds lifetime)
      : key_(std::move(key)), cache_(std::move(cache)), lifetime_(lifetime) {}

  void Delete() override { cache_->Delete(key_); }

  std::optional<T> Get() override {
    auto v = cache_->Get(key_);
    if (!v) return std::nullopt;
    if (T* p = std::any_cast<T>(&*v)) return std::move(*p);
    detail::LogTypeMismatch(key_, typeid(T), v->type());
    return std::nullopt;
  }

  void Set(T value) override { cache_->Set(key_, std::any(std::move(value)), lifetime_); }

  const std::string& key() const { return key_; }
  std::chrono::nanoseconds lifetime() const { return lifetime_; }

 private:
  std::string key_;
  std::shared_ptr<Cache> cache_;
  std::chrono::nanoseconds lifetime_;
};

// Keys and lifetimes of the items.
inline constexpr const char* kAPIKey = "apicache";
inline constexpr const char* kFactorKey = "factorCache";
inline constexpr const char* kIntegrationKey = "integrationCache";
inline constexpr const char* kExtendedFactorKey = "extendedFactorCache";
inline constexpr const char* kPreferredAppKey = "preferredAppCache";
inline constexpr const char* kSentinelOneIDKey = "sentinelOneIDCache";
inline constexpr const char* kCrowdStrikeIDKey = "crowdStrikeIDCache";
inline constexpr const char* kSystemInfoKey = "systemInfoCache";
inline constexpr const char* kOrgConfigKey = "orgConfig";

inline constexpr std::chrono::nanoseconds kAPILifetime = std::chrono::minutes(5);    // the features-report window
inline constexpr std::chrono::nanoseconds kCloudLifetime = std::chrono::minutes(61);  // just over the hourly report
inline constexpr std::chrono::nanoseconds kAgentIDLifetime = std::chrono::hours(24);
inline constexpr std::chrono::nanoseconds kOrgConfigLifetime = std::chrono::minutes(15);

struct AppCache {
  std::shared_ptr<::vek::cache::Cache> Cache;
  // Unix time in nanoseconds of the last successful features report.
  std::shared_ptr<Item<int64_t>> API;
  // Checksum of the features last sent.
  std::shared_ptr<Item<std::string>> Factor;
  std::shared_ptr<Item<std::vector<IntegrationResponse>>> Integration;
  std::shared_ptr<Item<ExtendedFactorResponse>> ExtendedFactor;
  std::shared_ptr<Item<std::vector<PreferredAppResponse>>> PreferredApp;
  std::shared_ptr<Item<std::string>> SentinelOneID;
  std::shared_ptr<Item<std::string>> CrowdStrikeID;
  std::shared_ptr<Item<::vek::cache::SystemInfo>> SystemInfo;
  std::shared_ptr<Item<OrgConfigDetails>> OrgConfig;

  // Removes every entry of the underlying cache, whatever its item.
  void FlushAll() const;
};

// The nine items over c.
AppCache NewAppCache(std::shared_ptr<::vek::cache::Cache> c);

}  // namespace vek::cache
