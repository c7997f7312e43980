// Domain-to-address caches: which IPv4 addresses the local DNS proxy has seen
// for names under the tunnel's public include and exclude domains (the
// tunnel-domain cache), or under the application-discovery filter's domains
// (the discovery cache).
//
// Each cache has its own reader-writer lock, held for the whole of each
// operation. Callers that also hold the provider's lock take that one first;
// the cache calls nothing of the provider.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/textlog/textlog.h"
#include "cmd/vekwgs/bloom_filter.h"
#include "cmd/vekwgs/provider.h"
#include "common/servicetunnel/servicetunnel.h"

namespace vek::wgs {

// Domain matching: true when name equals one of the domains or lies below it
// ("." and the domain at its end), ignoring case. A domain with a leading dot
// matches only the names below it; an empty domain matches nothing; trailing
// dots are kept on both sides. Each match is logged at INFO on log (when
// given).
bool isSubDomain(const std::vector<std::string>& domains, std::string_view name, textlog::Logger* log = nullptr);

// A list as the logs show it, each item quoted: ["a" "b"].
std::string quotedList(const std::vector<std::string>& items);

// One name under a domain key.
struct resolvedIpsInfo {
  std::vector<std::string> ips;  // dotted IPv4 texts, in the order first seen; only grows
  int64_t timestamp = 0;         // Unix seconds of the last change
  bool operator==(const resolvedIpsInfo&) const = default;
};

using DomainNameMap = std::map<std::string, std::map<std::string, resolvedIpsInfo>>;

// What an update answers: the domain key the name was filed under (empty when
// none) and the new host prefixes ("a.b.c.d/32").
struct DomainCacheUpdate {
  std::string key;
  std::vector<std::string> prefixes;
  bool operator==(const DomainCacheUpdate&) const = default;
};

struct DomainCacheOptions {
  // The system clock when empty.
  std::function<std::chrono::system_clock::time_point()> now;
  // Bounds of the include side (0: none). A new name beyond maxNames, and
  // addresses beyond maxAddresses in all, are not recorded.
  size_t maxNames = 0;
  size_t maxAddresses = 0;
};

// Bounds of the discovery cache. Its read-out (GET /discovery/domains) may be
// far apart or never come, and every name the proxy answers lands in it.
inline constexpr size_t kDiscoveryMaxNames = 10000;
inline constexpr size_t kDiscoveryMaxAddresses = 40000;

class domainFqdnToIPCacheInfo final {
 public:
  domainFqdnToIPCacheInfo(std::shared_ptr<textlog::Logger> dlog, DomainCacheOptions opts);

  DomainCacheUpdate UpdateIncDomainCache(std::string_view name, const std::vector<std::string>& ips, bool force);
  DomainCacheUpdate UpdateExcDomainCache(std::string_view name, const std::vector<std::string>& ips);
  // Whether UpdateExcDomainCache and then, for a name under no exclude
  // domain, UpdateIncDomainCache (not forced) would change the cache; changes
  // nothing. When nothing would change, logs what those updates log.
  // The name's domain is found among the vantors' public domains, which a
  // set-up aligns the cache's keys with.
  bool WouldChangeTunnelDomains(std::string_view name, const std::vector<std::string>& ips,
                                const std::vector<servicetunnel::EnduserFacingVantorInfo>& vantors);

  std::map<std::string, std::vector<std::string>> GetIncDomainsAndIPList();
  std::map<std::string, std::vector<std::string>> GetExcDomainAndIPList();
  std::vector<std::string> GetIncDomainIPList();
  std::vector<std::string> GetExcDomainIPList();

  void PruneFqdnCache(const std::vector<servicetunnel::EnduserFacingVantorInfo>& vantors);
  std::map<std::string, int64_t> GetDomainAccessTimes();
  void Clear();
  void ClearAccessTimes();
  void SetBloomFilter(std::shared_ptr<const BloomFilter> bf);

  // Deletes names not changed for an hour, include side first; false (and the
  // exclude side left for the next run) when that took longer than budget.
  bool dnsCacheCleanup(int64_t budgetSeconds);
  // Empties both sides when the last age clean-up lies more than 8 hours back
  // or the cache holds 300 addresses or more.
  void CleanupDnsCacheIfNeccessary();

  // Copies of both sides (tests and diagnostics).
  DomainNameMap IncludeSide();
  DomainNameMap ExcludeSide();

  // The provider's view: the read-out and the emptying of the discovery
  // cache as one step, so that nothing recorded in between is lost.
  std::map<std::string, std::vector<std::string>> TakeDomainList();
  std::map<std::string, int64_t> TakeAccessTimes();
  // Reads a filter in its serialised form (bloom_filter.md) and installs
  // it; a filter that does not read is refused with the reader's error and
  // the installed one stays.
  errors::Error SetBloomFilter(const std::string& serialised);

 private:
  DomainCacheUpdate update(DomainNameMap& side, bool include, std::string_view name,
                           const std::vector<std::string>& ips, bool force);
  // The DNS activity lines of an update: the name offered, its domain key.
  void logOffer(bool include, const std::string& n, const std::vector<std::string>& ips, textlog::Logger* log);
  void logKey(const std::string& key, const std::string& n, const std::vector<std::string>& ips, textlog::Logger* log);
  // Whether the include side's bounds keep a new name out.
  bool full(const DomainNameMap& side, bool include, const std::string& key, const std::string& n,
            textlog::Logger* log) const;
  void logUnchanged(bool include, const std::string& n, const std::vector<std::string>& ips);
  // Each match is logged on log when given.
  std::string longestDomainMatch(const DomainNameMap& side, std::string_view name, textlog::Logger* log);
  std::string longestSuffixMatch(std::string_view name);
  int64_t nowSeconds() const;
  textlog::Logger& log() const { return dlog_ ? *dlog_ : textlog::Global(); }

  std::shared_ptr<textlog::Logger> dlog_;
  DomainCacheOptions opts_;
  std::shared_mutex mu_;
  std::map<std::string, int64_t> lastAccess_;
  DomainNameMap excludeDomainFqdnToIPMap_;
  DomainNameMap includeDomainFqdnToIPMap_;
  std::shared_ptr<const BloomFilter> bf_;
  int64_t lastCacheCleanupTime_ = 0;
  // Names and addresses on the include side (kept for the bounds).
  size_t includeNames_ = 0;
  size_t includeAddresses_ = 0;
};

// The tunnel-domain cache (unbounded: its keys are the tunnel's configured
// domains) and the discovery cache (bounded as above).
std::shared_ptr<domainFqdnToIPCacheInfo> newDomainFqdnToIPCache(std::shared_ptr<textlog::Logger> dlog,
                                                                 DomainCacheOptions opts = {});
std::shared_ptr<domainFqdnToIPCacheInfo> newAppDiscoveryCache(std::shared_ptr<textlog::Logger> dlog,
                                                               DomainCacheOptions opts = {});

// The last two labels of name ("a.b.example.com" gives "example.com"); the
// whole name when it has no ".".
std::string domainName(std::string_view name);

}  // namespace vek::wgs
