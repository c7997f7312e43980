// The hosted-website proxy on loopback: lifecycle, /pac and /health, the
// refusals that keep the tokens to the hosted sites, the PAC-decision cache,
// shutdown and plain forwarding.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>

#include "base/context/context.h"
#include "gopkg/vek_proxy/pac/evaluator.h"
#include "gopkg/vek_proxy/vek_proxy.h"
#include "tests/common/net_test_util.h"

namespace {

namespace vp = vek::vek_proxy;
namespace pac = vek::vek_proxy::pac;
using namespace std::chrono_literals;

// Both values are distinctive enough to be searched for in log lines and in the bytes an origin
// receives.
constexpr const char* kIDToken = "id-token-Zq81";
constexpr const char* kAccessToken = "access-token-Wm27";

// The proxy's log, kept in memory.
struct MemoryLog {
  MemoryLog() { rec.Attach(logger); }
  ~MemoryLog() { logger.Close(); }
  std::vector<std::string> Lines() { return rec.Lines(); }
  bool Has(const std::string& text) { return rec.Logged(text); }
  void ExpectNoToken() {
    for (const auto& l : Lines()) {
      EXPECT_EQ(l.find(kIDToken), std::string::npos) << l;
      EXPECT_EQ(l.find(kAccessToken), std::string::npos) << l;
    }
  }
  // Declared before the logger and so destroyed after it, which keeps the recorder alive for as
  // long as the logger attached to it.
  vek::testutil::LogRecorder rec;
  textlog::Logger logger;
};

// Opens a loopback listener on a port chosen for it and writes that port back through the pointer.
// The caller closes the descriptor.
int Listener(uint16_t* port) {
  *port = 0;
  int fd = vek::testutil::ListenLoopback(*port);
  EXPECT_GE(fd, 0);
  return fd;
}

using vek::testutil::Body;
using vek::testutil::FreePort;
using vek::testutil::ReadFor;
// The fixture has a member of the same name that sends a CONNECT request, so tests inside it write
// ::Connect to reach this raw connection.
int Connect(uint16_t port) { return vek::testutil::ConnectLoopback(port); }
std::string Exchange(uint16_t port, const std::string& request) { return vek::testutil::Exchange(port, request); }

// An upstream-PAC parser whose answers the test sets; it can fail, or block
// until released.
class FakeParser : public pac::PacParser {
 public:
  // The upstream script text returned by GetPac. Its answer, upstream.test:3128, marks a decision
  // that came from upstream rather than from the hosted-site list.
  std::string script = R"(function FindProxyForURL(url, host) { return "PROXY upstream.test:3128"; })";
  int failures = 0;  // the first calls that fail
  std::optional<std::string> answer;
  // Guarded by mu once the proxy is running. A test sets it before starting the proxy, and Release
  // clears it.
  bool block = false;
  // Atomic, as are the flags a test polls, because the proxy calls the parser from its own threads
  // while the test reads them.
  std::atomic<int> calls{0};
  std::atomic<bool> entered{false};

  Result<std::optional<std::string>> FindProxyForURL(const std::string& url) override {
    calls++;
    lastUrl = url;
    // Raised before the wait below, so a test that sees it knows a handler has reached the parser
    // and may be parked there.
    entered = true;
    {
      std::unique_lock lock(mu);
      // The condition is checked under the lock, so a Release that comes before this wait is not
      // lost.
      cv.wait(lock, [&] { return !block; });
    }
    // calls was already incremented, so with failures = 1 the first call fails and a second one
    // would return the answer.
    if (calls <= failures) return Fail(errors::New("script exploded"));
    return answer;
  }
  Result<std::string> GetPac() override { return script; }
  void Release() {
    std::lock_guard lock(mu);
    block = false;
    cv.notify_all();
  }
  std::string lastUrl;

