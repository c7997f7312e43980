// Service tunnels end to end: the vekwgs program in the sandbox, two vantors
// in namespaces of their own, each a real wireguard-go configured with wg and
// reached over a veth, a default gateway in a third namespace, and the
// control API called with signed curl requests.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "tests/sandbox/harness/command.h"
#include "tests/sandbox/harness/remote_host.h"
#include "tests/sandbox/harness/resolved.h"
#include "tests/sandbox/harness/stub_name_server.h"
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
    // An earlier test of this sandbox process may have left the service's
    // saved state (its configuration with the web tunnel on, its route
    // record) and the login links: each test starts from none.
    std::error_code ec;
    fs::remove_all("/etc/korvathvek/vekwgs", ec);
    for (const char* link : {"/etc/korvathvek/login-cert.pem", "/etc/korvathvek/login-key.pem",
                             "/etc/korvathvek/login-cacert.pem"})
      fs::remove(link, ec);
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
      EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << svc_->Log() << svc_->process().Output();
    }
    resolved_.reset();
    for (const auto& addr : blocked_)
      EXPECT_TRUE(sandbox::Check({"iptables", "-D", "OUTPUT", "-p", "udp", "-d", addr, "-j", "DROP"}));
    blocked_.clear();
  }

  // The host's name servers, on the gateway's link, as systemd-resolved
  // (started here at the first call) gives them to the service.
  void HostDns(const std::vector<std::string>& servers) {
    if (!resolved_) {
      auto r = sandbox::Resolved::Start();
      ASSERT_TRUE(r) << r.error().Message();
      resolved_ = std::move(*r);
      // The service finds the unpacked resolvectl first.
      std::string path = resolved_->BinDir() + ":" + std::getenv("PATH");
      setenv("PATH", path.c_str(), 1);
    }
    std::vector<std::string> args{"dns", gw_->LocalInterface()};
    args.insert(args.end(), servers.begin(), servers.end());
    auto r = resolved_->Ctl(args);
    ASSERT_TRUE(r) << r.error().Message();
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

  // The web tunnel's login files (links, as the administration service
  // makes them) and a relay stand-in on each vantor's port 443; with
  // blockUdp, UDP to the vantors is dropped as well.
  void StartRelays(bool blockUdp) {
    ASSERT_FALSE(sandbox::MakeCerts(certs_, "webtunnel.acme.vek-internal"));
    // Links of an earlier test of this process are replaced.
    for (const auto& [target, link] : {std::pair{certs_.clientCert, "/etc/korvathvek/login-cert.pem"},
                                       {certs_.clientKey, "/etc/korvathvek/login-key.pem"},
                                       {certs_.ca, "/etc/korvathvek/login-cacert.pem"}}) {
      fs::remove(link);
      fs::create_symlink(target, link);
    }
    for (const auto& v : vantors_) {
      sandbox::WsRelayOptions o;
      o.netns = v.host->Name();
      o.listenAddress = v.host->RemoteAddress();
      o.certFile = certs_.serverCert;
      o.keyFile = certs_.serverKey;
      o.clientCAFile = certs_.ca;
      o.udpTarget = "127.0.0.1:51820";
      auto relay = sandbox::WsRelay::Start(o);
      ASSERT_TRUE(relay) << relay.error().Message();
      relays_.push_back(std::move(*relay));
      if (blockUdp) BlockUdp(v);
    }
  }
  // The rule stays in this namespace until TearDown takes it out again, so
  // that a later test of the same sandbox process has its UDP.
  void BlockUdp(const Vantor& v) {
    ASSERT_TRUE(sandbox::Check({"iptables", "-A", "OUTPUT", "-p", "udp", "-d", v.host->RemoteAddress(), "-j", "DROP"}));
    blocked_.push_back(v.host->RemoteAddress());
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
  std::vector<std::string> blocked_;  // addresses whose UDP BlockUdp dropped
  std::unique_ptr<sandbox::Resolved> resolved_;
  sandbox::Certs certs_;
  std::vector<std::unique_ptr<sandbox::WsRelay>> relays_;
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

// A base configuration whose trusted-network rule keeps the service tunnel
// off behind the gateways with these MACs.
std::string TrustedNetworkBase(const json::Value& macs) {
  json::Value base = json::Value::object();
  base["is_dnsfilter_enabled"] = false;
  base["external_device_id"] = "";
  base["nameservers"] = nullptr;
  base["trusted_networks_config"] = json::Value::object();
  base["trusted_networks_config"]["mac_addresses"] = macs;
  base["trusted_networks_config"]["disable_service_tunnel"] = true;
  return json::Dump(base);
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

  auto r = Post("/tun/baseconfig", TrustedNetworkBase(json::Value::array({"not-a-mac", Written(trustedMac)})));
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
  StartRelays(true);
  auto& relays = relays_;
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


// ---- Network changes that keep the link ----

// A name server and an excluded network off the gateway's link.
const std::string kNameServer = "203.0.113.53";
const std::string kExcluded = "203.0.113.128/25";

// What a DHCP client does on joining a network: the default route goes and
// comes back.
void Rejoin(const std::string& gateway) {
  ASSERT_TRUE(sandbox::Check({"ip", "route", "del", "default"}));
  ASSERT_TRUE(sandbox::Check({"ip", "route", "add", "default", "via", gateway}));
}

// Another router at the same gateway address (another network on the same
// link): the trusted-network rule goes by the router's MAC, so it is applied
// again, both ways.
TEST_F(ServiceTunnel, NewRouterMacAtTheSameAddressAppliesTheAlwaysOnRule) {
  const std::string trustedMac = MacOf(*gw_);
  ASSERT_EQ(trustedMac.size(), 17u);
  auto TunnelUpOnSameLink = [&] { return Contains(Show({"wg", "show", "wg0", "peers"}), vantors_[0].wg->PublicKey()); };
  StartService();
  auto r = Post("/tun/baseconfig", TrustedNetworkBase(json::Value::array({trustedMac})));
  ASSERT_EQ(r.status, 200) << r.body << svc_->Log();
  // Behind the trusted router the tunnel stays down and waits in the
  // always-on file.
  r = Post("/tun/config", TunnelConfig());
  ASSERT_EQ(r.status, 500) << r.body;
  EXPECT_FALSE(TunnelUpOnSameLink());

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
    EXPECT_TRUE(Eventually([&] { return TunnelUpOnSameLink() == s.up; })) << svc_->Log();
    EXPECT_TRUE(Eventually([&] { return Contains(svc_->Log(), "[AlwaysON] network gateway MAC address:" + s.mac); }));
  }
}

// A new gateway address on the same link keeps the primary DNS settings, and
// what goes around the tunnel via the gateway (the excluded networks and the
// host's name servers) follows the new gateway.
TEST_F(ServiceTunnel, NewGatewayAddressOnTheSameLinkRepointsTheRoutes) {
  ASSERT_NO_FATAL_FAILURE(HostDns({kNameServer}));
  auto TunnelUpOnSameLink = [&] { return Contains(Show({"wg", "show", "wg0", "peers"}), vantors_[0].wg->PublicKey()); };
  const std::string second = "198.18.3.3";
  ASSERT_TRUE(gw_->Check({"ip", "addr", "add", second + "/24", "dev", "eth0"}));
  StartService();
  auto body = json::Parse(TunnelConfig());
  ASSERT_TRUE(body);
  (*body)["vantors"][0]["public_cidrs"] = json::Value::object();
  (*body)["vantors"][0]["public_cidrs"]["exclude"] = json::Value::array({kExcluded});
  auto r = Post("/tun/config", json::Dump(*body));
  ASSERT_EQ(r.status, 200) << r.body << svc_->Log();
  ASSERT_TRUE(TunnelUpOnSameLink());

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
    EXPECT_TRUE(TunnelUpOnSameLink());
  }
}

}  // namespace

