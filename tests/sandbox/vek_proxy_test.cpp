// The hosted-website proxy against real peers: curl as the browser, the agent
// stand-in as the hosted website's token-checking front (TLS, both tokens),
// openssl s_server in a remote namespace behind it, tinyproxy as the upstream
// proxy that an upstream PAC (served by a Python HTTP server) names.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include "base/context/context.h"
#include "base/io/fd.h"
#include "gopkg/vek_proxy/vek_proxy.h"
#include "tests/common/net_test_util.h"
#include "tests/sandbox/harness/agent_standin.h"
#include "tests/sandbox/harness/command.h"
#include "tests/sandbox/harness/proxy_peers.h"
#include "tests/sandbox/harness/remote_host.h"
#include "tests/sandbox/harness/test_certs.h"

namespace {

namespace vp = vek::vek_proxy;
namespace pac = vek::vek_proxy::pac;
using namespace std::chrono_literals;

constexpr const char* kIDToken = "reporting-token-7Hd";
constexpr const char* kAccessToken = "access-token-3Kp";
constexpr const char* kSite = "intra.corp.test";

using vek::testutil::FreePort;
int Connect(uint16_t port) { return vek::testutil::ConnectLoopback(port); }
// What fd sends until it closes, `within` passes, or `until` has been seen.
std::string ReadFor(int fd, std::chrono::milliseconds within, const std::string& until = "") {
  return until.empty() ? vek::testutil::ReadFor(fd, within) : vek::testutil::ReadUntil(fd, within, until);
}

using vek::testutil::Body;
using vek::testutil::ReadToEnd;
using vek::testutil::SendAll;

// The client's request head time-out in the tests of quiet connections, and
// how many times it passes while they are quiet: a bound past which an idle
// tunnel or forwarded request would have been cut.
constexpr auto kHeadBound = 500ms;
constexpr int kQuietRounds = 2;

// The connection that a listener takes within `within`, or -1.
int AcceptWithin(int listener, std::chrono::milliseconds within) {
  pollfd p{listener, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(within.count())) != 1) return -1;
  return accept(listener, nullptr, nullptr);
}

// Compiled on first use, not when the test program starts.
const std::regex& IdBody() {
  static const std::regex r(R"(\[[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\] )");
  return r;
}

// A hosted site that finishes the TLS handshake, reads the CONNECT and then
// says nothing; its socket stays open until it is destroyed.
class MuteTlsSite {
 public:
  explicit MuteTlsSite(const sandbox::Certs& certs) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(ctx_, certs.serverCert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, certs.serverKey.c_str(), SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("site certificate");
    fd_ = vek::testutil::ListenLoopback(port_);
    thread_ = std::thread([this] {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      std::string head;
      if (SSL_accept(ssl) == 1) {
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
          int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) break;
          head.append(buf, static_cast<size_t>(n));
        }
      }
      std::lock_guard lock(mu_);
      conn_ = c;
      ssl_ = ssl;
      head_ = std::move(head);
      done_ = true;
      cv_.notify_all();
    });
  }
  ~MuteTlsSite() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    if (ssl_) SSL_free(ssl_);
    if (conn_ >= 0) close(conn_);
    close(fd_);
    SSL_CTX_free(ctx_);
  }
  uint16_t Port() const { return port_; }
  // The CONNECT head it read, once the handshake and the head are through.
  std::optional<std::string> WaitHead(std::chrono::milliseconds within) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, within, [&] { return done_; })) return std::nullopt;
    return head_;
  }
  // Whether the proxy ended its side of the connection.
  bool SeesEnd(std::chrono::milliseconds within) {
    std::lock_guard lock(mu_);
    pollfd p{conn_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(within.count())) != 1) return false;
    char buf[256];
    return SSL_read(ssl_, buf, sizeof buf) <= 0;
  }

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1, conn_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::string head_;
};

class VekProxySandboxTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    suite_ = new Suite;
    ASSERT_FALSE(sandbox::MakeCerts(suite_->certs, kSite));
    // The site's certificate chains to the system trust store.
    ASSERT_TRUE(sandbox::Check({"mount", "--bind", suite_->certs.ca, "/etc/ssl/certs/ca-certificates.crt"}));
    std::ofstream("/etc/hosts", std::ios::app) << "127.0.0.1\t" << kSite << "\n127.0.0.1\tother.corp.test\n";
    auto origin = sandbox::RemoteHost::Create("vporigin", "198.18.9.1/24", "198.18.9.2/24");
    ASSERT_TRUE(origin) << origin.error().Message();
    suite_->origin = std::move(*origin);
    auto tls = sandbox::Process::Start(suite_->origin->Command(
        {"openssl", "s_server", "-www", "-quiet", "-accept", "443", "-cert", suite_->certs.serverCert, "-key",
         suite_->certs.serverKey}));
    ASSERT_TRUE(tls);
    suite_->tlsOrigin = std::make_unique<sandbox::Process>(std::move(*tls));
    suite_->pacDir = suite_->certs.dir + "/pac";
    ASSERT_TRUE(sandbox::Check({"mkdir", "-p", suite_->pacDir}));
    auto web = sandbox::Process::Start(suite_->origin->Command(
        {"/usr/bin/python3", "-m", "http.server", "8000", "--bind", "198.18.9.2", "--directory", suite_->pacDir}));
    ASSERT_TRUE(web);
    suite_->pacServer = std::make_unique<sandbox::Process>(std::move(*web));
    ASSERT_FALSE(sandbox::WaitListening("198.18.9.2", 443));
    ASSERT_FALSE(sandbox::WaitListening("198.18.9.2", 8000));
  }
  static void TearDownTestSuite() { delete suite_; }

  void SetUp() override {
    log_ = vek::testutil::LastingLogger();
    rec_.Attach(*log_);
  }
  void TearDown() override {
    if (proxy_) {
      EXPECT_FALSE(proxy_->Stop(context::Background()));
    }
    for (const auto& l : Log()) {
      EXPECT_EQ(l.find(kIDToken), std::string::npos) << l;
      EXPECT_EQ(l.find(kAccessToken), std::string::npos) << l;
    }
    if (HasFailure()) {
      for (const auto& l : Log()) std::printf("log: %s\n", l.c_str());
    }
  }

  // The hosted website's front: checks both tokens, then relays to dialTo.
  void StartSite(std::string dialTo = "198.18.9.2:443", unsigned status = 0, bool echoHead = false) {
    sandbox::AgentStandinOptions o;
    o.certFile = suite_->certs.serverCert;
    o.keyFile = suite_->certs.serverKey;
    o.expectedIDToken = kIDToken;
    o.expectedAccessToken = kAccessToken;
    o.dialOverride = std::move(dialTo);
    o.status = status;
    o.echoHead = echoHead;
    auto s = sandbox::AgentStandin::Start(std::move(o));
    ASSERT_TRUE(s) << s.error().Message();
    site_ = std::move(*s);
  }
  std::string SiteTarget() const { return std::string(kSite) + ":" + std::to_string(site_->Port()); }

  // Upstream PAC text from the Python server: the site through tinyproxy.
  std::shared_ptr<pac::PacParser> UpstreamPacNaming(uint16_t proxyPort) {
    std::ofstream(suite_->pacDir + "/up.pac", std::ios::trunc)
        << "function FindProxyForURL(url, host) {\n  if (dnsDomainIs(host, \".corp.test\")) return \"PROXY 127.0.0.1:"
        << proxyPort << "\";\n  return \"DIRECT\";\n}\n";
    auto p = pac::NewDefaultPacParser("http://198.18.9.2:8000/up.pac", *log_);
    EXPECT_TRUE(p) << p.error().Message();
    return p ? *p : nullptr;
  }

  void StartProxy(std::shared_ptr<pac::PacParser> parser = nullptr,
                  const std::function<void(vp::Configuration&)>& tune = nullptr) {
    port_ = FreePort();
    vp::Configuration c{*log_, "127.0.0.1", port_, kIDToken, kAccessToken, std::move(parser), {kSite}};
    if (tune) tune(c);
    auto p = vp::NewVEKProxyServer(std::move(c));
    ASSERT_TRUE(p) << p.error().Message();
    proxy_ = std::move(*p);
    ASSERT_FALSE(proxy_->Start());
  }
  std::string ProxyURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::string RawConnect(const std::string& target) {
    int fd = Connect(port_);
    EXPECT_GE(fd, 0);
    std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
    EXPECT_EQ(write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    std::string out = ReadFor(fd, 10s);
    close(fd);
    return out;
  }

  // 502 "[<request id>] upstream response code: <code>".
  static void ExpectUpstreamCode(const std::string& reply, unsigned code) {
    EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 502") << reply;
    std::smatch m;
    std::string body = Body(reply);
    EXPECT_TRUE(std::regex_search(body, m, IdBody()) && m.position(0) == 0 &&
                m.suffix() == "upstream response code: " + std::to_string(code) + "\n")
        << body;
  }

  // Lets the proxy's head time-out pass `rounds` times on its own clock: each
  // round a connection that never sends its request (silent, then with half a
  // head in turn) must be closed by the proxy at its deadline.
  void QuietFor(int rounds) {
    for (int i = 0; i < rounds; ++i) {
      io::Fd probe(Connect(port_));
      ASSERT_TRUE(probe);
      if (probes_++ % 2 == 1) ASSERT_TRUE(SendAll(probe.get(), "GET /health HTTP/1.1\r\nX-Slow: "));
      auto got = ReadToEnd(probe.get(), 20s);
      ASSERT_EQ(got, std::optional<std::string>("")) << "a connection that never sent its request is still open";
    }
  }

  std::vector<std::string> Log() { return rec_.Lines(); }
  bool Logged(const std::string& text) { return rec_.Logged(text, 3s); }

  void ExpectTokensReachedSite() {
    auto seen = site_->Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].requestLine, "CONNECT " + SiteTarget() + " HTTP/1.1");
    EXPECT_EQ(seen[0].idToken, kIDToken);
    EXPECT_EQ(seen[0].accessToken, kAccessToken);
    EXPECT_EQ(seen[0].authorization, "");
    EXPECT_EQ(seen[0].requestId.size(), 36u);
    EXPECT_TRUE(Logged("[" + seen[0].requestId + "] all done"));
  }

  struct Suite {
    sandbox::Certs certs;
    std::unique_ptr<sandbox::RemoteHost> origin;
    std::unique_ptr<sandbox::Process> tlsOrigin, pacServer;
    std::string pacDir;
  };
  static inline Suite* suite_ = nullptr;

  vek::testutil::LogRecorder rec_;
  std::shared_ptr<textlog::Logger> log_;
  std::unique_ptr<sandbox::AgentStandin> site_;
  std::shared_ptr<vp::VEKHttpProxy> proxy_;
  uint16_t port_ = 0;
  int probes_ = 0;
};

