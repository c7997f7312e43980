#include "cmd/vekwgs/domain_cache.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <ranges>
#include <set>

#include "base/json/json.h"

namespace vek::wgs {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string toLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = lower(c);
  return out;
}

enum class Match { kNone, kExact, kBelow };

// name is already lower case.
Match matchDomain(std::string_view domain, const std::string& name) {
  if (domain.empty()) return Match::kNone;
  std::string d = toLower(domain);
  if (d == name) return Match::kExact;
  if (d.front() != '.') d.insert(d.begin(), '.');
  if (name.size() >= d.size() && name.compare(name.size() - d.size(), d.size(), d) == 0) return Match::kBelow;
  return Match::kNone;
}

bool logMatch(Match m, std::string_view domain, const std::string& name, textlog::Logger* log) {
  if (m == Match::kNone) return false;
  if (log != nullptr) {
    std::string q;
    json::AppendQuoted(q, domain);
    if (m == Match::kExact) log->Info("exact domain matches, domain:%s subDomain:%s", q, name);
    else log->Info("matching domain found, domain:%s subDomain:%s", q, name);
  }
  return true;
}

std::string describe(const resolvedIpsInfo& r) {
  std::string out = "{ips:[";
  for (size_t i = 0; i < r.ips.size(); ++i) {
    if (i > 0) out += ' ';
    out += r.ips[i];
  }
  return out + "] timestamp:" + std::to_string(r.timestamp) + "}";
}

// A side as "%+v" shows it: map[key:map[name:{ips:[...] timestamp:n}]].
std::string describe(const DomainNameMap& side) {
  std::string out = "map[";
  bool firstKey = true;
  for (const auto& [key, names] : side) {
    if (!firstKey) out += ' ';
    firstKey = false;
    out += key + ":map[";
    bool firstName = true;
    for (const auto& [name, info] : names) {
      if (!firstName) out += ' ';
      firstName = false;
      out += name + ":" + describe(info);
    }
    out += "]";
  }
  return out + "]";
}

std::map<std::string, std::vector<std::string>> addressesByKey(const DomainNameMap& side) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [key, names] : side) {
    auto& list = out[key];
    for (const auto& [_, info] : names) list.insert(list.end(), info.ips.begin(), info.ips.end());
  }
  return out;
}

std::vector<std::string> allAddresses(const DomainNameMap& side) {
  std::vector<std::string> out;
  for (const auto& [_, names] : side) {
    for (const auto& [__, info] : names) out.insert(out.end(), info.ips.begin(), info.ips.end());
  }
  return out;
}

size_t countAddresses(const DomainNameMap& side) {
  size_t n = 0;
  for (const auto& [_, names] : side) {
    for (const auto& [__, info] : names) n += info.ips.size();
  }
  return n;
}

size_t countNames(const DomainNameMap& side) {
  size_t n = 0;
  for (const auto& [_, names] : side) n += names.size();
  return n;
}

size_t deleteOlderThan(DomainNameMap& side, int64_t start) {
  size_t n = 0;
  for (auto& [_, names] : side) {
    n += std::erase_if(names, [&](const auto& e) { return e.second.timestamp + 3600 < start; });
  }
  return n;
}

void alignKeys(DomainNameMap& side, const std::set<std::string>& ref, textlog::Logger& log) {
  for (auto it = side.begin(); it != side.end();) {
    if (!ref.contains(it->first)) {
      log.Info("deleting domain that is not in the configuration: %s", it->first);
      it = side.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& d : ref) {
    if (!side.contains(d)) {
      log.Info("adding domain to cache: %s", d);
      side[d];
    }
  }
}

// The domain of domains (in key order) that name falls under, logging each
// match on log when given. Nested domains (example.com and
// corp.example.com) both hold a name below the inner one: the longest wins,
// the first in key order on a tie.
template <class Domains>
std::string longestMatch(const Domains& domains, std::string_view name, textlog::Logger* log) {
  std::string n = toLower(name);
  const std::string* best = nullptr;
  for (const std::string& key : domains) {
    if (!logMatch(matchDomain(key, n), key, n, log)) continue;
    if (best == nullptr || key.size() > best->size()) best = &key;
  }
  return best ? *best : std::string();
}

// The public include and exclude domains of the vantors.
void publicDomains(const std::vector<servicetunnel::EnduserFacingVantorInfo>& vantors, std::set<std::string>& inc,
                   std::set<std::string>& exc) {
  for (const auto& v : vantors) {
    if (!v.PublicDomains) continue;
    if (v.PublicDomains->Include) inc.insert(v.PublicDomains->Include->begin(), v.PublicDomains->Include->end());
    if (v.PublicDomains->Exclude) exc.insert(v.PublicDomains->Exclude->begin(), v.PublicDomains->Exclude->end());
  }
}

}  // namespace

