// The URL-filtering local proxy against real peers: curl as the browser, an
// openssl s_server and a Python HTTP server in a remote namespace as origins,
// and the agent stand-in (TLS, bearer token) as the gateway agent.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "base/context/context.h"
#include "gopkg/local_proxy/local_proxy.h"
#include "gopkg/vek_proxy/vek_proxy.h"
#include "tests/common/net_test_util.h"
#include "tests/sandbox/harness/agent_standin.h"
#include "tests/sandbox/harness/command.h"
#include "tests/sandbox/harness/remote_host.h"
#include "tests/sandbox/harness/test_certs.h"
#include "tests/unit/eventually.h"

namespace {

namespace lp = vek::local_proxy;
using namespace std::chrono_literals;
using vek::testutil::FreePort;
using vek::testutil::ListenLoopback;
using vek::testutil::ReadFor;
using vek::testutil::SendAll;
int Connect(uint16_t port) { return vek::testutil::ConnectLoopback(port); }

constexpr const char* kToken = "device-token-5Qx";

// Routes every host to the agent except those listed as served.
class Decision : public lp::PreProxyHandler {
 public:
  explicit Decision(std::set<std::string> served) : served_(std::move(served)) {}
  lp::Action CheckProxyToTarget(const std::string& host) override {
    return served_.count(host) ? lp::kActionTarget : lp::kActionChain;
  }
  lp::Action InsecureCheckProxyToTarget(const std::string& host) override {
    return served_.count(host) ? lp::kActionTargetInsecure : lp::kActionChainInsecure;
  }

 private:
  std::set<std::string> served_;
};

void Send(int fd, const std::string& s) { ASSERT_TRUE(SendAll(fd, s)); }

// A plain TCP peer on loopback: records what it receives and answers with
// `greeting` at once, then echoes.
class EchoPeer {
 public:
  explicit EchoPeer(std::string greeting = "") : greeting_(std::move(greeting)) {
    fd_ = ListenLoopback(port_);
    thread_ = std::thread([this] {
      for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        workers_.emplace_back([this, c] {
          if (!greeting_.empty()) (void)!write(c, greeting_.data(), greeting_.size());
          char buf[65536];
          for (;;) {
            ssize_t n = read(c, buf, sizeof buf);
            if (n <= 0) break;
            {
              std::lock_guard lock(mu_);
              received_.append(buf, n);
            }
            (void)!write(c, buf, n);
          }
          close(c);
        });
      }
    });
  }
  ~EchoPeer() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    for (auto& w : workers_) w.join();
    close(fd_);
  }
  uint16_t Port() const { return port_; }
  std::string Received() {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  std::string greeting_;
  int fd_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::vector<std::thread> workers_;
  std::mutex mu_;
  std::string received_;
};

class LocalProxyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    suite_ = new Suite;
    ASSERT_FALSE(sandbox::MakeCerts(suite_->certs, "localhost"));
    // The agent's certificate chains to the system trust store.
    ASSERT_TRUE(sandbox::Check({"mount", "--bind", suite_->certs.ca, "/etc/ssl/certs/ca-certificates.crt"}));
    auto origin = sandbox::RemoteHost::Create("lporigin", "198.18.7.1/24", "198.18.7.2/24");
    ASSERT_TRUE(origin) << origin.error().Message();
    suite_->origin = std::move(*origin);
    suite_->www = suite_->certs.dir + "/www";
    ASSERT_TRUE(sandbox::Check({"mkdir", "-p", suite_->www}));
    std::ofstream(suite_->www + "/hello.txt") << "hello from the origin\n";
    ASSERT_TRUE(sandbox::Check({"dd", "if=/dev/urandom", "of=" + suite_->www + "/big.bin", "bs=1M", "count=64"}));
    auto tls = sandbox::Process::Start(suite_->origin->Command(
        {"openssl", "s_server", "-www", "-quiet", "-accept", "443", "-cert", suite_->certs.serverCert, "-key",
         suite_->certs.serverKey}));
    ASSERT_TRUE(tls);
    suite_->tlsOrigin = std::make_unique<sandbox::Process>(std::move(*tls));
    auto web = sandbox::Process::Start(suite_->origin->Command(
        {"/usr/bin/python3", "-m", "http.server", "80", "--bind", "198.18.7.2", "--directory", suite_->www}));
    ASSERT_TRUE(web);
    suite_->webOrigin = std::make_unique<sandbox::Process>(std::move(*web));
    for (int i = 0; i < 100; ++i) {
      auto a = sandbox::Run({"curl", "-s", "-o", "/dev/null", "http://198.18.7.2/hello.txt"});
      auto b = sandbox::Run({"curl", "-sk", "-o", "/dev/null", "https://198.18.7.2/"});
      if (a && a->Ok() && b && b->Ok()) return;
      std::this_thread::sleep_for(100ms);
    }
    FAIL() << "origins did not come up";
  }
  static void TearDownTestSuite() {
    // Tunnel threads may still log after a test ends: the logger outlives
    // them all.
    delete suite_;
  }

  void SetUp() override {
    log_ = vek::testutil::LastingLogger();
    rec_.Attach(*log_);
  }

  void StartAgent(sandbox::AgentStandinOptions o = {}) {
    o.certFile = suite_->certs.serverCert;
    o.keyFile = suite_->certs.serverKey;
    if (o.expectedToken.empty()) o.expectedToken = kToken;
    auto a = sandbox::AgentStandin::Start(std::move(o));
    ASSERT_TRUE(a) << a.error().Message();
    agent_ = std::move(*a);
  }

  void StartProxy(std::shared_ptr<lp::PreProxyHandler> pre, std::string agentAddress = "") {
    port_ = FreePort();
    if (agentAddress.empty()) agentAddress = "localhost:" + std::to_string(agent_->Port());
    proxy_ = lp::NewLocalProxy("127.0.0.1:" + std::to_string(port_), agentAddress, std::move(pre), kToken, log_);
    ASSERT_FALSE(proxy_->Run());
  }

  std::string ProxyURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<std::string> Log() { return rec_.Lines(); }
  bool Logged(const std::string& text) { return rec_.Logged(text); }
  void TearDown() override {
    if (HasFailure()) {
      for (const auto& l : Log()) std::printf("log: %s\n", l.c_str());
    }
  }
  void ExpectTokenNeverLogged() {
    for (const auto& l : Log()) EXPECT_EQ(l.find(kToken), std::string::npos) << l;
  }

  // The reply to one raw request that asks for the connection to close.
  std::string Exchange(const std::string& request) { return vek::testutil::Exchange(port_, request); }

  struct Suite {
    sandbox::Certs certs;
    std::unique_ptr<sandbox::RemoteHost> origin;
    std::string www;
    std::unique_ptr<sandbox::Process> tlsOrigin, webOrigin;
  };
  static inline Suite* suite_ = nullptr;

  vek::testutil::LogRecorder rec_;
  std::shared_ptr<textlog::Logger> log_;
  std::unique_ptr<sandbox::AgentStandin> agent_;
  std::unique_ptr<lp::LocalProxy> proxy_;
  uint16_t port_ = 0;
};

TEST_F(LocalProxyTest, ConnectThroughAgentCarriesTokenOnlyToAgent) {
  StartAgent();
  StartProxy(std::make_shared<Decision>(std::set<std::string>{}));
  auto r = sandbox::Check({"curl", "-sSk", "-x", ProxyURL(), "--proxy-header", "Proxy-Authorization: Bearer stolen",
                           "https://198.18.7.2/"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_NE(r->find("s_server"), std::string::npos) << *r;
  auto seen = agent_->Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].requestLine, "CONNECT 198.18.7.2:443 HTTP/1.1");
  EXPECT_EQ(seen[0].authorization, std::string("Bearer ") + kToken);
  EXPECT_EQ(seen[0].head.find("stolen"), std::string::npos) << "a client header reached the agent";
  EXPECT_TRUE(Logged("[cid-1] CONNECT to 198.18.7.2:443"));
  EXPECT_TRUE(Logged("[cid-1] proxying 198.18.7.2:443 through swg-agent:localhost:"));
  EXPECT_TRUE(Logged("[cid-1] response status code was 200 as expected"));
  EXPECT_TRUE(Logged("[cid-1] all done"));
  ExpectTokenNeverLogged();
}