TEST_F(VekProxySandboxTest, DirectConnectReachesTheSiteWithBothTokens) {
  StartSite();
  StartProxy();
  auto r = sandbox::Check({"curl", "-sS", "--cacert", suite_->certs.ca, "-x", ProxyURL(), "--proxy-header",
                           "X-Proxy-Authorization: forged", "https://" + SiteTarget() + "/"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_NE(r->find("s_server"), std::string::npos) << *r;
  ExpectTokensReachedSite();
  EXPECT_EQ(site_->Requests()[0].head.find("forged"), std::string::npos) << "a client header reached the site";
  EXPECT_TRUE(Logged("no upstream proxy found, connecting to destination: " + SiteTarget()));
  EXPECT_TRUE(Logged("hijacked client connection succeeded, client host: intra.corp.test"));
  EXPECT_TRUE(Logged("INFO [client to backend] copied "));
}

TEST_F(VekProxySandboxTest, ConnectGoesThroughTheUpstreamProxyThatTheUpstreamPacNames) {
  StartSite();
  uint16_t tpPort = FreePort();
  auto tp = sandbox::TinyProxy::Start(tpPort);
  ASSERT_TRUE(tp) << tp.error().Message();
  StartProxy(UpstreamPacNaming(tpPort));
  // The generated PAC carries the upstream one for the other hosts.
  auto script = sandbox::Check({"curl", "-sS", ProxyURL() + "/pac"});
  ASSERT_TRUE(script);
  auto other = pac::EvaluateInProcess(*script, pac::PacCall{"https://www.corp.test/", "www.corp.test"}, {});
  ASSERT_TRUE(other) << other.error().Message();
  EXPECT_EQ(*other, "PROXY 127.0.0.1:" + std::to_string(tpPort));
  EXPECT_EQ(pac::EvaluateInProcess(*script, pac::PacCall{"https://Intra.Corp.Test/", "Intra.Corp.Test"}, {}).value(),
            "PROXY 127.0.0.1:" + std::to_string(port_));

  auto r = sandbox::Check({"curl", "-sS", "--cacert", suite_->certs.ca, "-x", ProxyURL(), "https://" + SiteTarget() + "/"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_NE(r->find("s_server"), std::string::npos) << *r;
  ExpectTokensReachedSite();
  EXPECT_TRUE(Logged("upstream proxy found, proxy host: 127.0.0.1:" + std::to_string(tpPort)));
  EXPECT_TRUE(Logged("hijack succeeded to: intra.corp.test"));
  std::string tpLog = (*tp)->Output();
  EXPECT_NE(tpLog.find("CONNECT"), std::string::npos) << tpLog;
  EXPECT_EQ(tpLog.find(kIDToken), std::string::npos) << "the upstream proxy saw a token";
  EXPECT_EQ(tpLog.find(kAccessToken), std::string::npos) << "the upstream proxy saw a token";
}

TEST_F(VekProxySandboxTest, RefusedAndFailedConnectsAnswerTheClient) {
  uint16_t tpPort = FreePort();
  auto tp = sandbox::TinyProxy::Start(tpPort, {}, "user secret");
  ASSERT_TRUE(tp) << tp.error().Message();
  {
    SCOPED_TRACE("an unlisted host: refused before any dial, no token leaves");
    StartSite();
    StartProxy();
    std::string r = RawConnect("other.corp.test:" + std::to_string(site_->Port()));
    EXPECT_EQ(r.substr(0, 12), "HTTP/1.1 403") << r;
    auto curl = sandbox::Run({"curl", "-sS", "--cacert", suite_->certs.ca, "-x", ProxyURL(),
                              "https://other.corp.test:" + std::to_string(site_->Port()) + "/"});
    ASSERT_TRUE(curl);
    EXPECT_FALSE(curl->Ok());
    EXPECT_TRUE(site_->Requests().empty()) << "the site saw a refused CONNECT";
    ASSERT_FALSE(proxy_->Stop(context::Background()));
  }
  {
    SCOPED_TRACE("the site refuses the tokens with 403, echoing what it got");
    StartSite("198.18.9.2:443", 403, true);
    StartProxy();
    ExpectUpstreamCode(RawConnect(SiteTarget()), 403);
    // The body is logged, but not the tokens the site echoed in it.
    EXPECT_TRUE(Logged("response body: agent says 403: CONNECT " + SiteTarget()));
    EXPECT_TRUE(Logged("X-Proxy-Authorization: [redacted]"));
    ASSERT_FALSE(proxy_->Stop(context::Background()));
  }
  {
    SCOPED_TRACE("the upstream proxy wants credentials: 407");
    StartSite();
    StartProxy(UpstreamPacNaming(tpPort));
    ExpectUpstreamCode(RawConnect(SiteTarget()), 407);
    EXPECT_TRUE(site_->Requests().empty());
  }
}

TEST_F(VekProxySandboxTest, AClientClosingItsSideEndsTheTunnel) {
  // Behind the site a plain sink that records what arrives until the end.
  uint16_t sinkPort = 0;
  int sink = vek::testutil::ListenLoopback(sinkPort, 1);
  ASSERT_GE(sink, 0);
  std::string received;
  std::atomic<bool> sawEnd{false};
  std::thread backend([&] {
    int c = accept(sink, nullptr, nullptr);
    (void)!write(c, "hello from behind", 17);
    received = ReadFor(c, 10s);
    sawEnd = true;
    close(c);
  });
  StartSite("127.0.0.1:" + std::to_string(sinkPort));
  StartProxy();
  int fd = Connect(port_);
  ASSERT_GE(fd, 0);
  // The payload rides right behind the CONNECT head.
  std::string req = "CONNECT " + SiteTarget() + " HTTP/1.1\r\nHost: " + SiteTarget() + "\r\n\r\nearly bytes";
  ASSERT_EQ(write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  std::string got = ReadFor(fd, 10s, "hello from behind");
  EXPECT_EQ(got, "HTTP/1.1 200 OK\r\n\r\nhello from behind");
  // Stopping the server leaves a tunnel that was taken over alone.
  auto [ctx, cancel] = context::WithTimeout(context::Background(), 2s);
  EXPECT_FALSE(proxy_->Stop(ctx));
  cancel();
  ASSERT_EQ(write(fd, " and more", 9), 9);
  shutdown(fd, SHUT_WR);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ReadFor(fd, 10s), "");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s) << "the tunnel did not end";
  close(fd);
  backend.join();
  close(sink);
  EXPECT_TRUE(sawEnd);
  EXPECT_EQ(received, "early bytes and more");
  ExpectTokensReachedSite();
}

// The site finished the handshake and never answers the CONNECT: Stop ends
// the request at once (the reply's own time-out is far away), and the site's
// socket stays open meanwhile.
TEST_F(VekProxySandboxTest, StopEndsAConnectThatTheSiteNeverAnswers) {
  auto site = std::make_unique<MuteTlsSite>(suite_->certs);
  StartProxy();
  const std::string target = std::string(kSite) + ":" + std::to_string(site->Port());
  int fd = Connect(port_);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(vek::testutil::SendAll(fd, "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n"));
  auto head = site->WaitHead(20s);
  ASSERT_TRUE(head);
  ASSERT_EQ(head->rfind("CONNECT " + target + " HTTP/1.1\r\n", 0), 0u) << *head;

  auto stopped = std::async(std::launch::async, [&] { return proxy_->Stop(context::Background()); });
  bool returned = stopped.wait_for(20s) == std::future_status::ready;
  if (!returned) site.reset();  // lets a hung Stop end
  ASSERT_TRUE(returned) << "Stop waited on the silent site";
  EXPECT_FALSE(stopped.get());
  EXPECT_EQ(vek::testutil::ReadToEnd(fd, 10s), std::optional<std::string>(""));
  EXPECT_TRUE(site->SeesEnd(10s));
  close(fd);
}

// A tunnel stays open however long it is quiet and still carries bytes both
// ways afterwards, whether nothing moved or only the download did.
TEST_F(VekProxySandboxTest, AQuietTunnelIsNotCutAndStillCarriesData) {
  struct Case {
    const char* name;
    bool download;  // the backend sends a byte at each step of the quiet time
  } cases[] = {{"nothing moves either way", false}, {"only the download moves", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint16_t backPort = 0;
    io::Fd back(vek::testutil::ListenLoopback(backPort, 1));
    ASSERT_TRUE(back);
    StartSite("127.0.0.1:" + std::to_string(backPort));
    StartProxy(nullptr, [](vp::Configuration& cfg) { cfg.requestHeadTimeout = kHeadBound; });
    io::Fd fd(Connect(port_));
    ASSERT_TRUE(fd);
    ASSERT_TRUE(SendAll(fd.get(), "CONNECT " + SiteTarget() + " HTTP/1.1\r\nHost: " + SiteTarget() + "\r\n\r\n"));
    io::Fd b(AcceptWithin(back.get(), 20s));
    ASSERT_TRUE(b);
    ASSERT_EQ(ReadFor(fd.get(), 20s, "\r\n\r\n"), "HTTP/1.1 200 OK\r\n\r\n");
    for (int i = 0; i < kQuietRounds; ++i) {
      if (c.download) {
        ASSERT_TRUE(SendAll(b.get(), "t"));
        ASSERT_EQ(ReadFor(fd.get(), 20s, "t"), "t");
      }
      ASSERT_NO_FATAL_FAILURE(QuietFor(1));
    }
    // Still a tunnel, both ways.
    ASSERT_TRUE(SendAll(fd.get(), "ping"));
    EXPECT_EQ(ReadFor(b.get(), 20s, "ping"), "ping");
    ASSERT_TRUE(SendAll(b.get(), "pong"));
    EXPECT_EQ(ReadFor(fd.get(), 20s, "pong"), "pong");
    // The client's end still ends it.
    shutdown(fd.get(), SHUT_WR);
    EXPECT_EQ(ReadToEnd(b.get(), 20s), std::optional<std::string>(""));
    b.reset();
    EXPECT_EQ(ReadToEnd(fd.get(), 20s), std::optional<std::string>(""));
    fd.reset();
    EXPECT_FALSE(proxy_->Stop(context::Background()));
    proxy_.reset();
    site_.reset();
  }
}

// A forwarded request waits for its origin as long as the client does: a
// reply that starts late or pauses between its parts, and a request body that
// pauses, all go through whole.
TEST_F(VekProxySandboxTest, AQuietForwardedRequestIsNotCut) {
  const std::string okHead = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n";
  struct Case {
    const char* name;
    bool curl;  // curl sends a GET; else a raw client POSTs bodyFirst, then bodyRest after the quiet time
    std::string bodyFirst, bodyRest;
    std::string replyFirst, replyRest;  // what the origin sends before and after the quiet time
  } cases[] = {
      {"the reply starts only after a long pause", true, "", "", "", okHead + "0123456789"},
      {"the reply pauses between its parts", true, "", "", okHead + "01234", "56789"},
      {"the request body pauses between its parts", false, "abcde", "fghij", "", okHead + "0123456789"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint16_t originPort = 0;
    io::Fd origin(vek::testutil::ListenLoopback(originPort, 1));
    ASSERT_TRUE(origin);
    StartProxy(nullptr, [](vp::Configuration& cfg) { cfg.requestHeadTimeout = kHeadBound; });
    const std::string url = "http://127.0.0.1:" + std::to_string(originPort) + "/quiet";
    std::future<Result<sandbox::CommandResult>> curl;
    io::Fd client;
    if (c.curl) {
      curl = std::async(std::launch::async, [&] { return sandbox::Run({"curl", "-sS", "-x", ProxyURL(), url}); });
    } else {
      client.reset(Connect(port_));
      ASSERT_TRUE(client);
      ASSERT_TRUE(SendAll(client.get(), "POST " + url + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(originPort) +
                                            "\r\nContent-Length: 10\r\n\r\n" + c.bodyFirst));
    }
    io::Fd o(AcceptWithin(origin.get(), 20s));
    ASSERT_TRUE(o);
    std::string seen = ReadFor(o.get(), 20s, "\r\n\r\n" + c.bodyFirst);
    ASSERT_NE(seen.find("\r\n\r\n" + c.bodyFirst), std::string::npos) << seen;
    ASSERT_TRUE(SendAll(o.get(), c.replyFirst));
    ASSERT_NO_FATAL_FAILURE(QuietFor(kQuietRounds));
    if (!c.bodyRest.empty()) {
      ASSERT_TRUE(SendAll(client.get(), c.bodyRest));
      seen += ReadFor(o.get(), 20s, c.bodyRest);
      EXPECT_EQ(Body(seen), c.bodyFirst + c.bodyRest) << seen;
    }
    ASSERT_TRUE(SendAll(o.get(), c.replyRest));
    o.reset();
    if (c.curl) {
      auto r = curl.get();
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_TRUE(r->Ok()) << r->Describe() << ": " << r->err;
      EXPECT_EQ(r->out, "0123456789");
    } else {
      auto r = ReadToEnd(client.get(), 20s);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->substr(0, 12), "HTTP/1.1 200") << *r;
      EXPECT_EQ(Body(*r), "0123456789");
    }
    EXPECT_FALSE(proxy_->Stop(context::Background()));
    proxy_.reset();
  }
}

// A forwarded request whose client went away ends at once, though its origin
// never answers: nothing is left waiting on it.
TEST_F(VekProxySandboxTest, AForwardedRequestEndsWhenItsClientGoesAway) {
  struct Case {
    const char* name;
    bool reset;  // the client's socket is closed with a reset, not an end of stream
  } cases[] = {{"the client closes", false}, {"the client resets", true}};
  uint16_t originPort = 0;
  io::Fd origin(vek::testutil::ListenLoopback(originPort));
  ASSERT_TRUE(origin);
  StartProxy();
  const std::string url = "http://127.0.0.1:" + std::to_string(originPort) + "/never";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    io::Fd client(Connect(port_));
    ASSERT_TRUE(client);
    ASSERT_TRUE(SendAll(client.get(), "GET " + url + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    io::Fd o(AcceptWithin(origin.get(), 20s));
    ASSERT_TRUE(o);
    ASSERT_NE(ReadFor(o.get(), 20s, "\r\n\r\n").find("GET /never HTTP/1.1\r\n"), std::string::npos);
    if (c.reset) {
      linger l{1, 0};
      ASSERT_EQ(setsockopt(client.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l), 0);
    }
    client.reset();
    // The proxy ended its side towards the origin, whose socket is still open.
    EXPECT_EQ(ReadToEnd(o.get(), 20s), std::optional<std::string>(""));
  }
  EXPECT_TRUE(Logged("http: proxy error: context canceled"));
}

}  // namespace
