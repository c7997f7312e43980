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
#include "tests/sandbox/harness/test_certs.h"
#include "tests/unit/dnsfilter_wire.h"

namespace {

using namespace vek;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

const std::string kFilter = "127.0.0.31";
const std::string kHost = "127.0.0.21";
const std::string kPortal = "127.0.0.41";
const std::string kDeviceId = "00112233-4455-6677-8899-aabbccddeeff";
const std::string kOurTag = "33221100554477668899aabbccddeeff";
const std::string kForged = "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee";

std::string Hex(const std::vector<uint8_t>& v) {
  std::string s;
  for (auto b : v) s += fmt::format("{:02x}", b);
  return s;
}

// What the stand-in saw of one query.
struct Seen {
  std::string transport;  // "udp", "tcp", "tls"
  std::string name;
  int optRecords = 0;
  std::vector<std::string> tags;
};

// The filtering resolver: answers the probe name with the probe address
// (or another one while probeOk is false), "big.test." with 40 addresses,
// every other name with 10.77.0.1. Over UDP a reply larger than the query's
// advertised size (512 without OPT or below 512) comes back truncated.
class FilterStandIn {
 public:
  explicit FilterStandIn(const sandbox::Certs* certs) {
    udp_.open(udp::v4());
    udp_.bind(udp::endpoint(asio::ip::make_address(kFilter), 53));
    tcp_.open(tcp::v4());
    tcp_.set_option(tcp::acceptor::reuse_address(true));
    tcp_.bind(tcp::endpoint(asio::ip::make_address(kFilter), 53));
    tcp_.listen();
    threads_.emplace_back([this] { udpLoop(); });
    threads_.emplace_back([this] { acceptLoop(tcp_, false); });
    if (certs) {
      tlsctx_.use_certificate_chain_file(certs->serverCert);
      tlsctx_.use_private_key_file(certs->serverKey, ssl::context::pem);
      tls_.open(tcp::v4());
      tls_.set_option(tcp::acceptor::reuse_address(true));
      tls_.bind(tcp::endpoint(asio::ip::make_address(kFilter), 853));
      tls_.listen();
      threads_.emplace_back([this] { acceptLoop(tls_, true); });
    }
  }
  ~FilterStandIn() {
    stop_ = true;
    ::shutdown(udp_.native_handle(), SHUT_RDWR);
    ::shutdown(tcp_.native_handle(), SHUT_RDWR);
    if (tls_.is_open()) ::shutdown(tls_.native_handle(), SHUT_RDWR);
    {
      std::lock_guard l(mu_);
      for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
  }

  std::atomic<bool> probeOk{true};

  std::vector<Seen> SeenFor(const std::string& name) {
    std::lock_guard l(mu_);
    std::vector<Seen> out;
    for (const auto& s : seen_)
      if (s.name == name) out.push_back(s);
    return out;
  }

 private:
  std::optional<std::vector<uint8_t>> answer(const std::vector<uint8_t>& wire, const std::string& transport) {
    auto q = dns::Message::Parse(wire);
    if (!q || !q->FirstQuestion()) return std::nullopt;
    std::string name = q->FirstQuestion()->Name;
    auto opts = dnsfilter_test::OptionsOnWire(wire, dnsfilter::kDeviceTagOptionCode);
    Seen s{transport, name, opts.optRecords, {}};
    for (const auto& v : opts.values) s.tags.push_back(Hex(v));
    {
      std::lock_guard l(mu_);
      seen_.push_back(s);
    }
    auto r = dns::NewReply(*q, 0);
    auto add = [&](const std::string& text) { r.AddRecord(dns::Section::Answer, *dns::Record::FromString(text)); };
    if (name == constant::kHealthProbeName) {
      add(name + " 60 IN A " + (probeOk ? constant::kHealthProbeAddress : "203.0.113.9"));
    } else if (name == "big.test.") {
      for (int i = 1; i <= 40; ++i) add(name + " 60 IN A 10.88.0." + std::to_string(i));
    } else {
      add(name + " 60 IN A 10.77.0.1");
    }
    if (q->HasEdns()) r.SetEdnsUdpSize(1232);
    auto out = r.Pack();
    if (!out) return std::nullopt;
    size_t limit = std::max<size_t>(512, q->HasEdns() ? q->EdnsUdpSize() : 0);
    if (transport == "udp" && out->size() > limit) {
      r.SetRecords(dns::Section::Answer, {});
      r.SetTruncated(true);
      out = r.Pack();
    }
    return *out;
  }

  void udpLoop() {
    std::vector<uint8_t> buf(65535);
    while (!stop_) {
      udp::endpoint from;
      boost::system::error_code ec;
      size_t n = udp_.receive_from(asio::buffer(buf), from, 0, ec);
      if (ec) return;
      if (auto r = answer({buf.begin(), buf.begin() + n}, "udp")) udp_.send_to(asio::buffer(*r), from, 0, ec);
    }
  }

  template <class Stream>
  void serveStream(Stream& s, const std::string& transport) {
    for (;;) {
      boost::system::error_code ec;
      uint8_t len[2];
      asio::read(s, asio::buffer(len), ec);
      if (ec) return;
      std::vector<uint8_t> msg(len[0] << 8 | len[1]);
      asio::read(s, asio::buffer(msg), ec);
      if (ec) return;
      auto r = answer(msg, transport);
      if (!r) return;
      uint8_t out[2] = {uint8_t(r->size() >> 8), uint8_t(r->size())};
      asio::write(s, asio::buffer(out), ec);
      asio::write(s, asio::buffer(*r), ec);
      if (ec) return;
    }
  }

  void acceptLoop(tcp::acceptor& a, bool tls) {
    while (!stop_) {
      boost::system::error_code ec;
      tcp::socket sock(io_);
      a.accept(sock, ec);
      if (ec) break;
      {
        std::lock_guard l(mu_);
        conns_.push_back(sock.native_handle());
      }
      threads_mu_.lock();
      connThreads_.emplace_back([this, tls, sock = std::move(sock)]() mutable {
        if (!tls) return serveStream(sock, "tcp");
        ssl::stream<tcp::socket> s(std::move(sock), tlsctx_);
        boost::system::error_code hec;
        s.handshake(ssl::stream_base::server, hec);
        if (!hec) serveStream(s, "tls");
      });
      threads_mu_.unlock();
    }
    // Connections end when the stand-in goes.
    std::lock_guard l(threads_mu_);
    for (auto& t : connThreads_) {
      if (t.joinable()) t.join();
    }
    connThreads_.clear();
  }

  asio::io_context io_;
  udp::socket udp_{io_};
  tcp::acceptor tcp_{io_};
  tcp::acceptor tls_{io_};
  ssl::context tlsctx_{ssl::context::tls_server};
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<Seen> seen_;
  std::mutex threads_mu_;
  std::vector<std::thread> connThreads_;
  std::vector<std::thread> threads_;
};

// The captive-portal probe host: answers every GET with `status`.
class PortalStandIn {
 public:
  PortalStandIn() {
    a_.open(tcp::v4());
    a_.set_option(tcp::acceptor::reuse_address(true));
    a_.bind(tcp::endpoint(asio::ip::make_address(kPortal), 80));
    a_.listen();
    thread_ = std::thread([this] {
      for (;;) {
        boost::system::error_code ec;
        tcp::socket s(io_);
        a_.accept(s, ec);
        if (ec) return;
        asio::streambuf buf;
        asio::read_until(s, buf, "\r\n\r\n", ec);
        ++requests;
        int st = status.load();
        std::string reply = fmt::format("HTTP/1.1 {} X\r\nContent-Length: 0\r\n{}Connection: close\r\n\r\n", st,
                                        st == 302 ? "Location: http://portal.test/login\r\n" : "");
        asio::write(s, asio::buffer(reply), ec);
      }
    });
  }
  ~PortalStandIn() {
    ::shutdown(a_.native_handle(), SHUT_RDWR);
    thread_.join();
  }
  std::atomic<int> status{204};
  std::atomic<int> requests{0};

 private:
  asio::io_context io_;
  tcp::acceptor a_{io_};
  std::thread thread_;
};

class Ipv6 : public dnsproxy::Ipv6Service {
 public:
  bool IsEnabled(const std::string&) override { return true; }
};

struct KdigResult {
  std::string out;
  std::vector<std::string> addresses;
  bool truncated = false;
};

KdigResult Kdig(std::vector<std::string> args) {
  args.insert(args.begin(), {"kdig", "@127.0.0.5", "+retry=0", "+time=5"});
  KdigResult k;
  auto r = sandbox::Run(args);
  if (!r) {
    k.out = "run failed: " + r.error().Message();
    return k;
  }
  k.out = r->out;
  std::istringstream in(r->out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(";; Flags:") != std::string::npos && line.find(" tc") != std::string::npos) k.truncated = true;
    if (line.empty() || line[0] == ';') continue;
    std::istringstream ls(line);
    std::vector<std::string> f{std::istream_iterator<std::string>(ls), {}};
    if (f.size() == 5 && f[3] == "A") k.addresses.push_back(f[4]);
  }
  return k;
}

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
    o.clientTimeout = 1s;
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

  bool WaitConnected(bool want, std::chrono::milliseconds limit = 8s) {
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