std::string quotedList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    json::AppendQuoted(out, items[i]);
  }
  return out + "]";
}

bool isSubDomain(const std::vector<std::string>& domains, std::string_view name, textlog::Logger* log) {
  if (domains.empty() || name.empty()) return false;
  std::string n = toLower(name);
  for (const auto& d : domains) {
    if (logMatch(matchDomain(d, n), d, n, log)) return true;
  }
  return false;
}

std::string domainName(std::string_view name) {
  auto last = name.rfind('.');
  if (last == std::string_view::npos || last == 0) return std::string(name);
  auto prev = name.rfind('.', last - 1);
  if (prev == std::string_view::npos) return std::string(name);
  return std::string(name.substr(prev + 1));
}

domainFqdnToIPCacheInfo::domainFqdnToIPCacheInfo(std::shared_ptr<textlog::Logger> dlog, DomainCacheOptions opts)
    : dlog_(std::move(dlog)), opts_(std::move(opts)) {
  if (!opts_.now) opts_.now = [] { return std::chrono::system_clock::now(); };
  lastCacheCleanupTime_ = nowSeconds();
}

int64_t domainFqdnToIPCacheInfo::nowSeconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(opts_.now().time_since_epoch()).count();
}

std::string domainFqdnToIPCacheInfo::longestDomainMatch(const DomainNameMap& side, std::string_view name,
                                                        textlog::Logger* log) {
  return longestMatch(side | std::views::keys, name, log);
}

std::string domainFqdnToIPCacheInfo::longestSuffixMatch(std::string_view name) {
  if (!bf_) {
    log().Warn("bloom filter cache not active, using fqdn: %s", name);
    return std::string(name);
  }
  // Suffixes of two labels or more, longest first.
  std::vector<size_t> starts{0};
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '.') starts.push_back(i + 1);
  }
  for (size_t i = 0; i + 1 < starts.size(); ++i) {
    auto suffix = name.substr(starts[i]);
    if (bf_->Test(suffix)) {
      log().Info("found %s in bloom filter cache", suffix);
      return std::string(suffix);
    }
  }
  auto root = domainName(name);
  log().Info("fqdn not found in cache, using root: %s -> %s", name, root);
  return root;
}

void domainFqdnToIPCacheInfo::logOffer(bool include, const std::string& n, const std::vector<std::string>& ips,
                                       textlog::Logger* log) {
  if (!log) return;
  using F = textlog::FormatString<std::string, std::string>;
  log->Info(include ? F("process new fqdn:%s ips:%s by include domain cache")
                    : F("process new fqdn:%s ips:%s by exclude domain cache"),
            n, quotedList(ips));
}

void domainFqdnToIPCacheInfo::logKey(const std::string& key, const std::string& n, const std::vector<std::string>& ips,
                                     textlog::Logger* log) {
  if (!log) return;
  if (key.empty()) log->Info("no matching domain for fqdn:%s, ips:%s", n, quotedList(ips));
  else log->Info("matched to domain:%s for fqdn:%s, ips:%s", key, n, quotedList(ips));
}

