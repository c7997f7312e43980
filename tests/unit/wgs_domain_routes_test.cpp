// The provider's decisions on resolved names, without a device: what is
// skipped, what is recorded where, the background clean-up's schedule and
// the hand-overs to the vantor tracker and the DNS manager.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "base/fileutil/fileutil.h"
#include "cmd/vekwgs/dns_hooks.h"
#include "cmd/vekwgs/provider_impl.h"
#include "common/dns/message.h"
#include "tests/unit/test_util.h"
#include "tests/unit/wgs_quiet_dns_manager.h"

namespace {

using namespace vek;
using namespace vek::wgs;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using servicetunnel::EnduserFacingVantorInfo;
using servicetunnel::IncludeExclude;

// Answers two fixed names and keeps each exclude-domain update in order of arrival; what it does
// not override falls to QuietDnsManager.
class RecordingDnsManager final : public testutil::QuietDnsManager {
 public:
  bool MatchFQDNWithSearchDomains(const std::string& n) override { return n == "host.corp.lan"; }
  // bank.example matches only when the caller asks for URL filtering, so the served-by-features
  // test also shows that the provider passes true here.
  bool MatchExcDomains(const std::string& n, bool forURLFiltering) override {
    return forURLFiltering && n == "bank.example";
  }
  // Appends without a lock, so excDomains may be read only while no other thread can be handing
  // over an update.
  void UpdateExcDomains(const URLFilterExcDomains& d) override { excDomains.push_back(d); }

  std::vector<URLFilterExcDomains> excDomains;
};

class RecordingTracker final : public fqdn_tracker::ResolveFQDNStore {
 public:
  // Stores the optional as it came, which keeps "no list" apart from "an empty list".
  void FQDNHandler(const std::optional<std::vector<std::string>>& f) override { lists.push_back(f); }
  bool MatchFQDNWithResolvedFQDNIPs(const std::string& host) override { return host == "vnt-alias.example"; }
  // Hands back restoreErr, which starts as "no error"; a test sets it to see the same message come
  // out of the provider.
  errors::Error RestoreFQDNsFromFile() override { return restoreErr; }

  std::vector<std::optional<std::vector<std::string>>> lists;
  errors::Error restoreErr;
};

// Fills the fixed fields so that a test states only what varies: private domains, public include
// domains, public exclude domains, in that order.
EnduserFacingVantorInfo Vantor(std::vector<std::string> domains, std::vector<std::string> inc,
                               std::vector<std::string> exc) {
  EnduserFacingVantorInfo v;
  v.SiteName = "site";
  v.CName = "vnt1.example";
  v.WireguardPublicKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  v.Domains = std::move(domains);
  // Both sides have the same type, so swapping inc and exc would still compile and would quietly
  // turn include routes into exclude routes.
  v.PublicDomains = IncludeExclude{std::move(inc), std::move(exc)};
  return v;
}

// Gives each test a fresh provider that shares its caches, DNS manager and tracker with the
// fixture, so a test can look straight at what the provider wrote. Members are destroyed in
// reverse order: the fixture lets go of the provider first and removes the directory last.
class WgsDomainRoutes : public testing::Test {
 protected:
  void SetUp() override {
    ProviderParts p;
    p.logDir = dir.path().string();
    p.savedConfigPath = (dir.path() / "vwgsconfig").string();
    p.alwaysOnPath = (dir.path() / "alwayson").string();
    p.routeJournalPath = (dir.path() / "tunnel_routes").string();
    p.excRouteStorePath = excPath;
    p.vntFQDNsPath = (dir.path() / "vnt_fqdns").string();
    p.device.socket_dir = dir.path().string();
    p.dnsManager = dns;
    p.vntFQDNs = tracker;
    DomainCacheOptions co;
    // Both caches take the time from the fixture's clock, in whole seconds, so a test ages entries
    // by adding to it instead of sleeping. The clock is atomic because the clean-up loop runs on a
    // thread of its own.
    co.now = [this] { return std::chrono::system_clock::time_point(std::chrono::seconds(clock.load())); };
    p.fqdnIPCache = cache = newDomainFqdnToIPCache(nullptr, co);
    p.appDiscoveryCache = discovery = newAppDiscoveryCache(nullptr, co);
    // All three waits are cut to 20 ms, so many clean-up rounds fit into a short test whichever of
    // them the loop picks.
    p.timings.dnsCacheCleanupEvery = 20ms;
    p.timings.dnsCacheCleanupTunnelUp = 20ms;
    p.timings.dnsCacheCleanupRetry = 20ms;
    auto made = NewProvider("wg0", nullptr, nullptr, p);
    // A fatal failure in SetUp makes gtest skip the test body, so the tests can use prov without
    // checking it.
    ASSERT_TRUE(made) << made.error().Message();
    prov = *made;
  }

