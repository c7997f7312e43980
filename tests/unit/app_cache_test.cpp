// The application cache: item lifetimes under a stepped clock, flushing,
// type mismatches, and the features checksum.
#include <gtest/gtest.h>

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/json/json.h"
#include "cmd/vek-admind/cache/cache.h"
#include "cmd/vek-admind/logger/logger.h"
#include "tests/unit/test_util.h"

namespace {

namespace cache = vek::cache;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Tests move time by assigning now_, so no test has to sleep. The tests work through app_ and use
// mem_ to count held entries or to store a raw value.
class AppCacheTest : public testing::Test {
 protected:
  Clock::time_point now_ = Clock::time_point{} + 1000h;  // before mem_, which reads it
  // The clock lambda captures this and reads now_ at each call, so a change to now_ takes effect
  // at once.
  std::shared_ptr<cache::MemoryCache> mem_ = std::make_shared<cache::MemoryCache>(
      cache::kDefaultLifetime, cache::kCleanupInterval, [this] { return now_; });
  // Built from mem_, so it has to be declared after it.
  cache::AppCache app_ = cache::NewAppCache(mem_);
};

// Sets one item and tells whether it is present, for every item alike.
struct ItemCase {
  const char* name;
  // The expected lifetime, written out here rather than taken from the cache. The set functions
  // pass no lifetime, so a changed one in the cache makes the expiry test fail.
  std::chrono::nanoseconds lifetime;
  std::function<void(cache::AppCache&)> set;
  // True only if the value that set stores comes back, so a wrong value counts as absent too. The
  // two functions of a row must be kept in step.
  std::function<bool(cache::AppCache&)> present;
};

// The lambdas that need org capture it by value, so they stay valid after this function returns.
std::vector<ItemCase> AllItems() {
  cache::OrgConfigDetails org;
  org.is_appdiscovery_enabled = true;
  return {
      {"API", 5min, [](auto& a) { a.API->Set(42); }, [](auto& a) { return a.API->Get() == 42; }},
      {"Factor", 61min, [](auto& a) { a.Factor->Set("sum"); }, [](auto& a) { return a.Factor->Get() == "sum"; }},
      {"Integration", 61min, [](auto& a) { a.Integration->Set({{"i1", "crowdstrike"}}); },
       [](auto& a) { return a.Integration->Get() == std::vector<cache::IntegrationResponse>{{"i1", "crowdstrike"}}; }},
      {"ExtendedFactor", 61min, [](auto& a) { a.ExtendedFactor->Set({{{"f", "~", "p"}}, {}, {}}); },
       [](auto& a) {
         // The optional is tested before it is used, and only the size and one field of the result
         // are compared.
         auto v = a.ExtendedFactor->Get();
         return v && v->file_check.size() == 1 && v->file_check[0].Path == "p";
       }},
      {"PreferredApp", 61min, [](auto& a) { a.PreferredApp->Set({{"App", "app", "linux"}}); },
       [](auto& a) { return a.PreferredApp->Get() == std::vector<cache::PreferredAppResponse>{{"App", "app", "linux"}}; }},
      {"SentinelOneID", 24h, [](auto& a) { a.SentinelOneID->Set("s1"); },
       [](auto& a) { return a.SentinelOneID->Get() == "s1"; }},
      {"CrowdStrikeID", 24h, [](auto& a) { a.CrowdStrikeID->Set("cs"); },
       [](auto& a) { return a.CrowdStrikeID->Get() == "cs"; }},
      {"SystemInfo", 61min, [](auto& a) { a.SystemInfo->Set({"Debian GNU/Linux", "12", "bookworm"}); },
       [](auto& a) { return a.SystemInfo->Get() == cache::SystemInfo{"Debian GNU/Linux", "12", "bookworm"}; }},
      {"OrgConfig", 15min, [org](auto& a) { a.OrgConfig->Set(org); },
       [org](auto& a) { return a.OrgConfig->Get() == org; }},
  };
}

// Walks each item over its expiry, then over a renewed one. With 5 minutes and a first Set at
// 0:00, the item is present at 4:59 and gone at 5:01. The clock then returns to 0:00; a Set there
// and another at 4:59 keep it present at 5:01, until it ends at 9:59.
TEST_F(AppCacheTest, EveryItemExpiresAfterItsLifetime) {
  for (const auto& c : AllItems()) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.present(app_));
    c.set(app_);
    auto start = now_;
    now_ = start + c.lifetime - 1s;
    EXPECT_TRUE(c.present(app_));
    now_ = start + c.lifetime + 1s;
    EXPECT_FALSE(c.present(app_));

    // Setting again starts the lifetime afresh.
    now_ = start;
    c.set(app_);
    now_ = start + c.lifetime - 1s;
    c.set(app_);
    now_ = start + c.lifetime + 1s;
    EXPECT_TRUE(c.present(app_));
    // This is exactly one lifetime after the second Set, so an entry is already missing at the
    // instant it expires.
    now_ = start + 2 * c.lifetime - 1s;
    EXPECT_FALSE(c.present(app_));
    // Longer than the longest lifetime in the table, 24 hours, so nothing stored by this case is
    // still live in the next.
    now_ += 48h;
  }
}

