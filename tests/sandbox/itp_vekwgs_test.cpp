// The ITP service against the running tunnel service: the organisation's DNS
// filtering switched on, off at the user's request and on again when the
// switch-off ends, as the tunnel service's own status reports it. The cloud
// is a fake in this process; the tunnel service is the real program, with
// systemd-resolved and a filtering resolver stand-in.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "cmd/common/system/system.h"
#include "cmd/vek-admind/internal/itp/itp.h"
#include "tests/sandbox/harness/command.h"
#include "tests/sandbox/harness/filter_standin.h"
#include "tests/sandbox/harness/resolved.h"
#include "tests/sandbox/harness/vekwgs_service.h"
#include "tests/unit/eventually.h"
#include "tests/unit/test_util.h"

namespace {

using namespace std::chrono_literals;
namespace itp = vek::itp;
namespace wgs = vek::wgs;
namespace velmora = vek::velmora;
using context::Context;
using Strings = std::vector<std::string>;

// The control API as the service uses it, over the harness's signed calls.
class HarnessConfigureAPI final : public wgs::ConfigureAPI {
 public:
  explicit HarnessConfigureAPI(sandbox::VekwgsService& svc) : svc_(svc) {}
  errors::Error Configure(const Context&, const wgs::BaseConfig& cfg) override {
    return post("/tun/baseconfig", json::Dump(json::ToValue(cfg)));
  }
  Result<wgs::BaseConfig> Get(const Context&) override {
    auto r = svc_.Call("GET", "/tun/baseconfig");
    if (!r) return Fail(r.error());
    wgs::BaseConfig cfg;
    if (auto err = json::Unmarshal(r->body, cfg)) return Fail(errors::Errorf("error decoding WGS base config: {}", err));
    return cfg;
  }
  errors::Error SendVantors(const Context&, const Strings& v) override {
    json::Value body = json::Value::object();
    body["vantor_address"] = v;
    return post("/vantor/list", json::Dump(body));
  }
  errors::Error SendExcludeDomains(const Context&, const velmora::ExcludeDomainsResponse& d) override {
    return post("/url_filtering/exclude_domains", json::Dump(json::ToValue(d)));
  }
  errors::Error WaitUntilReady(const Context&) override { return {}; }

 private:
  errors::Error post(const std::string& path, const std::string& body) {
    auto r = svc_.Call("POST", path, body);
    if (!r) return r.error();
    if (r->status >= 200 && r->status < 300) return {};
    wgs::JSONErrResponse resp;
    (void)json::Unmarshal(r->body, resp);
    return errors::Make<wgs::Error>(r->status, path, resp);
  }
  sandbox::VekwgsService& svc_;
};

class CloudITP final : public velmora::ITPAPI {
 public:
  Result<velmora::DeviceRegisterResponse> DeviceRegister(const Context&) override {
    return velmora::DeviceRegisterResponse{};
  }
  Result<velmora::VantorsResponse> GetVantors(const Context&) override { return velmora::VantorsResponse{}; }
  Result<velmora::ExcludeDomainsResponse> GetExcludeDomains(const Context&) override {
    return velmora::ExcludeDomainsResponse{.global_exclude_domains = Strings{"excluded.test"},
                                           .org_exclude_domains = Strings{}};
  }
  errors::Error SetITPStatus(const Context&, bool, const std::string&) override { return {}; }
};

class CloudOrg final : public vek::org::Service {
 public:
  Result<vek::cache::OrgConfigDetails> GetConfigDetails(const Context&, bool) override {
    vek::cache::OrgConfigDetails o;
    o.dns_filter_config = {.is_dnsfilter_enabled = true,
                           .external_device_id = "00112233-4455-6677-8899-aabbccddeeff",
                           .nameservers = Strings{sandbox::kFilterAddr}};
    return o;
  }
};

class NoCertificates final : public vek::certificate::Service {
 public:
  errors::Error InstallSWGCertificate(const Context&, const std::string&, const std::string&) override { return {}; }
  Result<std::vector<vek::certificate::Config>> InstallSystemCertificates(const Context&, const std::string&,
                                                                           const std::string&) override {
    return std::vector<vek::certificate::Config>{};
  }
  errors::Error RemoveSystemCertificate(const Context&, const vek::certificate::Config&) override { return {}; }
  errors::Error SetCertificateSuppression(const Context&,
                                          const std::vector<vek::certificate::SuppressionConfig>&) override {
    return {};
  }
};

class NoServices final : public velmora::ServicesAPI {
 public:
  Result<Strings> ListHostedWebServicesWithCorsEnabled(const Context&) override { return Strings{}; }
};

class ValidTokens final : public vek::config::TokenManager {
 public:
  vek::config::Tokens GetTokens() const override { return {"reporting", "access"}; }
  bool IsReportingTokenValid() const override { return true; }
  errors::Error Load() override { return {}; }
  void OnReportingTokenChanged(vek::config::TokenChangeCallback) override {}
  errors::Error SetAccessToken(const Context&, const std::string&) override { return {}; }
  errors::Error SetReportingToken(const Context&, const std::string&) override { return {}; }
};

class ItpAgainstVekwgs : public sandbox::ResolvedLinksTest {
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
    if (svc_) {
      int st = svc_->Stop();
      EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << svc_->Log();
    }
    filter_.reset();
    sandbox::ResolvedLinksTest::TearDown();
  }

