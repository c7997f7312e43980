// The DNS proxy on 127.0.0.5:53 as its clients meet it: kdig and dig over UDP
// and TCP, dnsmasq as the upstream on another loopback address, and a small
// crafted upstream where a reply must carry records dnsmasq never sends.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <condition_variable>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/dns/exchange_loops.h"
#include "common/dns/flowcontrol.h"
#include "common/dns/message.h"
#include "common/dns/upstream.h"
#include "common/dnsfilter/dnsfilter.h"
#include "common/dnsproxy/devicetag.h"
#include "common/dnsproxy/proxy.h"
#include "common/dnsproxy/wire.h"
#include <poll.h>
#include "tests/common/net_test_util.h"
#include "tests/sandbox/harness/command.h"
#include "tests/unit/eventually.h"

namespace {

using namespace vek;
using namespace std::chrono_literals;

const std::string kUpstream = "127.0.0.21";
const std::string kCrafted = "127.0.0.22";
const std::string kDead = "127.0.0.23:53";

// Chooses the upstream by name: "dead.*" a server that is not there,
// "crafted.*" the crafted upstream, everything else dnsmasq.
class Connector : public dnsproxy::ConnectorService {
 public:
  Result<dnsproxy::ServerList> ConnectorAddresses(const std::string&, const std::string& domain) override {
    if (domain.rfind("dead.", 0) == 0) return dnsproxy::ServerList{kDead};
    if (domain.rfind("crafted.", 0) == 0) return dnsproxy::ServerList{kCrafted + ":53"};
    return dnsproxy::ServerList{kUpstream + ":53"};
  }
};

class Ipv6 : public dnsproxy::Ipv6Service {
 public:
  bool IsEnabled(const std::string& domain) override { return domain.find("nov6") == std::string::npos; }
};

// Records the A addresses of every reply handed on.
class Post : public dnsproxy::PostDnsHandler {
 public:
  void PostDnsResolveHandler(const dns::Message& reply) override {
    std::lock_guard l(mu);
    std::vector<std::string> ips;
    for (const auto& r : reply.Answer())
      if (r.Type() == dns::TypeA)
        if (auto ip = dns::FindIP(r.String())) ips.push_back(*ip);
    std::sort(ips.begin(), ips.end());
    seen.push_back({reply.FirstQuestion() ? reply.FirstQuestion()->Name : "", ips});
  }
  std::vector<std::string> For(const std::string& name) {
    std::lock_guard l(mu);
    for (auto it = seen.rbegin(); it != seen.rend(); ++it)
      if (it->first == name) return it->second;
    return {"<none>"};
  }
  std::mutex mu;
  std::vector<std::pair<std::string, std::vector<std::string>>> seen;
};

// A UDP name server of the test's own on address:53: answer builds the
// reply's answer records for each query it parses (false: no reply at all).
class UdpUpstream {
 public:
  using Answer = std::function<bool(const std::string& name, dns::Message& reply)>;
  UdpUpstream(const std::string& address, Answer answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "bind upstream " << address;
    timeval tv{0, 100'000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] { loop(); });
  }
  ~UdpUpstream() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

 private:
  void loop() {
    while (!stop_) {
      uint8_t buf[1500];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      auto q = dns::Message::Parse(std::span<const uint8_t>(buf, static_cast<size_t>(n)));
      if (!q || !q->FirstQuestion()) continue;
      auto r = dns::NewReply(*q, 0);
      if (!answer_(q->FirstQuestion()->Name, r)) continue;
      auto wire = r.Pack();
      sendto(fd_, wire->data(), wire->size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  Answer answer_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A UDP server that answers every A query for crafted.test. with a CNAME
// to t.crafted.test., an A record of the target, and an A record of an
// unrelated name.
class CraftedUpstream : public UdpUpstream {
 public:
  CraftedUpstream()
      : UdpUpstream(kCrafted, [](const std::string& name, dns::Message& r) {
          for (const std::string& text : std::vector<std::string>{name + " 60 IN CNAME t." + name,
                                                                   "t." + name + " 60 IN A 10.9.0.1",
                                                                   "unrelated.test. 60 IN A 10.66.0.1"})
            r.AddRecord(dns::Section::Answer, *dns::Record::FromString(text));
          return true;
        }) {}
};

std::vector<std::string> dnsmasqArgs() {
  std::vector<std::string> a = {"dnsmasq",          "-k",           "-C",          "/dev/null",
                                "--no-resolv",      "--no-hosts",   "--user=root", "--pid-file=",
                                "--bind-interfaces", "--listen-address=" + kUpstream, "--port=53",
                                "--host-record=a.test,10.1.0.1", "--host-record=real.test,10.2.0.1",
                                "--host-record=real.test,10.2.0.2", "--cname=www.test,mid.test",
                                "--cname=mid.test,real.test", "--host-record=nov6.test,10.3.0.1,fd00::1"};
  for (int i = 1; i <= 60; ++i) a.push_back("--host-record=big.test,10.5.0." + std::to_string(i));
  return a;
}

std::shared_ptr<dnsproxy::DnsProxy> NewProxy(context::Context ctx, std::shared_ptr<Post> post) {
  auto p = std::make_shared<dnsproxy::DnsProxy>();
  p->client.Net = "udp";
  p->client.UDPSize = 1232;
  p->tcpClient.Net = "tcp";
  for (auto* c : {&p->client, &p->tcpClient}) c->DialTimeout = c->ReadTimeout = c->WriteTimeout = 1s;
  p->ctx = ctx;
  p->listenAddress = "127.0.0.5:53";
  p->connectorService = std::make_shared<Connector>();
  p->ipv6Handler = std::make_shared<Ipv6>();
  p->postDnsHandler = post;
  p->tryOnce = true;
  p->timing.bindRetryPause = 50ms;
  p->timing.serveRetryUnit = 50ms;
  p->timing.shutdownDeadline = 2s;
  p->WithFlowControl(dns::NewDuplicateRequestFlowControl()
                         ->WithThreshold(25)
                         ->WithExpirationPeriod(30s)
                         ->WithCheckInterval(10s));
  return p;
}

std::string Dig(std::vector<std::string> args) {
  args.insert(args.begin(), {"dig", "@127.0.0.5", "+tries=1", "+time=5"});
  auto r = sandbox::Run(args);
  if (!r) return "run failed: " + r.error().Message();
  return r->out;
}

std::string Kdig(std::vector<std::string> args) {
  args.insert(args.begin(), {"kdig", "@127.0.0.5", "+retry=0", "+time=5"});
  auto r = sandbox::Run(args);
  if (!r) return "run failed: " + r.error().Message();
  return r->out;
}

class DnsProxyTest : public testing::Test {
 protected:
  void SetUp() override {
    auto up = sandbox::Process::Start(dnsmasqArgs());
    ASSERT_TRUE(up) << up.error().Message();
    upstream_.emplace(std::move(*up));
    auto [c, cancel] = context::WithCancel(context::Background());
    ctx_ = c;
    cancel_ = cancel;
    post_ = std::make_shared<Post>();
    proxy_ = NewProxy(ctx_, post_);
    ASSERT_FALSE(proxy_->Listen());
    runner_ = std::thread([p = proxy_] { p->Start(); });
    // dnsmasq answers once it is up.
    for (int i = 0; i < 50; ++i) {
      auto r = sandbox::Run({"dig", "@" + kUpstream, "+short", "+tries=1", "+time=1", "a.test"});
      if (r && r->out.find("10.1.0.1") != std::string::npos) return;
      std::this_thread::sleep_for(100ms);
    }
    FAIL() << "dnsmasq did not come up: " << upstream_->Output();
  }
  void TearDown() override {
    if (cancel_) cancel_();
    if (runner_.joinable()) runner_.join();
  }

  std::optional<sandbox::Process> upstream_;
  context::Context ctx_;
  context::CancelFunc cancel_;
  std::shared_ptr<Post> post_;
  std::shared_ptr<dnsproxy::DnsProxy> proxy_;
  std::thread runner_;
};

TEST_F(DnsProxyTest, AnswersOverUdpAndTcp) {
  for (const std::string& transport : {"+notcp", "+tcp"}) {
    std::string out = Kdig({transport, "a.test", "A"});
    EXPECT_NE(out.find("NOERROR"), std::string::npos) << transport << "\n" << out;
    EXPECT_NE(out.find("10.1.0.1"), std::string::npos) << transport << "\n" << out;
  }
  EXPECT_EQ(post_->For("a.test."), std::vector<std::string>{"10.1.0.1"});
}

TEST_F(DnsProxyTest, DeadUpstreamIsServfail) {
  for (const std::string& transport : {"+notcp", "+tcp"}) {
    std::string out = Kdig({transport, "dead.test", "A"});
    EXPECT_NE(out.find("SERVFAIL"), std::string::npos) << transport << "\n" << out;
  }
}

TEST_F(DnsProxyTest, NoEdnsGetsNoOptAndAtMost512BytesWithTc) {
  std::string out = Dig({"+noedns", "+ignore", "big.test", "A"});
  EXPECT_NE(out.find(" tc"), std::string::npos) << out;
  EXPECT_EQ(out.find("OPT PSEUDOSECTION"), std::string::npos) << out;
  auto at = out.find("MSG SIZE  rcvd: ");
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_LE(std::stoi(out.substr(at + 16)), 512) << out;

  // Over TCP the same query is answered whole, without TC and without OPT.
  out = Dig({"+noedns", "+tcp", "big.test", "A"});
  EXPECT_EQ(out.find(" tc"), std::string::npos) << out;
  EXPECT_EQ(out.find("OPT PSEUDOSECTION"), std::string::npos) << out;
  EXPECT_NE(out.find("ANSWER: 60"), std::string::npos) << out;

  // With EDNS and room for it, UDP carries all of it and an OPT record.
  out = Kdig({"+bufsize=4096", "big.test", "A"});
  EXPECT_NE(out.find("EDNS PSEUDOSECTION"), std::string::npos) << out;
  EXPECT_EQ(out.find(" tc"), std::string::npos) << out;
  EXPECT_NE(out.find("ANSWER: 60"), std::string::npos) << out;

  // An option of the client's own does not upset the path.
  out = Kdig({"+ednsopt=65001:abcd", "a.test", "A"});
  EXPECT_NE(out.find("10.1.0.1"), std::string::npos) << out;
}

TEST_F(DnsProxyTest, CnameChainIsFlattenedAndOnlyChainAddressesHandedOn) {
  std::string out = Kdig({"www.test", "A"});
  EXPECT_EQ(out.find("CNAME"), std::string::npos) << out;
  EXPECT_NE(out.find("www.test.") , std::string::npos) << out;
  EXPECT_EQ(out.find("real.test.\t"), std::string::npos) << out;
  EXPECT_EQ(post_->For("www.test."), (std::vector<std::string>{"10.2.0.1", "10.2.0.2"}));

  CraftedUpstream crafted;
  out = Kdig({"crafted.test", "A"});
  EXPECT_NE(out.find("10.9.0.1"), std::string::npos) << out;
  // The unrelated record keeps its own name and never becomes a route.
  EXPECT_NE(out.find("unrelated.test."), std::string::npos) << out;
  EXPECT_EQ(post_->For("crafted.test."), std::vector<std::string>{"10.9.0.1"});
}

TEST_F(DnsProxyTest, AaaaWithoutIpv6GetsEmptySoaReply) {
  std::string out = Kdig({"nov6.test", "AAAA"});
  EXPECT_NE(out.find("NOERROR"), std::string::npos) << out;
  EXPECT_NE(out.find("ANSWER: 0"), std::string::npos) << out;
  EXPECT_NE(out.find("hostmaster.nov6.test. 1 3600 600 86400 3600"), std::string::npos) << out;
  EXPECT_NE(out.find("nov6.test.          \t10\tIN\tSOA"), std::string::npos) << out;
}

TEST_F(DnsProxyTest, NewProxyBindsAtOnceAfterTheOldOneStops) {
  std::string out = Kdig({"+tcp", "a.test"});  // an open client connection must not hold the port
  cancel_();
  auto [c2, cancel2] = context::WithCancel(context::Background());
  auto next = NewProxy(c2, post_);
  next->retryCounter = 1;
  auto started = std::chrono::steady_clock::now();
  ASSERT_FALSE(next->Listen());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  std::thread r2([next] { next->Start(); });
  for (const std::string& transport : {"+notcp", "+tcp"})
    EXPECT_NE(Kdig({transport, "a.test"}).find("10.1.0.1"), std::string::npos) << transport;
  cancel2();
  r2.join();
}

TEST_F(DnsProxyTest, FloodUnderDescriptorLimitDoesNotEndTheProcess) {
  rlimit old{};
  getrlimit(RLIMIT_NOFILE, &old);
  // Room for what is open now and a few more.
  int open = 0;
  for (int fd = 0; fd < 4096; ++fd) open += fcntl(fd, F_GETFD) != -1;
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(open + 24);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);

  // 200 idle TCP connections and a UDP flood from a helper process.
  const char* script = R"(
import socket, time
held = []
for i in range(200):
    try:
        s = socket.create_connection(("127.0.0.5", 53), timeout=1)
        held.append(s)
    except OSError:
        pass
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
q = bytes.fromhex("abcd01000001000000000000016101740474657374000001 0001".replace(" ", ""))
for i in range(3000):
    u.sendto(q, ("127.0.0.5", 53))
time.sleep(1)
)";
  auto flood = sandbox::Run({"/usr/bin/python3", "-c", script}, {.timeout = 30s});
  setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_TRUE(flood) << flood.error().Message();
  // Still serving, over both transports.
  std::this_thread::sleep_for(200ms);
  for (const std::string& transport : {"+notcp", "+tcp"})
    EXPECT_NE(Kdig({transport, "a.test"}).find("10.1.0.1"), std::string::npos) << transport;
}

}  // namespace

namespace {

// Sends n copies of an A query for a.test. to addr over UDP.
void SendQueries(const std::string& host, uint16_t port, int n) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  auto wire = *dns::Message::NewQuery("a.test", dns::TypeA).Pack();
  for (int i = 0; i < n; ++i) ::sendto(fd, wire.data(), wire.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::close(fd);
}

using vek::testutil::Eventually;

// The UDP server with handlers that block: the bound on queries in flight
// holds (the rest are dropped and counted), and Shutdown waits for the
// running ones until its deadline, however many threads serve them.
TEST(DnsProxyServer, BoundOfQueriesInFlightAndDrainAtShutdown) {
  struct Case {
    const char* name;
    std::chrono::milliseconds handlerTime;  // after release
    std::chrono::milliseconds deadline;
    bool drained;
  };
  const Case cases[] = {
      {"drained in time", 100ms, 3s, true},
      {"deadline passes", 1500ms, 100ms, false},
  };
  for (const auto& tc : cases) {
    dnsproxy::ServerOptions o;
    o.network = "udp";
    o.address = "127.0.0.6:5300";
    o.maxTasks = 8;
    auto s = dnsproxy::Server::New(o);
    ASSERT_FALSE(s->Bind()) << tc.name;
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> finished{0};
    s->SetHandler([&](dnsproxy::ResponseWriter&, std::vector<uint8_t>) {
      std::unique_lock l(mu);
      cv.wait(l, [&] { return release; });
      l.unlock();
      std::this_thread::sleep_for(tc.handlerTime);
      ++finished;
    });
    std::thread serve([s] { EXPECT_FALSE(s->Serve()); });
    SendQueries("127.0.0.6", 5300, 20);
    ASSERT_TRUE(Eventually([&] { return s->ActiveTasks() == 8 && s->RefusedTasks() == 12; }))
        << tc.name << ": active " << s->ActiveTasks() << ", refused " << s->RefusedTasks();
    {
      std::lock_guard l(mu);
      release = true;
    }
    cv.notify_all();
    auto err = s->Shutdown(std::chrono::steady_clock::now() + tc.deadline);
    serve.join();
    // However many readers were waiting on it, the address is free at once.
    EXPECT_FALSE(dnsproxy::Server::New(o)->Bind()) << tc.name;
    EXPECT_EQ(!err, tc.drained) << tc.name << ": " << (err ? err.Message() : "no error");
    if (tc.drained) {
      EXPECT_EQ(finished.load(), 8) << tc.name;
    } else {
      EXPECT_GT(s->ActiveTasks(), 0u) << tc.name;
    }
    // The handlers refer to this frame: wait for the last.
    ASSERT_TRUE(Eventually([&] { return s->ActiveTasks() == 0; }, 10s)) << tc.name;
  }
}

}  // namespace

namespace {

using vek::testutil::Eventually;

const std::string kRecorder = "127.0.0.24";

// An upstream on UDP and TCP that keeps the bytes of the last query it got
// and answers it with an empty NOERROR reply.
class RecordingUpstream {
 public:
  RecordingUpstream() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    inet_pton(AF_INET, kRecorder.c_str(), &a.sin_addr);
    udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    tcp_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(tcp_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(udp_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::bind(tcp_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(tcp_, 16) != 0)
      ADD_FAILURE() << "bind recording upstream";
    thread_ = std::thread([this] { loop(); });
  }
  ~RecordingUpstream() {
    stop_ = true;
    thread_.join();
    ::close(udp_);
    ::close(tcp_);
  }
  // Queries received so far.
  size_t Count() {
    std::lock_guard l(mu_);
    return count_;
  }
  std::optional<dns::Message> Last() {
    std::lock_guard l(mu_);
    if (last_.empty()) return std::nullopt;
    auto m = dns::Message::Parse(last_);
    if (!m) return std::nullopt;
    return std::move(*m);
  }

 private:
  std::vector<uint8_t> answer(std::span<const uint8_t> q) {
    {
      std::lock_guard l(mu_);
      last_.assign(q.begin(), q.end());
      ++count_;
    }
    auto h = dnsproxy::ParseHeader(q);
    return h ? dnsproxy::HeaderReply(*h, 0) : std::vector<uint8_t>{};
  }
  void loop() {
    while (!stop_) {
      pollfd fds[2] = {{udp_, POLLIN, 0}, {tcp_, POLLIN, 0}};
      if (::poll(fds, 2, 50) <= 0) continue;
      uint8_t buf[4096];
      if (fds[0].revents & POLLIN) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n > 0) {
          auto r = answer({buf, static_cast<size_t>(n)});
          sendto(udp_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
      }
      if (fds[1].revents & POLLIN) {
        int c = ::accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        timeval tv{2, 0};
        setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        uint8_t len[2];
        if (::recv(c, len, 2, MSG_WAITALL) == 2) {
          size_t n = static_cast<size_t>(len[0] << 8 | len[1]);
          if (::recv(c, buf, n, MSG_WAITALL) == static_cast<ssize_t>(n)) {
            auto r = answer({buf, n});
            uint8_t out[2] = {static_cast<uint8_t>(r.size() >> 8), static_cast<uint8_t>(r.size())};
            (void)!::send(c, out, 2, MSG_NOSIGNAL);
            (void)!::send(c, r.data(), r.size(), MSG_NOSIGNAL);
          }
        }
        ::close(c);
      }
    }
  }
  int udp_ = -1, tcp_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<uint8_t> last_;
  size_t count_ = 0;
};

class FixedConnector : public dnsproxy::ConnectorService {
 public:
  explicit FixedConnector(dnsproxy::ServerList s) : s_(std::move(s)) {}
  Result<dnsproxy::ServerList> ConnectorAddresses(const std::string&, const std::string&) override { return s_; }

 private:
  dnsproxy::ServerList s_;
};

class FixedPreFilter : public dnsproxy::PreDnsFilterNameServerProvider {
 public:
  FixedPreFilter(dnsproxy::ServerList local, dnsproxy::ServerList skip) : local_(std::move(local)), skip_(std::move(skip)) {}
  Result<dnsproxy::ServerList> GetLocalNameServers(const std::string&) override { return local_; }
  Result<dnsproxy::ServerList> GetNameServersToSkipDnsFilter(const std::string&) override { return skip_; }

 private:
  dnsproxy::ServerList local_, skip_;
};

// A device tag that a local client forges goes to no upstream on any path
// the proxy forwards on; the client's other options and the OPT record
// arrive as sent.
TEST(DnsProxyForgedTag, NoPathForwardsTheClientsDeviceTag) {
  const std::string recorder = kRecorder + ":53";
  struct Case {
    const char* name;
    std::function<void(dnsproxy::DnsProxy&)> route;
  };
  const Case cases[] = {
      {"connector (tunnel or host name servers)",
       [&](dnsproxy::DnsProxy& p) { p.connectorService = std::make_shared<FixedConnector>(dnsproxy::ServerList{recorder}); }},
      {"fallback name servers",
       [&](dnsproxy::DnsProxy& p) {
         p.connectorService = std::make_shared<FixedConnector>(dnsproxy::ServerList{});
         p.nameResolution.emplace();
         p.nameResolution->NameServers = {recorder};
       }},
      {"names past the filter",
       [&](dnsproxy::DnsProxy& p) {
         p.preDnsFilterNameServerProvider = std::make_shared<FixedPreFilter>(dnsproxy::ServerList{},
                                                                             dnsproxy::ServerList{recorder});
       }},
      {"local name servers",
       [&](dnsproxy::DnsProxy& p) {
         p.preDnsFilterNameServerProvider = std::make_shared<FixedPreFilter>(dnsproxy::ServerList{recorder},
                                                                             dnsproxy::ServerList{});
       }},
      {"filter not connected: host name servers",
       [&](dnsproxy::DnsProxy& p) {
         dnsfilter::FilterOptions fo;
         fo.firstProbe = std::chrono::hours(1);
         auto h = dnsfilter::NewDNSFilterHandler(*p.dlog, "00112233-4455-6677-8899-aabbccddeeff", true,
                                                 {kDead}, {recorder}, fo);
         ASSERT_TRUE(h) << h.error().Message();
         p.preDnsHandler = *h;
       }},
  };
  RecordingUpstream up;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto [ctx, cancel] = context::WithCancel(context::Background());
    auto proxy = NewProxy(ctx, std::make_shared<Post>());
    tc.route(*proxy);
    ASSERT_FALSE(proxy->Listen());
    std::thread runner([proxy] { proxy->Start(); });
    for (const std::string& transport : {"+notcp", "+tcp"}) {
      SCOPED_TRACE(transport);
      const size_t before = up.Count();
      std::string out = Kdig({transport, "+ednsopt=65001:abcd", "+ednsopt=65012:00112233445566778899aabbccddeeff",
                              "+ednsopt=65002:01", "+bufsize=1232", "x.test", "A"});
      EXPECT_NE(out.find("NOERROR"), std::string::npos) << out;
      ASSERT_EQ(up.Count(), before + 1) << out;
      auto q = up.Last();
      ASSERT_TRUE(q);
      ASSERT_TRUE(q->HasEdns());
      EXPECT_EQ(q->EdnsUdpSize(), 1232);
      std::vector<std::pair<uint16_t, std::vector<uint8_t>>> got;
      for (const auto& o : q->EdnsOptions()) got.push_back({o.Code, o.Data});
      EXPECT_EQ(got, (std::vector<std::pair<uint16_t, std::vector<uint8_t>>>{{65001, {0xab, 0xcd}}, {65002, {0x01}}}));
    }
    cancel();
    runner.join();
  }
}

// A TCP socket bound to host (any port); -1 on failure.
int BoundTcpSocket(const std::string& host) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Connects fd, sends one A query for a.test. and waits up to 3 s for a
// NOERROR reply with the same id.
bool AskOverTcp(int fd, const std::string& host, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
  auto q = dns::Message::NewQuery("a.test", dns::TypeA);
  q.SetId(4242);
  auto wire = *q.Pack();
  std::vector<uint8_t> framed = {static_cast<uint8_t>(wire.size() >> 8), static_cast<uint8_t>(wire.size())};
  framed.insert(framed.end(), wire.begin(), wire.end());
  if (::send(fd, framed.data(), framed.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(framed.size())) return false;
  std::vector<uint8_t> in;
  auto end = std::chrono::steady_clock::now() + 3s;
  while (in.size() < 2 || in.size() < 2 + static_cast<size_t>(in[0] << 8 | in[1])) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    uint8_t buf[512];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in.insert(in.end(), buf, buf + n);
  }
  auto h = dnsproxy::ParseHeader(std::span<const uint8_t>(in).subspan(2));
  return h && h->response && h->id == 4242;
}

// A client that floods the TCP server with connections, from one address or
// many, does not keep another client out: every answer the other one asks
// for comes, also while the process is short of descriptors.
TEST(DnsProxyServer, TcpFloodLeavesRoomForOtherClients) {
  // The flood: a helper process opens `per` connections from each of
  // `sources` addresses, each sending one query first when asked to, says
  // "ready" and holds them.
  const char* flood = R"(
import resource, socket, sys, time
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
sources, per, send = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3] == "1"
q = bytes.fromhex("abcd01000001000000000000016101740474657374000001 0001".replace(" ", ""))
q = len(q).to_bytes(2, "big") + q
held = []
for i in range(per):
    for k in range(sources):
        s = socket.socket()
        s.bind(("127.0.1.%d" % (k + 1), 0))
        try:
            s.connect(("127.0.0.6", 5310))
            if send:
                s.settimeout(5)
                s.sendall(q)
                s.recv(512)
        except OSError:
            pass
        held.append(s)
print("ready", flush=True)
time.sleep(60)
)";
  struct Case {
    const char* name;
    int sources, per;
    bool send;
    bool descriptorLimit;
  };
  const Case cases[] = {
      {"one address, each connection asking once", 1, 64, true, false},
      {"many addresses, idle connections", 16, 4, false, false},
      {"many addresses, idle connections, short of descriptors", 16, 4, false, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    dnsproxy::ServerOptions o;
    o.network = "tcp";
    o.address = "127.0.0.6:5310";
    o.maxTasks = 32;
    o.maxConnsPerClient = 4;
    o.reservedForNewClients = 4;
    // No time-out frees a slot during the test: only the bounds do.
    o.readTimeout = o.idleTimeout = 60s;
    auto s = dnsproxy::Server::New(o);
    ASSERT_FALSE(s->Bind());
    s->SetHandler([](dnsproxy::ResponseWriter& w, std::vector<uint8_t> q) {
      if (auto h = dnsproxy::ParseHeader(q)) (void)w.Write(dnsproxy::HeaderReply(*h, 0));
    });
    std::thread serve([s] { EXPECT_FALSE(s->Serve()); });

    // The other client's sockets, made before descriptors run short.
    std::vector<int> other;
    for (int i = 0; i < 10; ++i) other.push_back(BoundTcpSocket("127.0.0.9"));
    rlimit old{};
    getrlimit(RLIMIT_NOFILE, &old);
    if (tc.descriptorLimit) {
      int open = 0;
      for (int fd = 0; fd < 4096; ++fd) open += fcntl(fd, F_GETFD) != -1;
      rlimit tight = old;
      tight.rlim_cur = static_cast<rlim_t>(open + 16);
      ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    }
    auto helper = sandbox::Process::Start({"/usr/bin/python3", "-c", flood, std::to_string(tc.sources),
                                           std::to_string(tc.per), tc.send ? "1" : "0"});
    ASSERT_TRUE(helper) << helper.error().Message();
    EXPECT_TRUE(Eventually([&] { return helper->Output().find("ready") != std::string::npos; }, 60s))
        << helper->Output();

    int answered = 0, failed = 0;
    for (int fd : other) {
      if (failed < 2) {
        bool ok = AskOverTcp(fd, "127.0.0.6", 5310);
        answered += ok;
        failed += !ok;
      }
      ::close(fd);
    }
    setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_EQ(answered, 10);
    EXPECT_GT(s->EvictedConnections(), 0u);
    helper->Stop();
    (void)s->Shutdown(std::chrono::steady_clock::now() + 5s);
    serve.join();
    ASSERT_TRUE(Eventually([&] { return s->ActiveTasks() == 0; }, 10s));
  }
}

}  // namespace

namespace {

using vek::testutil::Eventually;

const std::string kStub = "127.0.0.26";

// An upstream on UDP that never answers names that begin with "silent" and
// answers every other A query with 10.7.0.1.
class StubUpstream : public UdpUpstream {
 public:
  StubUpstream()
      : UdpUpstream(kStub, [](const std::string& name, dns::Message& r) {
          if (name.rfind("silent", 0) == 0) return false;
          r.AddRecord(dns::Section::Answer, *dns::Record::FromString(name + " 60 IN A 10.7.0.1"));
          return true;
        }) {}
};

class StubConnector : public dnsproxy::ConnectorService {
 public:
  Result<dnsproxy::ServerList> ConnectorAddresses(const std::string&, const std::string&) override {
    return dnsproxy::ServerList{kStub + ":53"};
  }
};

// A client on its own loopback address: sends A queries over UDP and waits
// for their answers.
class UdpClient {
 public:
  explicit UdpClient(const std::string& from, const std::string& server = "127.0.0.5", uint16_t port = 53) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, from.c_str(), &a.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, server.c_str(), &to.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
      ADD_FAILURE() << "client socket on " << from;
  }
  ~UdpClient() { ::close(fd_); }
  void Send(const std::string& name, uint16_t id) {
    auto q = dns::Message::NewQuery(name, dns::TypeA);
    q.SetId(id);
    SendWire(*q.Pack());
  }
  void SendWire(const std::vector<uint8_t>& wire) { ::send(fd_, wire.data(), wire.size(), 0); }
  // The next answer within limit (a bound for a failing run, not a timing).
  std::optional<dns::Message> Answer(std::chrono::milliseconds limit = 10s) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    uint8_t buf[1500];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    auto m = dns::Message::Parse(std::span<const uint8_t>(buf, static_cast<size_t>(n)));
    if (!m) return std::nullopt;
    return std::move(*m);
  }

