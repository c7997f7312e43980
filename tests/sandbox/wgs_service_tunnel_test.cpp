// Service tunnels end to end: the vekwgs program in the sandbox, two vantors
// in namespaces of their own, each a real wireguard-go configured with wg and
// reached over a veth, a default gateway in a third namespace, and the
// control API called with signed curl requests.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json/json.h"
#include "tests/sandbox/harness/command.h"
#include "tests/sandbox/harness/remote_host.h"
#include "tests/sandbox/harness/test_certs.h"
#include "tests/sandbox/harness/vantor.h"
#include "tests/sandbox/harness/vekwgs_service.h"
#include "tests/sandbox/harness/wireguard_peer.h"
#include "tests/sandbox/harness/ws_relay.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kClientIP = "198.19.0.2";
const std::string kAlwaysOn = "/etc/korvathvek/vekwgs/alwayson_tunnel_config";

bool Contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

using sandbox::GenKey;
using sandbox::PubKey;
using sandbox::Vantor;

std::string Show(const std::vector<std::string>& argv) {
  auto r = sandbox::Check(argv);
  return r ? *r : "(" + r.error().Message() + ")";
}

class ServiceTunnel : public testing::Test {
 protected:
  void SetUp() override {
    auto stand = sandbox::MakeTunnelStand(kClientIP);
    ASSERT_TRUE(stand) << stand.error().Message();
    clientKey_ = stand->clientKey;
    clientPub_ = stand->clientPub;
    vantors_ = std::move(stand->vantors);
    gw_ = std::move(stand->gateway);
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

  std::string TunnelConfig(const std::vector<std::string>& keys = {}) const {
    return sandbox::ServiceTunnelBody(clientKey_, kClientIP, vantors_, keys);
  }

  sandbox::ControlReply Post(const std::string& path, const std::string& body) {
    auto r = svc_->Call("POST", path, body);
    EXPECT_TRUE(r) << r.error().Message();
    return r.value_or(sandbox::ControlReply{});
  }

  // The service writes its log from a thread of its own: a line may land
  // just after the reply that followed it.
  bool LogShows(const std::string& text) {
    for (int i = 0; i < 200; ++i) {
      if (Contains(svc_->Log(), text)) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  json::Value Body(const sandbox::ControlReply& r) {
    auto v = json::Parse(r.body);
    EXPECT_TRUE(v) << r.body;
    return v.value_or(json::Value());
  }

  // What the tunnel leaves on the host: none of it after a tear-down.
  void ExpectNothingLeft() {
    std::string wg = Show({"wg", "show", "wg0", "peers"});
    EXPECT_EQ(Trim(wg), "") << wg;
    std::string addr = Show({"ip", "-o", "addr", "show", "dev", "wg0"});
    EXPECT_FALSE(Contains(addr, kClientIP)) << addr;
    std::string routes = Show({"ip", "route", "show"});
    for (const auto& v : vantors_) {
      EXPECT_FALSE(Contains(routes, v.tunnelIP)) << routes;
      EXPECT_FALSE(Contains(routes, v.cidr)) << routes;
    }
  }

  std::string clientKey_, clientPub_;
  std::vector<Vantor> vantors_;
  std::unique_ptr<sandbox::RemoteHost> gw_;
  std::unique_ptr<sandbox::VekwgsService> svc_;
};

TEST_F(ServiceTunnel, UpHealthySameAgainAndDelete) {
  StartService();
  auto r = Post("/tun/config", TunnelConfig());
  ASSERT_EQ(r.status, 200) << r.body << svc_->Log();
  auto body = Body(r);
  EXPECT_EQ(body["error_code"], 0);
  // The endpoints of the peers, in order, and the metadata.
  EXPECT_EQ(body["data"], json::Value::array({"198.18.1.2:51820", "198.18.2.2:51820"})) << r.body;
  ASSERT_TRUE(body["metadata"]["IPToResolvedCNAMEArray"].is_array()) << r.body;
  EXPECT_EQ(body["metadata"]["IPToResolvedCNAMEArray"].size(), 2u);
  EXPECT_EQ(body["metadata"]["IPToResolvedCNAMEArray"][0]["IP"], "198.18.1.2");
  EXPECT_TRUE(LogShows("tunnel stats:")) << svc_->Log();

  // wg lists the peers with their allowed IPs and endpoints; ip shows the
  // routes and the address.
  std::string dump = Show({"wg", "show", "wg0", "dump"});
  for (const auto& v : vantors_) {
    EXPECT_TRUE(Contains(dump, v.wg->PublicKey())) << dump;
    EXPECT_TRUE(Contains(dump, v.host->RemoteAddress() + ":51820")) << dump;
    EXPECT_TRUE(Contains(dump, v.tunnelIP + "/32," + v.cidr)) << dump;
  }
  std::string routes = Show({"ip", "route", "show", "dev", "wg0"});
  for (const auto& v : vantors_) {
    EXPECT_TRUE(Contains(routes, v.tunnelIP + " ")) << routes;
    EXPECT_TRUE(Contains(routes, v.cidr)) << routes;
  }
  EXPECT_TRUE(Contains(Show({"ip", "-o", "addr", "show", "dev", "wg0"}), kClientIP + "/32"));
  EXPECT_TRUE(Contains(Show({"ip", "-o", "link", "show", "dev", "wg0"}), "mtu 1380"));
  // A ping through the tunnel reaches an address behind each vantor.
  for (const auto& v : vantors_) {
    auto ping = sandbox::Run({"ping", "-c", "1", "-W", "2", v.behind});
    ASSERT_TRUE(ping);
    EXPECT_TRUE(ping->Ok()) << ping->out << ping->err;
  }
  auto status = svc_->Call("GET", "/tun/tunnelstatus");
  ASSERT_TRUE(status);
  EXPECT_TRUE(Contains(status->body, "\"status\":\"Configured\",\"service_tunnel_id\":\"st-1\"")) << status->body;
  // The saved configuration holds the tunnel without its key.
  std::ifstream saved("/etc/korvathvek/vekwgs/vwgsconfig");
  std::string savedText((std::istreambuf_iterator<char>(saved)), {});
  EXPECT_TRUE(Contains(savedText, "\"wireguard_private_key\": \"REDACTED\"")) << savedText;
  EXPECT_FALSE(Contains(savedText, clientKey_));

  // The same configuration again changes nothing.
  // (wg lists peers by their latest handshake; the sorted lines compare.)
  auto peers = [] {
    std::string text = Show({"wg", "show", "wg0", "allowed-ips"}) + Show({"wg", "show", "wg0", "endpoints"});
    std::vector<std::string> lines;
    for (size_t p = 0, n; p < text.size(); p = n + 1) {
      n = text.find('\n', p);
      if (n == std::string::npos) n = text.size();
      lines.push_back(text.substr(p, n - p));
    }
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  auto before = peers();
  r = Post("/tun/config", TunnelConfig());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"request_id":"","error_code":0,"error_description":"","data":null})");
  EXPECT_EQ(peers(), before);
  EXPECT_TRUE(LogShows("received same tunnel configuration, skip updating..."));
  EXPECT_FALSE(Contains(svc_->Log(), clientKey_));

  auto del = svc_->Call("DELETE", "/tun/delete");
  ASSERT_TRUE(del);
  EXPECT_EQ(del->status, 200);
  EXPECT_EQ(del->body, "");
  ExpectNothingLeft();
  status = svc_->Call("GET", "/tun/tunnelstatus");
  ASSERT_TRUE(status);
  EXPECT_TRUE(Contains(status->body, "NotConfigured")) << status->body;
}

TEST_F(ServiceTunnel, OneSilentVantorIsPartiallyHealthy) {
  vantors_[1].wg->Stop();
  StartService();
  auto r = Post("/tun/config", TunnelConfig());
  ASSERT_EQ(r.status, 200) << r.body << svc_->Log();
  EXPECT_EQ(Body(r)["error_code"], 0);
  auto ping = sandbox::Run({"ping", "-c", "1", "-W", "2", vantors_[0].behind});
  ASSERT_TRUE(ping);
  EXPECT_TRUE(ping->Ok());
}

// A vantor key that is not the vantor's: no handshake, the tunnel is down,
// and nothing of it is left. A key that is not a key at all fails the set-up.
TEST_F(ServiceTunnel, WrongKeysLeaveNothingBehind) {
  StartService();
  struct Case {
    const char* name;
    std::vector<std::string> keys;
    int code;
    std::string description;
  };
  const Case cases[] = {
      {"another key", {PubKey(GenKey()), PubKey(GenKey())}, 3001, "Tunnel status is DOWN"},
      {"not a key", {"bm90IGEga2V5", ""}, 1003, "invalid key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Post("/tun/config", TunnelConfig(c.keys));
    EXPECT_EQ(r.status, 500) << r.body;
    auto body = Body(r);
    EXPECT_EQ(body["error_code"], c.code) << r.body;
    EXPECT_EQ(body["error_description"], c.description) << r.body;
    ExpectNothingLeft();
  }
}

TEST_F(ServiceTunnel, RefusedConfigurationsAnswerAtOnce) {
  StartService();
  // No vantor resolves: the resolution failure, without waiting for pings.
  std::string cfg = TunnelConfig();
  for (auto& v : vantors_) {
    auto pos = cfg.find(v.name);
    cfg.replace(pos, v.name.size(), "missing-" + std::to_string(&v - &vantors_[0]) + ".vek.test");
  }
  auto r = Post("/tun/config", cfg);
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(Body(r)["error_code"], 1003) << r.body;
  ASSERT_TRUE(LogShows("Configuration of tunnel failed")) << svc_->Log();
  EXPECT_FALSE(Contains(svc_->Log(), "start ping for vantor")) << "pinged without peers";
  ExpectNothingLeft();
  // Validation.
  r = Post("/tun/config", R"({"vantors":[]})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(Body(r)["error_description"], "missing vantor configs");
  EXPECT_EQ(Body(r)["error_code"], 1001);
}

}  // namespace

namespace {

std::string MacOf(const sandbox::RemoteHost& h) {
  auto mac = h.Check({"cat", "/sys/class/net/eth0/address"});
  return mac ? Trim(*mac) : "";
}

// Dashes and capitals, as organisations write them.
std::string Written(std::string mac) {
  for (auto& c : mac) c = c == ':' ? '-' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return mac;
}

template <class F>
bool Eventually(F f, std::chrono::milliseconds limit = 40s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return f();
}

TEST_F(ServiceTunnel, TrustedGatewayKeepsTheTunnelDownUntilTheNetworkChanges) {
  auto other = sandbox::RemoteHost::Create("gw2", "198.18.4.1/24", "198.18.4.2/24");
  ASSERT_TRUE(other) << other.error().Message();
  const std::string trustedMac = MacOf(*gw_);
  ASSERT_FALSE(trustedMac.empty());
  StartService();

  json::Value base = json::Value::object();
  base["is_dnsfilter_enabled"] = false;
  base["external_device_id"] = "";
  base["nameservers"] = nullptr;
  base["trusted_networks_config"] = json::Value::object();
  base["trusted_networks_config"]["mac_addresses"] = json::Value::array({"not-a-mac", Written(trustedMac)});
  base["trusted_networks_config"]["disable_service_tunnel"] = true;
  auto r = Post("/tun/baseconfig", json::Dump(base));
  ASSERT_EQ(r.status, 200) << r.body << svc_->Log();

  // Behind the trusted gateway the tunnel stays down, and the configuration
  // waits in the always-on file, readable by root alone.
  r = Post("/tun/config", TunnelConfig());
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(Body(r)["error_code"], 3006) << r.body;
  EXPECT_EQ(Body(r)["error_description"], "detected trusted network, skip tunnel configuration");
  struct stat st {};
  ASSERT_EQ(stat(kAlwaysOn.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(Trim(Show({"wg", "show", "wg0", "peers"})), "");
  EXPECT_TRUE(LogShows("[AlwaysON] network gateway MAC address:" + trustedMac)) << svc_->Log();

  // Another gateway: the tunnel comes up from the always-on file.
  ASSERT_TRUE(sandbox::Check({"ip", "route", "replace", "default", "via", (*other)->RemoteAddress()}));
  EXPECT_TRUE(Eventually([&] {
    std::string peers = Show({"wg", "show", "wg0", "peers"});
    return Contains(peers, vantors_[0].wg->PublicKey()) && Contains(peers, vantors_[1].wg->PublicKey());
  })) << svc_->Log();
  EXPECT_TRUE(Eventually([&] {
    auto ping = sandbox::Run({"ping", "-c", "1", "-W", "1", vantors_[0].behind});
    return ping && ping->Ok();
  }));

  // Back behind the trusted gateway: down again. (First wait until the
  // set-up has ended: a call that takes the provider's lock returns after
  // it. The set-up records the gateway it reads, and a move made before that
  // read would then look like no change.)
  ASSERT_TRUE(svc_->Call("GET", "/tun/baseconfigstatus"));
  ASSERT_TRUE(sandbox::Check({"ip", "route", "replace", "default", "via", gw_->RemoteAddress()}));
  EXPECT_TRUE(Eventually([&] { return Trim(Show({"wg", "show", "wg0", "peers"})).empty(); })) << svc_->Log();
  EXPECT_TRUE(LogShows("tunnel connected in trusted network, disconnect it"));
  ExpectNothingLeft();

  // /tun/delete forgets the always-on configuration.
  auto del = svc_->Call("DELETE", "/tun/delete");
  ASSERT_TRUE(del);
  EXPECT_FALSE(fs::exists(kAlwaysOn));
}

}  // namespace

namespace {

size_t Count(const std::string& s, const std::string& part) {
  size_t n = 0;
  for (size_t p = s.find(part); p != std::string::npos; p = s.find(part, p + 1)) ++n;
  return n;
}

TEST_F(ServiceTunnel, ContinuousPingRunsWhileTheTunnelIsUp) {
  StartService();
  // Set before the tunnel: recorded, started by the set-up.
  auto r = Post("/tun/continuousping", R"({"interval":1})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"interval\":1}\n");
  EXPECT_TRUE(LogShows("continous ping will start when service tunnel connects"));
  r = Post("/tun/config", TunnelConfig());
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string sent = "continuous ping sent for, ip:" + vantors_[0].tunnelIP + " count:";
  EXPECT_TRUE(Eventually([&] { return Contains(svc_->Log(), sent + "1"); }, 10s)) << svc_->Log();
  // Requests go on every second, the line is written once per 120 s.
  std::string rx0 = Show({"wg", "show", "wg0", "transfer"});
  std::this_thread::sleep_for(3s);
  EXPECT_NE(Show({"wg", "show", "wg0", "transfer"}), rx0);
  EXPECT_EQ(Count(svc_->Log(), sent), 1u) << svc_->Log();

  r = Post("/tun/continuousping", R"({"interval":0})");
  EXPECT_EQ(r.body, "{\"interval\":0}\n");
  EXPECT_TRUE(Eventually(
      [&] { return Contains(svc_->Log(), "done continuous ping for vantor, ip:" + vantors_[0].tunnelIP); }, 10s));
  r = Post("/tun/continuousping", R"({"interval":300})");
  EXPECT_EQ(r.status, 400);
}

}  // namespace

namespace {

// With UDP to the vantors dropped, WireGuard rides a secure WebSocket to a
// relay stand-in on each vantor's port 443.
TEST_F(ServiceTunnel, WebTunnelCarriesTheTunnelWhenUdpIsBlocked) {
  const std::string serverName = "webtunnel.acme.vek-internal";
  sandbox::Certs certs;
  ASSERT_FALSE(sandbox::MakeCerts(certs, serverName));
  // The login files are links, as the administration service makes them.
  fs::create_symlink(certs.clientCert, "/etc/korvathvek/login-cert.pem");
  fs::create_symlink(certs.clientKey, "/etc/korvathvek/login-key.pem");
  fs::create_symlink(certs.ca, "/etc/korvathvek/login-cacert.pem");

  std::vector<std::unique_ptr<sandbox::WsRelay>> relays;
  for (const auto& v : vantors_) {
    sandbox::WsRelayOptions o;
    o.netns = v.host->Name();
    o.listenAddress = v.host->RemoteAddress();
    o.certFile = certs.serverCert;
    o.keyFile = certs.serverKey;
    o.clientCAFile = certs.ca;
    o.udpTarget = "127.0.0.1:51820";
    auto relay = sandbox::WsRelay::Start(o);
    ASSERT_TRUE(relay) << relay.error().Message();
    relays.push_back(std::move(*relay));
    ASSERT_TRUE(sandbox::Check({"iptables", "-A", "OUTPUT", "-p", "udp", "-d", v.host->RemoteAddress(), "-j", "DROP"}));
  }
  StartService();
  ASSERT_EQ(Post("/tun/baseconfig", R"({"is_dnsfilter_enabled":false,"external_device_id":"","nameservers":null,)"
                                    R"("org_name":"acme"})")
                .status,
            200);
  ASSERT_EQ(Post("/tun/webtunnel", R"({"enable":true})").status, 200);

  auto r = Post("/tun/config", TunnelConfig());
  ASSERT_EQ(r.status, 200) << r.body << svc_->Log();
  auto body = Body(r);
  EXPECT_EQ(body["error_code"], 0);
  // The peers' endpoints are the relays' local sockets.
  ASSERT_EQ(body["data"].size(), 2u) << r.body;
  for (const auto& ep : body["data"]) EXPECT_TRUE(ep.get<std::string>().starts_with("127.0.0.1:")) << r.body;
  for (const auto& v : vantors_) {
    auto ping = sandbox::Run({"ping", "-c", "1", "-W", "2", v.behind});
    ASSERT_TRUE(ping);
    EXPECT_TRUE(ping->Ok()) << v.behind;
  }
  for (const auto& relay : relays) EXPECT_GE(relay->Accepted(), 1);

  // A restarted relay is dialled again.
  relays[0]->Stop();
  ASSERT_FALSE(relays[0]->Restart());
  EXPECT_TRUE(Eventually([&] {
    auto ping = sandbox::Run({"ping", "-c", "1", "-W", "1", vantors_[0].behind});
    return ping && ping->Ok();
  })) << svc_->Log();
  EXPECT_GE(relays[0]->Accepted(), 2);

  // Deleting the tunnel closes every relay with 1000.
  auto del = svc_->Call("DELETE", "/tun/delete");
  ASSERT_TRUE(del);
  for (const auto& relay : relays) {
    EXPECT_TRUE(Eventually([&] { return !relay->Closes().empty(); }, 10s));
    auto closes = relay->Closes();
    ASSERT_FALSE(closes.empty());
    EXPECT_EQ(closes.back().code, 1000);
    EXPECT_EQ(closes.back().reason, "Closing connection");
  }
  ExpectNothingLeft();
}

}  // namespace
