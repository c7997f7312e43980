/*
 * Drives a tracker that saves a list of names and addresses, resolves the names in the background
 * and says whether a given name or address matches. FakeResolver answers its look-ups through
 * Options::lookup and can stop one at a gate, so a test can examine the tracker at a known point.
 * The usual order is to set answers, pass a list to FQDNHandler, wait with Idle and then use
 * Snapshot or the match call. Changing an answer while a task still runs makes the result depend
 * on timing.
 */
#include "gopkg/fqdn_tracker/fqdn_tracker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>

#include "base/fileutil/fileutil.h"
#include "tests/unit/test_util.h"

namespace vek::fqdn_tracker {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// A resolver the test controls: fixed answers, names that fail, and names
// whose look-up waits until the test opens the gate.
class FakeResolver {
 public:
  void Set(const std::string& name, Strings ips) {
    std::lock_guard l(mu_);
    answers_[name] = std::move(ips);
  }
  // A name without an answer fails its look-up, so forgetting the answer is enough.
  void Fail(const std::string& name) {
    std::lock_guard l(mu_);
    answers_.erase(name);
  }
  // Call this before the list is handed over; a look-up that has already passed the gate is not
  // stopped.
  void Hold(const std::string& name) {
    std::lock_guard l(mu_);
    held_.insert(name);
  }
  // Opens the gate for all held names at once.
  void Release() {
    std::lock_guard l(mu_);
    held_.clear();
    cv_.notify_all();
  }
  // Returns true once a look-up of the name stands at the gate, false on timeout. It tests the
  // waiting_ set and not just the signal, so it also works when the look-up got there first.
  bool WaitHeld(const std::string& name, std::chrono::milliseconds t = 5s) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, t, [&] { return waiting_.contains(name); });
  }
  // Reads without mu_, which is why the counter is atomic.
  int MaxInFlight() const { return maxInFlight_; }
  Strings Calls() {
    std::lock_guard l(mu_);
    return calls_;
  }

  LookupFunc Func() {
    // The function keeps a pointer to this resolver, so the resolver must outlive any tracker that
    // uses it.
    return [this](const std::string& name) -> Result<Strings> {
      std::unique_lock l(mu_);
      calls_.push_back(name);
      // Literal addresses (the tests' own match calls) are not counted.
      const bool counted = !CanonicalIP(name);
      // inFlight_ changes only under mu_. Since the wait below gives up the lock, a second look-up
      // could enter meanwhile and raise the maximum to 2.
      if (counted) maxInFlight_ = std::max(maxInFlight_.load(), ++inFlight_);
      if (held_.contains(name)) {
        waiting_.insert(name);
        cv_.notify_all();
        // Waiting releases mu_, so the test can still call Set, Calls or Release while the look-up
        // hangs.
        cv_.wait(l, [&] { return !held_.contains(name); });
        waiting_.erase(name);
      }
      if (counted) --inFlight_;
      // A literal address resolves to itself, in canonical form, without an entry in answers_.
      if (auto ip = CanonicalIP(name)) return Strings{*ip};
      auto it = answers_.find(name);
      // The leading :: is needed because the member function Fail hides the global one inside this
      // class.
      if (it == answers_.end()) return ::Fail(errors::New("lookup " + name + ": no such host"));
      return it->second;
    };
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Strings> answers_;
  std::set<std::string> held_, waiting_;
  Strings calls_;
  int inFlight_ = 0;
  std::atomic<int> maxInFlight_{0};
};

class TrackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Options o;
    // The "vekwgs" directory does not exist yet; the tracker has to create it at the first save.
    o.storeToFile = path();
    o.lookup = dns.Func();
    tracker = NewResolveFQDNStore(o);
  }
  // A test that stops early may leave a look-up at the gate. Opening it lets the background work
  // end before the fixture goes away.
  void TearDown() override { dns.Release(); }
  std::string path() const { return (dir.path() / "vekwgs" / "vnt_fqdns").string(); }
  void Idle() { ASSERT_TRUE(tracker->WaitIdle(5s)); }

  testutil::TempDir dir{"fqdn"};
  FakeResolver dns;
  // Declared last so that the fixture lets go of it first, while the resolver and the directory
  // still exist.
  std::shared_ptr<Tracker> tracker;
};

