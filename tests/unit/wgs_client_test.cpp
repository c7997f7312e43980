// The control client against a TLS server on loopback that answers what the
// test asks for, checks each request's signature with the tunnel service's
// own check, or accepts and never answers.
#include <gtest/gtest.h>

#include <strings.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/vek-admind/httpclient/wgs/client.h"
#include "cmd/vek-admind/httpclient/wgs/wgs.h"
#include "cmd/vekwgs/certificate.h"
#include "cmd/vekwgs/signature.h"
#include "tests/unit/log_capture.h"
#include "tests/unit/test_util.h"

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
using namespace std::chrono_literals;
using vek::wgs::BaseConfig;

constexpr const char* kKey = "abcdefghij01234567";

struct Seen {
  std::string method, target;
  vek::wgs::Headers headers;
  std::string body;
  std::string header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0) return v;
    }
    return "";
  }
  bool has(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0) return true;
    }
    return false;
  }
};

// A TLS server on 127.0.0.1 with one certificate. Answering, it replies
// with the status and body set last; silent, it completes the handshake,
// reads the request and never answers.
class FakeTunnelService {
 public:
  explicit FakeTunnelService(const vek::wgs::CertPair& pair, bool silent = false, uint16_t port = 0)
      : silent_(silent),
        tls_(ssl::context::tls_server),
        acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)) {
    tls_.use_certificate_chain(asio::buffer(pair.certPEM));
    tls_.use_private_key(asio::buffer(pair.keyPEM), ssl::context::pem);
    thread_ = std::thread([this] { Accept(); });
  }
  ~FakeTunnelService() {
    stop_ = true;
    boost::system::error_code ec;
    tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
    {
      std::lock_guard g(mu_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : conns_) t.join();
  }

  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string baseURL() const { return "https://127.0.0.1:" + std::to_string(port()); }
  void Reply(int status, std::string body) {
    std::lock_guard g(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  std::vector<Seen> Requests() {
    std::lock_guard g(mu_);
    return seen_;
  }
  int Connections() const { return connections_; }

 private:
  void Accept() {
    while (!stop_) {
      auto sock = std::make_shared<tcp::socket>(io_);
      boost::system::error_code ec;
      acceptor_.accept(*sock, ec);
      if (ec || stop_) continue;
      ++connections_;
      std::lock_guard g(mu_);
      open_.push_back(sock->native_handle());
      conns_.emplace_back([this, sock] { Serve(std::move(*sock)); });
    }
  }

  void Serve(tcp::socket sock) {
    ssl::stream<tcp::socket> stream(std::move(sock), tls_);
    boost::system::error_code ec;
    stream.handshake(ssl::stream_base::server, ec);
    if (ec) return;
    std::string in;
    char buf[4096];
    size_t headEnd;
    while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
      size_t n = stream.read_some(asio::buffer(buf), ec);
      if (ec) return;
      in.append(buf, n);
    }
    Seen s;
    std::string head = in.substr(0, headEnd);
    size_t lineEnd = head.find("\r\n");
    std::string first = head.substr(0, lineEnd);
    s.method = first.substr(0, first.find(' '));
    s.target = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
    size_t length = 0;
    for (size_t at = lineEnd; at != std::string::npos && at < head.size();) {
      size_t next = head.find("\r\n", at + 2);
      std::string line = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        s.headers.emplace_back(line.substr(0, colon), value);
        if (strcasecmp(line.substr(0, colon).c_str(), "content-length") == 0) length = std::stoul(value);
      }
      at = next;
    }
    s.body = in.substr(headEnd + 4);
    while (s.body.size() < length) {
      size_t n = stream.read_some(asio::buffer(buf), ec);
      if (ec) return;
      s.body.append(buf, n);
    }
    int status;
    std::string body;
    {
      std::lock_guard g(mu_);
      seen_.push_back(s);
      status = status_;
      body = body_;
    }
    if (silent_) {
      stream.read_some(asio::buffer(buf), ec);  // until the client gives up
      return;
    }
    std::string reply = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\nConnection: close\r\n\r\n" + body;
    asio::write(stream, asio::buffer(reply), ec);
    stream.shutdown(ec);
  }

  bool silent_;
  asio::io_context io_;
  ssl::context tls_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
  std::mutex mu_;
  std::vector<int> open_;
  std::vector<std::thread> conns_;
  std::vector<Seen> seen_;
  int status_ = 200;
  std::string body_;
};