// Each request through the agent is a connection of its own; after the
// first, each resumes the TLS session instead of a full handshake.
TEST_F(LocalProxyTest, RequestsThroughTheAgentResumeItsSession) {
  StartAgent();
  StartProxy(std::make_shared<Decision>(std::set<std::string>{}));
  for (int i = 0; i < 3; ++i) {
    auto r = sandbox::Check({"curl", "-sSk", "-x", ProxyURL(), "https://198.18.7.2/"});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_NE(r->find("s_server"), std::string::npos) << *r;
  }
  auto seen = agent_->Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_FALSE(seen[0].resumed);
  EXPECT_TRUE(seen[1].resumed);
  EXPECT_TRUE(seen[2].resumed);
}

TEST_F(LocalProxyTest, RoadsFollowTheDecision) {
  StartAgent();
  // Served hosts go direct; the others through the agent; without a decision
  // everything goes direct.
  struct Case {
    std::shared_ptr<lp::PreProxyHandler> pre;
    std::string url;
    size_t agentRequests;
    std::string agentLine;
  } cases[] = {
      {std::make_shared<Decision>(std::set<std::string>{"198.18.7.2"}), "https://198.18.7.2/", 0, ""},
      {nullptr, "https://198.18.7.2/", 0, ""},
      {nullptr, "http://198.18.7.2/hello.txt", 0, ""},
      {std::make_shared<Decision>(std::set<std::string>{}), "http://198.18.7.2/hello.txt", 1,
       "CONNECT 198.18.7.2:80 HTTP/1.1"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.url);
    StartAgent();
    StartProxy(c.pre);
    auto r = sandbox::Check({"curl", "-sSk", "-x", ProxyURL(), c.url});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(r->find("s_server") != std::string::npos || r->find("hello from the origin") != std::string::npos);
    auto seen = agent_->Requests();
    ASSERT_EQ(seen.size(), c.agentRequests);
    if (!seen.empty()) {
      EXPECT_EQ(seen[0].requestLine, c.agentLine);
    }
    ASSERT_FALSE(proxy_->Stop());
  }
  ExpectTokenNeverLogged();
}

TEST_F(LocalProxyTest, AgentFailuresAnswer502) {
  uint16_t closedPort = FreePort();
  struct Case {
    std::string name;
    unsigned agentStatus;  // 0: the agent relays; ~0u: no agent at all
    std::string token;
    std::string request;
    std::string want;
  } cases[] = {
      {"agent down", ~0u, kToken, "CONNECT 198.18.7.2:443 HTTP/1.1\r\nConnection: close\r\n\r\n",
       "swg agent (localhost) is unreachable\n"},
      {"wrong token", 0, "another", "CONNECT 198.18.7.2:443 HTTP/1.1\r\nConnection: close\r\n\r\n",
       "upstream response code 407\n"},
      {"agent refuses", 503, kToken, "CONNECT 198.18.7.2:443 HTTP/1.1\r\nConnection: close\r\n\r\n",
       "upstream response code 503\n"},
      {"plain, wrong token", 0, "another", "GET http://198.18.7.2/hello.txt HTTP/1.1\r\nConnection: close\r\n\r\n",
       "upstream response code 407\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string address;
    if (c.agentStatus == ~0u) {
      address = "localhost:" + std::to_string(closedPort);
    } else {
      sandbox::AgentStandinOptions o;
      o.status = c.agentStatus;
      o.expectedToken = c.token;
      StartAgent(o);
    }
    StartProxy(std::make_shared<Decision>(std::set<std::string>{}), address);
    std::string reply = Exchange(c.request);
    EXPECT_EQ(reply.rfind("HTTP/1.1 502", 0), 0u) << reply;
    EXPECT_NE(reply.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
    EXPECT_NE(reply.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos);
    EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), c.want);
    ASSERT_FALSE(proxy_->Stop());
  }
  EXPECT_TRUE(Logged("response body: agent says 407"));
  ExpectTokenNeverLogged();
}