TEST_F(TrackerTest, SavesTheListAndMatchesLiteralsAtOnceAndNamesOnceResolved) {
  dns.Set("vnt.example", {"192.0.2.10", "2001:db8::10"});
  dns.Set("app.example", {"192.0.2.10"});
  dns.Set("lit.example", {"198.51.100.7"});
  dns.Set("elsewhere.example", {"203.0.113.1"});
  // With this name held, the test can tell what is known at once from what needs a finished
  // look-up.
  dns.Hold("vnt.example");
  tracker->FQDNHandler(Strings{"vnt.example", "198.51.100.7"});

  // There is no Idle before this read: the file must be complete when FQDNHandler returns, even
  // though the look-up hangs.
  auto text = fileutil::ReadFile(path());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{\n \"fqdns\": [\n  \"vnt.example\",\n  \"198.51.100.7\"\n ]\n}");
  struct stat st {};
  ASSERT_EQ(stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0744u);

  ASSERT_TRUE(dns.WaitHeld("vnt.example"));
  EXPECT_TRUE(tracker->MatchFQDNWithResolvedFQDNIPs("lit.example"));
  EXPECT_FALSE(tracker->MatchFQDNWithResolvedFQDNIPs("app.example")) << "not resolved yet";
  dns.Release();
  Idle();
  EXPECT_TRUE(tracker->MatchFQDNWithResolvedFQDNIPs("app.example"));
  EXPECT_TRUE(tracker->MatchFQDNWithResolvedFQDNIPs("2001:db8::10"));
  // This name resolves, but to an address outside the list.
  EXPECT_FALSE(tracker->MatchFQDNWithResolvedFQDNIPs("elsewhere.example"));
  EXPECT_FALSE(tracker->MatchFQDNWithResolvedFQDNIPs("unknown.example")) << "a failed look-up never matches";
}

TEST_F(TrackerTest, ADroppedNameStopsCountingWithItsAddresses) {
  dns.Set("a.example", {"192.0.2.1", "192.0.2.2"});
  dns.Set("b.example", {"192.0.2.3"});
  tracker->FQDNHandler(Strings{"a.example", "b.example"});
  Idle();
  EXPECT_EQ(tracker->Snapshot().resolvedIPs, (std::set<std::string>{"192.0.2.1", "192.0.2.2", "192.0.2.3"}));
  EXPECT_TRUE(tracker->MatchFQDNWithResolvedFQDNIPs("192.0.2.2"));

  // Leaving out a.example must remove both of its addresses, .1 and .2, and keep b.example's .3.
  tracker->FQDNHandler(Strings{"b.example"});
  Idle();
  auto s = tracker->Snapshot();
  EXPECT_EQ(s.resolvedIPs, (std::set<std::string>{"192.0.2.3"}));
  EXPECT_EQ(s.fqdnData.size(), 1u);
  EXPECT_FALSE(tracker->MatchFQDNWithResolvedFQDNIPs("192.0.2.1"));
  EXPECT_TRUE(tracker->MatchFQDNWithResolvedFQDNIPs("192.0.2.3"));
}

