// The running tunnel service switches its hosted-website proxy off while a
// CONNECT through it waits on a hosted site that accepted the connection and
// never speaks: the switch-off ends that request, and meanwhile the control
// API and the local DNS service (DNS filtering on, through the filtering
// resolver stand-in) keep answering.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "base/json/json.h"
#include "cmd/vek-admind/config/hardware_id.h"
#include "cmd/vek-admind/config/token_manager.h"
#include "tests/common/net_test_util.h"
#include "tests/sandbox/harness/command.h"
#include "tests/sandbox/harness/desktop_users.h"
#include "tests/sandbox/harness/filter_standin.h"
#include "tests/sandbox/harness/resolved.h"
#include "tests/sandbox/harness/vekwgs_service.h"
#include "tests/unit/eventually.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kSite = "stall.corp.test";

class VekProxyOffUnderAStalledRequest : public sandbox::ResolvedLinksTest {
 protected:
  void SetUp() override {
    sandbox::ResolvedLinksTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // A desktop session, whose proxy settings the service sets and reverts.
    ASSERT_FALSE(desktop_.AddGnomeSession("vekstall", 4712, Dir().string(), VEK_LOGINCTL_STANDIN, resolved_->BinDir()));
    // The tokens as the administration service stores them.
    auto hw = vek::config::NewHardwareIDConfigManager("/etc/korvathvek/hardware-id");
    ASSERT_FALSE(hw->Load());
    auto id = hw->Get(context::Background());
    ASSERT_TRUE(id) << id.error().Message();
    auto tokens = vek::config::NewTokenManager("/etc/korvathvek/tokens.json", id->Key);
    ASSERT_FALSE(tokens->SetReportingToken(context::Background(), "reporting-token-Ys5"));
    ASSERT_FALSE(tokens->SetAccessToken(context::Background(), "access-token-Pw8"));
    std::ofstream("/etc/hosts", std::ios::app) << "127.0.0.1\t" << kSite << "\n";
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

  // The base configuration: DNS filtering on, and the hosted-website proxy
  // on proxyPort when it is given.
  std::string Base(std::optional<uint16_t> proxyPort) {
    json::Value base = {{"is_dnsfilter_enabled", true},
                        {"external_device_id", "00112233-4455-6677-8899-aabbccddeeff"},
                        {"nameservers", json::Value::array({sandbox::kFilterAddr})}};
    if (proxyPort) {
      base["vek_proxy_cfg"] = {{"proxy_listen_address", "127.0.0.1"},
                               {"proxy_listen_port", *proxyPort},
                               {"hosted_web_sites", json::Value::array({std::string("https://") + kSite})}};
    }
    return json::Dump(base);
  }
  std::optional<bool> ProxyRunning() {
    auto r = svc_->Call("GET", "/tun/vekproxystatus");
    if (!r || r->status != 200) return std::nullopt;
    auto v = json::Parse(r->body);
    if (!v || !v->is_object()) return std::nullopt;
    const auto& data = v->contains("data") ? (*v)["data"] : *v;
    if (!data.is_object() || !data.contains("vekProxyEnabled") || !data["vekProxyEnabled"].is_boolean())
      return std::nullopt;
    return data["vekProxyEnabled"].get<bool>();
  }

  sandbox::DesktopUsers desktop_;
  std::unique_ptr<sandbox::FilterStandIn> filter_;
  std::unique_ptr<sandbox::VekwgsService> svc_;
};

TEST_F(VekProxyOffUnderAStalledRequest, TheSwitchOffEndsTheRequestAndTheServiceKeepsAnswering) {
  const uint16_t proxyPort = vek::testutil::FreePort();
  auto on = svc_->Call("POST", "/tun/baseconfig", Base(proxyPort));
  ASSERT_TRUE(on) << on.error().Message();
  ASSERT_EQ(on->status, 200) << on->body << svc_->Log();
  ASSERT_TRUE(vek::testutil::Eventually([&] { return ProxyRunning() == true; }, 20s)) << svc_->Log();

  // The hosted site: the kernel takes the connection, nobody ever reads it.
  uint16_t sitePort = 0;
  int site = vek::testutil::ListenLoopback(sitePort);
  ASSERT_GE(site, 0);
  // DNS answers through the local DNS service before, as a baseline.
  sandbox::KdigResult k;
  ASSERT_TRUE(vek::testutil::Eventually([&] {
    k = sandbox::Kdig({"+notcp", "www.example.test", "A"});
    return k.addresses == std::vector<std::string>{"10.77.0.1"};
  }, 20s)) << k.out << svc_->Log();

  int client = vek::testutil::ConnectLoopback(proxyPort);
  ASSERT_GE(client, 0);
  const std::string target = std::string(kSite) + ":" + std::to_string(sitePort);
  ASSERT_TRUE(vek::testutil::SendAll(client, "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n"));
  // The proxy's connection waits in the site's queue; its TLS hello gets no
  // answer.
  pollfd p{site, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 20000), 1) << svc_->Log();

  // Off: the service stops the proxy under its lock.
  auto off = std::async(std::launch::async, [&] { return svc_->Call("POST", "/tun/baseconfig", Base(std::nullopt)); });
  ASSERT_TRUE(vek::testutil::Eventually(
      [&] { return svc_->Log().find("[VEKProxy] stop VEK Proxy Server") != std::string::npos; }, 30s))
      << svc_->Log();
  // Meanwhile the control API and the DNS service answer.
  auto status = svc_->Call("GET", "/tun/baseconfigstatus");
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(status->status, 200) << status->body;
  k = sandbox::Kdig({"+notcp", "www.example.test", "A"});
  EXPECT_EQ(k.addresses, std::vector<std::string>{"10.77.0.1"}) << k.out;

  auto offReply = off.get();
  ASSERT_TRUE(offReply) << offReply.error().Message();
  EXPECT_EQ(offReply->status, 200) << offReply->body << svc_->Log();
  EXPECT_EQ(ProxyRunning(), false);
  // The request was closed, not answered.
  EXPECT_EQ(vek::testutil::ReadFor(client, 10s), "");
  close(client);
  close(site);
}

}  // namespace