const vek::wgs::CertPair& Cert(int which) {
  static auto* pairs = [] {
    auto* v = new std::vector<vek::wgs::CertPair>;
    for (int i = 0; i < 2; ++i) {
      auto p = vek::wgs::SelfSignedCert();
      if (!p) throw std::runtime_error(p.error().Message());
      v->push_back(*p);
    }
    return v;
  }();
  return pairs->at(which);
}

// A client whose published certificate and key live in a temporary
// directory.
struct ClientFixture {
  testutil::TempDir dir{"wgs-client"};
  vek::wgs::ClientOptions options;
  explicit ClientFixture(const std::string& baseURL, const std::string& certPEM = Cert(0).certPEM) {
    options.baseURL = baseURL;
    options.certificatePath = (dir.path() / "control-api.pem").string();
    options.keyPath = (dir.path() / "control-api.key").string();
    Publish(certPEM);
    EXPECT_FALSE(fileutil::WriteFileAtomic(options.keyPath, kKey, {.mode = 0600}));
  }
  void Publish(const std::string& pem) { EXPECT_FALSE(fileutil::WriteFileAtomic(options.certificatePath, pem)); }
  std::shared_ptr<vek::wgs::ConfigureAPI> Configure() { return vek::wgs::NewConfigureAPI(vek::wgs::NewClient(options)); }
  std::shared_ptr<vek::wgs::TunnelAPI> Tunnel() { return vek::wgs::NewTunnelAPI(vek::wgs::NewClient(options)); }
};

TEST(WgsSignedHeaders, ExactDateAndSignatureInUTC) {
  // 2026-12-15 04:07:41 UTC; the signature computed independently.
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1797307661));
  for (const char* tz : {"UTC", "America/Los_Angeles", "Asia/Kolkata"}) {
    testutil::ScopedTZ zone(tz);
    for (auto offset : {0ms, 999ms}) {  // the same second: the same headers
      auto h = vek::wgs::buildSignedHeaders(kKey, t + offset);
      ASSERT_TRUE(h) << h.error().Message();
      EXPECT_EQ(h->size(), 2u);
      EXPECT_EQ(h->at("Date"), "Tue, 15 Dec 2026 04:07:41 GMT") << tz;
      EXPECT_EQ(h->at("Authorization"),
                "Signature keyId=\"KeyId\",algorithm=\"hmac-sha256\",headers=\"date\","
                "signature=\"UW/ihZuAQKEb6zjf1SimjjM0Q21Ko+k5olWk3mu5Fms=\"")
          << tz;
    }
  }
}