TEST_F(LocalProxyTest, EarlyBytesArriveFirstInBothDirections) {
  EchoPeer peer;
  sandbox::AgentStandinOptions o;
  o.afterHead = "AGENT-EARLY|";
  o.dialOverride = "127.0.0.1:" + std::to_string(peer.Port());
  StartAgent(o);
  StartProxy(std::make_shared<Decision>(std::set<std::string>{"127.0.0.1"}));
  // Chained: what the agent sends behind its 200 comes first; what the client
  // sends behind its CONNECT reaches the destination first.
  {
    int fd = Connect(port_);
    Send(fd, "CONNECT far.example:7 HTTP/1.1\r\nHost: far.example:7\r\n\r\nCLIENT-EARLY|");
    std::string head = "HTTP/1.1 200 OK\r\n\r\n";
    std::string want = head + "AGENT-EARLY|CLIENT-EARLY|";
    std::string got = ReadFor(fd, 5s, want.size());
    EXPECT_EQ(got, want);
    Send(fd, "later");
    EXPECT_EQ(ReadFor(fd, 5s, 5), "later");
    close(fd);
    EXPECT_EQ(agent_->Requests().at(0).requestLine, "CONNECT far.example:7 HTTP/1.1");
  }
  // Direct.
  {
    int fd = Connect(port_);
    std::string target = "127.0.0.1:" + std::to_string(peer.Port());
    Send(fd, "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\nDIRECT-EARLY|");
    std::string want = "HTTP/1.1 200 OK\r\n\r\nDIRECT-EARLY|";
    EXPECT_EQ(ReadFor(fd, 5s, want.size()), want);
    // Half-close: the client's end of stream reaches the destination, which
    // still answers.
    shutdown(fd, SHUT_WR);
    EXPECT_EQ(ReadFor(fd, 5s), "");
    close(fd);
  }
  for (int i = 0; i < 50 && peer.Received().find("DIRECT-EARLY|") == std::string::npos; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(peer.Received().rfind("CLIENT-EARLY|", 0), 0u) << peer.Received();
  EXPECT_NE(peer.Received().find("DIRECT-EARLY|"), std::string::npos);
}

TEST_F(LocalProxyTest, RequestsWithoutDestinationGet403) {
  StartProxy(nullptr, "localhost:1");
  for (std::string req : {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
                          "CONNECT :443 HTTP/1.1\r\nConnection: close\r\n\r\n"}) {
    std::string reply = Exchange(req);
    EXPECT_EQ(reply.rfind("HTTP/1.1 403", 0), 0u) << reply;
    EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), "VLM ITP\n");
  }
  EXPECT_TRUE(Logged("[cid-1] no domain to connect to"));
  EXPECT_TRUE(Logged("[cid-2] no domain to connect to"));
}

TEST_F(LocalProxyTest, TakenPortFailsRun) {
  EchoPeer taken;
  auto p = lp::NewLocalProxy("127.0.0.1:" + std::to_string(taken.Port()), "localhost:1", nullptr, kToken, log_);
  auto err = p->Run();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("Address already in use"), std::string::npos) << err.Message();
  EXPECT_TRUE(Logged("failed to start HTTP connect listener, "));
  // Nothing runs, so Stop has nothing to close.
  EXPECT_FALSE(p->Stop());
  EXPECT_TRUE(Logged("HTTP server was not initialized, just return"));
}

TEST_F(LocalProxyTest, StopKeepsOpenTunnels) {
  EchoPeer peer;
  StartProxy(nullptr, "localhost:1");
  int tunnel = Connect(port_);
  std::string target = "127.0.0.1:" + std::to_string(peer.Port());
  Send(tunnel, "CONNECT " + target + " HTTP/1.1\r\n\r\n");
  ASSERT_EQ(ReadFor(tunnel, 5s, 19), "HTTP/1.1 200 OK\r\n\r\n");
  int idle = Connect(port_);  // a client connection not taken over
  Send(idle, "GET http://198.18.7.2/hello.txt HTTP/1.1\r\nHost: 198.18.7.2\r\n\r\n");
  ASSERT_NE(ReadFor(idle, 5s, 200).find("hello from the origin"), std::string::npos);
  ASSERT_FALSE(proxy_->Stop());
  EXPECT_TRUE(Logged("HTTP server closed"));
  EXPECT_EQ(Connect(port_), -1) << "new connections are refused";
  EXPECT_EQ(ReadFor(idle, 2s), "") << "a connection not taken over is closed";
  Send(tunnel, "still there");
  EXPECT_EQ(ReadFor(tunnel, 5s, 11), "still there");
  close(tunnel);
  close(idle);
  EXPECT_FALSE(proxy_->Stop());  // a second Stop finds no server
}