 private:
  int fd_ = -1;
};

struct StubProxy {
  std::shared_ptr<dnsproxy::DnsProxy> proxy;
  context::CancelFunc cancel;
  std::thread runner;
  ~StubProxy() {
    if (cancel) cancel();
    if (runner.joinable()) runner.join();
  }
};

// A proxy in front of the stub upstream; maxTasks bounds its UDP queries in
// flight.
void StartStubProxy(StubProxy& sp, size_t maxTasks, std::shared_ptr<dnsproxy::PostDnsHandler> post = nullptr,
                    std::shared_ptr<dnsproxy::PreDnsHandler> pre = nullptr) {
  auto p = std::make_shared<dnsproxy::DnsProxy>();
  p->client.Net = "udp";
  p->client.UDPSize = 1232;
  p->tcpClient.Net = "tcp";
  for (auto* c : {&p->client, &p->tcpClient}) c->DialTimeout = c->ReadTimeout = c->WriteTimeout = 20s;
  auto [ctx, cancel] = context::WithCancel(context::Background());
  p->ctx = ctx;
  p->listenAddress = "127.0.0.5:53";
  p->connectorService = std::make_shared<StubConnector>();
  p->ipv6Handler = std::make_shared<Ipv6>();
  p->postDnsHandler = post;
  p->preDnsHandler = pre;
  p->tryOnce = true;
  p->timing.bindRetryPause = 50ms;
  p->timing.serveRetryUnit = 50ms;
  p->timing.shutdownDeadline = 100ms;
  p->timing.udp.maxTasks = maxTasks;
  ASSERT_FALSE(p->Listen());
  sp.proxy = p;
  sp.cancel = cancel;
  sp.runner = std::thread([p] { p->Start(); });
}

// One client that keeps the proxy's every slot for queries in flight busy
// (its upstream never answers them) must leave room for another client.
TEST(DnsProxyShare, FloodFromOneClientLeavesRoomForAnother) {
  StubUpstream stub;
  StubProxy sp;
  StartStubProxy(sp, 8);
  UdpClient flood("127.0.0.1"), other("127.0.0.2");
  for (uint16_t i = 0; i < 40; ++i) flood.Send("silent" + std::to_string(i) + ".example", i);
  // Every flood query has been read: those past the bound were refused.
  ASSERT_TRUE(Eventually([&] { return sp.proxy->serverUDP->RefusedTasks() >= 32; }))
      << "refused " << sp.proxy->serverUDP->RefusedTasks();
  for (uint16_t i = 0; i < 3; ++i) {
    other.Send("ok" + std::to_string(i) + ".example", static_cast<uint16_t>(1000 + i));
    auto a = other.Answer();
    ASSERT_TRUE(a) << "query " << i << " of the second client got no answer";
    EXPECT_EQ(a->Id(), 1000 + i);
    ASSERT_EQ(a->Count(dns::Section::Answer), 1u);
    EXPECT_NE(a->Answer()[0].String().find("10.7.0.1"), std::string::npos);
  }
}

// The UDP server's bounds with an asynchronous handler that holds every
// query: one client gets its share and no more, other clients fill the rest
// up to the bound on queries in flight, and each query that ends gives its
// client's slot back once, however often its done is called.
TEST(DnsProxyShare, PerClientShareAndBoundAcrossClients) {
  dnsproxy::ServerOptions o;
  o.network = "udp";
  o.address = "127.0.0.6:5330";
  o.maxTasks = 8;
  o.maxTasksPerClient = 3;
  auto s = dnsproxy::Server::New(o);
  ASSERT_FALSE(s->Bind());
  struct Held {
    std::string host;
    std::function<void()> done;
  };
  std::mutex mu;
  std::vector<Held> held;
  s->SetHandler([](dnsproxy::ResponseWriter&, std::vector<uint8_t>) {});
  s->SetAsyncHandler([&](std::shared_ptr<dnsproxy::ResponseWriter> w, std::vector<uint8_t>,
                         std::function<void()> done) {
    std::lock_guard l(mu);
    held.push_back({w->RemoteHost(), std::move(done)});
  });
  struct Serving {
    std::shared_ptr<dnsproxy::Server> s;
    std::thread t;
    ~Serving() {
      (void)s->Shutdown(std::chrono::steady_clock::now() + 5s);
      t.join();
    }
  } serving{s, std::thread([s] { EXPECT_FALSE(s->Serve()); })};
  auto settled = [&](size_t active, uint64_t refused) {
    return Eventually([&] { return s->ActiveTasks() == active && s->RefusedTasks() == refused; });
  };
  // Ends the held queries of host, calling each one's done twice.
  auto release = [&](const std::string& host) {
    std::vector<std::function<void()>> ends;
    {
      std::lock_guard l(mu);
      for (auto it = held.begin(); it != held.end();) {
        if (it->host != host) {
          ++it;
          continue;
        }
        ends.push_back(std::move(it->done));
        it = held.erase(it);
      }
    }
    for (auto& d : ends) {
      d();
      d();
    }
    return ends.size();
  };

  UdpClient flood("127.0.0.1", "127.0.0.6", 5330), b("127.0.0.2", "127.0.0.6", 5330),
      c("127.0.0.3", "127.0.0.6", 5330), d("127.0.0.4", "127.0.0.6", 5330);
  for (uint16_t i = 0; i < 10; ++i) flood.Send("f" + std::to_string(i) + ".test", i);
  ASSERT_TRUE(settled(3, 7)) << "active " << s->ActiveTasks() << ", refused " << s->RefusedTasks();
  for (uint16_t i = 0; i < 3; ++i) b.Send("b" + std::to_string(i) + ".test", i);
  ASSERT_TRUE(settled(6, 7)) << "active " << s->ActiveTasks() << ", refused " << s->RefusedTasks();
  // Two slots are left in all: the third query of c is refused, and so is d's.
  for (uint16_t i = 0; i < 3; ++i) c.Send("c" + std::to_string(i) + ".test", i);
  ASSERT_TRUE(settled(8, 8)) << "active " << s->ActiveTasks() << ", refused " << s->RefusedTasks();
  d.Send("d.test", 1);
  ASSERT_TRUE(settled(8, 9)) << "active " << s->ActiveTasks() << ", refused " << s->RefusedTasks();

  // The flooding client's queries end: its whole share is free again, and
  // only its share.
  EXPECT_EQ(release("127.0.0.1"), 3u);
  ASSERT_TRUE(settled(5, 9)) << "active " << s->ActiveTasks() << ", refused " << s->RefusedTasks();
  for (uint16_t i = 0; i < 5; ++i) flood.Send("g" + std::to_string(i) + ".test", static_cast<uint16_t>(100 + i));
  ASSERT_TRUE(settled(8, 11)) << "active " << s->ActiveTasks() << ", refused " << s->RefusedTasks();
  // b's slots come back; d now gets one.
  EXPECT_EQ(release("127.0.0.2"), 3u);
  ASSERT_TRUE(settled(5, 11)) << "active " << s->ActiveTasks() << ", refused " << s->RefusedTasks();
  d.Send("d2.test", 2);
  ASSERT_TRUE(settled(6, 11)) << "active " << s->ActiveTasks() << ", refused " << s->RefusedTasks();
  {
    std::lock_guard l(mu);
    std::map<std::string, int> per;
    for (const auto& h : held) ++per[h.host];
    EXPECT_EQ(per["127.0.0.1"], 3);
    EXPECT_EQ(per["127.0.0.3"], 2);
    EXPECT_EQ(per["127.0.0.4"], 1);
  }
  for (const char* h : {"127.0.0.1", "127.0.0.3", "127.0.0.4"}) release(h);
  EXPECT_TRUE(settled(0, 11)) << "active " << s->ActiveTasks() << ", refused " << s->RefusedTasks();
}

// Every loop reads the proxy's socket: while one loop is held up (a long
// turn of some other work on it), the others go on answering.
TEST(DnsProxyShare, ALoopThatIsHeldUpDoesNotStopTheAnswers) {
  auto& loops = dns::UpstreamLoops::Shared();
  if (loops.Size() < 2) GTEST_SKIP() << "one loop: the process may run on one CPU only";
  StubUpstream stub;
  StubProxy sp;
  StartStubProxy(sp, 64);
  UdpClient client("127.0.0.3");
  // The proxy answers before the hold, so that every loop watches its socket.
  client.Send("before.example", 1);
  ASSERT_TRUE(client.Answer());

  // Each loop in turn is held up; the hold lives as long as the loop's
  // task and ends with its turn.
  struct Hold {
    std::mutex mu;
    std::condition_variable cv;
    bool held = false, released = false;
    void Release() {
      std::lock_guard l(mu);
      released = true;
      cv.notify_all();
    }
  };
  for (size_t n = 0; n < loops.Size(); ++n) {
    SCOPED_TRACE("loop " + std::to_string(n) + " held up");
    auto hold = std::make_shared<Hold>();
    struct Releaser {
      std::shared_ptr<Hold> h;
      ~Releaser() { h->Release(); }
    } releaser{hold};
    loops.At(n).Post([hold] {
      std::unique_lock l(hold->mu);
      hold->held = true;
      hold->cv.notify_all();
      hold->cv.wait(l, [&] { return hold->released; });
    });
    {
      std::unique_lock l(hold->mu);
      hold->cv.wait(l, [&] { return hold->held; });
    }
    for (uint16_t i = 0; i < 10; ++i) {
      const auto id = static_cast<uint16_t>(100 * (n + 1) + i);
      client.Send("held" + std::to_string(id) + ".example", id);
      auto a = client.Answer();
      ASSERT_TRUE(a) << "query " << i << " got no answer";
      EXPECT_EQ(a->Id(), id);
    }
  }
}

// A gate that hooks wait on for names that begin with "slow".
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> waiting{0};
  void WaitIfSlow(const std::string& name) {
    if (name.rfind("slow", 0) != 0) return;
    ++waiting;
    std::unique_lock l(mu);
    cv.wait(l, [&] { return open; });
  }
  void Open() {
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  }
};

