// Network changes that keep the link: the vekwgs program in the sandbox, a
// vantor with a real wireguard-go, and a gateway namespace whose router
// changes its address or its MAC while the device stays on the same veth.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json/json.h"
#include "tests/sandbox/harness/command.h"
#include "tests/sandbox/harness/remote_host.h"
#include "tests/sandbox/harness/vantor.h"
#include "tests/sandbox/harness/vekwgs_service.h"

namespace {

using namespace std::chrono_literals;

const std::string kClientIP = "198.19.0.2";
// A name server and an excluded network off the gateway's link.
const std::string kNameServer = "203.0.113.53";
const std::string kExcluded = "203.0.113.128/25";

bool Contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string Show(const std::vector<std::string>& argv) {
  auto r = sandbox::Check(argv);
  return r ? *r : "(" + r.error().Message() + ")";
}

template <class F>
bool Eventually(F f, std::chrono::milliseconds limit = 30s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return f();
}

class SameLinkChange : public testing::Test {
 protected:
  void SetUp() override {
    clientKey_ = sandbox::GenKey();
    ASSERT_FALSE(clientKey_.empty());
    auto v = sandbox::MakeVantor(1, sandbox::PubKey(clientKey_), kClientIP);
    ASSERT_TRUE(v) << v.error().Message();
    vantors_.push_back(std::move(*v));
    auto gw = sandbox::RemoteHost::Create("gw1", "198.18.3.1/24", "198.18.3.2/24");
    ASSERT_TRUE(gw) << gw.error().Message();
    gw_ = std::move(*gw);
    ASSERT_TRUE(sandbox::Check({"ip", "route", "add", "default", "via", gw_->RemoteAddress()}));
  }

  void TearDown() override {
    if (svc_) {
      int st = svc_->Stop();
      EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << svc_->Log();
    }
  }

  void StartService() {
    auto s = sandbox::VekwgsService::Start(VEKWGS_PROGRAM);
    ASSERT_TRUE(s) << s.error().Message();
    svc_ = std::move(*s);
  }

  sandbox::ControlReply Post(const std::string& path, const std::string& body) {
    auto r = svc_->Call("POST", path, body);
    EXPECT_TRUE(r) << r.error().Message();
    return r.value_or(sandbox::ControlReply{});
  }

  std::string RouterMac() { return Trim(gw_->Check({"cat", "/sys/class/net/eth0/address"}).value_or("")); }

  bool TunnelUp() { return Contains(Show({"wg", "show", "wg0", "peers"}), vantors_[0].wg->PublicKey()); }

  // What a DHCP client does on joining a network: the default route goes
  // and comes back.
  void Rejoin(const std::string& gateway) {
    ASSERT_TRUE(sandbox::Check({"ip", "route", "del", "default"}));
    ASSERT_TRUE(sandbox::Check({"ip", "route", "add", "default", "via", gateway}));
  }

  std::string clientKey_;
  std::vector<sandbox::Vantor> vantors_;
  std::unique_ptr<sandbox::RemoteHost> gw_;
  std::unique_ptr<sandbox::VekwgsService> svc_;
};

// Another router at the same gateway address (another network on the same
// link): the trusted-network rule goes by the router's MAC, so it is applied
// again, both ways.
TEST_F(SameLinkChange, NewRouterMacAtTheSameAddressAppliesTheAlwaysOnRule) {
  const std::string trustedMac = RouterMac();
  ASSERT_EQ(trustedMac.size(), 17u);
  StartService();
  json::Value base = json::Value::object();
  base["is_dnsfilter_enabled"] = false;
  base["external_device_id"] = "";
  base["nameservers"] = nullptr;
  base["trusted_networks_config"] = json::Value::object();
  base["trusted_networks_config"]["mac_addresses"] = json::Value::array({trustedMac});
  base["trusted_networks_config"]["disable_service_tunnel"] = true;
  auto r = Post("/tun/baseconfig", json::Dump(base));
  ASSERT_EQ(r.status, 200) << r.body << svc_->Log();
  // Behind the trusted router the tunnel stays down and waits in the
  // always-on file.
  r = Post("/tun/config", sandbox::ServiceTunnelBody(clientKey_, kClientIP, vantors_));
  ASSERT_EQ(r.status, 500) << r.body;
  EXPECT_FALSE(TunnelUp());

  struct Step {
    const char* what;
    std::string mac;
    bool up;
  };
  const Step steps[] = {
      {"an untrusted router at the same address", "02:00:5e:10:00:99", true},
      {"the trusted router again", trustedMac, false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    ASSERT_TRUE(gw_->Check({"ip", "link", "set", "dev", "eth0", "address", s.mac}));
    // The call takes the provider's lock: any earlier event has been handled.
    ASSERT_TRUE(svc_->Call("GET", "/tun/baseconfigstatus"));
    Rejoin(gw_->RemoteAddress());
    EXPECT_TRUE(Eventually([&] { return TunnelUp() == s.up; })) << svc_->Log();
    EXPECT_TRUE(Eventually([&] { return Contains(svc_->Log(), "[AlwaysON] network gateway MAC address:" + s.mac); }));
  }
}

// A new gateway address on the same link keeps the primary DNS settings, and
// what goes around the tunnel via the gateway (the excluded networks and the
// host's name servers) follows the new gateway.
TEST_F(SameLinkChange, NewGatewayAddressOnTheSameLinkRepointsTheRoutes) {
  {
    std::ofstream resolv("/etc/resolv.conf", std::ios::trunc);
    resolv << "nameserver " << kNameServer << "\n";
  }
  const std::string second = "198.18.3.3";
  ASSERT_TRUE(gw_->Check({"ip", "addr", "add", second + "/24", "dev", "eth0"}));
  StartService();
  auto body = json::Parse(sandbox::ServiceTunnelBody(clientKey_, kClientIP, vantors_));
  ASSERT_TRUE(body);
  (*body)["vantors"][0]["public_cidrs"] = json::Value::object();
  (*body)["vantors"][0]["public_cidrs"]["exclude"] = json::Value::array({kExcluded});
  auto r = Post("/tun/config", json::Dump(*body));
  ASSERT_EQ(r.status, 200) << r.body << svc_->Log();
  ASSERT_TRUE(TunnelUp());

  struct Move {
    std::string to;
  };
  const Move moves[] = {{second}, {gw_->RemoteAddress()}};
  for (const auto& m : moves) {
    SCOPED_TRACE(m.to);
    ASSERT_TRUE(sandbox::Check({"ip", "route", "replace", "default", "via", m.to}));
    for (const std::string& dst : {kExcluded, kNameServer}) {
      EXPECT_TRUE(Eventually([&] { return Contains(Show({"ip", "route", "show", dst}), "via " + m.to + " "); }))
          << dst << ": " << Show({"ip", "route", "show"}) << svc_->Log();
    }
    // One route each, none left on the previous gateway.
    EXPECT_EQ(Trim(Show({"ip", "route", "show", kExcluded})).find('\n'), std::string::npos)
        << Show({"ip", "route", "show"});
    EXPECT_EQ(Trim(Show({"ip", "route", "show", kNameServer})).find('\n'), std::string::npos)
        << Show({"ip", "route", "show"});
    EXPECT_TRUE(TunnelUp());
  }
}

}  // namespace