 private:
  std::mutex mu;
  std::condition_variable cv;
};

class VekProxyTest : public ::testing::Test {
 protected:
  // Builds the proxy without starting it. The ASSERT leaves only this helper, not the calling
  // test, and it guards the dereference that follows it.
  void Make(std::vector<std::string> sites, std::shared_ptr<pac::PacParser> parser = nullptr) {
    port_ = FreePort();
    auto p = vp::NewVEKProxyServer(vp::Configuration{log_.logger, "127.0.0.1", port_, kIDToken, kAccessToken,
                                                     std::move(parser), std::move(sites)});
    ASSERT_TRUE(p) << p.error().Message();
    proxy_ = std::move(*p);
  }
  void StartProxy(std::vector<std::string> sites, std::shared_ptr<pac::PacParser> parser = nullptr) {
    Make(std::move(sites), std::move(parser));
    // Start and Stop return an error value that converts to false on success, so EXPECT_FALSE and
    // ASSERT_FALSE on them mean that the call worked.
    ASSERT_FALSE(proxy_->Start());
  }
  // Runs after each test of the fixture, including those that already stopped the proxy or never
  // started it, so Stop has to succeed on an idle instance. Stopping comes before the token search
  // so that lines logged during shutdown are searched too. The log is printed only when the test
  // failed.
  void TearDown() override {
    if (proxy_) {
      EXPECT_FALSE(proxy_->Stop(context::Background()));
    }
    log_.ExpectNoToken();
    if (HasFailure()) {
      for (const auto& l : log_.Lines()) std::printf("log: %s\n", l.c_str());
    }
  }
  std::string Connect(const std::string& target) {
    return Exchange(port_, "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
  }

  // Declared before proxy_ and so destroyed after it, since the proxy is configured with this
  // log's logger.
  MemoryLog log_;
  uint16_t port_ = 0;
  std::shared_ptr<vp::VEKHttpProxy> proxy_;
};

TEST_F(VekProxyTest, ConstructorRefusesEmptyAddressOrZeroPort) {
  struct Case {
    std::string address;
    unsigned port;
    std::string want;
  } cases[] = {
      {"127.0.0.1", 0, "invalid listen address or listen port, address: 127.0.0.1, port: 0"},
      {"", 64443, "invalid listen address or listen port, address: , port: 64443"},
  };
  for (const auto& c : cases) {
    auto p = vp::NewVEKProxyServer(vp::Configuration{log_.logger, c.address, c.port, kIDToken, kAccessToken, nullptr, {}});
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Message(), c.want);
  }
  // The constructor asks the parser for its script, so a GetPac failure must surface there with
  // its message unchanged. The override is private, yet it can be called through the PacParser
  // interface, where access is checked.
  class BadParser : public FakeParser {
    Result<std::string> GetPac() override { return Fail(errors::New("no pac today")); }
  };
  auto p = vp::NewVEKProxyServer(
      vp::Configuration{log_.logger, "127.0.0.1", 1, kIDToken, kAccessToken, std::make_shared<BadParser>(), {}});
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), "no pac today");
}