class SlowPost : public dnsproxy::PostDnsHandler {
 public:
  explicit SlowPost(std::shared_ptr<Gate> g) : gate_(std::move(g)) {}
  void PostDnsResolveHandler(const dns::Message& reply) override {
    gate_->WaitIfSlow(reply.FirstQuestion() ? reply.FirstQuestion()->Name : "");
  }

 private:
  std::shared_ptr<Gate> gate_;
};

// A filter that answers every name itself (10.8.0.1), slowly for "slow" names.
class SlowFilter : public dnsproxy::PreDnsHandler {
 public:
  explicit SlowFilter(std::shared_ptr<Gate> g) : gate_(std::move(g)) {}
  dnsproxy::HandleResult Handle(dns::Message& query, const dns::Client&) override {
    std::string name = query.FirstQuestion() ? query.FirstQuestion()->Name : "";
    gate_->WaitIfSlow(name);
    dnsproxy::HandleResult r;
    dns::Message m = dns::NewReply(query, 0);
    m.AddRecord(dns::Section::Answer, *dns::Record::FromString(name + " 60 IN A 10.8.0.1"));
    r.Reply = std::move(m);
    return r;
  }
  bool IsEnabled() override { return true; }
  void Stop() override {}
  errors::Error UpdateLocalNameServers(const dnsproxy::ServerList&) override { return {}; }
  errors::Error UpdateNameServers(const dnsproxy::ServerList&) override { return {}; }

