// The REST client's transport against real peers: an HTTPS origin whose CA
// is the system trust store's, tinyproxy (HTTP proxy), stunnel in front of
// tinyproxy (HTTPS proxy), microsocks (SOCKS5), an origin with an untrusted
// certificate, stalled and slow peers, and a peer that asks for a client
// certificate.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "cmd/vek-admind/httpclient/httpclient.h"
#include "cmd/vek-admind/httpclient/velmora/velmora.h"
#include "tests/sandbox/harness/command.h"
#include "tests/sandbox/harness/proxy_peers.h"
#include "tests/sandbox/harness/test_certs.h"
#include "tests/unit/httpclient_test_fakes.h"

namespace {

using namespace std::chrono_literals;
using vek::httpclient::Transport;

constexpr uint16_t kOrigin = 8443;
constexpr uint16_t kUntrusted = 9443;
constexpr uint16_t kMutual = 8444;
constexpr uint16_t kTinyProxy = 3128;
constexpr uint16_t kTLSProxy = 3129;
constexpr uint16_t kSocks = 1080;
// The server certificate is made for this name, and SetUp maps the name to 127.0.0.1. A URL with
// the bare address therefore reaches the same peer but must fail the check of the certificate's
// name.
const std::string kHost = "cloud.test";

// The origin: GET answers the request's headers as JSON; /stall sends part
// of its body and stops; PUT /slow reads the body slowly but steadily, PUT
// /stalled reads a little and then nothing; /token answers a staged token.
// Each new connection and each request is printed.
constexpr const char* kOriginScript = R"PY(
import http.server, json, socket, ssl, sys, time
cert, key, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
client_ca = sys.argv[4] if len(sys.argv) > 4 else None
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def setup(self):
        self.request.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        super().setup()
        print("conn", flush=True)
    def log_message(self, *a):
        pass
    def reply(self, code, body):
        self.send_response(code)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()
    def do_GET(self):
        print("req", self.command, self.path, flush=True)
        if self.path.startswith("/stall"):
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(b"x" * 10)
            self.wfile.flush()
            time.sleep(30)
            return
        if self.path.startswith("/token"):
            self.reply(200, b'{"data":{"token":"staged-token"}}')
            return
        self.reply(200, json.dumps({k.lower(): v for k, v in self.headers.items()}).encode())
    def do_PUT(self):
        print("req", self.command, self.path, flush=True)
        n = int(self.headers.get("Content-Length", "0"))
        got = 0
        while got < n:
            chunk = self.rfile.read(min(262144, n - got))
            if not chunk:
                return
            got += len(chunk)
            if self.path.startswith("/stalled"):
                time.sleep(60)
            if self.path.startswith("/slow"):
                time.sleep(0.1)
        self.reply(200, b'{"ok":true}')
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
if client_ca:
    ctx.verify_mode = ssl.CERT_REQUIRED
    ctx.load_verify_locations(client_ca)
srv = http.server.ThreadingHTTPServer(("127.0.0.1", port), H)
srv.daemon_threads = True
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
srv.serve_forever()
)PY";

// Transport takes PEM text, not paths. A file that cannot be opened gives an empty string instead
// of an error, the same value that direct() passes for no client certificate.
std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Proxy::None leaves both the settings and the proxy variables of the environment out of play, so
// a test that uses this transport sees only what TLS itself does.
Transport direct(std::string certPEM = "", std::string keyPEM = "") {
  Transport t;
  t.proxy = Transport::Proxy::None;
  t.clientCertPEM = std::move(certPEM);
  t.clientKeyPEM = std::move(keyPEM);
  return t;
}

vek::httpclient::Request getRequest(const std::string& url) {
  vek::httpclient::Request req;
  req.method = "GET";
  req.url = url;
  return req;
}

