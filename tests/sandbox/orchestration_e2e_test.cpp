// The device from nothing, end to end, on the world the demo shows
// (harness/orchestration_world.h): the desktop application's service tunnel
// through the real vekwgs and wireguard-go vantors; `vek-admind stage KEY`
// against the cloud stand-in (certificate bundle, the organisation's CAs in
// the trust store, the ITP settings as vekwgs's base configuration) and
// `unstage` taking all of it away again; the user's one-hour ITP switch-off
// across a restart of vek-admind, on a shortened clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context/context.h"
#include "base/json/json.h"
#include "cmd/common/buildinfo/buildinfo.h"
#include "cmd/vek-admind/config/hardware_id.h"
#include "cmd/vek-admind/config/token_manager.h"
#include "tests/sandbox/harness/command.h"
#include "tests/sandbox/harness/orchestration_world.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sandbox::OrchestrationWorld;
using Strings = std::vector<std::string>;

// One hour of the ITP switch-off is 14.4 s; the periodic tasks run at the
// same scale.
constexpr double kTimeScale = 0.004;
const fs::path kProduct = OrchestrationWorld::kProduct;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
bool Contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// Waits for something the services do; the bound is generous, since a loaded
// machine can take long and a passing test never waits for it.
template <class F>
bool Eventually(F f, std::chrono::milliseconds limit = 120s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return f();
}

class OrchestrationE2E : public testing::Test {
 protected:
  void SetUp() override {
    if (auto found = sandbox::FindUnpackedResolved(); !found) GTEST_SKIP() << found.error().Message();
    sandbox::OrchestrationOptions o;
    o.admind = VEK_ADMIND_PROGRAM;
    o.vekwgs = VEKWGS_PROGRAM;
    o.desktopApp = VEK_DESKTOP_STANDIN;
    o.loginctl = VEK_LOGINCTL_STANDIN;
    o.timeScale = kTimeScale;
    auto w = OrchestrationWorld::Start(std::move(o));
    ASSERT_TRUE(w) << w.error().Message();
    world_ = std::move(*w);
  }

  void TearDown() override {
    if (world_ && HasFailure()) {
      std::printf("--- vek-admind.log\n%s\n--- vek-admind output\n%s\n--- vekwgs log\n%s\n",
                  world_->AdmindLog().c_str(), world_->AdmindOutput().c_str(), world_->Vekwgs().Log().c_str());
    }
    world_.reset();
  }

  // `vek-admind stage KEY` as root runs it, then the unit restart it asks
  // for.
  void Stage() {
    auto r = world_->Admind({"stage", OrchestrationWorld::kDeployKey});
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_FALSE(Contains(r->out + r->err, "zero-touch staging is not available"))
        << "this revision cannot stage a device yet (zero-touch staging is not built): " << r->err;
    ASSERT_TRUE(r->Ok()) << r->Describe() << "\n" << r->out << r->err;
    Strings calls = world_->SystemctlCalls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "restart korvath-vek-admin"), calls.end())
        << testing::PrintToString(calls);
    ASSERT_FALSE(world_->RestartAdmind());
  }

  size_t RestartCalls() {
    Strings calls = world_->SystemctlCalls();
    return static_cast<size_t>(std::count(calls.begin(), calls.end(), "restart korvath-vek-admin"));
  }
  std::string GnomeProxyMode() {
    std::string mode = world_->Users().GnomeProxy(OrchestrationWorld::kDesktopUser, "mode").value_or("?");
    while (!mode.empty() && (mode.back() == '\n' || mode.back() == ' ')) mode.pop_back();
    return mode;
  }

  OrchestrationWorld::Filtering Filtering() {
    auto f = world_->FilteringState();
    EXPECT_TRUE(f) << f.error().Message();
    return f.value_or(OrchestrationWorld::Filtering{});
  }
  bool DnsFilterOn() {
    auto f = world_->FilteringState();
    return f && f->dns;
  }

  // The reporting token as the service's own token store reads it.
  std::string ReportingToken() {
    auto hw = vek::config::NewHardwareIDConfigManager((kProduct / "hardware-id").string());
    if (hw->Load()) return "(no hardware id)";
    auto id = hw->Get(context::Background());
    if (!id) return "(no hardware id)";
    auto store = vek::config::NewTokenManager((kProduct / "tokens.json").string(), id->Key);
    if (auto err = store->Load()) return "(" + err.Message() + ")";
    return store->GetTokens().reporting;
  }

  void ExpectTunnelHealthy() {
    auto t = world_->PostServiceTunnel();
    ASSERT_TRUE(t) << t.error().Message();
    ASSERT_EQ(t->status, 200) << t->body;
    EXPECT_EQ(t->healthyVantors, t->vantors) << world_->Vekwgs().Log();
    auto k = world_->Resolve(OrchestrationWorld::kPrivateName);
    EXPECT_EQ(k.addresses, Strings{OrchestrationWorld::kPrivateAddress}) << k.out;
    for (const auto& v : world_->Stand().vantors) {
      auto ping = sandbox::Run({"ping", "-c", "1", "-W", "2", v.behind});
      ASSERT_TRUE(ping);
      EXPECT_TRUE(ping->Ok()) << v.behind << ": " << ping->out << ping->err;
    }
  }

  std::unique_ptr<OrchestrationWorld> world_;
};