TEST_F(LocalProxyTest, PlainRequestsStreamAndDropHopByHopFields) {
  // The origin is a small script on loopback: it records the request and
  // answers with fields that must not reach the client.
  std::string dir = suite_->certs.dir;
  std::string script = dir + "/origin.py";
  std::ofstream(script) << R"(import socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(4)
print("ready", flush=True)
while True:
    c, _ = s.accept(); data = b""
    while b"\r\n\r\n" not in data:
        data += c.recv(65536)
    head, _, body = data.partition(b"\r\n\r\n")
    while not body.endswith(b"0\r\n\r\n") and b"content-length" not in head.lower():
        body += c.recv(65536)
    open(sys.argv[2], "ab").write(head + b"\r\n\r\n" + body + b"\n====\n")
    c.sendall(b"HTTP/1.1 200 OK\r\nconnection: close, x-origin-secret\r\nx-origin-secret: 1\r\nkeep-alive: timeout=5\r\nx-kept: yes\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n")
    c.close()
)";
  uint16_t originPort = FreePort();
  std::string record = dir + "/origin.log";
  auto origin = sandbox::Process::Start({"/usr/bin/python3", script, std::to_string(originPort), record});
  ASSERT_TRUE(origin);
  sandbox::AgentStandinOptions o;
  o.dialOverride = "127.0.0.1:" + std::to_string(originPort);
  StartAgent(o);
  for (int i = 0; i < 200 && origin->Output().find("ready") == std::string::npos; ++i) std::this_thread::sleep_for(25ms);
  struct Case {
    std::string name;
    std::shared_ptr<lp::PreProxyHandler> pre;
    bool forwardedFor;
  } cases[] = {
      {"direct", nullptr, true},
      {"through the agent", std::make_shared<Decision>(std::set<std::string>{}), false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(record.c_str());
    StartProxy(c.pre);
    std::string url = "http://127.0.0.1:" + std::to_string(originPort) + "/up?q=1";
    auto r = sandbox::Check({"curl", "-m", "10", "-sS", "-D", "-", "-x", ProxyURL(), "--proxy-header",
                             "Proxy-Authorization: Basic c2VjcmV0", "-H", "Connection: x-client-secret",
                             "-H", "X-Client-Secret: 1", "-H", "Transfer-Encoding: chunked", "--data-binary",
                             "@" + suite_->www + "/hello.txt", url});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_NE(r->find("X-Kept: yes"), std::string::npos) << *r;
    EXPECT_EQ(r->find("X-Origin-Secret"), std::string::npos) << *r;
    EXPECT_EQ(r->find("Keep-Alive"), std::string::npos) << *r;
    EXPECT_NE(r->find("\r\n\r\nhello"), std::string::npos) << *r;
    std::ifstream in(record);
    std::string seen((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(seen.rfind("POST /up?q=1 HTTP/1.1\r\n", 0), 0u) << seen;
    EXPECT_NE(seen.find("Host: 127.0.0.1:" + std::to_string(originPort)), std::string::npos) << seen;
    EXPECT_EQ(seen.find("c2VjcmV0"), std::string::npos) << seen;
    EXPECT_EQ(seen.find(kToken), std::string::npos) << seen;
    EXPECT_EQ(seen.find("X-Client-Secret"), std::string::npos) << seen;
    EXPECT_NE(seen.find("hello from the origin"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("X-Forwarded-For: 127.0.0.1") != std::string::npos, c.forwardedFor) << seen;
    ASSERT_FALSE(proxy_->Stop());
  }
  ExpectTokenNeverLogged();
}

// An origin that answers the first part of its reply body at once and the
// rest only when told: a proxy that waits for the whole body never delivers
// the first part in time. It records the request body as it arrives.
class TrickleOrigin {
 public:
  TrickleOrigin() {
    fd_ = ListenLoopback(port_);
    thread_ = std::thread([this] {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string got;
      char buf[4096];
      while (got.find("first-part-of-request") == std::string::npos) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, n);
      }
      {
        std::lock_guard lock(mu_);
        request_ = got;
      }
      std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\nfirst-part|";
      (void)!write(c, head.data(), head.size());
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, 10s, [this] { return release_; });
      (void)!write(c, "rest-part", 9);
      lock.unlock();
      ReadFor(c, 1s);
      close(c);
    });
  }
  ~TrickleOrigin() {
    Release();
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  uint16_t Port() const { return port_; }
  void Release() {
    std::lock_guard lock(mu_);
    release_ = true;
    cv_.notify_all();
  }
  std::string Request() {
    std::lock_guard lock(mu_);
    return request_;
  }

 private:
  int fd_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool release_ = false;
  std::string request_;
};

TEST_F(LocalProxyTest, BodiesStreamBothWays) {
  struct Case {
    std::string name;
    bool chained;
  } cases[] = {{"direct", false}, {"through the agent", true}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrickleOrigin origin;
    sandbox::AgentStandinOptions o;
    o.dialOverride = "127.0.0.1:" + std::to_string(origin.Port());
    StartAgent(o);
    StartProxy(c.chained ? std::make_shared<Decision>(std::set<std::string>{}) : nullptr);
    int fd = Connect(port_);
    std::string url = "http://127.0.0.1:" + std::to_string(origin.Port()) + "/";
    // The request body's first part goes out before its end is even written.
    Send(fd, "POST " + url + " HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nfirst-part-of-request");
    std::string early = ReadFor(fd, 3s, 200);
    EXPECT_NE(early.find("\r\n\r\nfirst-part|"), std::string::npos) << early;
    EXPECT_EQ(early.find("rest-part"), std::string::npos);
    EXPECT_NE(origin.Request().find("first-part-of-request"), std::string::npos);
    origin.Release();
    EXPECT_EQ(ReadFor(fd, 3s, 9), "rest-part");
    close(fd);
    ASSERT_FALSE(proxy_->Stop());
  }
}

sandbox::RunOptions LongRun() {
  sandbox::RunOptions o;
  o.timeout = 60s;
  return o;
}

// A number from /proc/self/status ("VmRSS:" in KiB, "Threads:"), -1 without it.
long StatusField(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  }
  return -1;
}