// The search moves on by one character after each match, so overlapping matches count: "aa" is
// found twice in "aaa". Case matters, so "conn" does not match a "CONNECT" line.
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Each test gets a fresh fixture, with an origin of its own whose printed lines start from
// nothing. The clients from rest() share admin_ with it, so a later setSettings also changes what
// an existing client does.
class HTTPClientTransport : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(sandbox::MakeCerts(certs_, kHost));
    // The transport verifies against the system's CA bundle, so the test CA has to cover that file
    // before the first client makes a connection. The mount needs the rights of the sandbox.
    ASSERT_TRUE(sandbox::Check({"mount", "--bind", certs_.ca, "/etc/ssl/certs/ca-certificates.crt"}));
    // Opened for appending, so that entries such as localhost stay in place.
    std::ofstream hosts("/etc/hosts", std::ios::app);
    hosts << "127.0.0.1\t" << kHost << "\n";
    hosts.close();
    script_ = certs_.dir + "/origin.py";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // script before Python is started on it.
    std::ofstream(script_) << kOriginScript;
    origin_ = startOrigin(certs_.serverCert, certs_.serverKey, kOrigin);
    admin_ = std::make_shared<httpclient_test::FakeAdminConfig>();
    tokens_ = std::make_shared<httpclient_test::FakeTokens>();
    setSettings("");
  }

  // Starts the script and returns once the port accepts connections, so callers can send at once.
  // A clientCA becomes the script's fourth argument, which makes it demand a client certificate.
  // The result is null if the process did not start; if only the wait failed, the test is marked
  // as failed but still gets the process. The peer belongs to the caller, who must keep the
  // pointer for as long as it is needed.
  std::unique_ptr<sandbox::Process> startOrigin(const std::string& cert, const std::string& key, uint16_t port,
                                                const std::string& clientCA = "") {
    std::vector<std::string> argv = {"/usr/bin/python3", script_, cert, key, std::to_string(port)};
    if (!clientCA.empty()) argv.push_back(clientCA);
    auto p = sandbox::Process::Start(argv);
    EXPECT_TRUE(p) << p.error().Message();
    if (!p) return nullptr;
    auto proc = std::make_unique<sandbox::Process>(std::move(*p));
    auto err = sandbox::WaitListening("127.0.0.1", port);
    EXPECT_FALSE(err) << err.Message() << proc->Output();
    return proc;
  }

  void setSettings(const std::string& proxy) {
    vek::config::AdminConfig cfg;
    cfg.helmDeckUrl = "https://" + kHost + ":" + std::to_string(kOrigin);
    cfg.orgId = "org-1";
    cfg.proxy = proxy;
    admin_->Set(cfg);
  }

  // The time-out bounds one attempt, and retries is the total number of attempts, not the number
  // after the first: the stall test sees exactly 3 requests with the default. The scale of 0.01
  // shrinks the pauses between attempts, so that they hardly count in the timing checks.
  std::shared_ptr<vek::httpclient::restapiClient> rest(std::chrono::milliseconds timeout = 5s, int retries = 3) {
    vek::httpclient::RESTAPIClientConfig cfg;
    cfg.Timeout = timeout;
    cfg.MaxRetries = retries;
    auto c = std::make_shared<vek::httpclient::restapiClient>(cfg, admin_, tokens_);
    c->SetBackoffScaleForTest(0.01);
    return c;
  }

  // One GET of the origin's header echo through the REST client.
  json::Value echo(vek::httpclient::Client& c) {
    // The checks here are EXPECTs because an ASSERT cannot be used in a function that returns a
    // value. After a failure the caller gets an empty JSON value, and its own header checks then
    // fail too.
    auto r = c.Get(context::Background(), "/api/echo", {});
    EXPECT_TRUE(r) << r.error().Message();
    if (!r) return {};
    EXPECT_EQ(r->status, 200);
    auto v = json::Parse(r->body);
    return v ? *v : json::Value{};
  }

  // Declared first, so it is created before the other members and destroyed after them. Tests
  // search it for secrets that must not be logged.
  httpclient_test::Logs logs_;
  sandbox::Certs certs_;
  std::string script_;
  std::unique_ptr<sandbox::Process> origin_;
  std::shared_ptr<httpclient_test::FakeAdminConfig> admin_;
  std::shared_ptr<httpclient_test::FakeTokens> tokens_;
};

