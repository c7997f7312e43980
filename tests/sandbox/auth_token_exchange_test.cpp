// The token exchange against a real HTTPS token endpoint (Python's
// http.server behind TLS with the test CA in the system bundle), directly
// and through tinyproxy, and the login callback on the loopback HTTP server
// (127.0.0.1:8118) driving it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/encoding/encoding.h"
#include "base/json/json.h"
#include "cmd/vek-admind/api/api.h"
#include "cmd/vek-admind/config/admin_config.h"
#include "cmd/vek-admind/config/pac_config.h"
#include "cmd/vek-admind/config/token_manager.h"
#include "cmd/vek-admind/httpclient/trustprovider/trustprovider.h"
#include "cmd/vek-admind/internal/auth/auth.h"
#include "cmd/vek-admind/logger/logger.h"
#include "tests/common/net_test_util.h"
#include "tests/sandbox/harness/command.h"
#include "tests/sandbox/harness/proxy_peers.h"
#include "tests/sandbox/harness/test_certs.h"
#include "tests/unit/login_callback.h"
#include "tests/unit/recording_broadcaster.h"

namespace {

namespace lg = vek::logger;
namespace tp = vek::trustprovider;
using namespace std::chrono_literals;

constexpr const char* kHost = "tp.example.test";
constexpr const char* kDeniedSecret = "DENIED-SECRET-77";

// Answers POST /token with tokens made from the form's code; /deny with 400,
// /empty with an empty 200, /stuck never. Every request is appended to the
// record file as one JSON line {path, headers, body}.
constexpr const char* kTokenEndpoint = R"PY(
import http.server, json, ssl, sys, time, urllib.parse
port, cert, key, record = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode()
        with open(record, "a") as f:
            f.write(json.dumps({"path": self.path, "headers": {k.lower(): v for k, v in self.headers.items()}, "body": body}) + "\n")
        if self.path.startswith("/stuck"):
            time.sleep(20)
            return
        if self.path.startswith("/deny"):
            status, out = 400, json.dumps({"error": "invalid_grant", "access_token": "DENIED-SECRET-77"}).encode()
        elif self.path.startswith("/empty"):
            status, out = 200, b""
        else:
            code = urllib.parse.parse_qs(body).get("code", [""])[0]
            status, out = 200, json.dumps({"access_token": "AT-" + code, "expires_in": 3600, "id_token": "ID-" + code, "token_type": "Bearer"}).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)
    def log_message(self, *args):
        pass
http.server.ThreadingHTTPServer.daemon_threads = True
srv = http.server.ThreadingHTTPServer(("127.0.0.1", port), H)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
srv.serve_forever()
)PY";

std::string ReportingToken() {
  return "eyJhbGciOiJub25lIn0." +
         encoding::EncodeBase64(R"({"device_id":"dev-sbx-1","exp":4102444800})", encoding::Base64::kRawURL) + ".sig";
}

