// The organisation configuration service over a fake cloud binding and the
// real application cache under a stepped clock.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "cmd/vek-admind/cache/cache.h"
#include "cmd/vek-admind/internal/org/org.h"

namespace {

using namespace std::chrono_literals;
using vek::cache::OrgConfigDetails;

class FakeOrgAPI final : public vek::velmora::OrgAPI {
 public:
  // The counter moves before err is looked at, so a failed fetch uses up a number too. A success
  // carries its number in the device id, which lets a test tell a fresh answer from a cached copy.
  Result<OrgConfigDetails> GetConfigDetails(const context::Context&) override {
    ++calls;
    if (err) return Fail(err);
    OrgConfigDetails d;
    d.dns_filter_config.external_device_id = "device-" + std::to_string(calls);
    return d;
  }
  int calls = 0;
  errors::Error err;
};

class OrgService : public ::testing::Test {
 protected:
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  // The cache reads its time through the lambda, so a test ages the entries by adding to now. The
  // lambda captures this, so now has to be declared before appCache.
  vek::cache::AppCache appCache = vek::cache::NewAppCache(
      std::make_shared<vek::cache::MemoryCache>(vek::cache::kDefaultLifetime, vek::cache::kCleanupInterval,
                                                [this] { return now; }));
  std::shared_ptr<FakeOrgAPI> api = std::make_shared<FakeOrgAPI>();
  std::shared_ptr<vek::org::Service> svc = vek::org::NewService(api, appCache);

  std::string deviceOf(bool force) {
    auto r = svc->GetConfigDetails(context::Background(), force);
    // EXPECT rather than ASSERT, because ASSERT needs a void function; a failed call is reported
    // here and gives "".
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
    return r ? r->dns_filter_config.external_device_id : "";
  }
};

TEST_F(OrgService, ForceAlwaysAsksTheCloudAndRefreshesTheCopy) {
  EXPECT_EQ(deviceOf(true), "device-1");
  EXPECT_EQ(deviceOf(true), "device-2");
  EXPECT_EQ(api->calls, 2);
  ASSERT_TRUE(appCache.OrgConfig->Get());
  EXPECT_EQ(appCache.OrgConfig->Get()->dns_filter_config.external_device_id, "device-2");
  // The refreshed copy starts a new 15 minutes.
  now += 14min;
  EXPECT_EQ(deviceOf(false), "device-2");
  EXPECT_EQ(api->calls, 2);
}

TEST_F(OrgService, CopyServesForFifteenMinutes) {
  EXPECT_EQ(deviceOf(false), "device-1");  // nothing cached: asks
  now += 14min;
  EXPECT_EQ(deviceOf(false), "device-1");
  EXPECT_EQ(api->calls, 1);
  // 14 + 2 = 16 minutes since the fetch, past the 15-minute lifetime.
  now += 2min;
  EXPECT_EQ(deviceOf(false), "device-2");
  EXPECT_EQ(api->calls, 2);
}

TEST_F(OrgService, FailedFetchKeepsTheOlderCopy) {
  EXPECT_EQ(deviceOf(true), "device-1");
  api->err = errors::New("cloud down");
  auto r = svc->GetConfigDetails(context::Background(), true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "error fetching org config details: cloud down");
  EXPECT_TRUE(r.error().Is(api->err));
  api->err = {};
  // Two calls have been counted by now, one of them failed. Had the failure dropped the copy, this
  // would ask again and return "device-3".
  EXPECT_EQ(deviceOf(false), "device-1");
}

TEST_F(OrgService, FlushingTheCacheDropsTheCopy) {
  EXPECT_EQ(deviceOf(true), "device-1");
  appCache.FlushAll();
  EXPECT_EQ(deviceOf(false), "device-2");
}

}  // namespace