TEST_F(HTTPClientTransport, DirectRequestsAreVerifiedAndPooled) {
  auto c = rest();
  for (int i = 0; i < 3; ++i) {
    auto headers = echo(*c);
    // The script turns header names to lower case before it echoes them, hence the lower-case
    // keys. The value is the orgId from setSettings.
    EXPECT_EQ(headers.value("velmora-org", ""), "org-1");
    EXPECT_EQ(headers.value("user-agent", ""), "KorvathVEK/4.5.0 (vek-admind; linux/amd64)");
  }
  // Three requests, one connection.
  EXPECT_EQ(count(origin_->Output(), "req GET /api/echo"), 3u);
  // The listening socket is wrapped in TLS and does the handshake as part of its accept, so "conn"
  // appears only for connections whose handshake succeeded.
  EXPECT_EQ(count(origin_->Output(), "conn"), 1u) << origin_->Output();

  // A peer whose certificate no trusted CA signed is refused.
  ASSERT_TRUE(sandbox::Check({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                              "-nodes", "-keyout", certs_.dir + "/self.key", "-out", certs_.dir + "/self.pem", "-days",
                              "1", "-subj", "/CN=" + kHost, "-addext", "subjectAltName=DNS:" + kHost}));
  // The self-signed certificate does carry kHost as its alternative name, so a wrong name cannot
  // be the reason for the refusal; only the missing trust is left.
  auto untrusted = startOrigin(certs_.dir + "/self.pem", certs_.dir + "/self.key", kUntrusted);
  // The plain client is used instead of rest() because the REST client reports "max retries
  // reached", which would hide the certificate error checked below.
  auto client = vek::httpclient::NewHTTPClient(5s, direct());
  ASSERT_TRUE(client);
  auto req = getRequest("https://" + kHost + ":" + std::to_string(kUntrusted) + "/x");
  auto r = (*client)->Do(context::Background(), req);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("certificate"), std::string::npos) << r.error().Message();
  EXPECT_EQ(count(untrusted->Output(), "req "), 0u);
  // The trusted origin by a name its certificate does not hold is refused too.
  req.url = "https://127.0.0.1:" + std::to_string(kOrigin) + "/x";
  EXPECT_FALSE((*client)->Do(context::Background(), req));
}

TEST_F(HTTPClientTransport, ProxiesCarryTheRequests) {
  auto tiny = sandbox::TinyProxy::Start(kTinyProxy);
  ASSERT_TRUE(tiny) << tiny.error().Message();
  // The path is client, TLS to port 3129, stunnel, port 3128, tinyproxy, origin. A request through
  // the HTTPS proxy therefore also adds a CONNECT line to tinyproxy's output.
  auto tls = sandbox::StunnelServer::Start(kTLSProxy, "127.0.0.1:" + std::to_string(kTinyProxy), certs_.serverCert,
                                           certs_.serverKey);
  ASSERT_TRUE(tls) << tls.error().Message();
  auto socks = sandbox::Microsocks::Start(kSocks);
  ASSERT_TRUE(socks) << socks.error().Message();
  // One client serves all the settings below, and the CONNECT counts add up from 1 to 3. A pooled
  // connection reused after a change of proxy would leave the count too low.
  auto c = rest();
  const std::string target = kHost + ":" + std::to_string(kOrigin);

  setSettings("PROXY 127.0.0.1:" + std::to_string(kTinyProxy) + "; DIRECT");
  echo(*c);
  // The count also shows that the proxy was really used: a fall back to DIRECT would have answered
  // the request just as well.
  EXPECT_EQ(count((*tiny)->Output(), "CONNECT " + target), 1u) << (*tiny)->Output();

  setSettings("HTTPS " + kHost + ":" + std::to_string(kTLSProxy));
  echo(*c);
  EXPECT_EQ(count((*tiny)->Output(), "CONNECT " + target), 2u) << (*tiny)->Output();
  EXPECT_NE((*tls)->Output().find("accepted"), std::string::npos) << (*tls)->Output();

  setSettings("SOCKS5 127.0.0.1:" + std::to_string(kSocks));
  echo(*c);
  // The name goes to the proxy, which resolves it.
  EXPECT_NE((*socks)->Output().find(kHost), std::string::npos) << (*socks)->Output();
  // The origin is still up and reachable directly, so the failure that follows shows that a lost
  // proxy is not silently bypassed when the setting names no DIRECT.
  socks->reset();
  auto gone = c->Get(context::Background(), "/api/echo", {});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "max retries reached");

  // No proxy text: the environment decides.
  setSettings("DIRECT");
  ::setenv("HTTPS_PROXY", ("http://127.0.0.1:" + std::to_string(kTinyProxy)).c_str(), 1);
  echo(*c);
  EXPECT_EQ(count((*tiny)->Output(), "CONNECT " + target), 3u) << (*tiny)->Output();
  ::setenv("NO_PROXY", kHost.c_str(), 1);
  // The same client now goes direct, so the proxy variables are looked at again after it was
  // created.
  echo(*c);
  EXPECT_EQ(count((*tiny)->Output(), "CONNECT " + target), 3u);
  ::unsetenv("NO_PROXY");
  // NO_PROXY is already removed while HTTPS_PROXY still names tinyproxy, so only Proxy::None can
  // explain why no further CONNECT appears.
  auto none = vek::httpclient::NewHTTPClient(5s, direct());
  ASSERT_TRUE(none);
  auto req = getRequest("https://" + target + "/direct");
  auto r = (*none)->Do(context::Background(), req);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(count((*tiny)->Output(), "CONNECT " + target), 3u);
  ::unsetenv("HTTPS_PROXY");

  // The HTTPS proxy's certificate is checked against the same trust store.
  setSettings("HTTPS 127.0.0.1:" + std::to_string(kTLSProxy));
  // The address reaches the same stunnel as before, but its certificate names kHost, so the
  // connection to the proxy itself must fail.
  auto wrongName = c->Get(context::Background(), "/api/echo", {});
  EXPECT_FALSE(wrongName);
}