TEST_F(VekProxyTest, StartStopAndATakenPort) {
  Make({"intra.corp.test"});
  EXPECT_FALSE(proxy_->IsRunning());
  // Stopping a proxy that was never started is not an error; it only leaves a log line.
  EXPECT_FALSE(proxy_->Stop(context::Background()));
  EXPECT_TRUE(log_.Has("INFO vek proxy is not running"));

  // The port is taken: Start fails and the instance stays stopped.
  int squatter = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A second socket takes the proxy's port first, so the failure comes from bind and not from the
  // configuration check.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port_);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(squatter, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(squatter, 1), 0);
  auto e = proxy_->Start();
  ASSERT_TRUE(e);
  EXPECT_NE(e.Message().find("bind"), std::string::npos) << e.Message();
  EXPECT_FALSE(proxy_->IsRunning());
  EXPECT_TRUE(log_.Has("WARN vek proxy server failed to start: "));
  // Freeing the port lets the same instance start next, which shows that a failed Start leaves
  // nothing behind that blocks a later one.
  close(squatter);

  ASSERT_FALSE(proxy_->Start());
  EXPECT_TRUE(proxy_->IsRunning());
  // A second Start is refused without disturbing the running server, which the health request
  // after it confirms.
  auto again = proxy_->Start();
  ASSERT_TRUE(again);
  EXPECT_EQ(again.Message(), "vek proxy server is already running");
  std::string health = Exchange(port_, "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(health.substr(0, 15), "HTTP/1.1 200 OK") << health;
  EXPECT_EQ(Body(health), "OK");
  EXPECT_TRUE(log_.Has("INFO VEK Proxy server health check"));

  EXPECT_FALSE(proxy_->Stop(context::Background()));
  EXPECT_FALSE(proxy_->IsRunning());
  EXPECT_TRUE(log_.Has("INFO VEK Proxy server is shutting down"));
  EXPECT_TRUE(log_.Has("INFO vek proxy server stopped."));
  EXPECT_LT(::Connect(port_), 0) << "still listening after Stop";
  // Started again on the same port.
  ASSERT_FALSE(proxy_->Start());
  EXPECT_EQ(Body(Exchange(port_, "GET /health HTTP/1.1\r\nConnection: close\r\n\r\n")), "OK");
}

TEST(VekProxyTarget, AcceptsOnlyHostAndPort) {
  // The brackets of an IPv6 target are removed, so [2001:db8::1]:8443 gives host 2001:db8::1.
  // Anything beyond a host and a port from 1 to 65535 is refused: a scheme, a path, user
  // information, a second colon outside brackets, or a line break that could add a header.
  struct Case {
    std::string target;
    bool ok;
    std::string host, port;
  } cases[] = {
      {"intra.corp.test:443", true, "intra.corp.test", "443"},
      {"[2001:db8::1]:8443", true, "2001:db8::1", "8443"},
      {"intra.corp.test", false, "", ""},
      {":443", false, "", ""},
      {"a:b:443", false, "", ""},
      {"intra.corp.test:", false, "", ""},
      {"intra.corp.test:0", false, "", ""},
      {"intra.corp.test:70000", false, "", ""},
      {"http://intra.corp.test:443", false, "", ""},
      {"intra.corp.test:443/x", false, "", ""},
      {"user@intra.corp.test:443", false, "", ""},
      {"intra.corp.test\r\nX: y:443", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto hp = vp::splitTarget(c.target);
    ASSERT_EQ(hp.has_value(), c.ok);
    if (!hp) continue;
    EXPECT_EQ(hp->host, c.host);
    EXPECT_EQ(hp->port, c.port);
  }
}

TEST(VekProxySites, MatchAsTheGeneratedPacDoes) {
  // An entry may be a URL, a wildcard, an address or a plain name; only its host counts, without
  // regard to case. The wildcard stands for exactly one label: x.apps.corp.test matches, while
  // apps.corp.test and a.b.apps.corp.test do not. Dots are literal, so intraxcorp.test fails, and
  // one trailing dot on the host is ignored. The entry with a space matches nothing, not even
  // itself.
  vp::HostedSiteMatcher m({"https://Intra.Corp.test/app", "*.apps.corp.test", "10.1.2.3", "bad site"});
  struct Case {
    std::string host;
    bool listed;
  } cases[] = {
      {"intra.corp.test", true},    {"INTRA.CORP.TEST", true},       {"intra.corp.test.", true},
      {"x.apps.corp.test", true},   {"apps.corp.test", false},       {"a.b.apps.corp.test", false},
      {"10.1.2.3", true},           {"evil-intra.corp.test", false}, {"intra.corp.test.evil.test", false},
      {"intraxcorp.test", false},   {"", false},                     {"bad site", false},
  };
  for (const auto& c : cases) EXPECT_EQ(m.Match(c.host), c.listed) << c.host;
  // No host name is that long; a client may still send one.
  EXPECT_FALSE(m.Match(std::string(200000, 'a') + ".apps.corp.test"));
  // An empty list hosts nothing, rather than everything.
  EXPECT_FALSE(vp::HostedSiteMatcher({}).Match("intra.corp.test"));
}

TEST_F(VekProxyTest, PacSendsSitesHereAndTheRestUpstream) {
  auto parser = std::make_shared<FakeParser>();
  StartProxy({"intra.corp.test", "*.apps.corp.test"}, parser);
  std::string first = Exchange(port_, "GET /pac HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  ASSERT_EQ(first.substr(0, 15), "HTTP/1.1 200 OK") << first;
  EXPECT_NE(first.find("Content-Type: application/x-ns-proxy-autoconfig\r\n"), std::string::npos);
  // Kept to compare with later replies: the same bytes for other request forms, different ones
  // after the upstream changes.
  std::string script = Body(first);
  // Any method, and a proxied request for another host's /pac, get the same bytes.
  EXPECT_EQ(Body(Exchange(port_, "POST http://elsewhere.test/pac?x=1 HTTP/1.1\r\nHost: elsewhere.test\r\nContent-Length: 0\r\n"
                                 "Connection: close\r\n\r\n")),
            script);
  struct Case {
    std::string host, want;
  } cases[] = {
      {"intra.corp.test", "PROXY 127.0.0.1:" + std::to_string(port_)},
      {"INTRA.Corp.Test", "PROXY 127.0.0.1:" + std::to_string(port_)},
      {"a.apps.corp.test", "PROXY 127.0.0.1:" + std::to_string(port_)},
      {"other.test", "PROXY upstream.test:3128"},
  };
  for (const auto& c : cases) {
    // Runs the served script as a client would, so the routing is checked by its result and not by
    // the script's text.
    auto r = pac::EvaluateInProcess(script, pac::PacCall{"https://" + c.host + "/", c.host}, {});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, c.want) << c.host;
  }
  // A new upstream PAC drops the cached script.
  auto other = std::make_shared<FakeParser>();
  other->script = R"(function FindProxyForURL(url, host) { return "DIRECT"; })";
  // A null parser is refused with an error before the valid replacement is tried.
  EXPECT_EQ(proxy_->UpdateUpstreamPac(nullptr).Message(), "invalid pac parser, pac parser is nil");
  ASSERT_FALSE(proxy_->UpdateUpstreamPac(other));
  std::string fresh = Body(Exchange(port_, "GET /pac HTTP/1.1\r\nConnection: close\r\n\r\n"));
  EXPECT_NE(fresh, script);
  // other.test went to upstream.test:3128 under the first script, so DIRECT proves the new
  // upstream text is in use.
  EXPECT_EQ(pac::EvaluateInProcess(fresh, pac::PacCall{"https://other.test/", "other.test"}, {}).value(), "DIRECT");
  // Building /pac needs only the script from GetPac; the parser is not asked to decide a URL.
  EXPECT_EQ(parser->calls, 0);
}

TEST_F(VekProxyTest, ConnectRefusalsSendNothingAnywhere) {
  uint16_t watchPort;
  int watch = Listener(&watchPort);
  StartProxy({"intra.corp.test", "127.0.0.1"});
  // Each refusal starts with a random (version 4) UUID in brackets: the third group begins with 4
  // and the fourth with 8, 9, a or b.
  const std::string id = "\\[[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\]";
  struct Case {
    std::string target;
    std::string status;
    std::string body;  // a regular expression
  } cases[] = {
      // Not a hosted site: no dial, no token.
      {"localhost:" + std::to_string(watchPort), "403", id + " localhost:\\d+ is not a hosted website\n"},
      {"Unlisted.test:443", "403", id + " Unlisted.test:443 is not a hosted website\n"},
      // Not exactly host:port.
      {"intra.corp.test", "502", id + " invalid forward proxy address port: intra.corp.test\n"},
      {":443", "502", id + " invalid forward proxy address port: :443\n"},
      {"a:b:443", "502", id + " invalid forward proxy address port: a:b:443\n"},
      // The proxy itself.
      {"127.0.0.1:" + std::to_string(port_), "403", id + " refusing CONNECT to the proxy itself: 127.0.0.1:\\d+\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    std::string r = Connect(c.target);
    EXPECT_EQ(r.substr(0, 12), "HTTP/1.1 " + c.status) << r;
    EXPECT_NE(r.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << r;
    // regex_match has to cover the whole body, so extra text around the expected message fails
    // too.
    EXPECT_TRUE(std::regex_match(Body(r), std::regex(c.body))) << Body(r);
  }
  // A plain request naming the proxy's own address is not forwarded to itself.
  std::string loop = Exchange(port_, "GET /x HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n");
  EXPECT_EQ(loop.substr(0, 12), "HTTP/1.1 403") << loop;
  pollfd p{watch, POLLIN, 0};
  // A dial would have left a connection waiting on the listener and made it readable. Zero after
  // 100 ms means none arrived.
  EXPECT_EQ(poll(&p, 1, 100), 0) << "a refused CONNECT was dialled";
  close(watch);
}

TEST_F(VekProxyTest, FailedPacEvaluationAnswers500OnceThenGoesDirect) {
  auto parser = std::make_shared<FakeParser>();
  // Only the first evaluation fails, and the second request must not cause another one.
  parser->failures = 1;
  StartProxy({"127.0.0.1"}, parser);
  std::string target = "127.0.0.1:" + std::to_string(FreePort());  // nothing listens
  std::string first = Connect(target);
  EXPECT_EQ(first.substr(0, 12), "HTTP/1.1 500") << first;
  // The id is 36 characters long, 38 with its brackets, which is the prefix compared at the end of
  // the test.
  EXPECT_TRUE(std::regex_match(
      Body(first), std::regex("\\[[0-9a-f-]{36}\\] error when checking for pac file, error: script exploded\n")))
      << Body(first);
  EXPECT_EQ(parser->lastUrl, "http://" + target);
  EXPECT_TRUE(log_.Has("INFO PacParser is present, checking for pac url: " + target));
  // The same target now takes the cached decision and is dialled directly. As nothing listens
  // there the answer is 502 instead of 500, and the call count stays at 1.
  std::string second = Connect(target);
  EXPECT_EQ(second.substr(0, 12), "HTTP/1.1 502") << second;
  EXPECT_NE(second.find("upstream server 127.0.0.1 is unreachable"), std::string::npos) << second;
  EXPECT_EQ(parser->calls, 1);
  EXPECT_TRUE(log_.Has("INFO found cached pac result for: " + target));
  // Request ids differ per CONNECT.
  EXPECT_NE(Body(first).substr(0, 38), Body(second).substr(0, 38));
}

TEST_F(VekProxyTest, StopClosesEveryConnectionAndWaitsForHandlersWithinItsContext) {
  auto parser = std::make_shared<FakeParser>();
  // Set before the proxy starts, so the first CONNECT is certain to park in the parser until
  // Release.
  parser->block = true;
  StartProxy({"127.0.0.1"}, parser);
  // One connection sends nothing and the other sends a CONNECT that stays in a handler; Stop has
  // to deal with both kinds.
  int idle = ::Connect(port_);
  ASSERT_GE(idle, 0);
  int busy = ::Connect(port_);
  std::string req = "CONNECT 127.0.0.1:" + std::to_string(FreePort()) + " HTTP/1.1\r\n\r\n";
  ASSERT_EQ(write(busy, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  // Waits at most 500 × 10 ms = 5 s for the handler to reach the parser. Stopping earlier could
  // find no request in progress.
  for (int i = 0; i < 500 && !parser->entered; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(parser->entered);

  // The handler stays blocked longer than these 200 ms, so this Stop has to give up when its
  // context ends.
  auto [ctx, cancel] = context::WithTimeout(context::Background(), 200ms);
  auto e = proxy_->Stop(ctx);
  cancel();
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message().rfind("VEK Proxy server failed to shutdown: ", 0), 0u) << e.Message();
  // A Stop that timed out leaves the proxy counted as running, so that it can be called again. The
  // listener and the idle connection are closed by then all the same.
  EXPECT_TRUE(proxy_->IsRunning());
  EXPECT_EQ(ReadFor(idle, 2s), "") << "the idle connection was not closed";
  EXPECT_LT(::Connect(port_), 0);

  // With the handler free to finish, the second Stop can wait for it and complete.
  parser->Release();
  EXPECT_FALSE(proxy_->Stop(context::Background()));
  EXPECT_FALSE(proxy_->IsRunning());
  // Stop closed the request in flight too: it gets no answer after.
  EXPECT_EQ(ReadFor(busy, 5s), "");
  close(idle);
  close(busy);
}

TEST_F(VekProxyTest, ForwardsPlainRequestsWithoutTokensOrProxyCredentials) {
  uint16_t originPort;
  int origin = Listener(&originPort);
  std::string seen;
  // Plays the origin for one connection. It reads until the header end is followed by the five
  // body bytes, or until the peer closes, and then sends a fixed reply.
  std::thread t([&] {
    int c = accept(origin, nullptr, nullptr);
    std::string head;
    while (head.find("\r\n\r\nhello") == std::string::npos) {
      char buf[1024];
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, n);
    }
    seen = head;
    // X-Origin must reach the client. Keep-Alive concerns only the connection between proxy and
    // origin and must not.
    std::string resp = "HTTP/1.1 201 Created\r\nContent-Length: 5\r\nX-Origin: yes\r\nKeep-Alive: timeout=5\r\n\r\nthere";
    (void)!write(c, resp.data(), resp.size());
    close(c);
  });
  StartProxy({"intra.corp.test"});
  std::string host = "localhost:" + std::to_string(originPort);
  // The request mixes headers that must stop at the proxy with one that must pass. X-Drop is named
  // in Connection, which makes it hop-by-hop, while X-Keep is an ordinary header.
  std::string r = Exchange(port_, "POST http://" + host + "/path?q=1 HTTP/1.1\r\nHost: " + host +
                                      "\r\nProxy-Authorization: Basic c2VjcmV0\r\nConnection: X-Drop\r\nX-Drop: 1\r\n"
                                      "X-Keep: 2\r\nContent-Length: 5\r\n\r\nhello");
  // The thread writes seen, so it is read only after the join.
  t.join();
  close(origin);
  EXPECT_EQ(r.substr(0, 12), "HTTP/1.1 201") << r;
  EXPECT_NE(r.find("X-Origin: yes\r\n"), std::string::npos) << r;
  EXPECT_EQ(r.find("Keep-Alive"), std::string::npos) << r;
  EXPECT_EQ(Body(r), "there");
  // The client sent an absolute URL; the origin gets just the path and query.
  EXPECT_EQ(seen.rfind("POST /path?q=1 HTTP/1.1\r\n", 0), 0u) << seen;
  EXPECT_NE(seen.find("X-Keep: 2\r\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("X-Forwarded-For: 127.0.0.1\r\n"), std::string::npos) << seen;
  for (const char* gone : {"Proxy-Authorization", "X-Drop", kIDToken, kAccessToken}) {
    EXPECT_EQ(seen.find(gone), std::string::npos) << gone << " reached the origin: " << seen;
  }
  EXPECT_TRUE(log_.Has("INFO vek proxy request sent to: " + host));
}

TEST_F(VekProxyTest, StuckClientsHoldOnlyTheirOwnConnections) {
  StartProxy({"intra.corp.test"});
  // Clients that never finish their request head.
  std::vector<int> stuck;
  for (int i = 0; i < 32; ++i) {
    int fd = ::Connect(port_);
    ASSERT_GE(fd, 0);
    // The 30 bytes are the request line with its line break (22) and "X-Slow: " (8). Without the
    // closing blank line the head is never complete.
    ASSERT_EQ(write(fd, "GET /health HTTP/1.1\r\nX-Slow: ", 30), 30);
    stuck.push_back(fd);
  }
  // A full request is still answered while 32 unfinished ones are open.
  EXPECT_EQ(Body(Exchange(port_, "GET /health HTTP/1.1\r\nConnection: close\r\n\r\n")), "OK");
  // None of them is a request in progress: a bounded Stop is not held up.
  auto [ctx, cancel] = context::WithTimeout(context::Background(), 2s);
  EXPECT_FALSE(proxy_->Stop(ctx));
  cancel();
  for (int fd : stuck) {
    // An empty read shows that Stop closed the connection without answering the unfinished
    // request.
    EXPECT_EQ(ReadFor(fd, 2s), "");
    close(fd);
  }
}

TEST_F(VekProxyTest, OversizedHeadsAreRefused) {
  StartProxy({"intra.corp.test"});
  // The single header value is 100 × 1024 = 102400 bytes, and the reply must be 431 rather than a
  // health answer.
  std::string r = Exchange(port_, "GET /health HTTP/1.1\r\nX-Big: " + std::string(100 * 1024, 'a') + "\r\n\r\n");
  EXPECT_EQ(r.substr(0, 12), "HTTP/1.1 431") << r.substr(0, 100);
}

}  // namespace
