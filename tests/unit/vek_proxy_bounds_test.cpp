// The hosted-website proxy against peers that stall: Stop ends the requests
// in flight whatever their peers do, and every wait that sets a request up
// (a dial, a handshake, a CONNECT's reply, a client's request head) ends at
// its time-out with the reply the proxy gives for that step.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>
#include <vector>

#include "base/context/context.h"
#include "gopkg/vek_proxy/vek_proxy.h"
#include "tests/common/net_test_util.h"
#include "tests/unit/eventually.h"

namespace {

namespace vp = vek::vek_proxy;
namespace pac = vek::vek_proxy::pac;
using namespace std::chrono_literals;
using vek::testutil::Body;
using vek::testutil::FreePort;
using vek::testutil::ReadToEnd;

constexpr const char* kIDToken = "id-token-Bq44";
constexpr const char* kAccessToken = "access-token-Rt90";

// A peer on loopback that accepts, reads a request head when told to,
// writes `reply` after it (nothing when empty) and then keeps every socket
// open, saying nothing, until it is destroyed.
class StallingPeer {
 public:
  explicit StallingPeer(std::string reply = "", bool readHead = false) : reply_(std::move(reply)), readHead_(readHead) {
    fd_ = vek::testutil::ListenLoopback(port_);
    if (fd_ < 0) throw std::runtime_error("listen");
    thread_ = std::thread([this] { Run(); });
  }
  ~StallingPeer() {
    ::shutdown(fd_, SHUT_RDWR);  // wakes the accept
    thread_.join();
    ::close(fd_);
    for (int c : conns_) ::close(c);
  }
  uint16_t Port() const { return port_; }
  // Whether a connection came (and sent its head, when one is awaited).
  bool WaitServed(std::chrono::milliseconds within = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, within, [&] { return served_ > 0; });
  }
  // Whether the proxy ended its side of the first connection (the peer's
  // own socket stays open).
  bool SeesEnd(std::chrono::milliseconds within) {
    int fd;
    {
      std::lock_guard lock(mu_);
      if (conns_.empty()) return false;
      fd = conns_.front();
    }
    auto end = std::chrono::steady_clock::now() + within;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) return true;
    }
  }

 private:
  void Run() {
    for (;;) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      if (readHead_) {
        std::string head = vek::testutil::ReadUntil(c, 10s, "\r\n\r\n");
        if (!reply_.empty()) (void)vek::testutil::SendAll(c, reply_);
      }
      std::lock_guard lock(mu_);
      conns_.push_back(c);
      served_++;
      cv_.notify_all();
    }
  }
  std::string reply_;
  bool readHead_;
  uint16_t port_ = 0;
  int fd_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> conns_;
  int served_ = 0;
};

// An upstream PAC that names one proxy for every URL.
class OneProxy : public pac::PacParser {
 public:
  explicit OneProxy(std::string proxy) : proxy_(std::move(proxy)) {}
  Result<std::optional<std::string>> FindProxyForURL(const std::string&) override {
    return std::optional<std::string>(proxy_);
  }
  Result<std::string> GetPac() override { return std::string(pac::DefaultUpstreamPac); }

 private:
  std::string proxy_;
};

// A loopback address that takes no connection: its listener's queue is full
// and the kernel drops every further SYN, so a connect waits on.
class BlackHole {
 public:
  BlackHole() {
    fd_ = vek::testutil::ListenLoopback(port_, 0);
    filler_ = vek::testutil::ConnectLoopback(port_);
  }
  ~BlackHole() {
    ::close(filler_);
    ::close(fd_);
  }
  uint16_t Port() const { return port_; }

 private:
  uint16_t port_ = 0;
  int fd_ = -1, filler_ = -1;
};

class VekProxyBoundsTest : public ::testing::Test {
 protected:
  // The proxy's programs ignore SIGPIPE: a TLS write on a connection that
  // Stop shut down fails with EPIPE there, as it does here then.
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }
  void StartProxy(std::shared_ptr<pac::PacParser> parser, const std::function<void(vp::Configuration&)>& tune) {
    port_ = FreePort();
    vp::Configuration c{*log_, "127.0.0.1", port_, kIDToken, kAccessToken, std::move(parser), {"127.0.0.1"}};
    tune(c);
    auto p = vp::NewVEKProxyServer(std::move(c));
    ASSERT_TRUE(p) << p.error().Message();
    proxy_ = std::move(*p);
    ASSERT_FALSE(proxy_->Start());
  }
  void TearDown() override {
    if (proxy_) {
      EXPECT_FALSE(proxy_->Stop(context::Background()));
    }
    for (const auto& l : rec_.Lines()) {
      EXPECT_EQ(l.find(kIDToken), std::string::npos) << l;
      EXPECT_EQ(l.find(kAccessToken), std::string::npos) << l;
    }
    if (HasFailure()) {
      for (const auto& l : rec_.Lines()) std::printf("log: %s\n", l.c_str());
    }
  }
  // A client connection that has sent request.
  int Send(const std::string& request) {
    int fd = vek::testutil::ConnectLoopback(port_);
    EXPECT_GE(fd, 0);
    EXPECT_TRUE(vek::testutil::SendAll(fd, request));
    return fd;
  }

  // Threads of the proxy may log after a test ended.
  std::shared_ptr<textlog::Logger> log_ = vek::testutil::LastingLogger();
  vek::testutil::LogRecorder rec_ = [this] {
    vek::testutil::LogRecorder r;
    r.Attach(*log_);
    return r;
  }();
  uint16_t port_ = 0;
  std::shared_ptr<vp::VEKHttpProxy> proxy_;
};