TEST_F(HTTPClientTransport, AStallMidBodyEndsEachAttempt) {
  auto start = std::chrono::steady_clock::now();
  auto r = rest(1s)->Get(context::Background(), "/stall", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "max retries reached");
  EXPECT_EQ(count(origin_->Output(), "req GET /stall"), 3u) << origin_->Output();
  // Three attempts of 1 s each, plus scaled pauses, take a little over 3 s. The origin sleeps for
  // 30 s after 10 of 1000 bytes, so the bound holds only if the time-out also covers reading the
  // body.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(HTTPClientTransport, UploadsAreBoundByProgress) {
  // A single attempt, so the times below are not multiplied by retries.
  auto c = rest(1s, 1);
  auto archive = vek::velmora::NewArchiveAPI(tokens_, c);
  // 12 MiB is 48 chunks of 262144 bytes. With 0.1 s of sleep after each, /slow needs at least 4.8
  // s, well past the 1 s time-out.
  const std::string big(12u << 20, 'z');
  const std::string base = "https://" + kHost + ":" + std::to_string(kOrigin);

  // The same slow peer cuts an ordinary request at the time-out.
  auto timed = c->Put(context::Background(), base + "/slow", vek::httpclient::Body::Bytes(big), {});
  ASSERT_FALSE(timed);
  // An upload to it keeps going while bytes move, also once the whole body
  // waits in the peer's receive buffer, longer than the time-out.
  auto slow = archive->Upload(context::Background(), base + "/slow?X-Sig=SECRET", big);
  EXPECT_FALSE(slow) << slow.Message();

  auto start = std::chrono::steady_clock::now();
  // The peer reads one chunk and then sleeps for 60 s. Bytes stop moving once the socket buffers
  // are full, and the lack of progress has to end the upload.
  auto err = archive->Upload(context::Background(), base + "/stalled?X-Sig=SECRET", big);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "error uploading archive: max retries reached");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // The query string of an upload URL carries its signature, so it must stay out of the logs after
  // both the successful and the failed upload.
  EXPECT_EQ(logs_.All().find("SECRET"), std::string::npos);
}