// The service tunnel's routes against the host's routing table: whatever a
// tunnel routes or excludes, the host's table is as it was once the tunnel
// is gone, after a kill -9 too, and the vantor endpoints never route into
// the tunnel.
namespace {

const std::string kGatewaySubnet = "198.18.3.0/24";
const std::string kRouteRecord = "/etc/korvathvek/vekwgs/tunnel_routes";
// Name servers of the host: one behind the gateway, one on its link.
const std::string kRemoteDns = "198.18.200.53";
const std::string kLocalDns = "198.18.3.53";

std::string Table() { return sandbox::RoutingTable("wg0"); }

void WriteResolvConf(const std::string& text) { std::ofstream("/etc/resolv.conf", std::ios::trunc) << text; }

class TunnelRoutes : public ServiceTunnel {
 protected:
  // The tunnel with vantor 1's public CIDRs, and extra changes.
  json::Value Config(const std::vector<std::string>& include = {}, const std::vector<std::string>& exclude = {}) {
    auto cfg = json::Parse(sandbox::ServiceTunnelBody(clientKey_, kClientIP, vantors_));
    EXPECT_TRUE(cfg);
    json::Value v = cfg.value_or(json::Value());
    if (!include.empty() || !exclude.empty()) {
      v["vantors"][0]["public_cidrs"] = json::Value::object();
      v["vantors"][0]["public_cidrs"]["include"] = include;
      v["vantors"][0]["public_cidrs"]["exclude"] = exclude;
    }
    return v;
  }