 private:
  std::shared_ptr<Gate> gate_;
};

// Hooks that wait (the filter's exchanges, the post-resolve hook) hold up
// only their own queries: the others are answered meanwhile, and the waiting
// ones once the hook returns.
TEST(DnsProxyHooks, SlowHookDoesNotHoldUpOtherQueries) {
  StubUpstream stub;
  struct Case {
    const char* name;
    bool slowFilter;  // else a slow post-resolve hook
    const char* address;
  };
  const Case cases[] = {
      {"slow filter", true, "10.8.0.1"},
      {"slow post-resolve hook", false, "10.7.0.1"},
  };
  for (const auto& tc : cases) {
    auto gate = std::make_shared<Gate>();
    StubProxy sp;
    if (tc.slowFilter)
      StartStubProxy(sp, 512, nullptr, std::make_shared<SlowFilter>(gate));
    else
      StartStubProxy(sp, 512, std::make_shared<SlowPost>(gate));
    UdpClient slow("127.0.0.3"), fast("127.0.0.4");
    for (uint16_t i = 0; i < 4; ++i) slow.Send("slow" + std::to_string(i) + ".example", i);
    ASSERT_TRUE(Eventually([&] { return gate->waiting.load() == 4; })) << tc.name << ": " << gate->waiting.load();
    for (uint16_t i = 0; i < 5; ++i) {
      fast.Send("fast" + std::to_string(i) + ".example", static_cast<uint16_t>(100 + i));
      auto a = fast.Answer();
      ASSERT_TRUE(a) << tc.name << ": fast query " << i << " waited on the slow ones";
      EXPECT_EQ(a->Id(), 100 + i) << tc.name;
      ASSERT_EQ(a->Count(dns::Section::Answer), 1u) << tc.name;
      EXPECT_NE(a->Answer()[0].String().find(tc.address), std::string::npos) << tc.name;
    }
    gate->Open();
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(slow.Answer()) << tc.name << ": slow query " << i;
  }
}