TEST_F(HTTPClientTransport, StagedTokenOverMutualTLS) {
  // The CA passed last makes this origin refuse clients without a certificate that this CA signed.
  auto mutual = startOrigin(certs_.serverCert, certs_.serverKey, kMutual, certs_.ca);
  auto reg = vek::velmora::NewRegisterAPI(tokens_, admin_, "ua-7", rest());
  const std::string base = "https://" + kHost + ":" + std::to_string(kMutual) + "/token";
  // A proxy in the settings and in the environment is not used.
  setSettings("PROXY 127.0.0.1:1");
  ::setenv("HTTPS_PROXY", "http://127.0.0.1:1", 1);
  auto token = reg->GetStagedReportingToken(context::Background(), base, readFile(certs_.clientCert),
                                            readFile(certs_.clientKey));
  ::unsetenv("HTTPS_PROXY");
  ASSERT_TRUE(token) << token.error().Message();
  EXPECT_EQ(*token, "staged-token");
  EXPECT_EQ(logs_.All().find("staged-token"), std::string::npos);

  // This certificate and key belong together, so loading them works and the error comes from the
  // request. The mismatched pair at the end fails earlier, with a different prefix.
  auto other = reg->GetStagedReportingToken(context::Background(), base, readFile(certs_.otherClientCert),
                                            readFile(certs_.otherClientKey));
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().Message().starts_with("error getting staged reporting token: ")) << other.error().Message();

  // A peer that stops answering mid-reply does not hold the caller for longer
  // than one attempt of the REST client.
  auto start = std::chrono::steady_clock::now();
  auto stalled = reg->GetStagedReportingToken(context::Background(),
                                              "https://" + kHost + ":" + std::to_string(kMutual) + "/stall",
                                              readFile(certs_.clientCert), readFile(certs_.clientKey));
  ASSERT_FALSE(stalled);
  EXPECT_TRUE(stalled.error().Message().starts_with("error getting staged reporting token: "));
  // One attempt of rest() lasts up to 5 s, so three would already reach this bound, and the origin
  // itself sleeps for 30 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);

  auto mismatch = reg->GetStagedReportingToken(context::Background(), base, readFile(certs_.clientCert),
                                               readFile(certs_.otherClientKey));
  ASSERT_FALSE(mismatch);
  EXPECT_TRUE(mismatch.error().Message().starts_with("error loading client cert and key: "));
}

TEST_F(HTTPClientTransport, ClientCertificatesAgainstOpenSSLServer) {
  constexpr uint16_t kSServer = 8445;
  // -Verify demands a client certificate, and -verify_return_error ends the handshake when it does
  // not verify; without that flag s_server would carry on. -www makes it answer a GET with a
  // status page, which gives the 200 below.
  auto server = sandbox::Process::Start({"openssl", "s_server", "-accept", std::to_string(kSServer), "-cert",
                                         certs_.serverCert, "-key", certs_.serverKey, "-CAfile", certs_.ca,
                                         "-Verify", "1", "-verify_return_error", "-www", "-quiet"});
  ASSERT_TRUE(server) << server.error().Message();
  ASSERT_FALSE(sandbox::WaitListening("127.0.0.1", kSServer));
  auto req = getRequest("https://" + kHost + ":" + std::to_string(kSServer) + "/");

  // The three clients below send the same request to the same server and differ only in their
  // certificate, so the certificate alone decides the outcome.
  Transport withCert = direct(readFile(certs_.clientCert), readFile(certs_.clientKey));
  auto client = vek::httpclient::NewHTTPClient(5s, withCert);
  ASSERT_TRUE(client) << client.error().Message();
  auto r = (*client)->Do(context::Background(), req);
  ASSERT_TRUE(r) << r.error().Message() << server->Output();
  EXPECT_EQ(r->status, 200);

  auto without = vek::httpclient::NewHTTPClient(5s, direct());
  ASSERT_TRUE(without);
  // The check is on the result of Do, not on the creation of the client: the server's refusal
  // comes during the exchange, and under TLS 1.3 the client may see it only after its own side of
  // the handshake is done.
  EXPECT_FALSE((*without)->Do(context::Background(), req));

  Transport foreign = direct(readFile(certs_.otherClientCert), readFile(certs_.otherClientKey));
  auto other = vek::httpclient::NewHTTPClient(5s, foreign);
  // The foreign pair is consistent in itself, so the client is created without an error and only
  // the server turns it away.
  ASSERT_TRUE(other);
  EXPECT_FALSE((*other)->Do(context::Background(), req));
}

}  // namespace