long RSSKiB() { return StatusField("VmRSS:"); }

TEST_F(LocalProxyTest, LargeBodyStreamsThroughAgent) {
  StartAgent();
  StartProxy(std::make_shared<Decision>(std::set<std::string>{}));
  long before = RSSKiB();
  auto r = sandbox::Check({"curl", "-sS", "-o", "/dev/null", "-w", "%{size_download}", "-x", ProxyURL(),
                           "http://198.18.7.2/big.bin"},
                          LongRun());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, std::to_string(64 << 20));
  long after = RSSKiB();
  std::printf("64 MiB reply through the agent: RSS %ld KiB before, %ld KiB after\n", before, after);
}

TEST_F(LocalProxyTest, HostileClientsHoldOnlyTheirOwnConnections) {
  StartAgent();
  StartProxy(nullptr, "localhost:1");
  // A head beyond the limit is refused, not buffered.
  {
    int fd = Connect(port_);
    std::string huge = "GET http://198.18.7.2/ HTTP/1.1\r\nX-Fill: " + std::string(200 * 1024, 'a');
    (void)!write(fd, huge.data(), huge.size());
    std::string reply = ReadFor(fd, 5s);
    EXPECT_EQ(reply.rfind("HTTP/1.1 431", 0), 0u) << reply.substr(0, 100);
    close(fd);
  }
  // Slow clients that never finish their heads, more than the descriptors
  // left to this process; the proxy waits for descriptors to come free and
  // serves again once they do.
  std::string script = suite_->certs.dir + "/slow.py";
  std::ofstream(script) << R"(import socket, sys, time
conns = []
for i in range(int(sys.argv[2])):
    try:
        s = socket.create_connection(("127.0.0.1", int(sys.argv[1]))); s.send(b"GET http://x/ HTTP/1.1\r\n"); conns.append(s)
    except OSError:
        pass
print(len(conns), flush=True)
while True:
    for s in conns:
        try: s.send(b"X: y\r\n")
        except OSError: pass
    time.sleep(0.2)
)";
  rlimit old{};
  getrlimit(RLIMIT_NOFILE, &old);
  auto slow = sandbox::Process::Start({"/usr/bin/python3", script, std::to_string(port_), "300"});
  ASSERT_TRUE(slow);
  int open = 0;
  for (int fd = 0; fd < 4096; ++fd) open += fcntl(fd, F_GETFD) != -1;
  rlimit low = old;
  low.rlim_cur = open + 100;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::this_thread::sleep_for(1s);
  // Asked over a raw socket: the command runner needs descriptors of its own.
  bool served = false;
  if (int fd = Connect(port_); fd >= 0) {
    std::string req = "GET http://198.18.7.2/hello.txt HTTP/1.1\r\nHost: 198.18.7.2\r\nConnection: close\r\n\r\n";
    served = write(fd, req.data(), req.size()) > 0 && ReadFor(fd, 2s).find("hello from the origin") != std::string::npos;
    close(fd);
  }
  slow->Stop();
  // The slow connections end one by one; the test's own pipes for curl need
  // descriptors too, so try for a while.
  Result<sandbox::CommandResult> after = Fail(errors::New("not run"));
  for (int i = 0; i < 50; ++i) {
    after = sandbox::Run({"curl", "-sS", "-m", "10", "-x", ProxyURL(), "http://198.18.7.2/hello.txt"});
    if (after && after->Ok()) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->Ok()) << after->err;
  EXPECT_EQ(after->out, "hello from the origin\n");
  std::printf("curl while 300 slow clients held the proxy at %d descriptors: %s\n", open + 100,
              served ? "served" : "not served (descriptors exhausted)");
}