TEST_F(TrackerTest, FirstListGivesEveryNameAnEntryAndLaterListsRetryFailures) {
  dns.Set("good.example", {"192.0.2.1"});
  tracker->FQDNHandler(Strings{"bad.example", "good.example"});
  Idle();
  auto s = tracker->Snapshot();
  EXPECT_EQ(s.fqdnData.size(), 2u);
  EXPECT_TRUE(s.fqdnData.at("bad.example").IPs.empty());
  EXPECT_EQ(s.unresolved, (std::set<std::string>{"bad.example"}));

  dns.Set("bad.example", {"192.0.2.9"});
  dns.Set("good.example", {"192.0.2.2"});
  dns.Set("new.example", {"192.0.2.3"});
  // Calls() runs over the whole test, so the count is compared with this starting point.
  auto before = dns.Calls().size();
  tracker->FQDNHandler(Strings{"bad.example", "good.example", "new.example"});
  Idle();
  auto calls = dns.Calls();
  // One look-up for new.example, the only name without an entry, then one for each of the three
  // names: 1 + 3 = 4. bad.example has an entry from the first list, so it is not treated as new.
  ASSERT_EQ(calls.size(), before + 4);
  EXPECT_EQ(calls[before], "new.example") << "the new, unresolved name is looked up first, then all";
  s = tracker->Snapshot();
  EXPECT_TRUE(s.unresolved.empty());
  // good.example moved from .1 to .2 and both stay, as long as the name remains listed.
  EXPECT_EQ(s.resolvedIPs, (std::set<std::string>{"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.9"})) << "addresses only grow";
}

// A late answer for a name that a newer list dropped is not filed.
TEST_F(TrackerTest, ANewListStopsTheRunningResolutionAndDropsItsLateResult) {
  dns.Set("slow.example", {"192.0.2.50"});
  dns.Set("next.example", {"192.0.2.60"});
  dns.Hold("slow.example");
  tracker->FQDNHandler(Strings{"slow.example", "never.example"});
  ASSERT_TRUE(dns.WaitHeld("slow.example"));
  // Arrives while slow.example is still at the gate, so its answer comes back after the name was
  // dropped.
  tracker->FQDNHandler(Strings{"next.example"});
  dns.Release();
  Idle();
  auto s = tracker->Snapshot();
  EXPECT_FALSE(s.resolvedIPs.contains("192.0.2.50"));
  EXPECT_FALSE(s.fqdnData.contains("slow.example"));
  EXPECT_TRUE(s.resolvedIPs.contains("192.0.2.60"));
  auto calls = dns.Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "never.example"), 0) << "the stopped task went no further";
}

// However many lists arrive while the resolver hangs, one look-up is in
// flight and the tracker answers at once.
TEST_F(TrackerTest, AHangingResolverHoldsOneLookUpAndNoLock) {
  dns.Set("hang.example", {"192.0.2.1"});
  dns.Hold("hang.example");
  tracker->FQDNHandler(Strings{"hang.example"});
  ASSERT_TRUE(dns.WaitHeld("hang.example"));
  // Together with the first call this makes 51 lists. The literal lets the next line check that
  // the newest list is in force while the old look-up still hangs.
  for (int i = 0; i < 50; ++i) tracker->FQDNHandler(Strings{"hang.example", "192.0.2.77"});
  EXPECT_TRUE(tracker->MatchFQDNWithResolvedFQDNIPs("192.0.2.77"));
  EXPECT_EQ(dns.MaxInFlight(), 1);
  // The hanging look-up counts as work, so a short wait must time out.
  EXPECT_FALSE(tracker->WaitIdle(50ms));
  dns.Release();
  Idle();
  // Calls() also records the literal from the match call above. Running all 51 lists would give
  // far more than 6.
  EXPECT_LE(dns.Calls().size(), 6u);
}

TEST_F(TrackerTest, VantorAddressLiteralsMatchInCanonicalForm) {
  // Upper case and written-out zeros are normalised for matching, so the query 2001:db8::1 finds
  // this entry.
  tracker->FQDNHandler(Strings{"2001:DB8:0:0::1", "192.0.2.5"});
  Idle();
  EXPECT_TRUE(tracker->MatchFQDNWithResolvedFQDNIPs("2001:db8::1"));
  EXPECT_TRUE(tracker->MatchFQDNWithResolvedFQDNIPs("192.0.2.5"));
  auto text = fileutil::ReadFile(path());
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("2001:DB8:0:0::1"), std::string::npos) << "the file keeps the list as received";
}