// A post-resolve hook that handles every name at once, except the "slow"
// ones, whose rest waits at the gate on a thread of the hook pool.
class PartlySlowPost : public dnsproxy::PostDnsHandler {
 public:
  explicit PartlySlowPost(std::shared_ptr<Gate> g) : gate_(std::move(g)) {}
  void PostDnsResolveHandler(const dns::Message& reply) override {
    gate_->WaitIfSlow(reply.FirstQuestion() ? reply.FirstQuestion()->Name : "");
  }
  dnsproxy::DeferredStep PostDnsResolveWithoutWait(const dns::Message& reply) override {
    std::string name = reply.FirstQuestion() ? reply.FirstQuestion()->Name : "";
    if (name.rfind("slow", 0) != 0) {
      ++atOnce;
      return {};
    }
    return [this, name] {
      gate_->WaitIfSlow(name);
      ++stepsDone;
    };
  }
  std::atomic<int> atOnce{0}, stepsDone{0};

 private:
  std::shared_ptr<Gate> gate_;
};

// Replies whose hook needs no wait are answered on the loop: with every
// thread of the hook pool held by a slow hook and more slow ones queued
// behind them, they are answered at once; the slow ones only after their
// hook's rest has run.
TEST(DnsProxyHooks, ReplyWhoseHookNeedsNoWaitIsAnsweredPastASaturatedPool) {
  StubUpstream stub;
  auto gate = std::make_shared<Gate>();
  auto post = std::make_shared<PartlySlowPost>(gate);
  StubProxy sp;
  StartStubProxy(sp, 512, post);
  UdpClient slow("127.0.0.3"), fast("127.0.0.4");
  const int kPoolThreads = 64, kSlow = kPoolThreads + 6;
  for (uint16_t i = 0; i < kSlow; ++i) slow.Send("slow" + std::to_string(i) + ".example", i);
  ASSERT_TRUE(Eventually([&] { return gate->waiting.load() == kPoolThreads; })) << gate->waiting.load();
  for (uint16_t i = 0; i < 5; ++i) {
    fast.Send("fast" + std::to_string(i) + ".example", static_cast<uint16_t>(100 + i));
    auto a = fast.Answer();
    ASSERT_TRUE(a) << "fast query " << i << " waited behind the pool";
    EXPECT_EQ(a->Id(), 100 + i);
    ASSERT_EQ(a->Count(dns::Section::Answer), 1u);
    EXPECT_NE(a->Answer()[0].String().find("10.7.0.1"), std::string::npos);
  }
  EXPECT_EQ(post->atOnce.load(), 5);
  // No slow reply has gone out before its hook's rest: none is there yet.
  EXPECT_FALSE(slow.Answer(0ms)) << "a reply was written before its hook had run";
  EXPECT_EQ(post->stepsDone.load(), 0);
  gate->Open();
  for (int i = 0; i < kSlow; ++i) ASSERT_TRUE(slow.Answer()) << "slow query " << i;
  EXPECT_EQ(post->stepsDone.load(), kSlow);
}

}  // namespace

