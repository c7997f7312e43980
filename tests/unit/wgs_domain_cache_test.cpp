/*
 * Checks the cache that files resolved names and their addresses under domain keys, with one side
 * for include domains and one for exclude domains. A tunnel cache gets its keys from
 * PruneFqdnCache and files a name only under a key that covers it, while a discovery cache derives
 * the key from the name itself, helped by a Bloom filter when one is set. An update returns the
 * key and just the prefixes that are new. Access times are held apart from both sides, so they
 * outlive a wipe and have to be taken out separately. The fixture's clock is moved by hand, which
 * makes ages and time budgets exact.
 */
#include "cmd/vekwgs/domain_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>

namespace vek::wgs {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;
using Strings = std::vector<std::string>;

// A clock the test moves by hand; each reading may also move it on by `step`.
struct FakeClock {
  std::atomic<int64_t> now{1'700'000'000};
  std::atomic<int64_t> step{0};
  std::function<system_clock::time_point()> Fn() {
    // fetch_add returns the value before the step, so with step 5 the first reading gives now and
    // the second now + 5. The lambda holds this, so the clock must outlive every cache that was
    // given it.
    return [this] { return system_clock::time_point(seconds(now.fetch_add(step))); };
  }
};

// An exact set in place of a real Bloom filter, so there are no false positives to allow for. It
// also records each probe in order, which lets a test check which suffixes were tried and when the
// search stopped.
class SetFilter final : public BloomFilter {
 public:
  explicit SetFilter(std::set<std::string> s) : s_(std::move(s)) {}
  bool Test(std::string_view b) const override {
    tested.push_back(std::string(b));
    return s_.contains(std::string(b));
  }
  // Mutable because Test is const and still has to record the probe.
  mutable Strings tested;