// Separates expiry from removal: Get hides an expired entry at once, but the memory is given back
// only by a later Set.
TEST_F(AppCacheTest, ExpiredEntryIsMissingBeforeCleanUp) {
  auto start = now_;
  app_.Factor->Set("sum");
  // Nothing has expired after ten minutes, so both entries are held whether or not the next Set
  // cleans up. Factor then ends at 61 minutes and API at 15, both before the reads at 61 minutes
  // and 1 second.
  now_ = start + 10min;
  app_.API->Set(1);
  now_ = start + 61min + 1s;
  EXPECT_EQ(app_.Factor->Get(), std::nullopt);
  EXPECT_EQ(app_.API->Get(), std::nullopt);
  // Len counts expired entries too, and the two reads above did not remove them.
  EXPECT_EQ(mem_->Len(), 2u);  // both still held: no clean-up has run

  // The next Set after the clean-up interval removes what has expired.
  app_.CrowdStrikeID->Set("cs");
  // Both expired entries are gone and only the new one remains.
  EXPECT_EQ(mem_->Len(), 1u);
  EXPECT_EQ(app_.CrowdStrikeID->Get(), "cs");
}

TEST_F(AppCacheTest, APIWindow) {
  // An odd number above 2^53, which a double cannot hold exactly, so the comparison would also
  // catch a detour through floating point.
  const int64_t sentAt = 1765771661123456789;
  app_.API->Set(sentAt);
  now_ += 4min + 59s;
  EXPECT_EQ(app_.API->Get(), sentAt);
  // The clock now stands at exactly 5 minutes. The end of the window is exclusive, so the value is
  // already missing.
  now_ += 1s;
  EXPECT_EQ(app_.API->Get(), std::nullopt);
}

// Copies of an AppCache are handles to the same entries: a write through one is read through
// another, and a flush through a copy of a copy empties all three. The clock stands still, so
// expiry cannot explain the missing items.
TEST_F(AppCacheTest, FlushAllReachesEveryCopy) {
  cache::AppCache copy = app_;
  auto items = AllItems();
  for (const auto& c : items) c.set(copy);
  for (const auto& c : items) EXPECT_TRUE(c.present(app_)) << c.name;  // copies share the entries

  cache::AppCache other = copy;
  other.FlushAll();
  for (auto* a : {&app_, &copy, &other}) {
    for (const auto& c : items) EXPECT_FALSE(c.present(*a)) << c.name;
  }
}

// Checks both directions: changing the source list after Set and changing the list that Get
// returned. A shared list would show size 2 from the first or 0 from the second, instead of 1.
TEST_F(AppCacheTest, StoredValueIsASnapshot) {
  std::vector<cache::IntegrationResponse> list = {{"i1", "sentinelone"}};
  app_.Integration->Set(list);
  list.push_back({"i2", "crowdstrike"});
  auto got = app_.Integration->Get();
  ASSERT_TRUE(got);
  got->clear();
  EXPECT_EQ(app_.Integration->Get()->size(), 1u);
}

TEST_F(AppCacheTest, TypeMismatchIsLoggedAndMissing) {
  static testutil::TempDir logs("app-cache-logs");  // the loggers outlive this test
  auto path = [&](const char* n) { return (logs.path() / n).string(); };
  // A false result means that set-up succeeded. It has to come before the mismatch below, whose
  // log line is read back from this file.
  ASSERT_FALSE(vek::logger::SetupLogger(false, path("vek-admind.log"), path("network.log"), path("features.log"),
                                        path("api.log")));

  // Goes round app_, whose API item takes an integer, and puts a string under the same key.
  mem_->Set(cache::kAPIKey, std::any(std::string("not a time")), 5min);
  // The type is checked on reading, and a mismatch looks like a missing item to the caller rather
  // than throwing.
  EXPECT_EQ(app_.API->Get(), std::nullopt);

  std::string log = testutil::ReadAll(path("vek-admind.log"));
  // The log holds one JSON object per line, so only the text up to the first newline is parsed.
  auto line = json::Parse(log.substr(0, log.find('\n')));
  ASSERT_TRUE(line.has_value()) << log;
  EXPECT_EQ((*line)["level"], "error");
  EXPECT_EQ((*line)["msg"], "cache type mismatch");
  EXPECT_EQ((*line)["key"], "apicache");
  EXPECT_EQ((*line)["expected"], "int64_t");
  EXPECT_EQ((*line)["got"], "std::string");
  EXPECT_FALSE(line->contains("req_id"));
}

// ---- features checksum ----