namespace {

using vek::testutil::Eventually;

// A TCP client of the test's own: connects from a loopback address of its
// choice, sends framed messages and reads framed replies.
class TcpClient {
 public:
  TcpClient(const std::string& from, const std::string& host, uint16_t port, int rcvbuf = 0) {
    fd_ = BoundTcpSocket(from);
    if (fd_ >= 0 && rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "connect from " << from;
  }
  ~TcpClient() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  static std::vector<uint8_t> Framed(const std::string& name, uint16_t id) {
    auto q = dns::Message::NewQuery(name, dns::TypeA);
    q.SetId(id);
    return Framed(*q.Pack());
  }
  // A message behind its two-byte length.
  static std::vector<uint8_t> Framed(std::vector<uint8_t> m) {
    m.insert(m.begin(), {static_cast<uint8_t>(m.size() >> 8), static_cast<uint8_t>(m.size())});
    return m;
  }
  bool Send(const std::vector<uint8_t>& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }
  // The next reply within limit (a bound for a failing run); none on EOF.
  std::optional<std::vector<uint8_t>> Reply(std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (buf_.size() >= 2 && buf_.size() >= 2 + static_cast<size_t>(buf_[0] << 8 | buf_[1])) {
        size_t n = static_cast<size_t>(buf_[0] << 8 | buf_[1]);
        std::vector<uint8_t> m(buf_.begin() + 2, buf_.begin() + 2 + static_cast<ptrdiff_t>(n));
        buf_.erase(buf_.begin(), buf_.begin() + 2 + static_cast<ptrdiff_t>(n));
        return m;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      uint8_t b[4096];
      ssize_t n = ::recv(fd_, b, sizeof b, 0);
      if (n <= 0) return std::nullopt;
      buf_.insert(buf_.end(), b, b + n);
    }
  }
  // True once the server has closed the connection (it sent FIN or RST),
  // whether or not the client read what came before.
  bool ClosedByServer() const {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return true;
    return info.tcpi_state != TCP_ESTABLISHED;
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::vector<uint8_t> buf_;
};

uint16_t IdOf(const std::vector<uint8_t>& m) { return m.size() >= 2 ? static_cast<uint16_t>(m[0] << 8 | m[1]) : 0; }

// The wire form of q with a second OPT record (payload 1232, no options) at
// the end of its additional section.
std::vector<uint8_t> WithSecondOpt(const dns::Message& q) {
  auto w = *q.Pack();
  w.insert(w.end(), {0, 0, 41, 0x04, 0xd0, 0, 0, 0, 0, 0, 0});
  ++w[11];
  return w;
}

// dig asking with EDNS version 1 gets BADVERS over UDP and TCP, and a query
// with two OPT records FORMERR: the question and an OPT record of version 0,
// no answer, and nothing asked upstream. dig's usual query (version 0, its
// cookie, DO) is answered as before.
TEST_F(DnsProxyTest, EdnsVersionAboveZeroIsBadversAndTwoOptRecordsFormerr) {
  for (const std::string& transport : {"+notcp", "+tcp"}) {
    SCOPED_TRACE(transport);
    std::string out = Dig({transport, "+edns=1", "+noednsneg", "a.test", "A"});
    EXPECT_NE(out.find("status: BADVERS"), std::string::npos) << out;
    EXPECT_NE(out.find("QUERY: 1, ANSWER: 0, AUTHORITY: 0, ADDITIONAL: 1"), std::string::npos) << out;
    EXPECT_NE(out.find("EDNS: version: 0, flags:; udp: 1232"), std::string::npos) << out;
    EXPECT_NE(out.find(";a.test.\t\t\t\tIN\tA"), std::string::npos) << out;
  }
  auto q = dns::Message::NewQuery("a.test", dns::TypeA);
  q.SetId(777);
  q.SetEdnsUdpSize(1232);
  const auto twoOpt = WithSecondOpt(q);
  std::vector<std::optional<dns::Message>> replies;
  UdpClient udp("127.0.0.1");
  udp.SendWire(twoOpt);
  replies.push_back(udp.Answer());
  TcpClient tcp("127.0.0.1", "127.0.0.5", 53);
  ASSERT_TRUE(tcp.Send(TcpClient::Framed(twoOpt)));
  auto framed = tcp.Reply();
  ASSERT_TRUE(framed);
  auto parsed = dns::Message::Parse(*framed);
  replies.push_back(parsed ? std::optional<dns::Message>(std::move(*parsed)) : std::nullopt);
  for (const auto& r : replies) {
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Id(), 777);
    EXPECT_EQ(r->ExtendedRcode(), dns::RcodeFormatError);
    ASSERT_TRUE(r->FirstQuestion());
    EXPECT_EQ(r->FirstQuestion()->Name, "a.test.");
    EXPECT_EQ(r->Count(dns::Section::Answer), 0u);
    EXPECT_TRUE(r->HasEdns());
    EXPECT_EQ(r->EdnsVersion(), 0);
  }
  EXPECT_EQ(post_->For("a.test."), std::vector<std::string>{"<none>"});

  for (const std::string& transport : {"+notcp", "+tcp"}) {
    std::string out = Dig({transport, "+dnssec", "+cookie", "a.test", "A"});
    EXPECT_NE(out.find("status: NOERROR"), std::string::npos) << transport << "\n" << out;
    EXPECT_NE(out.find("EDNS: version: 0, flags: do; udp: 1232"), std::string::npos) << transport << "\n" << out;
    EXPECT_NE(out.find("10.1.0.1"), std::string::npos) << transport << "\n" << out;
  }
}

// Each query's path is logged at INFO with its id, before the pipeline's
// lines; the success line carries the upstream's round-trip time with its
// unit, the same text as the upstream's own line (not cut to whole
// milliseconds, which read "0s" below one).
TEST_F(DnsProxyTest, PathLinesAndRoundTripTime) {
  testutil::LogRecorder rec;
  rec.Attach(*proxy_->dlog, textlog::Level::INFO, "path-lines");
  UdpClient udp("127.0.0.1");
  udp.Send("a.test", 4242);
  ASSERT_TRUE(udp.Answer());
  TcpClient tcp("127.0.0.1", "127.0.0.5", 53);
  ASSERT_TRUE(tcp.Send(TcpClient::Framed("a.test", 4343)));
  ASSERT_TRUE(tcp.Reply());
  proxy_->dlog->Flush();
  const auto lines = rec.Lines();
  auto at = [&](const std::string& prefix) {
    auto it = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    return it == lines.end() ? std::string::npos : static_cast<size_t>(it - lines.begin());
  };
  auto rttOf = [&](size_t line, const std::string& after) {
    if (line == std::string::npos) return std::string("<no line>");
    const std::string& l = lines[line];
    auto from = l.find(after);
    if (from == std::string::npos) return std::string("<no rtt>");
    from += after.size();
    return l.substr(from, l.find(',', from) - from);
  };
  for (auto [net, id] : {std::pair<std::string, int>{"udp", 4242}, {"tcp", 4343}}) {
    SCOPED_TRACE(net);
    const std::string ids = "requestID:" + std::to_string(id);
    const size_t path = at("INFO " + net + " handler is handling dns request, " + ids);
    const size_t query = at("INFO received response, " + ids + ", ");
    const size_t success = at("INFO dns resolve success, " + ids + ", ");
    ASSERT_NE(path, std::string::npos) << rec.Text();
    EXPECT_EQ(lines[path], "INFO " + net + " handler is handling dns request, " + ids);
    ASSERT_NE(success, std::string::npos) << rec.Text();
    EXPECT_LT(path, query);
    EXPECT_LT(path, success);
    const std::string rtt = rttOf(success, "rtt:");
    EXPECT_EQ(rtt, rttOf(query, "rtt:")) << rec.Text();
    EXPECT_NE(rtt, "0s");
  }
}

// Replies written on a loop go out together once the loop's turn is done.
// A burst of queries from one client is answered whole, and a reply that
// cannot be sent (too big for a datagram) is told as failed, alone: the
// replies around it still go, and every query ends, so the server drains.
TEST(DnsProxyServer, RepliesOfOneTurnGoTogetherAndAFailedOneFailsAlone) {
  dnsproxy::ServerOptions o;
  o.network = "udp";
  o.address = "127.0.0.6:5330";
  auto server = dnsproxy::Server::New(o);
  ASSERT_FALSE(server->Bind());
  std::mutex mu;
  std::map<std::string, std::string> outcomes;  // name -> "" or the error
  server->SetAsyncHandler([&](std::shared_ptr<dnsproxy::ResponseWriter> w, std::vector<uint8_t> q,
                              std::function<void()> done) {
    auto m = dns::Message::Parse(q);
    std::string name = m && m->FirstQuestion() ? m->FirstQuestion()->Name : "";
    auto r = dnsproxy::HeaderReply(*dnsproxy::ParseHeader(q), 0);
    if (name.rfind("big", 0) == 0) r.resize(70000);
    w->WriteThen(r, [&, name, done](errors::Error err) {
      {
        std::lock_guard l(mu);
        outcomes[name] = err ? err.Message() : "";
      }
      done();
    });
  });
  std::thread serve([s = server] { EXPECT_FALSE(s->Serve()); });
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(5330);
  inet_pton(AF_INET, "127.0.0.6", &to.sin_addr);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  const int n = 60;
  std::set<uint16_t> expected;
  for (int i = 0; i < n; ++i) {
    bool big = i % 20 == 7;
    auto q = dns::Message::NewQuery((big ? "big" : "q") + std::to_string(i) + ".test", dns::TypeA);
    q.SetId(static_cast<uint16_t>(1000 + i));
    if (!big) expected.insert(static_cast<uint16_t>(1000 + i));
    auto wire = *q.Pack();
    ASSERT_EQ(::send(fd, wire.data(), wire.size(), 0), static_cast<ssize_t>(wire.size()));
  }
  std::set<uint16_t> answered;
  while (answered.size() < expected.size()) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    uint8_t buf[1500];
    ssize_t got = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GE(got, 12);
    answered.insert(static_cast<uint16_t>((buf[0] << 8) | buf[1]));
  }
  EXPECT_EQ(answered, expected);
  ASSERT_TRUE(Eventually([&] { return server->ActiveTasks() == 0; }));
  {
    std::lock_guard l(mu);
    ASSERT_EQ(outcomes.size(), size_t(n));
    for (auto& [name, err] : outcomes)
      EXPECT_EQ(err, name.rfind("big", 0) == 0 ? "write: Message too long" : "") << name;
  }
  EXPECT_FALSE(server->Shutdown(std::chrono::steady_clock::now() + 5s));
  serve.join();
  ::close(fd);
}

// A TCP server whose asynchronous handler answers at once with an empty
// NOERROR reply, except queries for names that begin with "slow", which it
// keeps until Release, and names that begin with "big", answered with a
// reply of 60000 bytes.
struct TcpWorld {
  std::shared_ptr<dnsproxy::Server> server;
  std::thread serve;
  std::mutex mu;
  std::vector<std::pair<std::shared_ptr<dnsproxy::ResponseWriter>, std::vector<uint8_t>>> held;
  std::vector<std::function<void()>> heldDone;
  std::atomic<int> handled{0};