bool domainFqdnToIPCacheInfo::full(const DomainNameMap& side, bool include, const std::string& key,
                                   const std::string& n, textlog::Logger* log) const {
  auto keyIt = side.find(key);
  bool newName = keyIt == side.end() || !keyIt->second.contains(n);
  const bool bounded = include && opts_.maxNames > 0;
  if (bounded && newName &&
      (includeNames_ >= opts_.maxNames || (!lastAccess_.contains(key) && lastAccess_.size() >= opts_.maxNames))) {
    if (log) log->Warn("domain cache is full (%d names), fqdn:%s not recorded", includeNames_, n);
    return true;
  }
  return false;
}

void domainFqdnToIPCacheInfo::logUnchanged(bool include, const std::string& n, const std::vector<std::string>& ips) {
  using F = textlog::FormatString<std::string, std::string>;
  log().Info(include ? F("skip processing, include domain resolution for fqdn:%s has not changed, ips:%s")
                     : F("skip processing, exclude domain resolution for fqdn:%s has not changed, ips:%s"),
             n, quotedList(ips));
}

DomainCacheUpdate domainFqdnToIPCacheInfo::update(DomainNameMap& side, bool include, std::string_view name,
                                                  const std::vector<std::string>& ips, bool force) {
  if (name.empty() || ips.empty()) return {};
  const std::string n(name);
  logOffer(include, n, ips, &log());
  std::string key;
  if (force) {
    key = longestSuffixMatch(n);
  } else {
    key = longestDomainMatch(side, n, &log());
    logKey(key, n, ips, &log());
    if (key.empty()) return {};
  }
  if (full(side, include, key, n, &log())) return {};
  auto keyIt = side.find(key);
  if (keyIt == side.end()) keyIt = side.emplace(key, std::map<std::string, resolvedIpsInfo>{}).first;
  if (include) {
    lastAccess_[key] = std::chrono::duration_cast<std::chrono::nanoseconds>(opts_.now().time_since_epoch()).count();
  }

  auto room = [&]() -> size_t {
    if (!include || opts_.maxAddresses == 0) return SIZE_MAX;
    return includeAddresses_ >= opts_.maxAddresses ? 0 : opts_.maxAddresses - includeAddresses_;
  };
  auto& names = keyIt->second;
  auto it = names.find(n);
  DomainCacheUpdate out{key, {}};
  if (it == names.end()) {
    resolvedIpsInfo info;
    size_t left = room();
    for (const auto& ip : ips) {
      if (info.ips.size() >= left) break;
      if (std::find(info.ips.begin(), info.ips.end(), ip) == info.ips.end()) info.ips.push_back(ip);
    }
    info.timestamp = nowSeconds();
    log().Info("add new fqdn:%s with ips:%s for domain key:%s", n, quotedList(ips), key);
    for (const auto& ip : info.ips) out.prefixes.push_back(ip + "/32");
    if (include) {
      ++includeNames_;
      includeAddresses_ += info.ips.size();
    }
    names.emplace(n, std::move(info));
    return out;
  }

  auto& stored = it->second;
  if (stored.ips == ips) {
    logUnchanged(include, n, ips);
    return out;
  }
  log().Info("append to existing fqdn:%s, ips:%s, previous:%s, domain key:%s", n, quotedList(ips), describe(stored), key);
  size_t left = room();
  for (const auto& ip : ips) {
    if (out.prefixes.size() >= left) break;
    if (std::find(stored.ips.begin(), stored.ips.end(), ip) != stored.ips.end()) continue;
    stored.ips.push_back(ip);
    out.prefixes.push_back(ip + "/32");
  }
  if (include) includeAddresses_ += out.prefixes.size();
  stored.timestamp = nowSeconds();
  return out;
}