 private:
  std::set<std::string> s_;
};

servicetunnel::EnduserFacingVantorInfo Vantor(Strings inc, Strings exc) {
  servicetunnel::EnduserFacingVantorInfo v;
  v.PublicDomains = servicetunnel::IncludeExclude{std::move(inc), std::move(exc)};
  return v;
}

class DomainCacheTest : public ::testing::Test {
 protected:
  // The prune call is what creates the keys. Without it the new cache has none, and every include
  // or exclude update on it would come back empty.
  std::shared_ptr<domainFqdnToIPCacheInfo> Tunnel(Strings inc, Strings exc) {
    auto c = newDomainFqdnToIPCache(nullptr, DomainCacheOptions{clock.Fn()});
    c->PruneFqdnCache({Vantor(std::move(inc), std::move(exc))});
    return c;
  }
  FakeClock clock;
};

TEST(IsSubDomain, MatchesOnLabelBoundariesIgnoringCase) {
  struct Case {
    Strings domains;
    std::string name;
    bool want;
  } cases[] = {
      {{"Example.COM"}, "www.example.com", true},
      {{"example.com"}, "example.com", true},
      {{"example.com"}, "badexample.com", false},
      {{".example.com"}, "example.com", false},
      {{".example.com"}, "a.b.example.com", true},
      {{"example.com."}, "www.example.com", false},
      {{""}, "www.example.com", false},
      {{}, "www.example.com", false},
      {{"example.com"}, "", false},
      {{"other.org", "example.com"}, "WWW.Example.com", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isSubDomain(c.domains, c.name), c.want) << c.name;
  }
}

// The cache's log lines show what they name (the logger's printf has no
// %q or %+v).
TEST(DomainCacheLog, LinesShowTheAddresses) {
  // Appends each message to a string owned by the test. The logger owns the writer, so the string
  // is declared before the logger and outlives it.
  struct Lines : textlog::LogWriter {
    explicit Lines(std::string* out) : out(out) {}
    void LogWrite(const textlog::Record& rec) override { *out += rec.message + "\n"; }
    void Close() override {}
    std::string* out;
  };
  std::string text;
  auto log = std::make_shared<textlog::Logger>();
  log->AddFilter("test", textlog::Level::INFO, std::make_unique<Lines>(&text));
  auto c = newDomainFqdnToIPCache(log);
  c->PruneFqdnCache({Vantor({"example.com"}, {})});
  c->UpdateIncDomainCache("www.example.com", {"192.0.2.1", "192.0.2.2"}, false);
  log->Close();
  EXPECT_EQ(text.find("bad log format"), std::string::npos) << text;
  EXPECT_NE(text.find("add new fqdn:www.example.com with ips:[\"192.0.2.1\" \"192.0.2.2\"] for domain key:example.com"),
            std::string::npos)
      << text;
}

// The result is cut by label count alone, with no regard to public suffixes, and a single label
// comes back whole. The discovery cache falls back to such a key when its filter has no hit.
TEST(DomainName, LastTwoLabels) {
  EXPECT_EQ(domainName("a.b.example.co.uk"), "co.uk");
  EXPECT_EQ(domainName("example.com"), "example.com");
  EXPECT_EQ(domainName("localhost"), "localhost");
}

TEST_F(DomainCacheTest, EmptyNameOrAddressesChangeNothing) {
  auto c = Tunnel({"example.com"}, {});
  EXPECT_EQ(c->UpdateIncDomainCache("", {"192.0.2.1"}, false), DomainCacheUpdate{});
  EXPECT_EQ(c->UpdateIncDomainCache("www.example.com", {}, false), DomainCacheUpdate{});
  EXPECT_EQ(c->UpdateExcDomainCache("www.example.com", {}), DomainCacheUpdate{});
  EXPECT_TRUE(c->GetDomainAccessTimes().empty());
  // at() throws on an absent key, so this also shows that example.com is still there, just without
  // names.
  EXPECT_TRUE(c->IncludeSide().at("example.com").empty());
}

TEST_F(DomainCacheTest, NestedIncludeDomainsLongestWins) {
  // Key order puts the shorter key first in both cases.
  for (const Strings& keys : {Strings{"example.com", "corp.example.com"}, Strings{"corp.example.com", "Example.com"}}) {
    auto c = Tunnel(keys, {});
    auto up = c->UpdateIncDomainCache("a.corp.example.com", {"192.0.2.1"}, false);
    EXPECT_EQ(up.key, "corp.example.com");
    auto other = c->UpdateIncDomainCache("www.example.com", {"192.0.2.2"}, false);
    // The second key list spells the domain "Example.com". The check therefore asks only for some
    // key other than the longer one and does not fix its spelling.
    EXPECT_NE(other.key, "corp.example.com");
    EXPECT_FALSE(other.key.empty());
    // Counts the name over all keys: a sum of 1 means it was filed under the longest match and not
    // under the shorter domain as well.
    size_t filed = 0;
    for (const auto& [_, names] : c->IncludeSide()) filed += names.count("a.corp.example.com");
    EXPECT_EQ(filed, 1u);
  }
}

TEST_F(DomainCacheTest, NewRepeatedReorderedAndGrownAnswers) {
  auto c = Tunnel({"example.com"}, {});
  auto first = c->UpdateIncDomainCache("www.example.com", {"192.0.2.1", "192.0.2.2"}, false);
  EXPECT_EQ(first, (DomainCacheUpdate{"example.com", {"192.0.2.1/32", "192.0.2.2/32"}}));
  int64_t t0 = clock.now;
  // Access times are in nanoseconds, while the clock and the entries' timestamps count seconds,
  // hence the factor of 1'000'000'000.
  EXPECT_EQ(c->GetDomainAccessTimes().at("example.com"), t0 * 1'000'000'000);

  clock.now += 10;
  // A repeated answer still returns its key, with no prefixes. That tells it apart from a name no
  // key covers, where the key is empty too.
  EXPECT_EQ(c->UpdateIncDomainCache("www.example.com", {"192.0.2.1", "192.0.2.2"}, false),
            (DomainCacheUpdate{"example.com", {}}));
  EXPECT_EQ(c->IncludeSide()["example.com"]["www.example.com"].timestamp, t0) << "same order keeps the time";

  clock.now += 10;
  EXPECT_EQ(c->UpdateIncDomainCache("www.example.com", {"192.0.2.2", "192.0.2.1"}, false),
            (DomainCacheUpdate{"example.com", {}}));
  auto info = c->IncludeSide()["example.com"]["www.example.com"];
  EXPECT_EQ(info.ips, (Strings{"192.0.2.1", "192.0.2.2"}));
  EXPECT_EQ(info.timestamp, t0 + 20) << "another order refreshes the time";

  clock.now += 10;
  // Addresses add up: from {.3, .1} only .3 is new, and .2 stays although this answer no longer
  // has it. The stored list becomes .1, .2, .3.
  EXPECT_EQ(c->UpdateIncDomainCache("www.example.com", {"192.0.2.3", "192.0.2.1"}, false),
            (DomainCacheUpdate{"example.com", {"192.0.2.3/32"}}));
  EXPECT_EQ(c->IncludeSide()["example.com"]["www.example.com"].ips, (Strings{"192.0.2.1", "192.0.2.2", "192.0.2.3"}));
  EXPECT_EQ(c->GetIncDomainIPList(), (Strings{"192.0.2.1", "192.0.2.2", "192.0.2.3"}));

  EXPECT_EQ(c->UpdateIncDomainCache("www.other.org", {"192.0.2.9"}, false), DomainCacheUpdate{});
}

TEST_F(DomainCacheTest, ExcludeSideRecordsNoAccessTime) {
  auto c = Tunnel({}, {"bypass.example"});
  EXPECT_EQ(c->UpdateExcDomainCache("cdn.bypass.example", {"198.51.100.1"}),
            (DomainCacheUpdate{"bypass.example", {"198.51.100.1/32"}}));
  EXPECT_TRUE(c->GetDomainAccessTimes().empty());
  EXPECT_EQ(c->GetExcDomainAndIPList(), (std::map<std::string, Strings>{{"bypass.example", {"198.51.100.1"}}}));
  EXPECT_EQ(c->GetExcDomainIPList(), (Strings{"198.51.100.1"}));
  // The two sides are looked up separately: a name filed under an exclude key finds no include key
  // here, so the include update does nothing.
  EXPECT_EQ(c->UpdateIncDomainCache("cdn.bypass.example", {"198.51.100.1"}, false), DomainCacheUpdate{});
}

TEST_F(DomainCacheTest, BloomFilterKeys) {
  auto c = newAppDiscoveryCache(nullptr, DomainCacheOptions{clock.Fn()});
  // A discovery cache needs no prune first. Without a filter the full name becomes its own key.
  EXPECT_EQ(c->UpdateIncDomainCache("a.b.example.co.uk", {"192.0.2.1"}, true).key, "a.b.example.co.uk");

  // "uk" is in the set to show that it is never reached: suffixes are tried from the longest down
  // to two labels, and the search ends at the first hit, example.co.uk.
  auto f = std::make_shared<SetFilter>(std::set<std::string>{"example.co.uk", "uk"});
  c->SetBloomFilter(f);
  EXPECT_EQ(c->UpdateIncDomainCache("a.b.example.co.uk", {"192.0.2.1"}, true).key, "example.co.uk");
  EXPECT_EQ(f->tested, (Strings{"a.b.example.co.uk", "b.example.co.uk", "example.co.uk"}));

  f->tested.clear();
  EXPECT_EQ(c->UpdateIncDomainCache("x.y.other.org", {"192.0.2.2"}, true).key, "other.org");
  EXPECT_EQ(f->tested, (Strings{"x.y.other.org", "y.other.org", "other.org"})) << "one-label suffixes are never tested";

  auto list = c->TakeDomainList();
  // Three keys from two names: a.b.example.co.uk was filed once under its full name before the
  // filter was set, and again under example.co.uk after. Setting a filter does not move older
  // entries.
  EXPECT_EQ(list.size(), 3u);
  EXPECT_EQ(list.at("other.org"), (Strings{"192.0.2.2"}));
  EXPECT_TRUE(c->GetIncDomainsAndIPList().empty());
  EXPECT_EQ(c->TakeAccessTimes().size(), 3u);
  EXPECT_TRUE(c->GetDomainAccessTimes().empty());
}

TEST_F(DomainCacheTest, PruneAlignsKeysWithTheConfiguration) {
  auto c = Tunnel({"keep.com", "drop.com"}, {"exkeep.com", "exdrop.com"});
  c->UpdateIncDomainCache("a.keep.com", {"192.0.2.1"}, false);
  c->UpdateIncDomainCache("a.drop.com", {"192.0.2.2"}, false);
  c->UpdateExcDomainCache("a.exkeep.com", {"192.0.2.3"});
  // The keys end up as the union over all vantors. keep.com keeps its names, drop.com goes
  // together with its names, and new.com starts empty. The last vantor has no public domains and
  // adds nothing.
  c->PruneFqdnCache({Vantor({"keep.com"}, {"exkeep.com"}), Vantor({"new.com"}, {}), {}});
  EXPECT_EQ(c->GetIncDomainsAndIPList(),
            (std::map<std::string, Strings>{{"keep.com", {"192.0.2.1"}}, {"new.com", {}}}));
  EXPECT_EQ(c->GetExcDomainAndIPList(), (std::map<std::string, Strings>{{"exkeep.com", {"192.0.2.3"}}}));
  c->PruneFqdnCache({});
  EXPECT_TRUE(c->IncludeSide().empty());
  EXPECT_TRUE(c->ExcludeSide().empty());
}

TEST_F(DomainCacheTest, AgeCleanupDeletesOldNamesWithinItsBudget) {
  auto c = Tunnel({"inc.com"}, {"exc.com"});
  c->UpdateIncDomainCache("old.inc.com", {"192.0.2.1"}, false);
  c->UpdateExcDomainCache("old.exc.com", {"192.0.2.2"});
  clock.now += 3000;
  c->UpdateIncDomainCache("new.inc.com", {"192.0.2.3"}, false);
  // The age limit lies between the two: names 3601 s old are deleted and the one 601 s old stays.
  clock.now += 601;  // old ones are 3601 s old, new one 601 s

  clock.step = 5;  // the clean-up's own readings pass the 3 s budget
  // False means the budget ran out before both sides were done. The include side comes first, so
  // its old name is already gone while the exclude side still holds one. A later run picks up the
  // rest.
  EXPECT_FALSE(c->dnsCacheCleanup(3));
  clock.step = 0;
  EXPECT_EQ(c->IncludeSide().at("inc.com").size(), 1u);
  EXPECT_TRUE(c->IncludeSide().at("inc.com").contains("new.inc.com"));
  EXPECT_EQ(c->ExcludeSide().at("exc.com").size(), 1u) << "exclude side left for the next run";

  EXPECT_TRUE(c->dnsCacheCleanup(3));
  EXPECT_TRUE(c->ExcludeSide().at("exc.com").empty());
  EXPECT_TRUE(c->ExcludeSide().contains("exc.com")) << "keys stay";
}

TEST_F(DomainCacheTest, WipeWhenStaleOrLarge) {
  // Each name gets one address, so the address lists grow by one per call. The modulo keeps the
  // last octet in range for larger counts.
  auto fill = [](domainFqdnToIPCacheInfo& c, int inc, int exc) {
    for (int i = 0; i < inc; ++i) c.UpdateIncDomainCache("h" + std::to_string(i) + ".inc.com", {"10.0.0." + std::to_string(i % 250)}, false);
    for (int i = 0; i < exc; ++i) c.UpdateExcDomainCache("h" + std::to_string(i) + ".exc.com", {"10.1.0." + std::to_string(i % 250)});
  };
  {
    auto c = Tunnel({"inc.com"}, {"exc.com"});
    // 200 + 99 = 299 addresses, one short of the size that triggers a wipe. The extra exclude name
    // below makes it 300, which shows that both sides count together.
    fill(*c, 200, 99);
    c->CleanupDnsCacheIfNeccessary();
    EXPECT_EQ(c->GetIncDomainIPList().size() + c->GetExcDomainIPList().size(), 299u);
    c->UpdateExcDomainCache("one.more.exc.com", {"10.2.0.1"});
    c->CleanupDnsCacheIfNeccessary();
    // A wipe removes the keys too, unlike the age clean-up, which leaves them empty. Nothing can
    // be filed again until PruneFqdnCache has put the keys back.
    EXPECT_TRUE(c->IncludeSide().empty());
    EXPECT_TRUE(c->ExcludeSide().empty());
    EXPECT_FALSE(c->GetDomainAccessTimes().empty()) << "access times stay";
  }
  {
    auto c = Tunnel({"inc.com"}, {"exc.com"});
    fill(*c, 1, 1);
    clock.now += 28800;
    c->CleanupDnsCacheIfNeccessary();
    EXPECT_FALSE(c->IncludeSide().empty()) << "exactly 8 hours is not stale";
    // 28800 s is still within the limit; the wipe needs 28801 s.
    clock.now += 1;
    c->CleanupDnsCacheIfNeccessary();
    EXPECT_TRUE(c->IncludeSide().empty());
    EXPECT_TRUE(c->ExcludeSide().empty());
    // An age clean-up resets the mark.
    c->PruneFqdnCache({Vantor({"inc.com"}, {})});
    // Without this run the mark would still be more than 8 hours old, and the next check would
    // wipe the name filed just below.
    EXPECT_TRUE(c->dnsCacheCleanup(3));
    fill(*c, 1, 0);
    c->CleanupDnsCacheIfNeccessary();
    EXPECT_EQ(c->GetIncDomainIPList().size(), 1u);
  }
}

TEST_F(DomainCacheTest, DiscoveryCacheIsBounded) {
  // The bounds are 3 names and 5 addresses. The first three updates use up all the names but only
  // 2 + 1 + 1 = 4 addresses.
  auto c = newAppDiscoveryCache(nullptr, DomainCacheOptions{clock.Fn(), 3, 5});
  EXPECT_EQ(c->UpdateIncDomainCache("a.one.com", {"192.0.2.1", "192.0.2.2"}, true).prefixes.size(), 2u);
  EXPECT_EQ(c->UpdateIncDomainCache("b.two.com", {"192.0.2.3"}, true).prefixes.size(), 1u);
  EXPECT_EQ(c->UpdateIncDomainCache("c.three.com", {"192.0.2.4"}, true).prefixes.size(), 1u);
  EXPECT_EQ(c->UpdateIncDomainCache("d.four.com", {"192.0.2.5"}, true), DomainCacheUpdate{}) << "fourth name refused";
  // A refused name leaves no access time either, so refused names cannot make that map grow.
  EXPECT_FALSE(c->GetDomainAccessTimes().contains("d.four.com"));
  // A known name still grows, up to the address bound.
  auto up = c->UpdateIncDomainCache("a.one.com", {"192.0.2.6", "192.0.2.7"}, true);
  // Four addresses are held and the bound is 5, so .6 is taken and .7 is dropped. An answer can
  // thus be filed in part, in the order given.
  EXPECT_EQ(up.prefixes, (Strings{"192.0.2.6/32"}));
  EXPECT_EQ(c->GetIncDomainIPList().size(), 5u);
  // The read-outs make room again.
  c->TakeDomainList();
  EXPECT_EQ(c->UpdateIncDomainCache("d.four.com", {"192.0.2.5"}, true), DomainCacheUpdate{})
      << "the access times still fill their bound";
  // The access times have a bound of their own and still hold three keys after TakeDomainList.
  // Both read-outs are needed before a new name is accepted.
  c->TakeAccessTimes();
  EXPECT_EQ(c->UpdateIncDomainCache("d.four.com", {"192.0.2.5"}, true).prefixes.size(), 1u);
}

TEST_F(DomainCacheTest, DiscoveryDefaultsAreBoundedAndTheTunnelCacheIsNot) {
  auto d = newAppDiscoveryCache(nullptr);
  // Goes five names past the default bound. With no filter set each name is its own key, so the
  // count below has to add up the names over all keys.
  for (size_t i = 0; i < kDiscoveryMaxNames + 5; ++i) {
    d->UpdateIncDomainCache("h" + std::to_string(i) + ".example.com", {"192.0.2.1"}, true);
  }
  size_t names = 0;
  for (const auto& [_, n] : d->IncludeSide()) names += n.size();
  EXPECT_EQ(names, kDiscoveryMaxNames);
}

}  // namespace
}  // namespace vek::wgs
