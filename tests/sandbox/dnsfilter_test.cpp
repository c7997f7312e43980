// The DNS filter behind the DNS proxy on 127.0.0.5:53, as kdig meets it: a
// stand-in filtering resolver (UDP, TCP and DNS over TLS on 127.0.0.31; it
// records every device tag it receives and answers the health-probe name),
// dnsmasq as the host's own name server, and a stand-in captive-portal
// probe host.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/dns/message.h"
#include "common/dnsfilter/dnsfilter.h"
#include "cmd/common/constant/fixed_hosts.h"
#include "common/dnsproxy/proxy.h"
#include "tests/sandbox/harness/command.h"
#include "tests/sandbox/harness/filter_standin.h"
#include "tests/sandbox/harness/test_certs.h"
#include "tests/unit/dnsfilter_wire.h"

namespace {

using namespace vek;
using sandbox::FilterStandIn;
using sandbox::Kdig;
using sandbox::PortalStandIn;
using sandbox::Seen;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

const std::string kFilter = sandbox::kFilterAddr;
const std::string kHost = "127.0.0.21";
const std::string kPortal = sandbox::kPortalAddr;
const std::string kDeviceId = "00112233-4455-6677-8899-aabbccddeeff";
const std::string kOurTag = "33221100554477668899aabbccddeeff";
const std::string kForged = "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee";

class Ipv6 : public dnsproxy::Ipv6Service {
 public:
  bool IsEnabled(const std::string&) override { return true; }
};

class DnsFilterTest : public testing::Test {
 protected:
  void SetUp() override {
    auto host = sandbox::Process::Start({"dnsmasq", "-k", "-C", "/dev/null", "--no-resolv", "--no-hosts",
                                         "--user=root", "--pid-file=", "--bind-interfaces",
                                         "--listen-address=" + kHost, "--port=53", "--address=/#/10.1.0.9"});
    ASSERT_TRUE(host) << host.error().Message();
    host_.emplace(std::move(*host));
    ASSERT_FALSE(sandbox::MakeCerts(certs_, constant::kFilterTLSServerName));
    std::ifstream ca(certs_.ca);
    caPEM_.assign(std::istreambuf_iterator<char>(ca), {});
    for (int i = 0; i < 50; ++i) {
      auto r = sandbox::Run({"kdig", "@" + kHost, "+short", "+retry=0", "+time=1", "up.test"});
      if (r && r->out.find("10.1.0.9") != std::string::npos) return;
      std::this_thread::sleep_for(100ms);
    }
    FAIL() << "dnsmasq did not come up: " << host_->Output();
  }
  void TearDown() override {
    if (cancel_) cancel_();
    if (runner_.joinable()) runner_.join();
    handler_.reset();
  }

  dnsfilter::FilterOptions Options() {
    dnsfilter::FilterOptions o;
    o.rootCAsPEM = caPEM_;
    o.firstProbe = 1500ms;
    o.retryInterval = 300ms;
    o.signalDelay = 100ms;
    o.clientTimeout = 10s;  // a TLS handshake under the sanitizers on a loaded machine
    o.cportal.probeHost = kPortal;
    o.cportal.probeTimeout = 1s;
    o.cportal.resolveTimeout = 1s;
    return o;
  }

  // Builds the filter and the proxy in front of it and starts serving.
  void StartProxy(std::vector<std::string> filterServers, dnsfilter::FilterOptions opts) {
    auto h = dnsfilter::NewDNSFilterHandler(log_, kDeviceId, true, filterServers, {kHost + ":53"}, opts);
    ASSERT_TRUE(h) << h.error().Message();
    handler_ = std::dynamic_pointer_cast<dnsfilter::dnsFilterHandler>(*h);
    auto [c, cancel] = context::WithCancel(context::Background());
    cancel_ = cancel;
    auto p = std::make_shared<dnsproxy::DnsProxy>();
    p->dlog = &log_;
    p->client.Net = "udp";
    p->client.UDPSize = 1232;
    p->tcpClient.Net = "tcp";
    for (auto* cl : {&p->client, &p->tcpClient}) cl->DialTimeout = cl->ReadTimeout = cl->WriteTimeout = 2s;
    p->ctx = c;
    p->listenAddress = "127.0.0.5:53";
    p->ipv6Handler = std::make_shared<Ipv6>();
    p->preDnsHandler = *h;
    p->tryOnce = true;
    p->timing.bindRetryPause = 50ms;
    ASSERT_FALSE(p->Listen());
    runner_ = std::thread([p] { p->Start(); });
  }