bool domainFqdnToIPCacheInfo::WouldChangeTunnelDomains(std::string_view name, const std::vector<std::string>& ips,
                                                       const std::vector<servicetunnel::EnduserFacingVantorInfo>& vantors) {
  std::shared_lock l(mu_);
  if (name.empty() || ips.empty()) return false;
  const std::string n(name);
  std::set<std::string> inc, exc;
  publicDomains(vantors, inc, exc);
  // Whether the update of one side would change it; none when the name
  // falls under no domain of that side. A domain without a key yet (a
  // set-up that has not aligned the keys) counts as a change.
  auto changes = [&](const std::set<std::string>& domains, const DomainNameMap& side,
                     bool include) -> std::optional<bool> {
    std::string key = longestMatch(domains, n, nullptr);
    if (key.empty()) return std::nullopt;
    auto names = side.find(key);
    if (names == side.end()) return true;
    if (full(side, include, key, n, nullptr)) return false;
    auto it = names->second.find(n);
    return it == names->second.end() || it->second.ips != ips;
  };
  auto excChanges = changes(exc, excludeDomainFqdnToIPMap_, false);
  if (excChanges ? *excChanges : changes(inc, includeDomainFqdnToIPMap_, true).value_or(false)) return true;
  // Logged as the two updates log it. The access times, which only the
  // discovery cache reports, stay as they are.
  auto logSide = [&](const std::set<std::string>& domains, const DomainNameMap& side, bool include) {
    logOffer(include, n, ips, &log());
    std::string key = longestMatch(domains, n, &log());
    logKey(key, n, ips, &log());
    if (!key.empty() && !full(side, include, key, n, &log())) logUnchanged(include, n, ips);
    return !key.empty();
  };
  if (!logSide(exc, excludeDomainFqdnToIPMap_, false)) logSide(inc, includeDomainFqdnToIPMap_, true);
  return false;
}

DomainCacheUpdate domainFqdnToIPCacheInfo::UpdateIncDomainCache(std::string_view name,
                                                                const std::vector<std::string>& ips, bool force) {
  std::unique_lock l(mu_);
  return update(includeDomainFqdnToIPMap_, true, name, ips, force);
}

DomainCacheUpdate domainFqdnToIPCacheInfo::UpdateExcDomainCache(std::string_view name,
                                                                const std::vector<std::string>& ips) {
  std::unique_lock l(mu_);
  return update(excludeDomainFqdnToIPMap_, false, name, ips, false);
}

std::map<std::string, std::vector<std::string>> domainFqdnToIPCacheInfo::GetIncDomainsAndIPList() {
  std::shared_lock l(mu_);
  return addressesByKey(includeDomainFqdnToIPMap_);
}

std::map<std::string, std::vector<std::string>> domainFqdnToIPCacheInfo::GetExcDomainAndIPList() {
  std::shared_lock l(mu_);
  return addressesByKey(excludeDomainFqdnToIPMap_);
}

std::vector<std::string> domainFqdnToIPCacheInfo::GetIncDomainIPList() {
  std::shared_lock l(mu_);
  return allAddresses(includeDomainFqdnToIPMap_);
}

std::vector<std::string> domainFqdnToIPCacheInfo::GetExcDomainIPList() {
  std::shared_lock l(mu_);
  return allAddresses(excludeDomainFqdnToIPMap_);
}

void domainFqdnToIPCacheInfo::PruneFqdnCache(const std::vector<servicetunnel::EnduserFacingVantorInfo>& vantors) {
  std::unique_lock l(mu_);
  std::set<std::string> inc, exc;
  publicDomains(vantors, inc, exc);
  alignKeys(includeDomainFqdnToIPMap_, inc, log());
  alignKeys(excludeDomainFqdnToIPMap_, exc, log());
  includeNames_ = countNames(includeDomainFqdnToIPMap_);
  includeAddresses_ = countAddresses(includeDomainFqdnToIPMap_);
  log().Info("include domain fqdn entries during start of the service tunnel %s", describe(includeDomainFqdnToIPMap_));
  log().Info("exclude domain fqdn entries during start of the service tunnel %s", describe(excludeDomainFqdnToIPMap_));
}

std::map<std::string, int64_t> domainFqdnToIPCacheInfo::GetDomainAccessTimes() {
  std::shared_lock l(mu_);
  return lastAccess_;
}

void domainFqdnToIPCacheInfo::Clear() {
  std::unique_lock l(mu_);
  includeDomainFqdnToIPMap_.clear();
  excludeDomainFqdnToIPMap_.clear();
  includeNames_ = includeAddresses_ = 0;
}

