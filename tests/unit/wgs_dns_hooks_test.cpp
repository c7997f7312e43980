// The tunnel service's split-DNS hooks: which upstream each name goes to,
// which names pass the DNS filter by, where AAAA answers are allowed, and
// which names and addresses of a reply reach the provider.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "cmd/vekwgs/dns_hooks.h"
#include "common/dns/message.h"
#include "tests/unit/wgs_null_provider.h"

// After the C++ headers: ldns defines a bool macro when it finds no
// <stdbool.h> definitions in place.
#include <ldns/ldns.h>

namespace {

using namespace vek;
using namespace vek::wgs;
using servicetunnel::EnduserFacingVantorInfo;
using servicetunnel::IncludeExclude;
using Strings = std::vector<std::string>;

// The provider side the hooks read: a tunnel configuration, the two filter
// flags, and a record of what reaches ProcessNewFqdnIPList.
class HookProvider final : public testutil::NullProvider {
 public:
  EndUserServiceTunnelConfig GetServiceTunnelConfig() const override { return cfg; }
  bool IsDnsFilterEnabled() override { return filter; }
  bool IsDnsServerConfigured() override { return servicetunnel::NamesDNSServers(cfg); }
  void ProcessNewFqdnIPList(const std::string& host, const std::vector<std::string>& addrs) override {
    std::lock_guard l(mu);
    calls.emplace_back(host, addrs);
  }
  bool ProcessNewFqdnIPListWithoutLock(const std::string& host, const std::vector<std::string>& addrs) override {
    std::lock_guard l(mu);
    withoutLockCalls.emplace_back(host, addrs);
    return doneWithoutLock;
  }

  EndUserServiceTunnelConfig cfg;
  bool filter = false;
  bool doneWithoutLock = false;  // what ProcessNewFqdnIPListWithoutLock answers
  std::mutex mu;
  std::vector<std::pair<std::string, Strings>> calls, withoutLockCalls;
};

class HookDnsManager final : public testutil::NullDnsManager {
 public:
  DnsConfig GetPrimaryDnsConfig() override { return primary; }
  std::vector<std::string> GetLocalNameServerForFqdn(const std::string& name) override {
    auto it = local.find(name);
    return it == local.end() ? std::vector<std::string>{} : it->second;
  }

  DnsConfig primary;
  std::map<std::string, Strings> local;  // what GetLocalNameServerForFqdn answers, by name
};

EnduserFacingVantorInfo Vantor(std::string tunnelIP, Strings priv, Strings include = {}, Strings exclude = {}) {
  EnduserFacingVantorInfo v;
  v.TunnelIPAddress = std::move(tunnelIP);
  v.Domains = std::move(priv);
  if (!include.empty() || !exclude.empty()) v.PublicDomains = IncludeExclude{std::move(include), std::move(exclude)};
  return v;
}

// Two vantors: the first one's public exclude domain is the second one's
// private domain, and both hold corp.example privately.
EndUserServiceTunnelConfig TwoVantors() {
  EndUserServiceTunnelConfig cfg;
  cfg.Vantors = {Vantor("10.0.0.1", {"corp.example", "Lab.Example"}, {"inc.example"}, {"ex.example"}),
                 Vantor("10.0.0.2", {"corp.example", "ex.example"}, {"inc2.example"})};
  return cfg;
}

class DnsHooksTest : public ::testing::Test {
 protected:
  // tunnelNS: the tunnel names a DNS server; primary: the host has primary
  // name servers (an IPv4 and an IPv6 one).
  void Set(bool filter, bool tunnelNS, bool primary) {
    pr->cfg = TwoVantors();
    if (tunnelNS) pr->cfg.EnduserConfig.NameResolution = servicetunnel::NameResolutionInfo{{"10.9.9.9"}, {}};
    pr->filter = filter;
    dm->primary = {};
    if (primary) dm->primary.Nameservers = Strings{"192.168.1.1", "fd00::1"};
  }