  // Tests need the concrete class to reach the shared state and the setters that expect the lock
  // to be held. The cast is unchecked and relies on NewProvider having built a provider.
  provider& impl() { return static_cast<provider&>(*prov); }
  // Replaces the whole base configuration, so SetFilter(false) also drops the device ID and the
  // name servers of an earlier call. It takes the lock itself: a caller that already holds it
  // would block on itself.
  void SetFilter(bool on) {
    BaseConfig b;
    if (on) {
      b.IsDNSFilterEnabled = true;
      b.ExternalDeviceID = "dev-1";
      b.Nameservers = std::vector<std::string>{"198.18.9.9"};
    }
    std::unique_lock l(impl().common().mu);
    impl().lockedSetBaseConfig(b);
  }
  // A tunnel with one vantor, its domains in the cache as a set-up leaves them.
  void SetTunnel(const EnduserFacingVantorInfo& v) {
    EndUserServiceTunnelConfig cfg;
    cfg.ServiceTunnelID = "st-1";
    cfg.Vantors = std::vector<EnduserFacingVantorInfo>{v};
    impl().SetServiceTunnelConfig(cfg);
    // Creates the keys for the tunnel's domains. Answers are filed under these keys, so without
    // this call the cache would have no place for them.
    cache->PruneFqdnCache(*cfg.Vantors);
  }
  // Only the tunnel configuration goes; the cached names stay, which the tests on unchanged caches
  // and on the clean-up depend on.
  void DropTunnel() {
    std::unique_lock l(impl().common().mu);
    impl().lockedSetTunnelConfig(nullptr);
  }