cache::Features SampleFeatures() {
  // Every list is present and non-empty, so the change table can edit, clear or reset any of them.
  cache::Features f;
  f.running_applications = {{{"Editor", "1.2", "2026-12-01T10:00:00Z", true}, {"Shell", "5", "", false}}};
  f.os_name = "Debian GNU/Linux";
  f.os_version = "12";
  f.os_build = "bookworm";
  f.updates_check_enabled = "true";
  f.updates_download_enabled = "true";
  f.updates_install_enabled = "false";
  f.updates_install_system_enabled = "false";
  f.updates_install_critical_enabled = "true";
  f.firewall_enabled = "true";
  f.disk_encryption_enabled = "false";
  f.integration_identities = {{{"i1", "dev-9"}}};
  f.file_check = {{{"fc1", "present"}}};
  // A null value here and a text value in registry_key let the change table test both directions,
  // null to text and text to null.
  f.plist = {{{"p1", std::nullopt}}};
  f.registry_key = {{{"r1", "v"}}};
  return f;
}

bool IsLowerHex64(const std::string& s) {
  // 64 hex digits at 4 bits each make a 256-bit digest. Uppercase digits are refused.
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Equal content must give equal sums, for a copy as well as for a repeated call on the same
// record.
TEST(FeaturesChecksum, StableForEqualRecords) {
  auto ctx = context::Background();
  const cache::Features f = SampleFeatures();
  std::string sum = f.Checksum(ctx);
  EXPECT_TRUE(IsLowerHex64(sum)) << sum;
  cache::Features copy = f;
  EXPECT_EQ(copy.Checksum(ctx), sum);
  EXPECT_EQ(f.Checksum(ctx), sum);

  // Empty lists and null lists are different inputs, and both must still yield a full checksum
  // rather than an empty string.
  cache::Features empty;
  empty.running_applications.emplace();
  empty.integration_identities.emplace();
  empty.file_check.emplace();
  empty.plist.emplace();
  empty.registry_key.emplace();
  EXPECT_TRUE(IsLowerHex64(empty.Checksum(ctx)));
  EXPECT_TRUE(IsLowerHex64(cache::Features{}.Checksum(ctx)));
}

// Applies each change to a fresh sample and compares the sum with the base and all earlier ones,
// so the results must differ pairwise. That also keeps a null list apart from an empty one, and
// makes the order of a list count.
TEST(FeaturesChecksum, ChangesWithAnyField) {
  auto ctx = context::Background();
  const std::string base = SampleFeatures().Checksum(ctx);
  std::vector<std::pair<const char*, std::function<void(cache::Features&)>>> changes = {
      {"running app order", [](auto& f) { std::swap((*f.running_applications)[0], (*f.running_applications)[1]); }},
      {"running app flag", [](auto& f) { (*f.running_applications)[1].IsDetected = true; }},
      {"running app removed", [](auto& f) { f.running_applications->pop_back(); }},
      {"os build", [](auto& f) { f.os_build = "trixie"; }},
      {"firewall", [](auto& f) { f.firewall_enabled = "false"; }},
      {"integration identity", [](auto& f) { (*f.integration_identities)[0].DeviceIdentity = "dev-8"; }},
      {"file check value", [](auto& f) { (*f.file_check)[0].Value = "missing"; }},
      {"plist null to empty text", [](auto& f) { (*f.plist)[0].Value = ""; }},
      {"registry value to null", [](auto& f) { (*f.registry_key)[0].Value.reset(); }},
      {"list to null", [](auto& f) { f.file_check.reset(); }},
      {"list to empty", [](auto& f) { f.file_check->clear(); }},
      // Text moved from one field to the next must not give the same encoding.
      {"text moved between fields", [](auto& f) {
         // Joined without a separator, "12" and "bookworm" give the same text as "12bookworm" and
         // "", so only an encoding that marks field boundaries tells them apart.
         f.os_version = "12bookworm";
         f.os_build = "";
       }},
  };
  std::vector<std::string> seen = {base};
  for (auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    cache::Features f = SampleFeatures();
    change(f);
    std::string sum = f.Checksum(ctx);
    EXPECT_TRUE(IsLowerHex64(sum));
    for (const auto& s : seen) EXPECT_NE(sum, s);
    seen.push_back(sum);
  }
}

// Renaming, reordering or dropping a key changes the checksum of every record, even with unchanged
// values, so the text is compared byte for byte. Unset text fields appear as "" and unset lists as
// null.
TEST(FeaturesChecksum, EncodesEveryKeyInOrder) {
  // The checksum covers this exact encoding; null lists are written, not left out.
  auto text = json::Marshal(cache::Features{});
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            R"({"running_applications":null,"os_name":"","os_version":"","os_build":"","updates_check_enabled":"",)"
            R"("updates_download_enabled":"","updates_install_enabled":"","updates_install_system_enabled":"",)"
            R"("updates_install_critical_enabled":"","firewall_enabled":"","disk_encryption_enabled":"",)"
            R"("integration_identities":null,"file_check":null,"plist":null,"registry_key":null})");
}

}  // namespace