// Descriptors open in this process.
int OpenDescriptors() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n += e.path().filename() != ".";
  return n - 1;  // the one that reads the directory
}

// Lowers the soft descriptor limit for as long as it lives.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) : soft_(soft) {
    getrlimit(RLIMIT_NOFILE, &old_);
    rlimit low = old_;
    low.rlim_cur = soft;
    ok_ = setrlimit(RLIMIT_NOFILE, &low) == 0;
  }
  ~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &old_); }
  bool Ok() const { return ok_; }
  int Soft() const { return static_cast<int>(soft_); }

 private:
  rlim_t soft_;
  rlimit old_{};
  bool ok_ = false;
};


// Both local proxies, with 100 descriptors left to this process and a flood
// of idle connections far beyond that: the proxy closes what would eat into
// its headroom, so a connection it took before the flood is still served
// (a dial of its own to the origin), new ones are served again once the
// flood ends, and no part of the process (the sanitizer's checks among them)
// runs out of descriptors.
TEST_F(LocalProxyTest, FloodUnderDescriptorLimitLeavesHeadroom) {
  const std::string request = "GET http://198.18.7.2/hello.txt HTTP/1.1\r\nHost: 198.18.7.2\r\nConnection: close\r\n\r\n";
  struct Case {
    std::string name;
    std::string listener;  // the name its accept loop logs under
    // Starts the proxy on port; the result stops it.
    std::function<std::function<void()>(uint16_t port)> start;
  };
  std::vector<Case> cases = {
      {"URL-filtering proxy", "HTTP Connect listener",
       [&](uint16_t port) -> std::function<void()> {
         port_ = port;
         proxy_ = lp::NewLocalProxy("127.0.0.1:" + std::to_string(port), "localhost:1", nullptr, kToken, log_);
         EXPECT_FALSE(proxy_->Run());
         return [&] { EXPECT_FALSE(proxy_->Stop()); };
       }},
      {"hosted-website proxy", "vek proxy server",
       [&](uint16_t port) -> std::function<void()> {
         auto p = vek::vek_proxy::NewVEKProxyServer(
             vek::vek_proxy::Configuration{*log_, "127.0.0.1", port, "id-token", "access-token", nullptr, {"intra.corp.test"}});
         EXPECT_TRUE(p);
         if (!p) return [] {};
         EXPECT_FALSE((*p)->Start());
         return [p = *p] { EXPECT_FALSE(p->Stop(context::Background())); };
       }},
  };
  // Connects and holds every connection without a byte; prints how many it
  // holds and waits to be killed. Its own descriptors are not this
  // process's.
  const char* flood = R"(import resource, socket, sys, time
_, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
conns = []
for i in range(int(sys.argv[2])):
    try:
        conns.append(socket.create_connection(("127.0.0.1", int(sys.argv[1]))))
    except OSError:
        pass
print(len(conns), flush=True)
time.sleep(120)
)";
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint16_t port = FreePort();
    auto stop = c.start(port);
    int early = Connect(port);
    ASSERT_GE(early, 0);
    const std::string episode = c.listener + ": fewer than 32 descriptors free";
    const size_t episodesBefore = rec_.Count(episode);
    {
      DescriptorLimit limit(OpenDescriptors() + 100);
      ASSERT_TRUE(limit.Ok());
      auto p = sandbox::Process::Start({"/usr/bin/python3", "-c", flood, std::to_string(port), "400"});
      ASSERT_TRUE(p);
      ASSERT_TRUE(vek::testutil::Eventually([&] { return p->Output().find('\n') != std::string::npos; }, 30s));
      EXPECT_GT(std::atoi(p->Output().c_str()), 100) << p->Output();  // far beyond what is left
      ASSERT_TRUE(rec_.Logged(episode, 10s));
      std::printf("%s under the flood: %d of %d descriptors open, %ld threads\n", c.name.c_str(), OpenDescriptors(),
                  limit.Soft(), StatusField("Threads:"));
      // A new connection is closed at once, without a word.
      int late = Connect(port);
      ASSERT_GE(late, 0);
      auto t0 = std::chrono::steady_clock::now();
      EXPECT_EQ(ReadFor(late, 5s), "");
      EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s) << "a connection beyond the headroom was kept";
      close(late);
      // The connection taken before the flood is served: the proxy dials the
      // origin on a descriptor of the headroom.
      Send(early, request);
      std::string reply = ReadFor(early, 10s);
      EXPECT_NE(reply.find(" 200 OK\r\n"), std::string::npos) << reply;
      EXPECT_NE(reply.find("hello from the origin"), std::string::npos) << reply;
      close(early);
      p->Stop();
      // The flood's connections end; new ones are served again.
      std::string again;
      for (int i = 0; i < 100 && again.find("hello from the origin") == std::string::npos; ++i) {
        again = vek::testutil::Exchange(port, request, 2s);
        if (again.empty()) std::this_thread::sleep_for(50ms);
      }
      EXPECT_NE(again.find("hello from the origin"), std::string::npos) << again;
    }
    EXPECT_TRUE(rec_.Logged(c.listener + ": descriptors free again after "));
    EXPECT_EQ(rec_.Count(episode), episodesBefore + 1) << "one line for the episode, not one per connection";
    stop();
  }
}