  testutil::TempDir dir{"wgs-domain-routes"};
  // Must stay below dir, since its initialiser reads the directory's path.
  std::string excPath = (dir.path() / "excroute").string();
  std::atomic<int64_t> clock{1'700'000'000};
  std::shared_ptr<RecordingDnsManager> dns = std::make_shared<RecordingDnsManager>();
  std::shared_ptr<RecordingTracker> tracker = std::make_shared<RecordingTracker>();
  std::shared_ptr<domainFqdnToIPCacheInfo> cache, discovery;
  std::shared_ptr<Provider> prov;
};

// The set-up holds the lock while the vantors' names are resolved through
// the local proxy: an answer then must come back at once and change nothing.
TEST_F(WgsDomainRoutes, ResolutionDuringPeerResolvingIsDroppedWithoutWaitingForTheLock) {
  SetFilter(true);
  SetTunnel(Vantor({}, {}, {"bypass.example"}));
  // Marks peers as being resolved for as long as the object lives; the optional lets the test end
  // that state halfway through.
  std::optional<peersResolving> resolving(std::in_place, impl().common().tunnelPeersResolving);
  std::unique_lock held(impl().common().mu);
  // launch::async forces a second thread. A deferred call would not report ready within the wait
  // and would run on this thread, which holds the lock.
  auto call = std::async(std::launch::async, [&] { prov->ProcessNewFqdnIPList("a.bypass.example", {"192.0.2.1"}); });
  bool returned = call.wait_for(5s) == std::future_status::ready;
  // Released before get(), so that a provider that does wait for the lock gives a failed assertion
  // instead of a hanging test.
  held.unlock();
  call.get();
  ASSERT_TRUE(returned) << "waited for the lock";
  // DNS filtering is on, so the name would have been recorded here had the answer not been
  // dropped; the second half shows that with the marker gone.
  EXPECT_TRUE(discovery->IncludeSide().empty());
  EXPECT_TRUE(cache->ExcludeSide()["bypass.example"].empty());

  resolving.reset();
  prov->ProcessNewFqdnIPList("www.news.example", {"192.0.2.1"});
  EXPECT_EQ(prov->GetAppDiscoveryDomainList(), (std::map<std::string, std::vector<std::string>>{
                                                   {"www.news.example", {"192.0.2.1"}}}));
  // Read out once: the list is emptied with the read.
  EXPECT_TRUE(prov->GetAppDiscoveryDomainList().empty());
  // The access times are a separate read-out: reading the domain list twice has not emptied them,
  // and they are emptied by their own read.
  EXPECT_EQ(prov->GetAppDiscoveryDomainAccessTimes().size(), 1u);
  EXPECT_TRUE(prov->GetAppDiscoveryDomainAccessTimes().empty());
}

// Most answers change no route and no cache entry: they go through while
// a long operation holds the write lock; one that changes something still
// changes the cache once the lock is free.
TEST_F(WgsDomainRoutes, AnswersThatChangeNothingDoNotWaitForTheWriteLock) {
  struct Case {
    const char* name;
    bool filter;
    bool tunnel;
    const char* host;
    std::vector<std::string> addrs;
  } cases[] = {
      {"filtering off, no tunnel", false, false, "www.news.example", {"192.0.2.1"}},
      {"filtering on, no tunnel", true, false, "www.news.example", {"192.0.2.1"}},
      {"no tunnel domain", false, true, "www.elsewhere.example", {"192.0.2.2"}},
      {"exclude name cached with the same addresses", false, true, "a.bypass.example", {"192.0.2.3", "192.0.2.4"}},
      {"include name cached with the same addresses", true, true, "www.saas.example", {"192.0.2.5"}},
  };
  // Filtering is still off here, so these two answers fill only the tunnel cache. The last two
  // cases repeat exactly these addresses.
  SetTunnel(Vantor({}, {"saas.example"}, {"bypass.example"}));
  prov->ProcessNewFqdnIPList("a.bypass.example", {"192.0.2.3", "192.0.2.4"});
  prov->ProcessNewFqdnIPList("www.saas.example", {"192.0.2.5"});
  // Copies of both sides, against which each case is compared; the cases must leave the cache as
  // it is, with or without a tunnel.
  const auto exc = cache->ExcludeSide(), inc = cache->IncludeSide();
  ASSERT_EQ(exc.at("bypass.example").at("a.bypass.example").ips.size(), 2u);
  ASSERT_EQ(inc.at("saas.example").at("www.saas.example").ips.size(), 1u);
  // Kept so that the same tunnel can be put back after a case without one, with no second prune
  // touching the cache.
  auto tunnel = impl().common().tunnelConfig;

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The filter and the tunnel are set before the writer lock is taken below, because both
    // setters lock the same mutex.
    SetFilter(c.filter);
    if (!c.tunnel) DropTunnel();
    else {
      std::unique_lock l(impl().common().mu);
      impl().lockedSetTunnelConfig(tunnel);
    }
    (void)prov->GetAppDiscoveryDomainList();
    std::unique_lock writer(impl().common().mu);
    auto answer = std::async(std::launch::async, [&] { prov->ProcessNewFqdnIPList(c.host, c.addrs); });
    bool returned = answer.wait_for(5s) == std::future_status::ready;
    writer.unlock();
    answer.get();
    EXPECT_TRUE(returned) << "waited for the write lock";
    EXPECT_EQ(cache->ExcludeSide(), exc);
    EXPECT_EQ(cache->IncludeSide(), inc);
    EXPECT_EQ(prov->GetAppDiscoveryDomainList().contains(c.host), c.filter);
  }

  // New addresses, for a known name and a new one, change the cache as
  // before.
  std::unique_lock held(impl().common().mu);
  impl().lockedSetTunnelConfig(tunnel);
  held.unlock();
  prov->ProcessNewFqdnIPList("a.bypass.example", {"192.0.2.3", "192.0.2.6"});
  prov->ProcessNewFqdnIPList("api.saas.example", {"192.0.2.7"});
  std::future<void> call;
  // Addresses are merged, not replaced: .3 and .4 were cached, the answer brings .3 and .6, and
  // the result is .3, .4, .6 with the repeated one kept once.
  EXPECT_EQ(cache->ExcludeSide()["bypass.example"]["a.bypass.example"].ips,
            (std::vector<std::string>{"192.0.2.3", "192.0.2.4", "192.0.2.6"}));
  EXPECT_EQ(cache->IncludeSide()["saas.example"]["api.saas.example"].ips, (std::vector<std::string>{"192.0.2.7"}));