  std::shared_ptr<itp::Service> Make(std::chrono::nanoseconds reenableAfter) {
    const std::string dir = Dir().string();
    auto admin = vek::config::NewAdminConfigManager(dir + "/vek-admind.json", vek::system::NewService());
    vek::config::AdminConfig a;
    a.orgName = "example org";
    EXPECT_FALSE(admin->SetConfig(a));
    return itp::NewService(itp::Deps{
        .itpAPI = std::make_shared<CloudITP>(),
        .certificateService = std::make_shared<NoCertificates>(),
        .adminConfigManager = admin,
        .tokenManager = std::make_shared<ValidTokens>(),
        .orgService = std::make_shared<CloudOrg>(),
        .pacConfigManager = vek::config::NewPACConfigManager(dir + "/proxy.pac"),
        .enforceProxyConfigManager = vek::config::NewEnforceProxyConfigManager(dir + "/enforce-proxy.json"),
        .wgsConfigManager = vek::config::NewWGSConfigManager("/etc/korvathvek/vekwgs/vwgsconfig"),
        .wgsConfigureAPI = std::make_shared<HarnessConfigureAPI>(*svc_),
        .servicesAPI = std::make_shared<NoServices>(),
        .reenableStatePath = dir + "/itp-reenable.json",
        .reenableAfter = reenableAfter,
    });
  }

  // itp_configured of the tunnel service's base-configuration status.
  std::optional<bool> FilteringOn() {
    auto r = svc_->Call("GET", "/tun/baseconfigstatus");
    if (!r || r->status != 200) return std::nullopt;
    auto v = json::Parse(r->body);
    if (!v || !v->is_object()) return std::nullopt;
    const auto& data = v->contains("data") ? (*v)["data"] : *v;
    if (!data.contains("itp_configured")) return std::nullopt;
    return data["itp_configured"].get<bool>();
  }

  std::unique_ptr<sandbox::FilterStandIn> filter_;
  std::unique_ptr<sandbox::VekwgsService> svc_;
};

TEST_F(ItpAgainstVekwgs, FilteringOnOffAndBackAfterTheSwitchOff) {
  auto service = Make(2s);
  const Context ctx = context::Background();
  auto r = service->Configure(ctx, {.IsRegistration = true});
  ASSERT_TRUE(r.has_value()) << r.error().Message() << svc_->Log();
  EXPECT_EQ(r->errorCode, 0);
  EXPECT_EQ(FilteringOn(), true) << svc_->Log();
  auto err = service->RemoveITP(ctx, {.UserRequested = true, .UserCode = "42"});
  ASSERT_FALSE(err) << err.Message() << svc_->Log();
  EXPECT_EQ(FilteringOn(), false) << svc_->Log();
  EXPECT_TRUE(vek::testutil::Eventually([&] { return FilteringOn() == true; }, 20s)) << svc_->Log();
}

TEST_F(ItpAgainstVekwgs, UnregisterLeavesNoFilteringAndNoProxySettings) {
  auto service = Make(1h);
  const Context ctx = context::Background();
  ASSERT_TRUE(service->Configure(ctx, {}).has_value()) << svc_->Log();
  auto err = service->Remove(ctx, {.IsUnregister = true});
  ASSERT_FALSE(err) << err.Message() << svc_->Log();
  EXPECT_EQ(FilteringOn(), false);
  auto cfg = svc_->Call("GET", "/tun/baseconfig");
  ASSERT_TRUE(cfg);
  auto v = json::Parse(cfg->body);
  ASSERT_TRUE(v) << cfg->body;
  EXPECT_EQ((*v)["is_dnsfilter_enabled"], false) << cfg->body;
  EXPECT_EQ((*v)["nameservers"], json::Value::array()) << cfg->body;
}

}  // namespace