  void Delete() {
    auto del = svc_->Call("DELETE", "/tun/delete");
    ASSERT_TRUE(del);
    EXPECT_EQ(del->status, 200);
  }

  // The way to each vantor endpoint: its own link, never the tunnel.
  void ExpectEndpointsOutside() {
    for (const auto& v : vantors_) {
      std::string way = Show({"ip", "route", "get", v.host->RemoteAddress()});
      EXPECT_TRUE(Contains(way, "dev " + v.host->LocalInterface())) << way;
      EXPECT_FALSE(Contains(way, "wg0")) << way;
    }
  }

  void ExpectTunnelCarries() {
    for (const auto& v : vantors_) {
      auto ping = sandbox::Run({"ping", "-c", "1", "-W", "2", v.behind});
      ASSERT_TRUE(ping);
      EXPECT_TRUE(ping->Ok()) << v.behind << ping->out << ping->err;
    }
  }

  void KillService() {
    ASSERT_EQ(kill(svc_->process().Pid(), SIGKILL), 0);
    EXPECT_TRUE(Eventually([&] { return svc_->process().Status().has_value(); }));
    svc_.reset();
    // wireguard-go ends with its parent, and the link with it.
    EXPECT_TRUE(Eventually([] { return !Contains(Show({"ip", "-o", "link", "show"}), " wg0:"); })) << Table();
  }

};

struct RouteCase {
  const char* name;
  std::vector<std::string> include;
  std::vector<std::string> exclude;
};

const RouteCase kRouteCases[] = {
    {"include the default route", {"0.0.0.0/0"}, {}},
    {"include the gateway's subnet", {kGatewaySubnet}, {}},
    {"include a vantor's link subnet", {"198.18.1.0/24"}, {}},
    {"exclude the default route", {}, {"0.0.0.0/0"}},
    {"exclude a connected subnet", {}, {"198.18.2.0/24", kGatewaySubnet}},
    {"ordinary ones", {"203.0.113.0/24"}, {"198.51.100.0/24", "198.18.250.7/32"}},
    {"all at once", {"0.0.0.0/0", kGatewaySubnet, "198.18.1.0/24"}, {"198.51.100.0/24", "0.0.0.0/0"}},
};

TEST_F(TunnelRoutes, TheHostsTableComesBackAfterTheTunnel) {
  ASSERT_NO_FATAL_FAILURE(HostDns({kRemoteDns, kLocalDns}));
  StartService();
  const std::string before = Table();
  std::map<std::string, std::string> exactBefore;
  for (const auto& c : kRouteCases)
    for (const auto& e : c.exclude) exactBefore[e] = Show({"ip", "route", "show", "exact", e});

  for (const auto& c : kRouteCases) {
    SCOPED_TRACE(c.name);
    auto r = Post("/tun/config", json::Dump(Config(c.include, c.exclude)));
    ASSERT_EQ(r.status, 200) << r.body << svc_->Log();
    EXPECT_EQ(Body(r)["error_code"], 0);
    for (const auto& i : c.include) {
      std::string shown = Show({"ip", "route", "show", "table", "main", "exact", i});
      EXPECT_TRUE(Contains(shown, "dev wg0")) << i << ": " << shown;
    }
    for (const auto& e : c.exclude) {
      std::string shown = Show({"ip", "route", "show", "exact", e});
      if (std::find(c.include.begin(), c.include.end(), e) != c.include.end()) {
        // Included as well: the tunnel's route wins.
        EXPECT_TRUE(Contains(shown, "dev wg0")) << e << ": " << shown;
      } else if (Contains(exactBefore[e], e == "0.0.0.0/0" ? "default" : e)) {
        // The host's own route stays as it was.
        EXPECT_EQ(shown, exactBefore[e]) << e;
      } else {
        EXPECT_TRUE(Contains(shown, "via " + gw_->RemoteAddress())) << e << ": " << shown;
      }
    }
    EXPECT_TRUE(Contains(Show({"ip", "route", "show", kRemoteDns}), "via " + gw_->RemoteAddress()));
    EXPECT_TRUE(Contains(Show({"ip", "route", "show", kLocalDns}), "dev " + gw_->LocalInterface()));
    ExpectEndpointsOutside();
    ExpectTunnelCarries();

    Delete();
    EXPECT_EQ(Table(), before) << svc_->Log();
    EXPECT_FALSE(fs::exists(kRouteRecord));
  }
}

// kill -9 with the tunnel up: the next start's clean-up puts the host's
// routes back and removes the ones the tunnel added, the routes to the name
// servers of the saved configuration among them, also when the record of
// routes is lost and the host has other name servers by then.
TEST_F(TunnelRoutes, TheNextStartCleansUpAfterAKill) {
  struct Case {
    const char* name;
    RouteCase routes;
    bool loseRecord;
  } cases[] = {
      {"routes replaced", {"", {"0.0.0.0/0", kGatewaySubnet, "198.18.1.0/24"}, {"198.51.100.0/24"}}, false},
      {"only the name servers' routes, record lost", {"", {}, {}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(HostDns({kRemoteDns, kLocalDns}));
    StartService();
    const std::string before = Table();
    auto r = Post("/tun/config", json::Dump(Config(c.routes.include, c.routes.exclude)));
    ASSERT_EQ(r.status, 200) << r.body << svc_->Log();
    EXPECT_TRUE(Contains(Show({"ip", "route", "show", kRemoteDns}), "via " + gw_->RemoteAddress()));
    KillService();
    EXPECT_NE(Table(), before);
    if (c.loseRecord) {
      fs::remove(kRouteRecord);
      ASSERT_NO_FATAL_FAILURE(HostDns({"127.0.0.1"}));
    }
    StartService();
    EXPECT_EQ(Table(), before) << svc_->Log();
    EXPECT_TRUE(Contains(svc_->Log(), "Finished deleting prior configurations"));
    int st = svc_->Stop();
    svc_.reset();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
}

TEST_F(TunnelRoutes, MtuOfTheDevice) {
  StartService();
  // status 0: the device shows the mtu; otherwise the request is refused
  // (a value outside 0..65535 is not cut down to another one).
  struct Case {
    int64_t mtu;
    int status;
    const char* shown;
  } cases[] = {
      {1200, 200, "mtu 1200 "}, {0, 200, "mtu 1380 "},    {1379, 200, "mtu 1379 "}, {1500, 200, "mtu 1380 "},
      {1380, 200, "mtu 1380 "}, {1300, 200, "mtu 1300 "}, {-1, 400, nullptr},
      {4294968496, 400, nullptr},
  };
  for (const auto& c : cases) {
    auto cfg = Config();
    cfg["mtu"] = c.mtu;
    auto r = Post("/tun/config", json::Dump(cfg));
    ASSERT_EQ(r.status, c.status) << c.mtu << r.body;
    if (!c.shown) continue;
    std::string link = Show({"ip", "-o", "link", "show", "dev", "wg0"});
    EXPECT_TRUE(Contains(link, c.shown)) << c.mtu << ": " << link;
  }
}

// The device's status cannot be read when the health is taken: 3002 with
// the cause, the endpoints and the metadata; nothing of the tunnel is left
// once the status can be read again and the tunnel is deleted.
TEST_F(TunnelRoutes, UnreadableDeviceStatusAnswers3002) {
  StartService();
  const std::string before = Table();
  // Keys that are not the vantors': no handshake, so the ping takes its
  // whole time and the status socket can be covered meanwhile.
  auto cfg = Config();
  cfg["vantors"][0]["wireguard_public_key"] = sandbox::PubKey(sandbox::GenKey());
  cfg["vantors"][1]["wireguard_public_key"] = sandbox::PubKey(sandbox::GenKey());
  auto reply = std::async(std::launch::async, [&] { return svc_->Call("POST", "/tun/config", json::Dump(cfg)); });
  ASSERT_TRUE(Eventually([&] { return Contains(svc_->Log(), "Waiting for ping to finish"); })) << svc_->Log();
  const std::string sock = "/var/run/wireguard/wg0.sock";
  ASSERT_EQ(mount("/dev/null", sock.c_str(), nullptr, MS_BIND, nullptr), 0) << strerror(errno);
  auto r = reply.get();
  ASSERT_EQ(umount(sock.c_str()), 0) << strerror(errno);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 500) << r->body;
  auto body = Body(*r);
  EXPECT_EQ(body["error_code"], 3002) << r->body;
  EXPECT_FALSE(body["error_description"].get<std::string>().empty()) << r->body;
  EXPECT_EQ(body["data"], json::Value::array({"198.18.1.2:51820", "198.18.2.2:51820"})) << r->body;
  EXPECT_EQ(body["metadata"]["IPToResolvedCNAMEArray"].size(), 2u) << r->body;
  EXPECT_TRUE(Contains(svc_->Log(), "Failed to get tunnel status, err:"));
  Delete();
  EXPECT_EQ(Show({"wg", "show", "wg0", "peers"}), "");
  EXPECT_EQ(Table(), before);
}

// Canonical-name look-ups that hang: the set-up ends within the resolution
// deadline, and requests are answered meanwhile.
TEST_F(TunnelRoutes, ASlowResolverNeitherHoldsTheSetUpNorItsReaders) {
  // A and nothing else: the AAAA half of a canonical-name look-up hangs.
  sandbox::StubNameServer dns({{"dns-vantor1.vek.test", vantors_[0].host->RemoteAddress()},
                               {"dns-vantor2.vek.test", vantors_[1].host->RemoteAddress()}},
                              /*onlyA=*/true);
  ASSERT_TRUE(dns.Ok());
  WriteResolvConf("nameserver 127.0.0.1\n");
  StartService();
  auto cfg = Config();
  cfg["vantors"][0]["cname"] = "dns-vantor1.vek.test";
  cfg["vantors"][1]["cname"] = "dns-vantor2.vek.test";
  auto start = std::chrono::steady_clock::now();
  std::atomic<bool> done{false};
  auto reply = std::async(std::launch::async, [&] {
    auto r = svc_->Call("POST", "/tun/config", json::Dump(cfg));
    done = true;
    return r;
  });
  ASSERT_TRUE(Eventually([&] { return dns.Dropped() > 0; }, 5s));
  auto asked = std::chrono::steady_clock::now();
  auto status = svc_->Call("GET", "/tun/baseconfigstatus");
  auto answered = std::chrono::steady_clock::now() - asked;
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200) << status->body;
  EXPECT_FALSE(done) << "the status waited for the set-up";
  // The look-up still hangs; a status behind the set-up's lock would wait
  // for it, seconds more.
  EXPECT_LT(answered, 5s);
  auto r = reply.get();
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->status, 200) << r->body << svc_->Log();
  auto body = Body(*r);
  EXPECT_EQ(body["data"], json::Value::array({"198.18.1.2:51820", "198.18.2.2:51820"})) << r->body;
  for (const auto& e : body["metadata"]["IPToResolvedCNAMEArray"]) EXPECT_EQ(e["ResolvedCNAME"], "") << r->body;
  EXPECT_TRUE(Contains(svc_->Log(), "Failed to resolve CNAME for dns-vantor1.vek.test: no answer within 6000 ms"))
      << svc_->Log();
  // The look-ups' deadline of 6 s, the ping and the commands, with room for
  // a loaded machine; unbounded, the two look-ups take 10 s each.
  EXPECT_LT(took, 20s);
}

// The web tunnel switched on under a running tunnel: the tunnel is rebuilt
// over the relays, and deleting it leaves the table as it was.
TEST_F(TunnelRoutes, WebTunnelSwitchedOnWithTheTunnelUp) {
  StartRelays(false);
  StartService();
  const std::string before = Table();
  ASSERT_EQ(Post("/tun/baseconfig", R"({"is_dnsfilter_enabled":false,"external_device_id":"","nameservers":null,)"
                                    R"("org_name":"acme"})")
                .status,
            200);
  // Up over UDP, with a route over a vantor's link.
  auto r = Post("/tun/config", json::Dump(Config({"198.18.1.0/24"}, {"198.51.100.0/24"})));
  ASSERT_EQ(r.status, 200) << r.body << svc_->Log();
  EXPECT_TRUE(Contains(Show({"wg", "show", "wg0", "endpoints"}), "198.18.1.2:51820"));
  for (const auto& v : vantors_) BlockUdp(v);

  ASSERT_EQ(Post("/tun/webtunnel", R"({"enable":true})").status, 200);
  std::string endpoints = Show({"wg", "show", "wg0", "endpoints"});
  EXPECT_TRUE(Contains(endpoints, "127.0.0.1:")) << endpoints;
  EXPECT_FALSE(Contains(endpoints, "198.18.1.2")) << endpoints;
  EXPECT_TRUE(Contains(svc_->Log(), "Delete all Vantor configs"));
  ExpectEndpointsOutside();
  EXPECT_TRUE(Eventually([&] {
    auto ping = sandbox::Run({"ping", "-c", "1", "-W", "1", vantors_[0].behind});
    return ping && ping->Ok();
  })) << svc_->Log();
  for (const auto& relay : relays_) EXPECT_TRUE(Eventually([&] { return relay->Accepted() >= 1; }));

  Delete();
  EXPECT_EQ(Table(), before);
}

}  // namespace