// What every request carries, checked by the tunnel service's own
// signature check: POST, GET and DELETE alike.
TEST(WgsClient, RequestsAreSignedAndPlain) {
  vek::testutil::LogCapture logs;
  FakeTunnelService server(Cert(0));
  ClientFixture f(server.baseURL());
  auto api = f.Configure();
  BaseConfig cfg;
  cfg.external_device_id = "dev-1";
  cfg.org_name = "acme";
  ASSERT_FALSE(api->Configure(context::Background(), cfg));
  server.Reply(200, R"({"is_dnsfilter_enabled":true,"org_name":"acme"})");
  ASSERT_TRUE(api->Get(context::Background()));
  ASSERT_FALSE(api->SendVantors(context::Background(), {"10.0.0.1", "10.0.0.2"}));
  vek::velmora::ExcludeDomainsResponse domains;
  domains.global_exclude_domains = std::vector<std::string>{"a.example"};
  ASSERT_FALSE(api->SendExcludeDomains(context::Background(), domains));
  ASSERT_FALSE(f.Tunnel()->DeleteConfig(context::Background()));

  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 5u);
  struct Want {
    const char* method;
    const char* target;
    const char* body;
  };
  const Want want[] = {
      {"POST", "/tun/baseconfig",
       R"({"is_dnsfilter_enabled":false,"external_device_id":"dev-1","nameservers":null,"nrpt_config":false,)"
       R"("org_name":"acme","url_filter_cfg":{"is_url_filter_enabled":false}})"},
      {"GET", "/tun/baseconfig", ""},
      {"POST", "/vantor/list", R"({"vantor_address":["10.0.0.1","10.0.0.2"]})"},
      {"POST", "/url_filtering/exclude_domains", R"({"global_exclude_domains":["a.example"],"org_exclude_domains":null})"},
      {"DELETE", "/tun/delete", ""},
  };
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(want[i].target);
    EXPECT_EQ(seen[i].method, want[i].method);
    EXPECT_EQ(seen[i].target, want[i].target);
    EXPECT_EQ(seen[i].body, want[i].body);
    auto outcome = vek::wgs::validateSignature(seen[i].method, seen[i].target, seen[i].headers, kKey);
    EXPECT_TRUE(outcome.ok()) << outcome.description;
    EXPECT_FALSE(seen[i].has("User-Agent"));
    EXPECT_FALSE(seen[i].has("Accept-Encoding"));
    EXPECT_EQ(seen[i].header("Content-Type"), std::string(want[i].body).empty() ? "" : "application/json");
  }
  EXPECT_TRUE(logs.Has("WGS POST"));
  EXPECT_TRUE(logs.Has("WGS GET Config"));
  EXPECT_EQ(logs.With("WGS response").size(), 9u);  // debug from the status check, info after it (not for DELETE)
}

// The status check, through the base-configuration POST and GET.
TEST(WgsClient, ReplyStatusTable) {
  struct Case {
    int status;
    std::string body;
    bool ok;
    std::string text;  // the POST's error; the GET's is "error parsing response for /tun/baseconfig: " + text
    int64_t code;      // -1: no typed error
  };
  const Case cases[] = {
      {200, "", true, "", -1},
      {204, "", true, "", -1},
      {500, R"({"error_code":3004,"error_description":"url filter failed","data":null,"request_id":"r1"})", false,
       "unexpected status 500 from /tun/baseconfig: error_code=3004 error_description=url filter failed", 3004},
      {500, "<html>oops</html>", false, "unexpected status 500 from /tun/baseconfig: <html>oops</html>", -1},
      {404, "", false, "unexpected status 404 from /tun/baseconfig: ", -1},
      {400, R"({"error_description":"bad"})", false,
       "unexpected status 400 from /tun/baseconfig: error_code=0 error_description=bad", 0},
      {403, R"({"error_code":"1002"})", false, R"(unexpected status 403 from /tun/baseconfig: {"error_code":"1002"})",
       -1},
  };
  vek::testutil::LogCapture logs;
  FakeTunnelService server(Cert(0));
  ClientFixture f(server.baseURL());
  auto api = f.Configure();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    server.Reply(c.status, c.body);
    auto err = api->Configure(context::Background(), BaseConfig{});
    EXPECT_EQ(!err, c.ok);
    if (c.ok) continue;
    EXPECT_EQ(err.Message(), c.text);
    auto* typed = err.As<vek::wgs::Error>();
    EXPECT_EQ(typed != nullptr, c.code >= 0);
    if (typed) {
      EXPECT_EQ(typed->StatusCode, c.status);
      EXPECT_EQ(typed->Path, "/tun/baseconfig");
      EXPECT_EQ(typed->Response.error_code, c.code);
    }
    auto got = api->Get(context::Background());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "error parsing response for /tun/baseconfig: " + c.text);
    EXPECT_EQ(got.error().As<vek::wgs::Error>() != nullptr, c.code >= 0);
  }
  EXPECT_FALSE(logs.With("WGS request failed").empty());
}