  // Within a set-up the new tunnel is in place before the cache has keys for
  // its domains: an answer under one of them waits for the set-up and is
  // filed under its domain.
  EndUserServiceTunnelConfig next;
  next.ServiceTunnelID = "st-2";
  next.Vantors = std::vector<EnduserFacingVantorInfo>{Vantor({}, {"new.example"}, {})};
  held.lock();
  impl().lockedSetTunnelConfig(std::make_shared<const EndUserServiceTunnelConfig>(next));
  // The thread may reach the provider before or after the prune below. Both orders must end the
  // same, because the lock is given up only when tunnel and keys fit together; judging the name
  // early by the cache alone would lose the answer.
  call = std::async(std::launch::async, [&] { prov->ProcessNewFqdnIPList("www.new.example", {"192.0.2.8"}); });
  cache->PruneFqdnCache(*next.Vantors);
  held.unlock();
  call.get();
  EXPECT_EQ(cache->IncludeSide()["new.example"]["www.new.example"].ips, (std::vector<std::string>{"192.0.2.8"}));
}

// A provider with caches of its own, for comparing two roads of the same
// answers.
struct RoutesWorld {
  // Paths, tracker and caches belong to this world alone, while the DNS manager is shared, so two
  // worlds differ only in the road an answer takes.
  explicit RoutesWorld(const fs::path& dir, std::shared_ptr<DnsManager> dns) {
    fs::create_directories(dir);
    ProviderParts p;
    p.logDir = dir.string();
    p.savedConfigPath = (dir / "vwgsconfig").string();
    p.alwaysOnPath = (dir / "alwayson").string();
    p.routeJournalPath = (dir / "tunnel_routes").string();
    p.excRouteStorePath = (dir / "excroute").string();
    p.vntFQDNsPath = (dir / "vnt_fqdns").string();
    p.device.socket_dir = dir.string();
    p.dnsManager = dns;
    p.vntFQDNs = std::make_shared<RecordingTracker>();
    DomainCacheOptions co;
    // A fixed time gives entries in both worlds equal time stamps, so whole caches can be compared
    // with ==.
    co.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)); };
    p.fqdnIPCache = cache = newDomainFqdnToIPCache(nullptr, co);
    p.appDiscoveryCache = discovery = newAppDiscoveryCache(nullptr, co);
    auto made = NewProvider("wg0", nullptr, nullptr, p);
    // The ASSERT macros return from the function, which a constructor does not allow, so the
    // failure is recorded without stopping.
    EXPECT_TRUE(made) << made.error().Message();
    if (made) prov = *made;
    post = newDnsHooks(prov, dns).postDns;
  }
  provider& impl() { return static_cast<provider&>(*prov); }
  // Changes filter and tunnel under one hold of the lock, so no answer can see the new filter with
  // the old tunnel.
  void Set(bool filter, const std::shared_ptr<const EndUserServiceTunnelConfig>& tunnel) {
    BaseConfig b;
    if (filter) {
      b.IsDNSFilterEnabled = true;
      b.ExternalDeviceID = "dev-1";
      b.Nameservers = std::vector<std::string>{"198.18.9.9"};
    }
    std::unique_lock l(impl().common().mu);
    impl().lockedSetBaseConfig(b);
    impl().lockedSetTunnelConfig(tunnel);
    // Runs for the first tunnel only. Later cases reuse that tunnel and must find what earlier
    // cases cached; a different tunnel passed later would get no keys.
    if (tunnel && !pruned) {
      cache->PruneFqdnCache(*tunnel->Vantors);
      pruned = true;
    }
  }

  std::shared_ptr<domainFqdnToIPCacheInfo> cache, discovery;
  std::shared_ptr<Provider> prov;
  std::shared_ptr<postDnsHandler> post;
  bool pruned = false;
};