class TokenExchangeSandbox : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    suite_ = new Suite;
    ASSERT_FALSE(sandbox::MakeCerts(suite_->certs, kHost));
    ASSERT_TRUE(sandbox::Check({"mount", "--bind", suite_->certs.ca, "/etc/ssl/certs/ca-certificates.crt"}));
    std::ofstream("/etc/hosts", std::ios::app) << "127.0.0.1\t" << kHost << "\n";
    const std::string script = suite_->certs.dir + "/token_endpoint.py";
    std::ofstream(script) << kTokenEndpoint;
    suite_->record = suite_->certs.dir + "/requests.jsonl";
    suite_->port = vek::testutil::FreePort();
    auto p = sandbox::Process::Start({"/usr/bin/python3", script, std::to_string(suite_->port), suite_->certs.serverCert,
                                      suite_->certs.serverKey, suite_->record});
    ASSERT_TRUE(p) << p.error().Message();
    suite_->endpoint = std::make_unique<sandbox::Process>(std::move(*p));
    ASSERT_FALSE(sandbox::WaitListening("127.0.0.1", suite_->port)) << suite_->endpoint->Output();
    auto proxy = sandbox::TinyProxy::Start(vek::testutil::FreePort(), {suite_->port});
    ASSERT_TRUE(proxy) << proxy.error().Message();
    suite_->proxy = std::move(*proxy);
  }
  static void TearDownTestSuite() { delete suite_; }

  void SetUp() override {
    ASSERT_TRUE(suite_->proxy);
    ASSERT_FALSE(lg::SetupLogger(false, Dir() + "/log/vek-admind.log", Dir() + "/log/network.log",
                                 Dir() + "/log/features.log", Dir() + "/log/api.log"));
    lg::ServerLogger()->SetLevel(lg::Level::kDebug);
    settings_ = vek::config::NewAdminConfigManager("/etc/korvathvek/vek-admind.json", nullptr);
    vek::config::AdminConfig cfg;
    cfg.trustProviderUrl = std::string("https://") + kHost + ":" + std::to_string(suite_->port) + "/org";
    cfg.orgId = "org-sbx";
    cfg.proxy = "DIRECT";
    ASSERT_FALSE(settings_->SetConfig(cfg));
    tokens_ = vek::config::NewTokenManager("/etc/korvathvek/tokens.json", std::string(64, 'a'));
    ASSERT_FALSE(tokens_->SetReportingToken(context::Background(), ReportingToken()));
    std::remove(suite_->record.c_str());
  }

  static std::string Dir() { return suite_->certs.dir; }
  std::string URL(const std::string& path) const {
    return std::string("https://") + kHost + ":" + std::to_string(suite_->port) + path;
  }
  void SetProxy(const std::string& text) {
    auto cfg = settings_->Get();
    cfg.proxy = text;
    ASSERT_FALSE(settings_->SetConfig(cfg));
  }
  std::shared_ptr<tp::AuthAPI> API(std::chrono::milliseconds timeout = tp::kExchangeTimeout) {
    return tp::NewAuthAPI(settings_, tokens_, "ua-sbx",
                          {.timeout = timeout, .buildClient = {}});
  }
  // The requests the endpoint received, in order.
  static std::vector<json::Value> Received() {
    std::vector<json::Value> out;
    std::ifstream in(suite_->record);
    for (std::string line; std::getline(in, line);)
      if (auto v = json::Parse(line)) out.push_back(*v);
    return out;
  }
  static std::string LogText() {
    std::ifstream in(Dir() + "/log/vek-admind.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  struct Suite {
    sandbox::Certs certs;
    std::string record;
    uint16_t port = 0;
    std::unique_ptr<sandbox::Process> endpoint;
    std::unique_ptr<sandbox::TinyProxy> proxy;
  };
  static Suite* suite_;
  std::shared_ptr<vek::config::AdminConfigManager> settings_;
  std::shared_ptr<vek::config::TokenManager> tokens_;
};

TokenExchangeSandbox::Suite* TokenExchangeSandbox::suite_ = nullptr;