  std::shared_ptr<HookProvider> pr = std::make_shared<HookProvider>();
  std::shared_ptr<HookDnsManager> dm = std::make_shared<HookDnsManager>();
  DnsHooks hooks = newDnsHooks(pr, dm);
};

const Strings kPrimary = {"192.168.1.1:53", "[fd00::1]:53"};
const Strings kV1 = {"10.0.0.1:53"};
const Strings kV2 = {"10.0.0.2:53"};

TEST_F(DnsHooksTest, Ipv6OnlyWithFilteringAndOutsideIncludeDomains) {
  struct Case {
    bool filter, tunnelNS;
    std::string name;
    bool want;
  } cases[] = {
      {true, false, "www.inc2.example", false},   // a later vantor's include domain
      {true, false, "inc.example", false},
      {true, false, "www.other.org", true},
      {true, false, "x.corp.example", true},      // private domains do not count
      {true, false, "a.ex.example", true},        // nor exclude domains
      {false, false, "www.other.org", false},     // filtering off
      {false, false, "www.inc.example", false},
      {true, true, "www.other.org", false},       // the tunnel names DNS servers
  };
  for (const auto& c : cases) {
    Set(c.filter, c.tunnelNS, true);
    EXPECT_EQ(hooks.ipv6->IsEnabled(c.name), c.want) << c.name << " filter:" << c.filter << " ns:" << c.tunnelNS;
  }
}

TEST_F(DnsHooksTest, ConnectorAddressesRules) {
  struct Case {
    bool tunnelNS, primary;
    std::string name;
    Strings want;
  } cases[] = {
      // An earlier vantor's exclude domain beats a later one's private domain.
      {false, true, "a.ex.example", kPrimary},
      {false, false, "a.ex.example", {}},
      {true, true, "a.ex.example", kPrimary},     // and the tunnel's DNS servers
      // Both vantors hold corp.example: the first one answers.
      {false, true, "x.corp.example", kV1},
      {false, true, "X.CORP.Example", kV1},
      {false, true, "host.lab.example", kV1},     // domain listed in upper case
      {false, true, "www.inc.example", kV1},
      {false, true, "www.inc2.example", kV2},
      {false, true, "notcorp.example", kPrimary},  // glued label: no match
      {false, true, "www.other.org", kPrimary},
      {false, false, "www.other.org", {}},
      // Tunnel DNS servers take every name not excluded, private ones too.
      {true, true, "x.corp.example", {"10.9.9.9:53"}},
      {true, true, "www.inc2.example", {"10.9.9.9:53"}},
      {true, false, "www.other.org", {"10.9.9.9:53"}},
  };
  for (const auto& c : cases) {
    Set(true, c.tunnelNS, c.primary);
    auto got = hooks.connector->ConnectorAddresses("127.0.0.1", c.name);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name << " ns:" << c.tunnelNS << " primary:" << c.primary;
  }
}

TEST_F(DnsHooksTest, NamesThatBypassTheFilter) {
  struct Case {
    std::string name;
    std::map<std::string, Strings> local;  // the DNS manager's host-local answers
    Strings skip, want;                    // GetNameServersToSkipDnsFilter, GetLocalNameServers
  } cases[] = {
      {"www.inc2.example", {}, kV2, {}},
      {"WWW.INC.example", {}, kV1, {}},
      // Private domains go to every vantor that holds them, in order.
      {"x.corp.example", {}, {}, {"10.0.0.1:53", "10.0.0.2:53"}},
      // The first vantor excludes it, the second holds it privately.
      {"a.ex.example", {}, {}, kV2},
      {"www.other.org", {}, {}, {}},
      // A host-local name (search or organisation exclude domain) comes first.
      {"printer.corp.example", {{"printer.corp.example", {"192.168.1.1:53"}}}, {}, {"192.168.1.1:53"}},
  };
  for (const auto& c : cases) {
    Set(true, false, true);
    dm->local = c.local;
    auto skip = hooks.preDnsFilter->GetNameServersToSkipDnsFilter(c.name);
    auto local = hooks.preDnsFilter->GetLocalNameServers(c.name);
    ASSERT_TRUE(skip && local) << c.name;
    EXPECT_EQ(*skip, c.skip) << c.name;
    EXPECT_EQ(*local, c.want) << c.name;
  }
}

// The proxy owns the hooks and the provider owns the proxy: once the
// provider is gone the hooks answer as if nothing were configured.
TEST_F(DnsHooksTest, ProviderGoneAnswersAsUnconfigured) {
  Set(true, true, true);
  pr.reset();
  EXPECT_FALSE(hooks.ipv6->IsEnabled("www.other.org"));
  EXPECT_EQ(*hooks.connector->ConnectorAddresses("", "x.corp.example"), kPrimary);
  EXPECT_EQ(*hooks.preDnsFilter->GetNameServersToSkipDnsFilter("www.inc.example"), Strings{});
  EXPECT_EQ(*hooks.preDnsFilter->GetLocalNameServers("x.corp.example"), Strings{});
  auto q = dns::Message::NewQuery("www.example.com", dns::TypeA);
  auto r = dns::NewReply(q, dns::RcodeSuccess);
  r.AddRecord(dns::Section::Answer, *dns::Record::FromString("www.example.com. 60 IN A 192.0.2.1"));
  hooks.postDns->PostDnsResolveHandler(r);  // nothing to hand it to, and no crash
}

// ---- Replies ----

dns::Message Reply(const std::string& qname, uint16_t qtype, const Strings& answers) {
  auto q = dns::Message::NewQuery(qname, qtype);
  auto r = dns::NewReply(q, dns::RcodeSuccess);
  for (const auto& a : answers) {
    auto rec = dns::Record::FromString(a);
    EXPECT_TRUE(rec) << a;
    if (rec) r.AddRecord(dns::Section::Answer, std::move(*rec));
  }
  return r;
}

// The reply as a server would sign it: a TSIG record (empty data) last.
dns::Message Signed(const dns::Message& m) {
  auto wire = *m.Pack();
  const uint8_t tsig[] = {0, 0, 250, 0, 255, 0, 0, 0, 0, 0, 0};  // root, TSIG, ANY, ttl 0, no data
  wire.insert(wire.end(), std::begin(tsig), std::end(tsig));
  wire[11] = static_cast<uint8_t>(wire[11] + 1);  // ARCOUNT
  auto back = dns::Message::Parse(wire);
  EXPECT_TRUE(back && back->IsTsig());
  return back ? std::move(*back) : dns::Message();
}

dns::Message TwoQuestions(dns::Message m) {
  ldns_rr* q = nullptr;
  EXPECT_EQ(ldns_rr_new_question_frm_str(&q, "other.example. IN A", nullptr, nullptr), LDNS_STATUS_OK);
  ldns_pkt_push_rr(m.raw(), LDNS_SECTION_QUESTION, q);
  EXPECT_EQ(m.QuestionCount(), 2u);
  return m;
}

TEST(ExtractFQDNAndIP, Replies) {
  const Strings cnameAndTwoA = {"WWW.Example.COM. 60 IN CNAME edge.cdn.example.", "edge.cdn.example. 60 IN A 192.0.2.3",
                                "edge.cdn.example. 60 IN A 192.0.2.20"};
  struct Case {
    const char* what;
    dns::Message reply;
    FqdnAndIPs want;
  } cases[] = {
      {"CNAME and two A", Reply("WWW.Example.COM.", dns::TypeA, cnameAndTwoA),
       {"www.example.com", {"192.0.2.20", "192.0.2.3"}}},  // text order
      {"duplicates stay", Reply("a.example", dns::TypeA, {"a.example. 1 IN A 192.0.2.1", "a.example. 1 IN A 192.0.2.1"}),
       {"a.example", {"192.0.2.1", "192.0.2.1"}}},
      {"AAAA", Reply("a.example", dns::TypeAAAA, {"a.example. 60 IN AAAA 2001:db8::1"}), {}},
      {"HTTPS with ipv4hint",
       Reply("svc.example", dns::TypeHTTPS,
             {"svc.example. 60 IN HTTPS 1 . alpn=h2 ipv4hint=192.0.2.9,192.0.2.10 ipv6hint=2001:db8::1"}),
       {"svc.example", {"192.0.2.10", "192.0.2.9"}}},
      {"HTTPS without hint", Reply("svc.example", dns::TypeHTTPS, {"svc.example. 60 IN HTTPS 1 . alpn=h2"}),
       {"svc.example", {}}},
      {"HTTPS question, A answer", Reply("svc.example", dns::TypeHTTPS, {"svc.example. 60 IN A 192.0.2.1"}),
       {"svc.example", {}}},
      {"A of another class", Reply("a.example", dns::TypeA, {"a.example. 60 CH A 192.0.2.1"}), {"a.example", {}}},
      {"no answers", Reply("a.example", dns::TypeA, {}), {}},
      {"TSIG-signed", Signed(Reply("a.example", dns::TypeA, {"a.example. 60 IN A 192.0.2.1"})), {}},
      {"two questions", TwoQuestions(Reply("a.example", dns::TypeA, {"a.example. 60 IN A 192.0.2.1"})), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(extractFQDNAndIP(c.reply), c.want) << c.what;
  EXPECT_EQ(extractFQDNAndIP(nullptr), FqdnAndIPs{});
}

TEST_F(DnsHooksTest, PostResolveHandsNameAndAddressesToTheProvider) {
  hooks.postDns->PostDnsResolveHandler(
      Reply("Api.Example.COM.", dns::TypeA, {"Api.Example.COM. 60 IN A 192.0.2.7", "api.example.com. 60 IN A 192.0.2.10"}));
  hooks.postDns->PostDnsResolveHandler(Reply("api.example.com", dns::TypeAAAA, {"api.example.com. 60 IN AAAA ::1"}));
  hooks.postDns->PostDnsResolveHandler(Reply("svc.example", dns::TypeHTTPS, {"svc.example. 60 IN HTTPS 1 . alpn=h2"}));
  ASSERT_EQ(pr->calls.size(), 1u);
  EXPECT_EQ(pr->calls[0].first, "api.example.com");
  EXPECT_EQ(pr->calls[0].second, (Strings{"192.0.2.10", "192.0.2.7"}));
}

// Without waiting, the hook hands the same name and addresses to the
// provider's part without the lock, and leaves the provider's whole update
// as its step only when that part says it needs the lock.
TEST_F(DnsHooksTest, PostResolveWithoutWaitLeavesOnlyWhatNeedsTheLock) {
  const auto reply =
      Reply("Api.Example.COM.", dns::TypeA, {"Api.Example.COM. 60 IN A 192.0.2.7", "api.example.com. 60 IN A 192.0.2.10"});
  const std::pair<std::string, Strings> handed{"api.example.com", {"192.0.2.10", "192.0.2.7"}};

  pr->doneWithoutLock = true;
  EXPECT_FALSE(hooks.postDns->PostDnsResolveWithoutWait(reply));
  EXPECT_TRUE(pr->calls.empty());

  pr->doneWithoutLock = false;
  auto step = hooks.postDns->PostDnsResolveWithoutWait(reply);
  ASSERT_TRUE(step);
  EXPECT_TRUE(pr->calls.empty()) << "the locked part ran before its step";
  step();
  ASSERT_EQ(pr->calls.size(), 1u);
  EXPECT_EQ(pr->calls[0], handed);
  EXPECT_EQ(pr->withoutLockCalls, (std::vector<std::pair<std::string, Strings>>{handed, handed}));

  // Nothing to hand on: no step, and the provider is not asked.
  EXPECT_FALSE(hooks.postDns->PostDnsResolveWithoutWait(
      Reply("api.example.com", dns::TypeAAAA, {"api.example.com. 60 IN AAAA ::1"})));
  EXPECT_FALSE(hooks.postDns->PostDnsResolveWithoutWait(Reply("a.example", dns::TypeA, {})));
  EXPECT_EQ(pr->withoutLockCalls.size(), 2u);

  // A step whose provider has gone does nothing.
  step = hooks.postDns->PostDnsResolveWithoutWait(reply);
  ASSERT_TRUE(step);
  pr.reset();
  step();
}

}  // namespace