  explicit TcpWorld(dnsproxy::ServerOptions o) {
    o.network = "tcp";
    server = dnsproxy::Server::New(o);
    if (auto err = server->Bind()) ADD_FAILURE() << err.Message();
    server->SetAsyncHandler([this](std::shared_ptr<dnsproxy::ResponseWriter> w, std::vector<uint8_t> q,
                                   std::function<void()> done) {
      ++handled;
      auto m = dns::Message::Parse(q);
      std::string name = m && m->FirstQuestion() ? m->FirstQuestion()->Name : "";
      if (name.rfind("slow", 0) == 0) {
        std::lock_guard l(mu);
        held.emplace_back(std::move(w), std::move(q));
        heldDone.push_back(std::move(done));
        return;
      }
      auto h = dnsproxy::ParseHeader(q);
      auto r = dnsproxy::HeaderReply(*h, 0);
      if (name.rfind("big", 0) == 0) r.resize(60000);
      (void)w->Write(r);
      done();
    });
    serve = std::thread([s = server] { EXPECT_FALSE(s->Serve()); });
  }
  ~TcpWorld() {
    Release();
    (void)server->Shutdown(std::chrono::steady_clock::now() + 5s);
    serve.join();
    EXPECT_TRUE(Eventually([&] { return server->ActiveTasks() == 0; }, 10s));
  }
  size_t Held() {
    std::lock_guard l(mu);
    return held.size();
  }
  // Answers the held queries from this thread, as a hook on a pool would.
  void Release() {
    std::vector<std::pair<std::shared_ptr<dnsproxy::ResponseWriter>, std::vector<uint8_t>>> h;
    std::vector<std::function<void()>> d;
    {
      std::lock_guard l(mu);
      h.swap(held);
      d.swap(heldDone);
    }
    for (size_t i = 0; i < h.size(); ++i) {
      (void)h[i].first->Write(dnsproxy::HeaderReply(*dnsproxy::ParseHeader(h[i].second), 0));
      d[i]();
    }
  }
};

// Queries sent on one connection without waiting are all answered, each
// once; a slow one does not hold up those behind it, whose replies come
// first, and at most maxQueriesPerConn are taken at once.
TEST(DnsProxyTcp, PipelinedQueriesAreAllAnsweredAsTheyComplete) {
  dnsproxy::ServerOptions o;
  o.address = "127.0.0.6:5320";
  o.maxQueriesPerConn = 8;
  TcpWorld world(o);
  TcpClient c("127.0.0.7", "127.0.0.6", 5320);
  // 3 slow queries among 300: the slow ones stay in flight, the others
  // pass them.
  std::vector<uint8_t> all;
  for (uint16_t id = 1; id <= 300; ++id) {
    auto f = TcpClient::Framed((id % 100 == 0 ? "slow" : "q") + std::to_string(id) + ".test", id);
    all.insert(all.end(), f.begin(), f.end());
  }
  ASSERT_TRUE(c.Send(all));
  std::set<uint16_t> got;
  for (int i = 0; i < 297; ++i) {
    auto r = c.Reply();
    ASSERT_TRUE(r) << "after " << i << " replies";
    EXPECT_NE(IdOf(*r) % 100, 0) << "a slow query was answered before its release";
    EXPECT_TRUE(got.insert(IdOf(*r)).second) << "answered twice: " << IdOf(*r);
  }
  EXPECT_EQ(world.Held(), 3u);
  world.Release();
  for (int i = 0; i < 3; ++i) {
    auto r = c.Reply();
    ASSERT_TRUE(r);
    EXPECT_TRUE(got.insert(IdOf(*r)).second) << "answered twice: " << IdOf(*r);
  }
  EXPECT_EQ(got.size(), 300u);
  EXPECT_EQ(world.handled.load(), 300);

  // With every slot of the connection held by slow queries, the next query
  // waits unread until one of them ends.
  std::vector<uint8_t> slow;
  for (uint16_t id = 1001; id <= 1008; ++id) {
    auto f = TcpClient::Framed("slow" + std::to_string(id) + ".test", id);
    slow.insert(slow.end(), f.begin(), f.end());
  }
  ASSERT_TRUE(c.Send(slow));
  ASSERT_TRUE(Eventually([&] { return world.Held() == 8; }));
  ASSERT_TRUE(c.Send(TcpClient::Framed("after.test", 2000)));
  EXPECT_FALSE(c.Reply(300ms)) << "a ninth query was taken while eight were in flight";
  EXPECT_EQ(world.handled.load(), 308);
  world.Release();
  std::set<uint16_t> rest;
  for (int i = 0; i < 9; ++i) {
    auto r = c.Reply();
    ASSERT_TRUE(r) << i;
    rest.insert(IdOf(*r));
  }
  EXPECT_EQ(rest.size(), 9u);
  EXPECT_TRUE(rest.count(2000));
}

// Clients that stop halfway through a message, never send one, or never read
// their replies hold up no one and are closed at their time-outs; the
// connection of the one that does not read is closed before its replies fill
// the process's memory.
TEST(DnsProxyTcp, StuckClientsAreClosedAtTheirTimeOut) {
  dnsproxy::ServerOptions o;
  o.address = "127.0.0.6:5321";
  o.readTimeout = o.idleTimeout = o.writeTimeout = 500ms;
  TcpWorld world(o);
  TcpClient halfPrefix("127.0.0.7", "127.0.0.6", 5321);
  ASSERT_TRUE(halfPrefix.Send({0x00}));
  TcpClient halfBody("127.0.0.7", "127.0.0.6", 5321);
  auto f = TcpClient::Framed("half.test", 1);
  f.resize(f.size() / 2);
  ASSERT_TRUE(halfBody.Send(f));
  TcpClient silent("127.0.0.7", "127.0.0.6", 5321);
  // Replies of 60000 bytes to a client with a small receive buffer that
  // reads none of them.
  TcpClient deaf("127.0.0.8", "127.0.0.6", 5321, 4096);
  std::vector<uint8_t> many;
  for (uint16_t id = 1; id <= 200; ++id) {
    auto b = TcpClient::Framed("big" + std::to_string(id) + ".test", id);
    many.insert(many.end(), b.begin(), b.end());
  }
  ASSERT_TRUE(deaf.Send(many));
  // Meanwhile another client is answered.
  for (int i = 0; i < 5; ++i) {
    TcpClient ok("127.0.0.9", "127.0.0.6", 5321);
    ASSERT_TRUE(ok.Send(TcpClient::Framed("ok.test", static_cast<uint16_t>(100 + i))));
    auto r = ok.Reply();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(IdOf(*r), 100 + i);
  }
  for (auto* c : {&halfPrefix, &halfBody, &silent, &deaf})
    EXPECT_TRUE(Eventually([&] { return c->ClosedByServer(); }, 10s)) << "client " << c->fd() << " still open";
  // The deaf one with a reset: what it did not take is dropped.
  tcp_info info{};
  socklen_t len = sizeof info;
  ASSERT_EQ(::getsockopt(deaf.fd(), IPPROTO_TCP, TCP_INFO, &info, &len), 0);
  EXPECT_EQ(info.tcpi_state, TCP_CLOSE);
  // Only some of the deaf client's queries were taken: reading stopped once
  // its replies piled up.
  EXPECT_LT(world.handled.load(), 200 + 5);
  EXPECT_TRUE(Eventually([&] { return world.server->ActiveTasks() == 0; }));
}

// Connections take no thread each: hundreds of them, each answered once and
// then held open, leave the process's thread count where it was.
TEST(DnsProxyTcp, ConnectionsTakeNoThreadEach) {
  dnsproxy::ServerOptions o;
  o.address = "127.0.0.6:5322";
  o.maxConnsPerClient = 64;
  o.readTimeout = o.idleTimeout = 60s;
  TcpWorld world(o);
  {
    // The loops start on first use: not counted.
    TcpClient warm("127.0.0.7", "127.0.0.6", 5322);
    ASSERT_TRUE(warm.Send(TcpClient::Framed("warm.test", 1)));
    ASSERT_TRUE(warm.Reply());
  }
  const size_t before = vek::testutil::ThreadCount();
  std::vector<std::unique_ptr<TcpClient>> clients;
  for (int i = 0; i < 256; ++i) {
    clients.push_back(std::make_unique<TcpClient>("127.0.3." + std::to_string(1 + i % 8), "127.0.0.6", 5322));
    ASSERT_TRUE(clients.back()->Send(TcpClient::Framed("t.test", static_cast<uint16_t>(i))));
  }
  for (auto& c : clients) ASSERT_TRUE(c->Reply());
  EXPECT_EQ(world.server->ActiveTasks(), 256u);
  EXPECT_LE(vek::testutil::ThreadCount(), before + 2);
  EXPECT_EQ(world.server->EvictedConnections(), 0u);
}

// A client that sends a hundred queries on one TCP connection without
// waiting gets every answer, each with its own id, the proxy asking dnsmasq
// over TCP from the loops.
TEST_F(DnsProxyTest, PipelinedTcpQueriesAreAllAnswered) {
  TcpClient c("127.0.0.7", "127.0.0.5", 53);
  std::vector<uint8_t> all;
  for (uint16_t id = 1; id <= 100; ++id) {
    // Few enough queries of one name that flow control lets them all pass.
    auto f = TcpClient::Framed(id % 10 == 0 ? "a.test" : "n" + std::to_string(id) + ".test", id);
    all.insert(all.end(), f.begin(), f.end());
  }
  ASSERT_TRUE(c.Send(all));
  std::set<uint16_t> got;
  for (int i = 0; i < 100; ++i) {
    auto r = c.Reply();
    ASSERT_TRUE(r) << "after " << i << " replies";
    auto m = dns::Message::Parse(*r);
    ASSERT_TRUE(m);
    EXPECT_TRUE(got.insert(m->Id()).second) << "answered twice: " << m->Id();
    if (m->Id() % 10 == 0) {
      ASSERT_EQ(m->Count(dns::Section::Answer), 1u) << m->Id();
      EXPECT_NE(m->Answer()[0].String().find("10.1.0.1"), std::string::npos);
    }
  }
  EXPECT_EQ(got.size(), 100u);
}

// TCP clients take no thread of the proxy's, nor do its exchanges with the
// upstream over TCP: a hundred connections, each answered and then held
// open, leave the process's thread count where it was.
TEST_F(DnsProxyTest, TcpClientsTakeNoThreadEach) {
  auto [ctx, cancel] = context::WithCancel(context::Background());
  auto p = NewProxy(ctx, nullptr);
  p->postDnsHandler = nullptr;  // a hook that may wait runs on the hook pool
  p->listenAddress = "127.0.0.5:5353";
  ASSERT_FALSE(p->Listen());
  std::thread runner([p] { p->Start(); });
  {
    TcpClient warm("127.0.0.7", "127.0.0.5", 5353);
    ASSERT_TRUE(warm.Send(TcpClient::Framed("a.test", 1)));
    ASSERT_TRUE(warm.Reply());
  }
  const size_t before = vek::testutil::ThreadCount();
  std::vector<std::unique_ptr<TcpClient>> clients;
  for (int i = 0; i < 100; ++i) {
    clients.push_back(std::make_unique<TcpClient>("127.0.4." + std::to_string(1 + i % 4), "127.0.0.5", 5353));
    ASSERT_TRUE(clients.back()->Send(TcpClient::Framed("n" + std::to_string(i) + ".test", static_cast<uint16_t>(i))));
  }
  for (auto& c : clients) ASSERT_TRUE(c->Reply());
  EXPECT_LE(vek::testutil::ThreadCount(), before + 2);
  clients.clear();
  cancel();
  runner.join();
}

}  // namespace