std::string Addr(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

std::string ConnectTo(const std::string& target) {
  return "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
}
std::string ConnectTo(uint16_t port) { return ConnectTo(Addr(port)); }


// Every step of a request waits on a peer that never goes on; the proxy's
// own time-outs are far away, so only Stop can end the request.
TEST_F(VekProxyBoundsTest, StopEndsRequestsInFlightWhateverThePeersDo) {
  struct Case {
    const char* name;
    bool viaProxy;     // the upstream PAC names the stalling peer as the proxy
    std::string reply; // what the peer answers to the first head
    bool readHead;
    bool forward;      // a plain request to the peer instead of a CONNECT
  } cases[] = {
      {"a site that accepts and never speaks TLS", false, "", false, false},
      {"an upstream proxy that never answers the CONNECT", true, "", true, false},
      {"an upstream proxy that answers the CONNECT, then goes silent", true, "HTTP/1.1 200 OK\r\n\r\n", true, false},
      {"an origin that never answers a forwarded request", false, "", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = std::make_unique<StallingPeer>(c.reply, c.readHead);
    std::string peerAddr = "127.0.0.1:" + std::to_string(peer->Port());
    StartProxy(c.viaProxy ? std::make_shared<OneProxy>("http://" + peerAddr) : nullptr, [](vp::Configuration& cfg) {
      cfg.dialTimeout = cfg.tlsHandshakeTimeout = cfg.connectReplyTimeout = cfg.tunnelHandshakeTimeout = 1h;
      cfg.requestHeadTimeout = 1h;
    });
    std::string request = c.forward ? "GET http://" + peerAddr + "/slow HTTP/1.1\r\nHost: " + peerAddr + "\r\n\r\n"
                                    : ConnectTo(c.viaProxy ? FreePort() : peer->Port());
    int client = Send(request);
    ASSERT_TRUE(peer->WaitServed());

    auto stopped = std::async(std::launch::async, [&] { return proxy_->Stop(context::Background()); });
    bool returned = stopped.wait_for(20s) == std::future_status::ready;
    if (!returned) peer.reset();  // lets a hung Stop end, so that the test can
    ASSERT_TRUE(returned) << "Stop waited on a stalled peer";
    EXPECT_FALSE(stopped.get());
    EXPECT_FALSE(proxy_->IsRunning());
    // The request was closed, not answered; the proxy ended its side towards
    // the peer, whose own socket is still open.
    EXPECT_EQ(ReadToEnd(client, 10s), std::optional<std::string>(""));
    EXPECT_TRUE(peer->SeesEnd(5s));
    close(client);
    proxy_.reset();
  }
}

// The waits that set a request up end at their time-outs with the replies
// the proxy gives for that step.
TEST_F(VekProxyBoundsTest, StalledPeersEndRequestsAtTheirTimeouts) {
  const std::string id = R"(\[[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\])";
  BlackHole hole;
  StallingPeer silentSite;
  StallingPeer silentProxy("", true);
  StallingPeer tunnelOnly("HTTP/1.1 200 OK\r\n\r\n", true);
  const std::string unreachable = id + " upstream server 127.0.0.1 is unreachable\n";
  const std::string far1 = Addr(FreePort()), far2 = Addr(FreePort()), far3 = Addr(FreePort());
  using Bound = std::chrono::steady_clock::duration vp::Configuration::*;
  using C = vp::Configuration;
  struct Case {
    const char* name;
    Bound bound;         // the one time-out made short
    uint16_t proxyPort;  // 0: direct
    std::string request;
    std::string status;  // "" when the connection is closed without a reply
    std::string body;    // a regular expression
    std::string logged;
  } cases[] = {
      {"dial to a black-holed address", &C::dialTimeout, 0, ConnectTo(hole.Port()), "502", unreachable,
       "failed to connect to upstream server: [" + Addr(hole.Port()) + "], err: i/o timeout"},
      {"site that never speaks TLS", &C::tlsHandshakeTimeout, 0, ConnectTo(silentSite.Port()), "502", unreachable,
       "failed to connect to upstream server: [" + Addr(silentSite.Port()) + "], err: i/o timeout"},
      {"upstream proxy that never answers the CONNECT", &C::connectReplyTimeout, silentProxy.Port(), ConnectTo(far1),
       "502", "i/o timeout\n", "failed to check the response for CONNECT from upstream: " + far1 + ", err: i/o timeout"},
      {"upstream proxy whose tunnel never speaks TLS", &C::tunnelHandshakeTimeout, tunnelOnly.Port(), ConnectTo(far2),
       "502", id + "tls handshake failed for host: 127.0.0.1\n",
       "tls handshake failed for host: 127.0.0.1, err: i/o timeout"},
      {"upstream proxy that is black-holed", &C::dialTimeout, hole.Port(), ConnectTo(far3), "502", unreachable,
       "failed to connect to upstream server: [" + Addr(hole.Port()) + "], err: i/o timeout"},
      {"client that never finishes its request head", &C::requestHeadTimeout, 0, "GET /health HTTP/1.1\r\nX-Slow: ",
       "", "", ""},
      // Silent connections wait for their head without a thread; the bound
      // holds there as well.
      {"client that never sends a byte", &C::requestHeadTimeout, 0, "", "", "", ""},
      {"kept client that never sends its next request", &C::requestHeadTimeout, 0,
       "GET /health HTTP/1.1\r\nHost: x\r\n\r\n", "200", "OK", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<pac::PacParser> parser;
    if (c.proxyPort != 0) parser = std::make_shared<OneProxy>("http://127.0.0.1:" + std::to_string(c.proxyPort));
    StartProxy(parser, [&](vp::Configuration& cfg) {
      // Every other wait has room on a loaded machine.
      cfg.dialTimeout = cfg.tlsHandshakeTimeout = cfg.connectReplyTimeout = cfg.tunnelHandshakeTimeout = 1min;
      cfg.requestHeadTimeout = 1min;
      cfg.*c.bound = 300ms;
    });
    int client = Send(c.request);
    // The reply comes and the connection closes: the wait ended.
    auto got = ReadToEnd(client, 20s);
    close(client);
    ASSERT_TRUE(got.has_value()) << "the request still waits";
    const std::string& r = *got;
    if (c.status.empty()) {
      EXPECT_EQ(r, "");
    } else {
      EXPECT_EQ(r.substr(0, 12), "HTTP/1.1 " + c.status) << r;
      EXPECT_TRUE(std::regex_match(Body(r), std::regex(c.body))) << Body(r);
    }
    if (!c.logged.empty()) {
      EXPECT_TRUE(rec_.Logged(c.logged)) << c.logged;
    }
    EXPECT_FALSE(proxy_->Stop(context::Background()));
    proxy_.reset();
  }
}

// A request stuck in the upstream PAC's evaluation (which may probe proxies
// for seconds) does not hold Stop beyond its bound, and is not answered after.
TEST_F(VekProxyBoundsTest, StopDoesNotWaitOutAHandlerThatIsNotOnTheNetwork) {
  class Blocking : public pac::PacParser {
   public:
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    std::atomic<bool> entered{false};
    Result<std::optional<std::string>> FindProxyForURL(const std::string&) override {
      entered = true;
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return released; });
      return std::optional<std::string>();
    }
    Result<std::string> GetPac() override { return std::string(pac::DefaultUpstreamPac); }
    void Release() {
      std::lock_guard lock(mu);
      released = true;
      cv.notify_all();
    }
  };
  auto parser = std::make_shared<Blocking>();
  StallingPeer site;
  StartProxy(parser, [](vp::Configuration& cfg) { cfg.stopTimeout = 200ms; });
  int client = Send(ConnectTo(site.Port()));
  ASSERT_TRUE(vek::testutil::Eventually([&] { return parser->entered.load(); }, 10s));

  auto stopped = std::async(std::launch::async, [&] { return proxy_->Stop(context::Background()); });
  bool returned = stopped.wait_for(20s) == std::future_status::ready;
  parser->Release();
  ASSERT_TRUE(returned);
  EXPECT_FALSE(stopped.get());
  EXPECT_FALSE(proxy_->IsRunning());
  // The handler goes on after its evaluation, finds the server stopped and
  // answers nothing.
  EXPECT_TRUE(rec_.Logged("vek proxy is stopping, request for " + Addr(site.Port()) + " dropped", 10s));
  EXPECT_EQ(ReadToEnd(client, 10s), std::optional<std::string>(""));
  close(client);
  proxy_.reset();
}

}  // namespace