// With no descriptor left at all (the test holds every one it can get),
// accept fails: the listener backs off and says so once, takes the waiting
// connections as soon as descriptors come free, says so once, and serves
// them. The headroom is off here, so that only the back-off is at work.
TEST_F(LocalProxyTest, AcceptBacksOffWhileNoDescriptorIsLeft) {
  port_ = FreePort();
  proxy_ = lp::NewLocalProxy("127.0.0.1:" + std::to_string(port_), "localhost:1", nullptr, kToken, log_,
                             lp::AcceptOptions{.descriptorHeadroom = 0});
  ASSERT_FALSE(proxy_->Run());
  const std::string request = "GET http://198.18.7.2/hello.txt HTTP/1.1\r\nHost: 198.18.7.2\r\nConnection: close\r\n\r\n";
  // A first request runs every path once before the shortage, so that no
  // first-time work (the sanitizer's type checks among it) needs a descriptor.
  ASSERT_NE(Exchange(request).find("hello from the origin"), std::string::npos);
  // The clients' sockets are made before the descriptors run out; connect
  // needs none.
  std::vector<int> clients;
  for (int i = 0; i < 5; ++i) clients.push_back(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port_);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string backOff = "HTTP Connect listener: accept error: Too many open files; retrying with a back-off";
  {
    DescriptorLimit limit(OpenDescriptors() + 40);
    ASSERT_TRUE(limit.Ok());
    std::vector<int> held;
    auto hold = [&] {
      for (int fd; (fd = dup(0)) >= 0;) held.push_back(fd);
    };
    hold();
    for (int c : clients) EXPECT_EQ(connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    // Whatever another thread lets go of is taken as well.
    auto until = std::chrono::steady_clock::now() + 5s;
    while (rec_.Count(backOff) == 0 && std::chrono::steady_clock::now() < until) {
      hold();
      std::this_thread::sleep_for(5ms);
    }
    for (auto end = std::chrono::steady_clock::now() + 300ms; std::chrono::steady_clock::now() < end;) {
      hold();  // several failed accepts
      std::this_thread::sleep_for(5ms);
    }
    for (int fd : held) close(fd);
    ASSERT_EQ(rec_.Count(backOff), 1u) << "one line for the shortage, not one per failure";
  }
  EXPECT_TRUE(rec_.Logged("HTTP Connect listener: accepting again after "));
  for (int c : clients) {
    Send(c, request);
    EXPECT_NE(ReadFor(c, 10s).find("hello from the origin"), std::string::npos);
    close(c);
  }
  EXPECT_EQ(rec_.Count(backOff), 1u);
}

}  // namespace