dns::Message AReply(const std::string& name, uint16_t type, const std::vector<std::string>& addrs) {
  auto q = dns::Message::NewQuery(name, type);
  auto r = dns::NewReply(q, dns::RcodeSuccess);
  for (const auto& a : addrs) r.AddRecord(dns::Section::Answer, *dns::Record::FromString(name + ". 60 IN A " + a));
  return r;
}

// The post-resolve hook's part without waiting (what the proxy runs on its
// loops) never waits for the lock, leaves a step only for an answer that
// changes what the lock guards, and ends, with that step, where the whole
// hook does.
TEST_F(WgsDomainRoutes, PostResolveWithoutWaitAgreesWithTheWholeHook) {
  RoutesWorld whole(dir.path() / "whole", dns), split(dir.path() / "split", dns);
  EndUserServiceTunnelConfig cfg;
  cfg.ServiceTunnelID = "st-1";
  cfg.Vantors = std::vector<EnduserFacingVantorInfo>{Vantor({}, {"saas.example"}, {"bypass.example"})};
  auto tunnel = std::make_shared<const EndUserServiceTunnelConfig>(cfg);
  // The rows build on one another: "the same addresses again" and "nothing new" hold only because
  // the row before each has filled the cache.
  struct Case {
    const char* name;
    bool filter, tunnel, resolving;
    std::string host;
    uint16_t type;
    std::vector<std::string> addrs;
    // True where the answer brings an address the tunnel cache lacks. Recording for discovery
    // alone leaves no step, and the order of addresses does not count: .4, .3 after .3, .4 is
    // nothing new.
    bool leavesStep;
  } cases[] = {
      {"no tunnel", false, false, false, "www.news.example", dns::TypeA, {"192.0.2.1"}, false},
      {"no tunnel, dns filter on", true, false, false, "www.news.example", dns::TypeA, {"192.0.2.1"}, false},
      {"name under no tunnel domain", false, true, false, "www.elsewhere.example", dns::TypeA, {"192.0.2.2"}, false},
      {"new addresses for an include domain", false, true, false, "www.saas.example", dns::TypeA, {"192.0.2.5"},
       true},
      {"the same addresses again", false, true, false, "www.saas.example", dns::TypeA, {"192.0.2.5"}, false},
      {"exclude domain", false, true, false, "a.bypass.example", dns::TypeA, {"192.0.2.3", "192.0.2.4"}, true},
      {"exclude domain, nothing new", false, true, false, "a.bypass.example", dns::TypeA, {"192.0.2.4", "192.0.2.3"},
       false},
      {"dns filter on, include domain", true, true, false, "api.saas.example", dns::TypeA, {"192.0.2.7"}, true},
      {"dns filter on, no tunnel domain", true, true, false, "www.other.example", dns::TypeA, {"192.0.2.8"}, false},
      {"peers being resolved", true, true, true, "new.saas.example", dns::TypeA, {"192.0.2.9"}, false},
      {"no addresses", true, true, false, "v6.saas.example", dns::TypeAAAA, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = AReply(c.host, c.type, c.addrs);
    // Declared inside the loop, so the resolving state ends with its case and does not leak into
    // the next.
    std::optional<peersResolving> r1, r2;
    for (auto* w : {&whole, &split}) w->Set(c.filter, c.tunnel ? tunnel : nullptr);
    if (c.resolving) {
      r1.emplace(whole.impl().common().tunnelPeersResolving);
      r2.emplace(split.impl().common().tunnelPeersResolving);
    }
    // Runs with no lock held by this thread, since the whole hook is allowed to wait for it.
    whole.post->PostDnsResolveHandler(reply);

    dnsproxy::DeferredStep step;
    {
      // Only the split world's lock is held, to prove that the first part gets by without it. The
      // step is written on the other thread and read here only after get(), which orders the two.
      std::unique_lock writer(split.impl().common().mu);
      auto call = std::async(std::launch::async, [&] { step = split.post->PostDnsResolveWithoutWait(reply); });
      bool returned = call.wait_for(5s) == std::future_status::ready;
      writer.unlock();
      call.get();
      EXPECT_TRUE(returned) << "waited for the write lock";
    }
    EXPECT_EQ(static_cast<bool>(step), c.leavesStep);
    // Run after the writer lock is released: the step is the part that may wait for it, and
    // running it inside the block above could hang.
    if (step) step();

    EXPECT_EQ(split.cache->IncludeSide(), whole.cache->IncludeSide());
    EXPECT_EQ(split.cache->ExcludeSide(), whole.cache->ExcludeSide());
    // Reading empties both lists, so each round compares only the names of its own case.
    EXPECT_EQ(split.prov->GetAppDiscoveryDomainList(), whole.prov->GetAppDiscoveryDomainList());
  }
  // The answers that changed something are where the whole hook put them.
  EXPECT_EQ(split.cache->IncludeSide()["saas.example"]["api.saas.example"].ips, (std::vector<std::string>{"192.0.2.7"}));
  EXPECT_EQ(split.cache->ExcludeSide()["bypass.example"]["a.bypass.example"].ips,
            (std::vector<std::string>{"192.0.2.3", "192.0.2.4"}));
  // Equal caches would not show this by themselves: both worlds have to drop an answer that
  // arrives while peers are being resolved.
  EXPECT_FALSE(split.cache->IncludeSide()["saas.example"].contains("new.saas.example"));
}

TEST_F(WgsDomainRoutes, DiscoveryRecordsOnlyWithDnsFilteringAndTheTunnelCacheOnlyWithATunnel) {
  struct Case {
    const char* name;
    bool filter;
    bool discovered;
  } cases[] = {{"filtering off", false, false}, {"filtering on", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetFilter(c.filter);
    // The cache knows the domain (from an earlier tunnel) but none is up.
    cache->PruneFqdnCache({Vantor({}, {}, {"bypass.example"})});
    // The name fits a domain the cache has a key for, so only the missing tunnel can keep it out
    // of the cache.
    prov->ProcessNewFqdnIPList("a.bypass.example", {"192.0.2.7"});
    EXPECT_EQ(!prov->GetAppDiscoveryDomainList().empty(), c.discovered);
    EXPECT_TRUE(cache->ExcludeSide()["bypass.example"].empty());
    EXPECT_FALSE(fs::exists(excPath));
  }
}

// Without a known gateway an exclude address is cached but gets no route
// and no journal line; a name under both sides stays on the exclude side.
TEST_F(WgsDomainRoutes, ExcludeNameWithoutGatewayIsCachedOnlyAndNeverReachesTheIncludeSide) {
  // The exclude domain lies below the include domain, so img.cdn.example.com fits both and the
  // choice of side becomes visible.
  SetTunnel(Vantor({}, {"example.com"}, {"cdn.example.com"}));
  // The rest of the test only means something without a gateway, so a fixture that starts to set
  // one must stop it here.
  ASSERT_TRUE(impl().common().gw.ip.empty());
  prov->ProcessNewFqdnIPList("img.cdn.example.com", {"192.0.2.10", "192.0.2.11"});
  auto exc = cache->ExcludeSide();
  ASSERT_TRUE(exc["cdn.example.com"].contains("img.cdn.example.com"));
  EXPECT_EQ(exc["cdn.example.com"]["img.cdn.example.com"].ips, (std::vector<std::string>{"192.0.2.10", "192.0.2.11"}));
  EXPECT_TRUE(cache->IncludeSide()["example.com"].empty());
  EXPECT_FALSE(fs::exists(excPath));
}

TEST_F(WgsDomainRoutes, BackgroundCleanupPostponesWhileATunnelIsUpAndAgesTheCacheOtherwise) {
  SetTunnel(Vantor({}, {}, {"bypass.example"}));
  // Writes to the cache directly, stamped with the present clock; the returned prefixes show that
  // the address was new. The clock may move on only after this, or the entry would be fresh.
  ASSERT_FALSE(cache->UpdateExcDomainCache("a.bypass.example", {"192.0.2.1"}).prefixes.empty());
  clock += 2 * 3600;  // older than an hour
  auto [stop, cancel] = context::WithCancel(context::Background());
  // The loop gets its own copy of the stop context through the init-capture.
  std::thread loop([&, stop = stop] { prov->BgDnsCacheCleanup(stop); });

  // About 15 periods pass, and the entry is already two hours old by the cache's clock, so only
  // the tunnel can be what keeps it.
  std::this_thread::sleep_for(300ms);  // many periods of 20 ms
  EXPECT_TRUE(cache->ExcludeSide()["bypass.example"].contains("a.bypass.example")) << "cleaned while the tunnel was up";

  DropTunnel();
  bool cleaned = false;
  // Polls for about two seconds at most, and ends as soon as the entry is gone, instead of relying
  // on one fixed sleep.
  for (int i = 0; i < 200 && !cleaned; ++i) {
    cleaned = cache->ExcludeSide()["bypass.example"].empty();
    if (!cleaned) std::this_thread::sleep_for(10ms);
  }
  // Not an ASSERT: returning here would destroy a thread that has not been joined, which ends the
  // whole test program.
  EXPECT_TRUE(cleaned);
  // Has to come before join(), which waits until the loop has seen the cancellation.
  cancel();
  loop.join();
}

TEST_F(WgsDomainRoutes, HandOversReachTheTrackerAndTheDnsManager) {
  prov->VntFQDNsHandler({"vnt1.example", "198.51.100.4"});
  ASSERT_EQ(tracker->lists.size(), 1u);
  EXPECT_EQ(tracker->lists[0], (std::vector<std::string>{"vnt1.example", "198.51.100.4"}));
  // An Error converts to true when it holds a failure, so this is the successful restore.
  EXPECT_FALSE(prov->RestoreVntFQDNsFromFile());
  tracker->restoreErr = errors::New("broken vnt_fqdns");
  auto err = prov->RestoreVntFQDNsFromFile();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "broken vnt_fqdns");

  URLFilterExcDomains d;
  d.GlobalExcludeDomains = std::vector<std::string>{"bank.example"};
  d.OrgExcludeDomains = std::vector<std::string>{"intranet.example"};
  prov->URLFilterExcDomainsHandler(d);
  ASSERT_EQ(dns->excDomains.size(), 1u);
  EXPECT_EQ(dns->excDomains[0], d);
}

// The tracker a provider builds itself keeps its list where the parts say.
TEST_F(WgsDomainRoutes, OwnTrackerSavesToTheGivenPath) {
  // vntFQDNs is left unset, which makes the provider build its own tracker. The list gets a file
  // name of its own, apart from the fixture's provider.
  ProviderParts p;
  p.logDir = dir.path().string();
  p.savedConfigPath = (dir.path() / "vwgsconfig").string();
  p.vntFQDNsPath = (dir.path() / "own_vnt_fqdns").string();
  p.excRouteStorePath = excPath;
  p.dnsManager = dns;
  auto own = NewProvider("wg0", nullptr, nullptr, p);
  ASSERT_TRUE(own);
  (*own)->VntFQDNsHandler({"198.51.100.4"});
  // Read straight after the hand-over, so the list has to be on disk by the time the handler
  // returns.
  auto text = fileutil::ReadFile(p.vntFQDNsPath);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_NE(text->find("198.51.100.4"), std::string::npos) << *text;
}

TEST_F(WgsDomainRoutes, ServedByOwnFeaturesOnlyWithAUrlFilteringProxy) {
  // Supplies the private and public domains of the table; host.corp.lan, bank.example and
  // vnt-alias.example are answered by the recording DNS manager and tracker instead.
  SetTunnel(Vantor({"corp.example"}, {"saas.example"}, {}));
  struct Case {
    const char* host;
    bool served;
  } cases[] = {
      {"host.corp.lan", true},        // primary search domain
      {"bank.example", true},         // global exclude domain
      {"git.corp.example", true},     // private domain of a vantor
      {"CORP.EXAMPLE", true},         // ignoring case
      {"app.saas.example", true},     // public include domain
      {"vnt-alias.example", true},    // resolves to a vantor
      {"notcorp.example", false},     // not below the domain
      {"www.elsewhere.example", false},
  };
  // With no proxy running the answer is false for every row, including those marked as served.
  for (const auto& c : cases) EXPECT_FALSE(prov->IsFQDNServedByVlmFeatures(c.host)) << c.host << " without proxy";
  {
    std::unique_lock l(impl().common().mu);
    impl().common().urlFilterProxyRunning = true;
  }
  for (const auto& c : cases) EXPECT_EQ(prov->IsFQDNServedByVlmFeatures(c.host), c.served) << c.host;
}

}  // namespace
