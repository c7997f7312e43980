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
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "gopkg/local_proxy/local_proxy.h"
#include "tests/sandbox/harness/agent_standin.h"
#include "tests/sandbox/harness/command.h"
#include "tests/sandbox/harness/remote_host.h"
#include "tests/sandbox/harness/test_certs.h"

namespace {

namespace lp = vek::local_proxy;
using namespace std::chrono_literals;

constexpr const char* kToken = "device-token-5Qx";

class MemoryLog : public textlog::LogWriter {
 public:
  explicit MemoryLog(std::shared_ptr<std::vector<std::string>> lines, std::shared_ptr<std::mutex> mu)
      : lines_(std::move(lines)), mu_(std::move(mu)) {}
  void LogWrite(const textlog::Record& rec) override {
    std::lock_guard lock(*mu_);
    lines_->push_back(std::string(textlog::LevelName(rec.level)) + " " + rec.message);
  }
  void Close() override {}

 private:
  std::shared_ptr<std::vector<std::string>> lines_;
  std::shared_ptr<std::mutex> mu_;
};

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

// A listener on a free loopback port.
int ListenLoopback(uint16_t& port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  listen(fd, 16);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  port = ntohs(sa.sin_port);
  return fd;
}

uint16_t FreePort() {
  uint16_t port = 0;
  close(ListenLoopback(port));
  return port;
}

int Connect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads until `want` bytes arrived, the peer closed or the time ran out.
std::string ReadFor(int fd, std::chrono::milliseconds limit, size_t want = SIZE_MAX) {
  std::string out;
  auto end = std::chrono::steady_clock::now() + limit;
  while (out.size() < want) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[65536];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, n);
  }
  return out;
}

void Send(int fd, const std::string& s) { ASSERT_EQ(write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size())); }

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
  uint16_t port_;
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
    logLines_ = std::make_shared<std::vector<std::string>>();
    logMu_ = std::make_shared<std::mutex>();
    log_ = std::make_shared<textlog::Logger>();
    log_->AddFilter("mem", textlog::Level::INFO, std::make_unique<MemoryLog>(logLines_, logMu_));
    loggers().push_back(log_);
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
    proxy_ = lp::NewLocalProxy("127.0.0.1:" + std::to_string(port_), agentAddress, std::move(pre), kToken, *log_);
    ASSERT_FALSE(proxy_->Run());
  }

  std::string ProxyURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<std::string> Log() {
    std::lock_guard lock(*logMu_);
    return *logLines_;
  }
  // The logger writes from a thread of its own: a line may come a little
  // after the call that logged it.
  bool Logged(const std::string& text) {
    for (int i = 0; i < 200; ++i) {
      for (const auto& l : Log()) {
        if (l.find(text) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  void TearDown() override {
    if (HasFailure()) {
      for (const auto& l : Log()) std::printf("log: %s\n", l.c_str());
    }
  }
  void ExpectTokenNeverLogged() {
    for (const auto& l : Log()) EXPECT_EQ(l.find(kToken), std::string::npos) << l;
  }

  // The reply to one raw request that asks for the connection to close.
  std::string Exchange(const std::string& request) {
    int fd = Connect(port_);
    EXPECT_GE(fd, 0);
    Send(fd, request);
    std::string out = ReadFor(fd, 5s);
    close(fd);
    return out;
  }

  struct Suite {
    sandbox::Certs certs;
    std::unique_ptr<sandbox::RemoteHost> origin;
    std::string www;
    std::unique_ptr<sandbox::Process> tlsOrigin, webOrigin;
  };
  static inline Suite* suite_ = nullptr;
  static std::vector<std::shared_ptr<textlog::Logger>>& loggers() {
    static auto* all = new std::vector<std::shared_ptr<textlog::Logger>>;
    return *all;
  }

  std::shared_ptr<std::vector<std::string>> logLines_;
  std::shared_ptr<std::mutex> logMu_;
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
  auto p = lp::NewLocalProxy("127.0.0.1:" + std::to_string(taken.Port()), "localhost:1", nullptr, kToken, *log_);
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
  uint16_t port_;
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

long RSSKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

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

}  // namespace