TEST(WgsClient, GetDecodesOrFails) {
  FakeTunnelService server(Cert(0));
  ClientFixture f(server.baseURL());
  auto api = f.Configure();

  BaseConfig full;
  full.is_dnsfilter_enabled = true;
  full.external_device_id = "dev";
  full.nameservers = std::vector<std::string>{};
  full.org_name = "acme";
  full.url_filter_cfg.is_url_filter_enabled = true;
  full.url_filter_cfg.url_for_pac = "http://127.0.0.1:9/pac";
  full.trusted_networks_config = vek::cache::TrustedNetworksConfig{};
  full.vek_proxy_cfg = vek::wgs::VEKProxyConfig{.hosted_web_sites = std::vector<std::string>{"intra.example"},
                                                .proxy_listen_port = 3128};
  server.Reply(200, *json::Marshal(full));
  auto got = api->Get(context::Background());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, full);

  for (const char* body : {"", "[1,2]", R"({"org_name":7})", "{\"org_name\":"}) {
    SCOPED_TRACE(body);
    server.Reply(200, body);
    auto bad = api->Get(context::Background());
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().Message().starts_with("error decoding WGS base config: ")) << bad.error().Message();
  }
}

TEST(WgsClient, TransportFailuresAndTheirTexts) {
  // Nothing listens on the port of a server that is gone.
  std::string url;
  {
    FakeTunnelService gone(Cert(0));
    url = gone.baseURL();
  }
  ClientFixture f(url);
  auto ctx = context::Background();
  auto configure = f.Configure();
  EXPECT_TRUE(configure->Configure(ctx, {}).Message().starts_with("error calling /tun/baseconfig: POST \""));
  EXPECT_TRUE(configure->SendVantors(ctx, {}).Message().starts_with("error calling /vantor/list: "));
  EXPECT_TRUE(configure->Get(ctx).error().Message().starts_with("error calling /tun/baseconfig: GET \""));
  EXPECT_TRUE(f.Tunnel()->DeleteConfig(ctx).Message().starts_with(
      "error while calling delete on api /tun/delete, error: DELETE \""));

  // No published certificate yet.
  std::filesystem::remove(f.options.certificatePath);
  auto err = f.Configure()->Configure(ctx, {});
  EXPECT_TRUE(err.Message().starts_with("error calling /tun/baseconfig: read the tunnel service's certificate: "))
      << err.Message();

  // A key file that is not a key: nothing is sent.
  FakeTunnelService server(Cert(0));
  ClientFixture g(server.baseURL());
  ASSERT_FALSE(fileutil::WriteFileAtomic(g.options.keyPath, "short", {.mode = 0600}));
  auto keyErr = g.Configure()->Configure(ctx, {});
  EXPECT_TRUE(keyErr.Message().starts_with("error building signed headers: ")) << keyErr.Message();
  EXPECT_TRUE(g.Tunnel()->DeleteConfig(ctx).Message().starts_with("error building signed headers: "));
  EXPECT_EQ(server.Connections(), 0);
}

// Only the published certificate is accepted; after a refused handshake the
// client reads it again, so a restarted tunnel service (new certificate) is
// reached on the same call.
TEST(WgsClient, PinsThePublishedCertificateAndFollowsARestart) {
  auto ctx = context::Background();
  auto first = std::make_unique<FakeTunnelService>(Cert(0));
  uint16_t port = first->port();
  ClientFixture f(first->baseURL(), Cert(0).certPEM);
  auto api = f.Configure();
  ASSERT_FALSE(api->Configure(ctx, {}));
  first.reset();

  // Another certificate on the same port while the file still holds the
  // pinned one: refused before any request goes out.
  FakeTunnelService restarted(Cert(1), false, port);
  auto err = api->Configure(ctx, {});
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("error calling /tun/baseconfig: ")) << err.Message();
  EXPECT_TRUE(restarted.Requests().empty());

  // The service published its new certificate: the same client gets through.
  f.Publish(Cert(1).certPEM);
  EXPECT_FALSE(api->Configure(ctx, {}));
  EXPECT_FALSE(f.Tunnel()->DeleteConfig(ctx));
  EXPECT_EQ(restarted.Requests().size(), 2u);

  // A certificate that names the host but is not the published one is
  // refused by a client that never pinned anything.
  ClientFixture other(restarted.baseURL(), Cert(0).certPEM);
  EXPECT_TRUE(other.Configure()->Configure(ctx, {}));
  EXPECT_EQ(restarted.Requests().size(), 2u);
}