// What the desktop application does on its own: its service tunnel comes up
// Healthy through both vantors and the private name resolves through it.
TEST_F(OrchestrationE2E, DesktopServiceTunnelIsHealthyAndResolvesThePrivateName) {
  ASSERT_NO_FATAL_FAILURE(ExpectTunnelHealthy());
  auto status = world_->ControlJSON("/tun/tunnelstatus");
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ((*status)["status"], "Configured") << status->dump();
  // Not yet enrolled: no filtering, and the organisation's internal server
  // is not trusted.
  auto f = Filtering();
  EXPECT_FALSE(f.dns);
  EXPECT_FALSE(f.url);
  auto curl = world_->CurlTrusted();
  ASSERT_TRUE(curl);
  EXPECT_FALSE(curl->Ok()) << curl->out;
}

TEST_F(OrchestrationE2E, StageEnrolsFiltersAndTrustsAndUnstageLeavesNothing) {
  // The anchors the machine had before; enrolment adds to them and unstaging
  // takes exactly that away again.
  const Strings anchorsBefore = world_->Anchors();
  // The host's own DNS on the gateway link: the LAN's name server and domain.
  const std::string lanBefore = world_->LanLinkDns();
  EXPECT_TRUE(Contains(lanBefore, world_->LanNameServer()) && Contains(lanBefore, OrchestrationWorld::kLanDomain))
      << lanBefore;
  auto before = world_->CurlTrusted();
  ASSERT_TRUE(before);
  EXPECT_FALSE(before->Ok()) << "trusted before enrolment: " << before->out;
  ASSERT_NO_FATAL_FAILURE(Stage());

  // The certificate bundle reads with the password the cloud handed out.
  auto reg = world_->Cloud().Control("GET", "/registrations");
  ASSERT_TRUE(reg) << reg.error().Message();
  ASSERT_EQ(reg->second["registrations"].size(), 1u) << reg->second.dump();
  const std::string password = reg->second["registrations"][0]["client_cert_password"];
  auto p12 = sandbox::Run({"openssl", "pkcs12", "-info", "-in", (kProduct / "client.p12").string(), "-passin",
                           "pass:" + password, "-nodes"});
  ASSERT_TRUE(p12);
  EXPECT_TRUE(p12->Ok()) << p12->err;
  EXPECT_TRUE(Contains(p12->out, "CN = " + world_->Cloud().Options().deviceId)) << p12->out;
  EXPECT_TRUE(Contains(p12->out, "PRIVATE KEY")) << "no key in the bundle";
  EXPECT_EQ(fs::status(kProduct / "client.p12").permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_EQ(ReadFile(kProduct / "ca" / "0.pem"), ReadFile(world_->Cloud().DeviceCAFile()));
  auto staged = json::Parse(ReadFile(kProduct / "staged-config3.json"));
  ASSERT_TRUE(staged) << ReadFile(kProduct / "staged-config3.json");
  EXPECT_EQ((*staged)["is_staged"], true);
  EXPECT_FALSE(ReportingToken().empty());

  // The organisation's URL-filtering root CA is a trust anchor: openssl and
  // curl trust the internal server it signed.
  EXPECT_GT(world_->Anchors().size(), 1u) << testing::PrintToString(world_->Anchors());
  auto verify = world_->VerifyTrusted();
  ASSERT_TRUE(verify);
  EXPECT_TRUE(verify->Ok()) << verify->out << verify->err;
  auto curl = world_->CurlTrusted();
  ASSERT_TRUE(curl);
  EXPECT_TRUE(curl->Ok() && curl->out == "200") << curl->out << curl->err;

  // The ITP settings are vekwgs's base configuration: DNS filtering through
  // the filtering resolver, URL filtering through the local proxy.
  ASSERT_TRUE(Eventually([&] { return DnsFilterOn(); })) << world_->Vekwgs().Log();
  EXPECT_TRUE(Filtering().url);
  auto listening = sandbox::Check({"ss", "-Hltn", "src", "127.0.0.1:8080"});
  ASSERT_TRUE(listening);
  EXPECT_TRUE(Contains(*listening, "127.0.0.1:8080")) << "the URL-filtering proxy does not listen";
  EXPECT_FALSE(world_->Cloud().Requests("/api/v2/enduser_facing/dnsfilter/device_register").empty());
  // The logged-in user's desktop takes its proxy from the PAC.
  EXPECT_EQ(GnomeProxyMode(), "'auto'");

  // The tunnel with filtering on: the private name through the tunnel, a
  // blocked name answered with the filter's block page.
  ASSERT_NO_FATAL_FAILURE(ExpectTunnelHealthy());
  // (The DNS filter first probes the resolver and checks for a captive
  // portal; names go to the resolver once both answered.)
  sandbox::KdigResult blocked;
  EXPECT_TRUE(Eventually(
      [&] {
        blocked = world_->Resolve(OrchestrationWorld::kFilteredName);
        return blocked.addresses == Strings{sandbox::kBlockPageAddr};
      },
      30s))
      << blocked.out;
  EXPECT_FALSE(world_->Filter().SeenFor(std::string(OrchestrationWorld::kFilteredName) + ".").empty());
  // The host's DNS is taken over: the gateway link points at the local DNS
  // proxy, which still asks the LAN's name server for the LAN's names.
  EXPECT_TRUE(Eventually([&] { return Contains(world_->LanLinkDns(), "127.0.0.5"); }, 30s)) << world_->LanLinkDns();
  sandbox::KdigResult lan;
  EXPECT_TRUE(Eventually(
      [&] {
        lan = world_->Resolve(OrchestrationWorld::kLanName);
        return lan.addresses == Strings{OrchestrationWorld::kLanAddress};
      },
      30s))
      << lan.out;

  // The restarted service applies the organisation's settings once at its
  // start and then keeps a copy of them; unstage after that run, which would
  // otherwise enrol the tunnel service again behind the command's back.
  EXPECT_TRUE(Eventually([&] { return fs::exists(kProduct / "org-config.json"); }, 60s));
  const size_t restarts = RestartCalls();
  auto un = world_->Admind({"unstage"});
  ASSERT_TRUE(un) << un.error().Message();
  ASSERT_TRUE(un->Ok()) << un->Describe() << "\n" << un->out << un->err;
  // The running service held the enrolment in memory: unstaging restarts it
  // so that it does not enrol the tunnel service again.
  EXPECT_EQ(RestartCalls(), restarts + 1) << testing::PrintToString(world_->SystemctlCalls());
  ASSERT_FALSE(world_->RestartAdmind());
  for (const char* name : {"client.p12", "ca", "staged-config3.json", "staged-config.json", "mdm-config.json"})
    EXPECT_FALSE(fs::exists(kProduct / name)) << name;
  // The restarted service may write its settings anew: they hold no
  // enrolment.
  if (fs::exists(kProduct / "vek-admind.json")) {
    auto settings = json::Parse(ReadFile(kProduct / "vek-admind.json"));
    ASSERT_TRUE(settings) << ReadFile(kProduct / "vek-admind.json");
    for (const char* key : {"helmDeckUrl", "trustProviderUrl", "orgId", "orgName", "urlFilteringCertificates"})
      EXPECT_FALSE(settings->contains(key)) << key << " in " << settings->dump();
  }
  EXPECT_EQ(ReportingToken(), "");
  auto f = Filtering();
  EXPECT_FALSE(f.dns);
  EXPECT_FALSE(f.url);
  auto base = world_->ControlJSON("/tun/baseconfig");
  ASSERT_TRUE(base) << base.error().Message();
  EXPECT_TRUE((*base)["nameservers"].is_null() || (*base)["nameservers"].empty()) << base->dump();
  EXPECT_FALSE((*base).value("is_dnsfilter_enabled", true)) << base->dump();
  EXPECT_NE(GnomeProxyMode(), "'auto'");
  // ... and given back exactly as it was.
  EXPECT_TRUE(Eventually([&] { return world_->LanLinkDns() == lanBefore; }, 30s))
      << world_->LanLinkDns() << "\nwas\n" << lanBefore;
  EXPECT_EQ(world_->Anchors(), anchorsBefore);
  EXPECT_FALSE(Contains(ReadFile(OrchestrationWorld::kBundle),
                        ReadFile(world_->Cloud().URLFilterCAFile()).substr(30, 64)))
      << "the URL-filtering root CA is still in the bundle";
  verify = world_->VerifyTrusted();
  ASSERT_TRUE(verify);
  EXPECT_FALSE(verify->Ok()) << verify->out;
}

TEST_F(OrchestrationE2E, ItpSwitchOffSurvivesARestartAndEndsAtItsDeadline) {
  ASSERT_NO_FATAL_FAILURE(Stage());
  ASSERT_TRUE(Eventually([&] { return DnsFilterOn(); })) << world_->Vekwgs().Log();
  // The first run after staging configures ITP once more for the new version
  // and then records the version; the user switches ITP off after that run.
  ASSERT_TRUE(Eventually([&] {
    auto settings = json::Value::parse(ReadFile(kProduct / "vek-admind.json"), nullptr, false);
    return settings.is_object() && settings.value("version", "") == vek::buildinfo::Version;
  })) << world_->AdmindLog();

  const auto hour = std::chrono::duration_cast<std::chrono::milliseconds>(3600s * kTimeScale);
  const auto off = std::chrono::steady_clock::now();
  auto reply = world_->Ipc("itpAbility.disable", json::Value{{"userCode", "4711"}});
  ASSERT_TRUE(reply) << reply.error().Message();
  ASSERT_EQ(*reply, json::Value({{"data", "ok"}})) << reply->dump();
  EXPECT_FALSE(Filtering().dns);
  auto sw = world_->Cloud().Requests("/api/v2/enduser_facing/itp_switch");
  ASSERT_FALSE(sw.empty());
  EXPECT_TRUE(Contains(sw.back().body, "false")) << sw.back().body;

  // A restart in the middle of the hour: the service's start-up run of the
  // organisation configuration keeps ITP off.
  const size_t fetched = world_->Cloud().Requests("/api/v2/enduser_facing/config").size();
  ASSERT_FALSE(world_->RestartAdmind());
  world_->Cloud().WaitForRequests("/api/v2/enduser_facing/config", fetched + 1, hour / 3);
  if (std::chrono::steady_clock::now() - off < hour * 8 / 10) {
    EXPECT_FALSE(Filtering().dns) << "ITP came back before its deadline, after the restart";
  }

  // It comes back by itself at the deadline, not before.
  ASSERT_TRUE(Eventually([&] { return DnsFilterOn(); }, hour + 30s)) << world_->AdmindLog();
  EXPECT_GE(std::chrono::steady_clock::now() - off, hour * 9 / 10);
  EXPECT_TRUE(Filtering().url);
}

}  // namespace