// The same exchange with the proxy text's first entry DIRECT and PROXY: the
// endpoint receives the sorted form and the product's headers (its host is
// the trust provider's), and only the PROXY text goes through tinyproxy.
TEST_F(TokenExchangeSandbox, DirectAndThroughTheProxy) {
  struct Case {
    std::string proxyText;
    bool viaProxy;
  } cases[] = {
      {"DIRECT; PROXY 127.0.0.1:" + std::to_string(suite_->proxy->Port()), false},
      {"PROXY 127.0.0.1:" + std::to_string(suite_->proxy->Port()) + "; DIRECT", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxyText);
    SetProxy(c.proxyText);
    std::remove(suite_->record.c_str());
    const size_t proxyLogBefore = suite_->proxy->Output().size();
    auto got = API()->TradeCodeForTokens(context::Background(), URL("/token"),
                                         {.RedirectURI = "http://127.0.0.1:8118/vlm_trust_cb",
                                          .Code = "c 1",
                                          .ClientID = "cli",
                                          .VEKCode = "ext",
                                          .Verifier = "ver"});
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, (tp::TokenResponse{"AT-c 1", 3600, "ID-c 1", "Bearer"}));

    auto received = Received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0]["body"],
              "client_id=cli&code=c+1&code_verifier=ver&grant_type=authorization_code&"
              "redirect_uri=http%3A%2F%2F127.0.0.1%3A8118%2Fvlm_trust_cb&vek_code=ext");
    const auto& h = received[0]["headers"];
    EXPECT_EQ(h.value("content-type", std::string("<absent>")), "application/x-www-form-urlencoded");
    EXPECT_EQ(h.value("accept", std::string("<absent>")), "application/json");
    EXPECT_EQ(h.value("cache-control", std::string("<absent>")), "no-cache");
    EXPECT_EQ(h.value("velmora-org", std::string("<absent>")), "org-sbx");
    EXPECT_EQ(h.value("x-vlm-device-id", std::string("<absent>")), "dev-sbx-1");
    EXPECT_EQ(h.value("x-vlm-user-agent-id", std::string("<absent>")), "ua-sbx");
    EXPECT_FALSE(h.contains("authorization"));

    // tinyproxy's request line, not its "CONNECT" log level, which also
    // marks the readiness probe's bare connection.
    const std::string proxyLog = suite_->proxy->Output().substr(proxyLogBefore);
    EXPECT_EQ(proxyLog.find("): CONNECT ") != std::string::npos, c.viaProxy) << proxyLog;
  }
}