// A tunnel service that accepts and never answers ends each request at the
// client's time limit; without one the call would hang start-up.
TEST(WgsClient, EveryRequestIsBounded) {
  FakeTunnelService silent(Cert(0), true);
  ClientFixture f(silent.baseURL());
  f.options.requestTimeout = 300ms;
  auto [ctx, cancel] = context::WithCancel(context::Background());
  // The watchdog ends a hung call, so that the test fails instead of hanging.
  auto watchdog = std::async(std::launch::async, [&, c = ctx] {
    if (!c.WaitFor(10s)) cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto err = f.Configure()->Configure(ctx, {});
  auto got = f.Configure()->Get(ctx);
  auto took = std::chrono::steady_clock::now() - start;
  bool watchdogFired = ctx.Done();
  cancel();
  watchdog.wait();
  EXPECT_FALSE(watchdogFired) << "a request waited for the watchdog";
  EXPECT_TRUE(err.Message().starts_with("error calling /tun/baseconfig: POST ")) << err.Message();
  EXPECT_NE(err.Message().find("timed out"), std::string::npos) << err.Message();
  ASSERT_FALSE(got);
  EXPECT_LT(took, 8s);
  EXPECT_EQ(silent.Requests().size(), 2u);
}

TEST(WgsClient, CancelledContextEndsARequestAtOnce) {
  FakeTunnelService silent(Cert(0), true);
  ClientFixture f(silent.baseURL());
  auto [ctx, cancel] = context::WithCancel(context::Background());
  auto later = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto err = f.Tunnel()->DeleteConfig(ctx);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  later.wait();
  EXPECT_TRUE(err.Is(context::Canceled)) << err.Message();
}

struct ReadyCase {
  const char* name;
  bool running, silent;
  int wantConnections;
};

TEST(WgsWaitUntilReady, ProbesCountsAndEnds) {
  const ReadyCase cases[] = {
      {"answering: one probe", true, false, 1},
      {"stopped: every attempt", false, false, 0},
      {"silent: every attempt ends at its own limit", true, true, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vek::testutil::LogCapture logs;
    std::optional<FakeTunnelService> server;
    std::string url = "https://127.0.0.1:1";
    if (c.running) {
      server.emplace(Cert(0), c.silent);
      server->Reply(200, "{}");  // an empty saved configuration is ready too
      url = server->baseURL();
    }
    ClientFixture f(url);
    f.options.readyAttempts = 4;
    f.options.readyInterval = 20ms;
    f.options.readyAttemptTimeout = 200ms;  // far below the request limit
    auto [ctx, cancel] = context::WithCancel(context::Background());
    auto watchdog = std::async(std::launch::async, [&, c = ctx] {
      if (!c.WaitFor(10s)) cancel();
    });
    auto err = f.Configure()->WaitUntilReady(ctx);
    bool watchdogFired = ctx.Done();
    cancel();
    watchdog.wait();
    EXPECT_FALSE(watchdogFired);
    if (server) EXPECT_EQ(server->Connections(), c.wantConnections);
    if (c.running && !c.silent) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_TRUE(logs.Has("vekwgs is ready"));
      EXPECT_FALSE(logs.Has("vekwgs not ready, retrying"));
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Message().starts_with("error calling /tun/baseconfig: ")) << err.Message();
    if (c.silent) EXPECT_TRUE(err.Is(context::DeadlineExceeded)) << err.Message();
    auto retries = logs.With("vekwgs not ready, retrying");
    ASSERT_EQ(retries.size(), 3u);
    EXPECT_EQ(retries[2].value("attempt", 0), 3);
    EXPECT_EQ(retries[2].value("max_attempts", 0), 4);
    EXPECT_TRUE(logs.Has("vekwgs failed to become ready after maximum attempts"));
  }
}

TEST(WgsWaitUntilReady, CancelDuringTheWaitReturnsAtOnce) {
  ClientFixture f("https://127.0.0.1:1");
  f.options.readyInterval = 30s;
  auto [ctx, cancel] = context::WithCancel(context::Background());
  auto later = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto err = f.Configure()->WaitUntilReady(ctx);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  later.wait();
  EXPECT_EQ(err.Message(), "wait for vekwgs aborted due to context cancellation: context canceled");
  EXPECT_TRUE(err.Is(context::Canceled));
}

}  // namespace