TEST_F(TrackerTest, NoneIsSavedAsNullAndEmptiesTheSets) {
  tracker->FQDNHandler(Strings{"192.0.2.5"});
  // No list at all is different from an empty one: it is written as null, and the address of the
  // list before it must be gone.
  tracker->FQDNHandler(std::nullopt);
  Idle();
  auto text = fileutil::ReadFile(path());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{\n \"fqdns\": null\n}");
  EXPECT_TRUE(tracker->Snapshot().vntIPs.empty());
}

TEST_F(TrackerTest, RestoreFromMissingEmptyCorruptAndGoodFiles) {
  // Nothing saved yet is a normal start, so no error is returned.
  EXPECT_FALSE(tracker->RestoreFQDNsFromFile()) << "missing file";
  // No list has been saved so far, so the directory is missing and the streams below could not
  // create the file.
  ASSERT_FALSE(fileutil::MkdirAll((dir.path() / "vekwgs").string(), 0755));

  // Content that cannot be used is an error, except for the empty file, which counts as nothing
  // saved. The binary case passes its length, because a plain C string would end at the leading
  // zero byte.
  struct Case {
    std::string content;
    bool wantErr;
  } bad[] = {
      {"", false},
      {"not json", true},
      {"{\"fqdns\": [\"192.0.2.1\", ", true},  // cut short
      {"{\"fqdns\": [1, 2]}", true},
      {"{\"fqdns\": \"192.0.2.1\"}", true},
      {std::string("\x00\x01\x02", 3), true},
  };
  for (const auto& c : bad) {
    std::ofstream(path(), std::ios::trunc | std::ios::binary) << c.content;
    EXPECT_EQ(bool(tracker->RestoreFQDNsFromFile()), c.wantErr) << c.content;
    EXPECT_TRUE(tracker->Snapshot().vntIPs.empty()) << c.content;
    EXPECT_EQ(*fileutil::ReadFile(path()), c.content) << "the file is left as it is";
  }

  dns.Set("vnt.example", {"192.0.2.20"});
  std::ofstream(path(), std::ios::trunc) << R"({"fqdns": ["vnt.example", "192.0.2.8"]})";
  EXPECT_FALSE(tracker->RestoreFQDNsFromFile());
  Idle();
  EXPECT_TRUE(tracker->MatchFQDNWithResolvedFQDNIPs("192.0.2.8"));
  EXPECT_TRUE(tracker->MatchFQDNWithResolvedFQDNIPs("192.0.2.20"));
  // The file was written on one line above and now has the tracker's own layout, so a successful
  // restore also saves the list again.
  EXPECT_EQ(*fileutil::ReadFile(path()), "{\n \"fqdns\": [\n  \"vnt.example\",\n  \"192.0.2.8\"\n ]\n}");
}

TEST_F(TrackerTest, AFailedSaveStillAppliesTheList) {
  Options o;
  o.storeToFile = (dir.path() / "file" / "vnt_fqdns").string();
  o.lookup = dns.Func();
  // A regular file in the directory's place makes the save fail even for root, whom missing
  // permissions would not stop.
  std::ofstream((dir.path() / "file").string()) << "x";  // a file where the directory should be
  auto t = NewResolveFQDNStore(o);
  t->FQDNHandler(Strings{"192.0.2.4"});
  EXPECT_TRUE(t->MatchFQDNWithResolvedFQDNIPs("192.0.2.4"));
}

TEST(CanonicalIP, ParsesStrictly) {
  EXPECT_EQ(CanonicalIP("192.0.2.1"), "192.0.2.1");
  EXPECT_EQ(CanonicalIP("2001:DB8::0:1"), "2001:db8::1");
  // A leading zero is refused; some parsers would read such a part as octal.
  EXPECT_EQ(CanonicalIP("192.0.2.01"), std::nullopt);
  EXPECT_EQ(CanonicalIP("vnt.example"), std::nullopt);
  EXPECT_EQ(CanonicalIP(""), std::nullopt);
}

}  // namespace
}  // namespace vek::fqdn_tracker