void domainFqdnToIPCacheInfo::ClearAccessTimes() {
  std::unique_lock l(mu_);
  lastAccess_.clear();
}

void domainFqdnToIPCacheInfo::SetBloomFilter(std::shared_ptr<const BloomFilter> bf) {
  std::unique_lock l(mu_);
  bf_ = std::move(bf);
}

bool domainFqdnToIPCacheInfo::dnsCacheCleanup(int64_t budgetSeconds) {
  std::unique_lock l(mu_);
  int64_t start = nowSeconds();
  lastCacheCleanupTime_ = start;
  size_t count = deleteOlderThan(includeDomainFqdnToIPMap_, start);
  includeNames_ = countNames(includeDomainFqdnToIPMap_);
  includeAddresses_ = countAddresses(includeDomainFqdnToIPMap_);
  if (nowSeconds() > start + budgetSeconds) {
    log().Info("dns cache entry cleanup incomplete, deletion count:%d", count);
    return false;
  }
  count += deleteOlderThan(excludeDomainFqdnToIPMap_, start);
  log().Info("Number of entries deleted from dns cache %d", count);
  return true;
}

void domainFqdnToIPCacheInfo::CleanupDnsCacheIfNeccessary() {
  std::unique_lock l(mu_);
  log().Info("dns cache cleanup");
  auto wipe = [&] {
    includeDomainFqdnToIPMap_.clear();
    excludeDomainFqdnToIPMap_.clear();
    includeNames_ = includeAddresses_ = 0;
  };
  if (lastCacheCleanupTime_ > 0 && lastCacheCleanupTime_ + 28800 < nowSeconds()) {
    log().Info("dns cache cleanup, last cleanup time: %d", lastCacheCleanupTime_);
    wipe();
    return;
  }
  size_t count = countAddresses(includeDomainFqdnToIPMap_);
  if (count < 300) count += countAddresses(excludeDomainFqdnToIPMap_);
  if (count >= 300) {
    log().Info("dns cache cleanup, number of entries : %d", count);
    wipe();
  }
}

DomainNameMap domainFqdnToIPCacheInfo::IncludeSide() {
  std::shared_lock l(mu_);
  return includeDomainFqdnToIPMap_;
}

DomainNameMap domainFqdnToIPCacheInfo::ExcludeSide() {
  std::shared_lock l(mu_);
  return excludeDomainFqdnToIPMap_;
}

std::map<std::string, std::vector<std::string>> domainFqdnToIPCacheInfo::TakeDomainList() {
  std::unique_lock l(mu_);
  auto out = addressesByKey(includeDomainFqdnToIPMap_);
  includeDomainFqdnToIPMap_.clear();
  excludeDomainFqdnToIPMap_.clear();
  includeNames_ = includeAddresses_ = 0;
  return out;
}

std::map<std::string, int64_t> domainFqdnToIPCacheInfo::TakeAccessTimes() {
  std::unique_lock l(mu_);
  auto out = std::move(lastAccess_);
  lastAccess_.clear();
  return out;
}

errors::Error domainFqdnToIPCacheInfo::SetBloomFilter(const std::string& serialised) {
  auto bf = ReadBloomFilter(serialised);
  if (!bf) return bf.error();
  SetBloomFilter(std::move(*bf));
  return {};
}

std::shared_ptr<domainFqdnToIPCacheInfo> newDomainFqdnToIPCache(std::shared_ptr<textlog::Logger> dlog,
                                                                 DomainCacheOptions opts) {
  return std::make_shared<domainFqdnToIPCacheInfo>(std::move(dlog), std::move(opts));
}

std::shared_ptr<domainFqdnToIPCacheInfo> newAppDiscoveryCache(std::shared_ptr<textlog::Logger> dlog,
                                                               DomainCacheOptions opts) {
  if (opts.maxNames == 0) opts.maxNames = kDiscoveryMaxNames;
  if (opts.maxAddresses == 0) opts.maxAddresses = kDiscoveryMaxAddresses;
  return std::make_shared<domainFqdnToIPCacheInfo>(std::move(dlog), std::move(opts));
}

}  // namespace vek::wgs
