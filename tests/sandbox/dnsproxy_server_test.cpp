// The DNS proxy on 127.0.0.5:53 as its clients meet it: kdig and dig over UDP
// and TCP, dnsmasq as the upstream on another loopback address, and a small
// crafted upstream where a reply must carry records dnsmasq never sends.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/dns/flowcontrol.h"
#include "common/dns/message.h"
#include "common/dns/upstream.h"
#include "common/dnsproxy/proxy.h"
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

// A UDP server that answers every A query for crafted.test. with a CNAME
// to t.crafted.test., an A record of the target, and an A record of an
// unrelated name.
class CraftedUpstream {
 public:
  CraftedUpstream() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    inet_pton(AF_INET, kCrafted.c_str(), &a.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "bind crafted upstream";
    timeval tv{0, 100'000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] { loop(); });
  }
  ~CraftedUpstream() {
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
      if (!q) continue;
      auto r = dns::NewReply(*q, 0);
      std::string name = q->FirstQuestion()->Name;
      for (const std::string& text : std::vector<std::string>{name + " 60 IN CNAME t." + name,
                                                               "t." + name + " 60 IN A 10.9.0.1",
                                                               "unrelated.test. 60 IN A 10.66.0.1"})
        r.AddRecord(dns::Section::Answer, *dns::Record::FromString(text));
      auto wire = r.Pack();
      sendto(fd_, wire->data(), wire->size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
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
