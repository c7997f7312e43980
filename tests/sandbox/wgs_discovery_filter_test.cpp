// Application discovery against the running tunnel service: a filter made by
// an independent writer of its documented form (bloom_filter_writer.py) is
// posted to /discovery/filter, names answered through the local DNS proxy
// while DNS filtering is on are filed under the longest suffix the filter
// holds, and /discovery/domains reports them so. systemd-resolved and the
// filtering resolver stand-in are the tunnel service's peers.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/encoding/encoding.h"
#include "base/json/json.h"
#include "tests/sandbox/harness/command.h"
#include "tests/common/bloom_filter_writer.h"
#include "tests/sandbox/harness/filter_standin.h"
#include "tests/sandbox/harness/resolved.h"
#include "tests/sandbox/harness/vekwgs_service.h"
#include "tests/unit/eventually.h"

namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;
using ::testutil::BloomFilterWriter;

class DiscoveryFilter : public sandbox::ResolvedLinksTest {
 protected:
  void SetUp() override {
    sandbox::ResolvedLinksTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const char* path = std::getenv("PATH");
    setenv("PATH", (resolved_->BinDir() + ":" + (path ? path : "/usr/bin:/bin:/usr/sbin:/sbin")).c_str(), 1);
    ASSERT_TRUE(sandbox::Check({"ip", "route", "add", "default", "via", "198.18.0.1", "dev", "d0"}));
    ASSERT_TRUE(resolved_->Ctl({"dns", "d0", "198.18.0.53"}));
    filter_ = std::make_unique<sandbox::FilterStandIn>(nullptr);
    auto s = sandbox::VekwgsService::Start(VEKWGS_PROGRAM);
    ASSERT_TRUE(s) << s.error().Message();
    svc_ = std::move(*s);
  }
  void TearDown() override {
    if (svc_) EXPECT_EQ(svc_->Stop(), 0) << svc_->Log();
    filter_.reset();
    sandbox::ResolvedLinksTest::TearDown();
  }

  sandbox::ControlReply Call(const std::string& method, const std::string& path,
                             const std::optional<std::string>& body = std::nullopt) {
    auto r = svc_->Call(method, path, body);
    EXPECT_TRUE(r) << r.error().Message();
    return r.value_or(sandbox::ControlReply{});
  }

  // The domains of one GET /discovery/domains (which empties the cache).
  std::set<std::string> Discovered() {
    std::set<std::string> out;
    auto r = Call("GET", "/discovery/domains");
    auto v = json::Parse(r.body);
    if (r.status != 200 || !v || !v->is_object() || !(*v)["data"].is_array()) {
      ADD_FAILURE() << r.status << " " << r.body;
      return out;
    }
    for (const auto& d : (*v)["data"]) out.insert(d.value("domain", ""));
    return out;
  }

  std::unique_ptr<sandbox::FilterStandIn> filter_;
  std::unique_ptr<sandbox::VekwgsService> svc_;
};

TEST_F(DiscoveryFilter, AWrittenFilterIsInstalledAndAnsweredNamesAreFiledUnderItsSuffixes) {
  json::Value base = {{"is_dnsfilter_enabled", true},
                      {"external_device_id", "00112233-4455-6677-8899-aabbccddeeff"},
                      {"nameservers", json::Value::array({sandbox::kFilterAddr})}};
  auto r = Call("POST", "/tun/baseconfig", json::Dump(base));
  ASSERT_EQ(r.status, 200) << r.body;

  // A filter cut short is refused with the reader's reason.
  const std::string raw =
      BloomFilterWriter({"filter", "--format", "raw", "4096", "5", "example.co.uk", "corp.example.com"});
  ASSERT_EQ(raw.size(), 17u + 512u);
  json::Value cut = {{"data", encoding::EncodeBase64(raw.substr(0, raw.size() - 1))}};
  r = Call("POST", "/discovery/filter", json::Dump(cut));
  EXPECT_EQ(r.status, 500);
  auto err = json::Parse(r.body);
  ASSERT_TRUE(err && err->is_object()) << r.body;
  EXPECT_EQ((*err)["error_code"], 1002);
  EXPECT_EQ((*err)["error_description"], "bloom filter: 511 bytes of bits where 4096 bits take 512");

  // The writer's own JSON body is installed.
  r = Call("POST", "/discovery/filter",
           BloomFilterWriter({"filter", "--format", "json", "4096", "5", "example.co.uk", "Corp.Example.com."}));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");

  // Names reach the filtering resolver once its probe has answered.
  int i = 0;
  ASSERT_TRUE(vek::testutil::Eventually(
      [&] {
        std::string name = "wait" + std::to_string(i++) + ".test";
        sandbox::Kdig({"+notcp", name, "A"});
        return !filter_->SeenFor(name + ".").empty();
      },
      20s));
  Discovered();

  for (const char* name : {"a.b.example.co.uk", "x.corp.example.com", "www.other.test"}) {
    auto k = sandbox::Kdig({"+notcp", name, "A"});
    EXPECT_EQ(k.addresses, Strings{"10.77.0.1"}) << k.out;
  }
  // Filed under example.co.uk and corp.example.com, which the filter holds;
  // a name under none of its suffixes under its last two labels.
  std::set<std::string> seen;
  auto has = [&](const char* d) { return seen.contains(d); };
  EXPECT_TRUE(vek::testutil::Eventually(
      [&] {
        for (const auto& d : Discovered()) seen.insert(d);
        return has("example.co.uk") && has("corp.example.com") && has("other.test");
      },
      10s))
      << json::Dump(json::Value(Strings(seen.begin(), seen.end())));
  for (const char* d : {"a.b.example.co.uk", "b.example.co.uk", "x.corp.example.com", "www.other.test"})
    EXPECT_FALSE(has(d)) << d;
  EXPECT_NE(svc_->Log().find("Got POST domain filter request: len = 529"), std::string::npos) << svc_->Log();
}

}  // namespace