  bool WaitConnected(bool want, std::chrono::milliseconds limit = 30s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (handler_->connected() == want) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  textlog::Logger log_;
  std::optional<sandbox::Process> host_;
  sandbox::Certs certs_;
  std::string caPEM_;
  std::shared_ptr<dnsfilter::dnsFilterHandler> handler_;
  context::CancelFunc cancel_;
  std::thread runner_;
};

TEST_F(DnsFilterTest, HostServersFirstThenTaggedOverTlsExactlyOnce) {
  FilterStandIn filter(&certs_);
  StartProxy({kFilter + ":53"}, Options());

  // Before the first probe: untagged, to the host's name server.
  auto early = Kdig({"early.test", "A"});
  EXPECT_EQ(early.addresses, std::vector<std::string>{"10.1.0.9"}) << early.out;
  EXPECT_TRUE(filter.SeenFor("early.test.").empty());

  ASSERT_TRUE(WaitConnected(true));
  EXPECT_EQ(handler_->protocol(), "tcp-tls");
  auto probes = filter.SeenFor(constant::kHealthProbeName);
  ASSERT_FALSE(probes.empty());
  EXPECT_EQ(probes[0].transport, "tls");
  EXPECT_EQ(probes[0].optRecords, 2);
  EXPECT_EQ(probes[0].tags, std::vector<std::string>{kOurTag});

  // A client that sends its own tag, over UDP and TCP, with and without
  // other options: the filter sees ours alone.
  struct Case {
    std::string name;
    std::vector<std::string> args;
  } cases[] = {
      {"plain.test.", {"+notcp"}},
      {"forged-udp.test.", {"+notcp", "+ednsopt=65012:" + kForged}},
      {"forged-tcp.test.", {"+tcp", "+ednsopt=65012:" + kForged}},
      {"forged-twice.test.", {"+notcp", "+ednsopt=65012:" + kForged, "+nsid", "+ednsopt=65012:" + kForged}},
      {"noedns-tcp.test.", {"+tcp", "+noedns"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto args = c.args;
    args.push_back(c.name);
    args.push_back("A");
    auto r = Kdig(args);
    EXPECT_EQ(r.addresses, std::vector<std::string>{"10.77.0.1"}) << r.out;
    auto seen = filter.SeenFor(c.name);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].transport, "tls");
    EXPECT_EQ(seen[0].optRecords, 1);
    EXPECT_EQ(seen[0].tags, std::vector<std::string>{kOurTag});
  }
}

TEST_F(DnsFilterTest, UdpWhileTlsIsDownAndTcpClientsGetWholeReplies) {
  FilterStandIn filter(nullptr);  // nothing on 853
  StartProxy({kFilter + ":53"}, Options());
  ASSERT_TRUE(WaitConnected(true));
  EXPECT_EQ(handler_->protocol(), "udp");

  auto viaUdp = Kdig({"+notcp", "one.test", "A"});
  EXPECT_EQ(viaUdp.addresses, std::vector<std::string>{"10.77.0.1"}) << viaUdp.out;
  ASSERT_EQ(filter.SeenFor("one.test.").size(), 1u);
  EXPECT_EQ(filter.SeenFor("one.test.")[0].tags, std::vector<std::string>{kOurTag});

  // A TCP client without OPT: the whole answer, not a truncated one.
  for (const std::vector<std::string>& edns : {std::vector<std::string>{"+noedns"}, {"+bufsize=512"}}) {
    auto args = edns;
    args.insert(args.begin(), "+tcp");
    args.push_back("big.test");
    args.push_back("A");
    auto big = Kdig(args);
    EXPECT_FALSE(big.truncated) << big.out;
    EXPECT_EQ(big.addresses.size(), 40u) << big.out;
  }
}

TEST_F(DnsFilterTest, WrongProbeAnswerKeepsHostServersUntilItIsRight) {
  FilterStandIn filter(&certs_);
  filter.probeOk = false;
  PortalStandIn portal;
  StartProxy({kFilter + ":53"}, Options());
  // The first probe and a few retries, one per protocol at least.
  auto until = std::chrono::steady_clock::now() + 15s;
  while (filter.SeenFor(constant::kHealthProbeName).size() < 3 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(handler_->connected());
  EXPECT_GE(filter.SeenFor(constant::kHealthProbeName).size(), 3u);  // every protocol tried
  auto r = Kdig({"held.test", "A"});
  EXPECT_EQ(r.addresses, std::vector<std::string>{"10.1.0.9"}) << r.out;
  EXPECT_TRUE(filter.SeenFor("held.test.").empty());

  filter.probeOk = true;
  ASSERT_TRUE(WaitConnected(true));
  EXPECT_EQ(handler_->protocol(), "tcp-tls");
  EXPECT_EQ(portal.requests.load(), 0);  // no server change, no portal check
}

TEST_F(DnsFilterTest, CaptivePortalHoldsTheFilterBackUntilTheNetworkOpens) {
  FilterStandIn filter(&certs_);
  PortalStandIn portal;
  portal.status = 302;
  StartProxy({kFilter + ":53"}, Options());
  ASSERT_TRUE(WaitConnected(true));

  // The host's DNS changed: not connected, and the portal keeps it so.
  ASSERT_FALSE(handler_->UpdateLocalNameServers({kHost + ":53"}));
  ASSERT_TRUE(WaitConnected(false, 2s));
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(handler_->connected());
  EXPECT_GE(portal.requests.load(), 2);
  auto r = Kdig({"behind-portal.test", "A"});
  EXPECT_EQ(r.addresses, std::vector<std::string>{"10.1.0.9"}) << r.out;

  portal.status = 204;
  ASSERT_TRUE(WaitConnected(true));
  auto after = Kdig({"open.test", "A"});
  EXPECT_EQ(after.addresses, std::vector<std::string>{"10.77.0.1"}) << after.out;

  // New filtering resolvers, a bad entry first: probed again (through the
  // portal check), and the good entry still serves.
  int before = portal.requests.load();
  ASSERT_FALSE(handler_->UpdateNameServers({"bad entry", kFilter + ":53"}));
  ASSERT_TRUE(WaitConnected(false, 2s));
  ASSERT_TRUE(WaitConnected(true));
  EXPECT_GT(portal.requests.load(), before);
}

}  // namespace