TEST_F(TokenExchangeSandbox, EndpointFailures) {
  struct Case {
    std::string url;
    std::string wantPrefix;
  } cases[] = {
      {URL("/deny?tenant=t-secret"), "error from Trust Provider, status code: 400"},
      {URL("/empty"), "response body is empty, can't unmarshal"},
      // The certificate names tp.example.test, not the address.
      {"https://127.0.0.1:" + std::to_string(suite_->port) + "/token", "trust provider request failed: "},
      {"https://" + std::string(kHost) + ":" + std::to_string(vek::testutil::FreePort()) + "/token",
       "trust provider request failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = API()->TradeCodeForTokens(context::Background(), c.url, {.Code = "c"});
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Message().starts_with(c.wantPrefix)) << got.error().Message();
  }
  const std::string log = LogText();
  EXPECT_EQ(log.find(kDeniedSecret), std::string::npos) << log;
  EXPECT_EQ(log.find("t-secret"), std::string::npos) << log;
  EXPECT_NE(log.find("Erroneous status code from Trust Provider"), std::string::npos) << log;

  // A stuck endpoint ends at the exchange's time limit.
  const auto start = std::chrono::steady_clock::now();
  auto stuck = API(1500ms)->TradeCodeForTokens(context::Background(), URL("/stuck"), {.Code = "c"});
  ASSERT_FALSE(stuck);
  EXPECT_TRUE(stuck.error().Message().starts_with("trust provider request failed: ")) << stuck.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// A browser's double authentication through the loopback HTTP server: the
// fragment form of the first return, the login redirect, the second return,
// and the tokens handed to the desktop application.
TEST_F(TokenExchangeSandbox, DoubleAuthenticationThroughTheLoopbackServer) {
  auto store = vek::state::NewAuthState();
  auto sender = std::make_shared<testutil::RecordingSender>();
  settings_->SetRegistrationTrustProviderURL("https://reg.example.test/signin");
  auto mux = vek::api::NewRoutes(vek::config::NewPACConfigManager("/etc/korvathvek/proxy.pac"), settings_,
                                 std::make_shared<testutil::RecordingBroadcaster>(),
                                 vek::auth::NewCallbackHandler(store, API(), settings_, sender));
  auto [ctx, cancel] = context::WithCancel(context::Background());
  auto server = vek::api::NewServer({}, std::move(mux));
  auto done = std::async(std::launch::async, [&, ctx = ctx] { return server->Start(ctx); });
  ASSERT_FALSE(sandbox::WaitListening("127.0.0.1", 8118));

  auto request = [](const std::string& target) {
    int fd = vek::testutil::ConnectLoopback(8118);
    EXPECT_GE(fd, 0);
    vek::testutil::SendAll(fd, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:8118\r\nConnection: close\r\n\r\n");
    std::string reply = vek::testutil::ReadFor(fd, 15s);
    close(fd);
    return reply;
  };

  vek::state::DoubleAuthData rec;
  rec.AuthURL = std::string("https://") + kHost + "/oauth2/authorize";
  rec.LoginClientID = "login-cli";
  rec.LoginCodeChallenge = "chal";
  rec.State = "st-9";
  rec.LoginVerifier = "login-ver";
  rec.ExternalClientID = "ext-cli";
  rec.ExternalVerifier = "ext-ver";
  rec.ExternalRedirectURL = "http://127.0.0.1:8118/external";
  rec.TokenEndpoint = URL("/token");
  ASSERT_TRUE(store->SaveDoubleAuth(rec, "app-1"));

  std::string first = request("/external#state=st-9&code=extcode");
  EXPECT_TRUE(first.starts_with("HTTP/1.1 302")) << first;
  EXPECT_NE(first.find("Location: https://tp.example.test/oauth2/authorize?client_id=login-cli&code_challenge=chal&"
                       "code_challenge_method=S256&redirect_uri=http%3A%2F%2F127.0.0.1%3A8118%2Fvlm_trust_cb&"
                       "response_type=code&scope=openid+profile+groups+email&state=st-9&vek_login=extcode\r\n"),
            std::string::npos)
      << first;

  std::string second = request("/vlm_trust_cb?state=st-9&code=logincode");
  EXPECT_TRUE(second.starts_with("HTTP/1.1 302")) << second;
  EXPECT_NE(second.find("Location: https://reg.example.test/signin_success\r\n"), std::string::npos) << second;

  auto received = Received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_NE(received[0]["body"].get<std::string>().find("client_id=ext-cli&code=extcode&code_verifier=ext-ver&"),
            std::string::npos);
  EXPECT_NE(received[1]["body"].get<std::string>().find("&vek_code=extcode"), std::string::npos);
  EXPECT_EQ(sender->Sent(),
            std::vector<std::string>{
                R"(app-1 authentication.doubleResponse {"data":{"external":{"access_token":"AT-extcode","expires_in":3600,)"
                R"("id_token":"ID-extcode","token_type":"Bearer"},"login":{"access_token":"AT-logincode","expires_in":3600,)"
                R"("id_token":"ID-logincode","token_type":"Bearer"}}})"});

  // A replay of the finished state gets the failure page (status 200) and
  // reaches neither the token endpoint nor the desktop application.
  std::string replay = request("/vlm_trust_cb?state=st-9&code=logincode");
  EXPECT_TRUE(replay.starts_with("HTTP/1.1 200")) << replay;
  EXPECT_NE(replay.find("There was an error during authentication, check your app to continue."), std::string::npos);
  EXPECT_EQ(Received().size(), 2u);
  EXPECT_EQ(sender->Sent().size(), 1u);

  // Neither the tokens nor the login redirect's query reach the log.
  const std::string log = LogText();
  EXPECT_EQ(log.find("AT-"), std::string::npos) << log;
  EXPECT_EQ(log.find("ID-"), std::string::npos) << log;
  EXPECT_EQ(log.find("vek_login"), std::string::npos) << log;

  cancel();
  EXPECT_FALSE(done.get());
}

}  // namespace
