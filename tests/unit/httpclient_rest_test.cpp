// The REST client and the helpers of the HTTP package: URL resolution, the
// header set, the attempt loop with its back-off, proxy texts and the proxy
// environment, against a loopback HTTP server.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "cmd/vek-admind/httpclient/httpclient.h"
#include "cmd/vek-admind/httpclient/transport.h"
#include "cmd/vek-admind/httpclient/url.h"
#include "tests/unit/httpclient_test_fakes.h"

namespace vek::httpclient {
namespace {

using httpclient_test::FakeAdminConfig;
using httpclient_test::FakeTokens;
using httpclient_test::LoopbackServer;
using httpclient_test::SeenRequest;

// The first letter and each letter after a hyphen become upper case, the rest lower case. A name
// with a space is no valid header name and comes back unchanged.
TEST(HTTPClientHelpers, CanonicalHeaderKeys) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"content-type", "Content-Type"}, {"velmora-org", "Velmora-Org"}, {"X-VLM-DEVICE-ID", "X-Vlm-Device-Id"},
      {"user-agent", "User-Agent"},     {"bad header", "bad header"},   {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalHeaderKey(c.in), c.want) << c.in;
  Header h;
  SetHeader(h, "content-type", "a");
  // Both spellings map to one canonical key, so the second call replaces the first value instead
  // of adding a second entry.
  SetHeader(h, "CONTENT-TYPE", "b");
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h["Content-Type"], "b");
}

// Everything from the first "?" or "#" is cut, because invite codes and upload signatures travel
// there and must not reach the log. A relative path passes unchanged, and a text that starts with
// "?" leaves nothing.
TEST(HTTPClientHelpers, RedactURLDropsQueryAndFragment) {
  EXPECT_EQ(RedactURL("https://lookup/api?invite_code=SECRET"), "https://lookup/api");
  EXPECT_EQ(RedactURL("https://s3/bucket/a.zip#X-Amz-Signature=1"), "https://s3/bucket/a.zip");
  EXPECT_EQ(RedactURL("/api/v2/enduser_facing/inbox"), "/api/v2/enduser_facing/inbox");
  EXPECT_EQ(RedactURL("?only"), "");
}

// Hosts compare without regard to case, but ports compare as written: ":443" in the setting does
// not match a URL that leaves the port out, even for https.
TEST(HTTPClientHelpers, IsBackendURLComparesHostAndPort) {
  std::vector<std::string> backends = {"https://Helm.Example.com:443/console", "", "https://login.example.com"};
  struct Case {
    std::string url;
    bool want;
  } cases[] = {
      {"https://helm.example.com:443/api", true},
      {"https://HELM.example.com:443", true},
      {"https://helm.example.com/api", false},  // no port while the setting names 443
      {"https://login.example.com/v2/x", true},
      {"https://login.example.com:8443/v2/x", false},
      {"https://s3.example.net/upload?sig=1", false},
      {"", false},
      {"/api/relative", false},
      {"http://[::1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsBackendURL(c.url, backends), c.want) << c.url;
  // Relative URLs have no host. Two empty hosts must not count as equal, or a relative or blank
  // setting would turn other URLs into backend URLs.
  EXPECT_FALSE(IsBackendURL("/x", {"", "/y"}));
}

// A token needs exactly three parts, a payload in unpadded URL-safe base64, and a JSON object
// whose device_id is a string. Anything else gives an empty id rather than an error. The "padded"
// payload is 22 bytes, one more than a multiple of three, so its encoding needs padding and is
// refused.
TEST(HTTPClientHelpers, DeviceIDFromToken) {
  using httpclient_test::TokenWithPayload;
  struct Case {
    std::string token, want;
  } cases[] = {
      {TokenWithPayload(R"({"device_id":"dev-1","exp":1})"), "dev-1"},
      {TokenWithPayload(R"({"sub":"x"})"), ""},
      {TokenWithPayload(R"({"device_id":7})"), ""},
      {TokenWithPayload(R"(["device_id"])"), ""},
      {TokenWithPayload("not json"), ""},
      {"a.b", ""},
      {"a.b.c.d", ""},
      {"h.!!!.s", ""},
      {"h." + encoding::EncodeBase64(R"({"device_id":"padded"})", encoding::Base64::kURL) + ".s", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DeviceIDFromToken(c.token), c.want) << c.token;
}

// The bounds are 1000 ms and 2000 ms, each plus or minus 20 percent, with the upper end excluded.
// The delay varies from call to call, so many draws are checked.
TEST(HTTPClientHelpers, BackoffDelayBounds) {
  for (int i = 0; i < 200; ++i) {
    auto d1 = getBackoffDelayMs(1).count();
    auto d2 = getBackoffDelayMs(2).count();
    EXPECT_GE(d1, 800);
    EXPECT_LT(d1, 1200);
    EXPECT_GE(d2, 1600);
    EXPECT_LT(d2, 2400);
  }
}

// An empty organisation is still sent as an empty header, whereas an empty device id or user agent
// id leaves its header out altogether.
TEST(HTTPClientHelpers, BackendHeaders) {
  auto h = BackendHeaders("", "dev", "");
  EXPECT_EQ(h.at("Velmora-Org"), "");
  EXPECT_EQ(h.at("Velmora-App"), "4.5.0");
  EXPECT_EQ(h.at("User-Agent"), "KorvathVEK/4.5.0 (vek-admind; linux/amd64)");
  EXPECT_EQ(h.at("X-Vlm-Device-Id"), "dev");
  EXPECT_EQ(h.count("X-Vlm-User-Agent-Id"), 0u);
  EXPECT_EQ(BackendHeaders("org", "", "ua").count("X-Vlm-Device-Id"), 0u);
}

// Only the first entry of the text counts, and entries end at ";" or ",". The keyword may be in
// any case and words after the address are ignored. "; PROXY a:1" has an empty first entry and
// therefore selects no proxy, although a usable one follows.
TEST(HTTPClientHelpers, ProxyTextsChooseTransport) {
  // Must exist before the loop, as the checks at the end count messages written while the rows
  // run.
  httpclient_test::Logs logs;
  using P = Transport::Proxy;
  // In rows with proxied set to false, the last two fields are fillers that are not compared,
  // since the loop moves on when there is no transport.
  struct Case {
    std::string text;
    bool proxied;
    P proxy;
    std::string url;
  } cases[] = {
      {"PROXY 127.0.0.1:3128; DIRECT", true, P::HTTP, "http://127.0.0.1:3128"},
      {"http proxy.corp:8080 extra words", true, P::HTTP, "http://proxy.corp:8080"},
      {"HTTPS Secure.Corp:443,PROXY other:1", true, P::HTTPS, "https://secure.corp:443"},
      {"SOCKS5 127.0.0.1:1080", true, P::SOCKS5, "127.0.0.1:1080"},
      {"socks 10.0.0.1:1080", true, P::SOCKS5, "10.0.0.1:1080"},
      {"DIRECT", false, P::Environment, ""},
      {"PROXY", false, P::Environment, ""},
      {"", false, P::Environment, ""},
      {"; PROXY a:1", false, P::Environment, ""},
      {"FTP host:21", false, P::Environment, ""},
      {"PROXY host:notaport", false, P::Environment, ""},
      {"HTTPS [::1:443", false, P::Environment, ""},
  };
  for (const auto& c : cases) {
    auto t = TransportForProxyText(context::Background(), c.text);
    ASSERT_EQ(t.has_value(), c.proxied) << c.text;
    if (!t) continue;
    EXPECT_EQ(t->proxy, c.proxy) << c.text;
    EXPECT_EQ(t->proxyURL, c.url) << c.text;
  }
  // One message comes from "PROXY host:notaport" and the next from "HTTPS [::1:443". An unusable
  // address is logged, while DIRECT, blank and unknown entries add nothing to either count.
  EXPECT_EQ(logs.WithMessage("server", "httpclient: failed to parse HTTP proxy URL").size(), 1u);
  EXPECT_EQ(logs.WithMessage("server", "httpclient: failed to parse HTTPS proxy URL").size(), 1u);
}

// The upper-case variable wins over the lower-case one, and a value without a scheme is taken as
// http. HTTP_PROXY together with REQUEST_METHOD is refused, because in a CGI process that variable
// can come from a request header. Loopback targets bypass the proxy. In no_proxy, "example.com"
// covers the host and its subdomains, ".example.com" only the subdomains, and an entry with a port
// only that port.
TEST(HTTPClientHelpers, ProxyFromEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string target;
    std::string want;  // "!" for a failure
  } cases[] = {
      {{{"HTTPS_PROXY", "http://p:3128"}}, "https://api.example.com/x", "http://p:3128"},
      {{{"https_proxy", "p:3128"}}, "https://api.example.com/x", "http://p:3128"},
      {{{"HTTPS_PROXY", "socks5://s:1080"}}, "https://api.example.com", "socks5h://s:1080"},
      {{{"HTTPS_PROXY", "http://upper:1"}, {"https_proxy", "http://lower:1"}}, "https://a.b", "http://upper:1"},
      {{{"http_proxy", "http://p:3128"}}, "https://api.example.com", ""},
      {{{"http_proxy", "http://p:3128"}}, "http://api.example.com", "http://p:3128"},
      {{{"HTTP_PROXY", "http://p:3128"}, {"REQUEST_METHOD", "GET"}}, "http://api.example.com", "!"},
      {{{"HTTPS_PROXY", "http://p:1"}}, "https://localhost:8443", ""},
      {{{"HTTPS_PROXY", "http://p:1"}}, "https://127.0.0.5", ""},
      {{{"HTTPS_PROXY", "http://p:1"}}, "https://[::1]:443", ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "*"}}, "https://a.example.com", ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", "example.com"}}, "https://example.com", ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", "example.com"}}, "https://a.example.com", ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", "example.com"}}, "https://badexample.com", "http://p:1"},
      {{{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", ".example.com"}}, "https://example.com", "http://p:1"},
      {{{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", "*.example.com"}}, "https://x.example.com", ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", "example.com:8443"}}, "https://example.com", "http://p:1"},
      {{{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", "example.com:8443"}}, "https://example.com:8443", ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", "10.0.0.0/8, 192.0.2.7"}}, "https://10.2.3.4", ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", "10.0.0.0/8, 192.0.2.7"}}, "https://192.0.2.7:443", ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", "10.0.0.0/8"}}, "https://11.0.0.1", "http://p:1"},
      {{{"HTTPS_PROXY", "p\x01:1"}}, "https://a.b", "!"},
      {{}, "https://a.b", ""},
  };
  for (const auto& c : cases) {
    auto target = ParseURL(c.target);
    ASSERT_TRUE(target) << c.target;
    // Behaves like getenv: null for an unset name, otherwise a pointer into the row's map, which
    // stays valid for the whole call.
    auto got = ProxyFromEnvironment(*target, [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    if (c.want == "!") {
      EXPECT_FALSE(got) << c.target;
    } else {
      // The failure text may be read only when there is no value, which holds here because the
      // streamed part is evaluated only if the assertion fails.
      ASSERT_TRUE(got) << c.target << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.target;
    }
  }
}

TEST(HTTPClientHelpers, URLPartsQueryAndJoin) {
  EXPECT_EQ(JoinPath("", "/ca_certs"), "/ca_certs");
  EXPECT_EQ(JoinPath("/v1/", "/ca_certs"), "/v1/ca_certs");
  // Dot segments and doubled slashes are resolved while joining: "/a/../b//c" becomes "/b/c"
  // before the suffix is added.
  EXPECT_EQ(JoinPath("/a/../b//c", "/ca_certs"), "/b/c/ca_certs");
  EXPECT_EQ(QueryEscape("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
  // Pairs with a broken escape or a ";" are dropped without failing the whole query, so "bad" and
  // "semi" are absent while the others remain.
  auto q = ParseQuery("b=2&a=1&a=x+y&bad=%zz&semi=1;2&org_id=old");
  EXPECT_EQ(q.count("bad"), 0u);
  EXPECT_EQ(q.count("semi"), 0u);
  // Assigning the list replaces the old values. Encoding then sorts by key but keeps the order of
  // values within a key, so "a=1" stays ahead of "a=x+y".
  q["org_id"] = {"new"};
  EXPECT_EQ(EncodeQuery(q), "a=1&a=x+y&b=2&org_id=new");
  for (const char* bad : {":nohost", "http://h:port/", "http://[::1/x", "http://a\nb"}) {
    EXPECT_FALSE(ParseURL(bad)) << bad;
  }
  // The scheme is lowered, while the host keeps its case. String() also writes the user and
  // password back, so its result is not fit for a log as it stands.
  auto u = ParseURL("HTTPS://user:pw@Host:8443/console?x=1#f");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->host, "Host:8443");
  EXPECT_EQ(u->path, "/console");
  EXPECT_EQ(u->String(), "https://user:pw@Host:8443/console?x=1#f");
}

// ---- the REST client against a loopback server ----

class RESTClientTest : public ::testing::Test {
 protected:
  // The management URL is left unset here; a test that needs one calls setHelmDeck first. The
  // token's payload names "dev-42", which the header checks look for.
  void SetUp() override {
    admin_ = std::make_shared<FakeAdminConfig>();
    tokens_ = std::make_shared<FakeTokens>(httpclient_test::TokenWithPayload(R"({"device_id":"dev-42"})"));
  }
  // The client receives the tokens_ pointer held at this moment, so a test that replaces tokens_
  // must build a new client.
  std::shared_ptr<restapiClient> client(int maxRetries = 3, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    RESTAPIClientConfig cfg;
    cfg.Timeout = timeout;
    cfg.MaxRetries = maxRetries;
    cfg.UserAgentID = "ua-1";
    auto c = std::make_shared<restapiClient>(cfg, admin_, tokens_);
    // Shrinks the waits between attempts to a hundredth: the first, normally 800 to 1200 ms, takes
    // about 8 to 12 ms.
    c->SetBackoffScaleForTest(0.01);
    return c;
  }
  // May also be called after the client exists, since both hold the same admin_ object and the URL
  // is looked up for each request.
  void setHelmDeck(const std::string& url, const std::string& org = "org-1") {
    config::AdminConfig cfg;
    cfg.helmDeckUrl = url;
    cfg.orgId = org;
    cfg.trustProviderUrl = "https://login.example.com";
    admin_->Set(cfg);
  }

  // A member, so that it is in place before a test body builds its client and collects the
  // messages of that one test.
  httpclient_test::Logs logs_;
  std::shared_ptr<FakeAdminConfig> admin_;
  std::shared_ptr<FakeTokens> tokens_;
};

TEST_F(RESTClientTest, RelativePathsResolveAgainstTheManagementHost) {
  LoopbackServer server([](const SeenRequest&) { return LoopbackServer::Reply(200, "{}"); });
  // The setting carries a path of its own. Only its scheme, host and port are used, so "/console/"
  // must not show up in the request target.
  setHelmDeck(server.URL() + "/console/");
  auto c = client();
  auto reply = c->Get(context::Background(), "/api/v2/enduser_facing/inbox", {});
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(reply->status, 200);
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].target, "/api/v2/enduser_facing/inbox");
  auto entries = logs_.WithMessage("server", "request");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["method"], "GET");
  EXPECT_EQ(entries[0]["url"], server.URL() + "/api/v2/enduser_facing/inbox");

  // An upper-case scheme is no absolute URL: it is appended to the management
  // host, and the request to that URL fails on every attempt.
  auto upper = c->Get(context::Background(), "HTTPS://other.example.com/x", {});
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error().Message(), "max retries reached");
  // The count is still one, so the second call never reached this server.
  EXPECT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(logs_.WithMessage("server", "request").back()["url"], server.URL() + "HTTPS://other.example.com/x");
}

TEST_F(RESTClientTest, HeadersGoToBackendHostsOnlyAndCallerHeadersWin) {
  LoopbackServer helm([](const SeenRequest&) { return LoopbackServer::Reply(201, "made"); });
  LoopbackServer other([](const SeenRequest&) { return LoopbackServer::Reply(200, ""); });
  // The first server becomes a backend through this setting. The second runs on the same loopback
  // address but another port, which is enough to make it a foreign host.
  setHelmDeck(helm.URL(), "");
  auto c = client();
  // The caller's lower-case "authorization" replaces the header the client would set itself, even
  // with an empty value.
  auto r = c->Post(context::Background(), "/api/x", Body::JSON(json::Value{{"a", 1}}),
                   {{"authorization", ""}, {"X-Extra", "1"}});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "made");
  auto seen = helm.Requests().at(0);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.body, R"({"a":1})");
  EXPECT_EQ(seen.Header("Content-Type"), "application/json");
  EXPECT_TRUE(seen.HasHeader("Velmora-Org"));
  EXPECT_EQ(seen.Header("Velmora-Org"), "");
  EXPECT_EQ(seen.Header("Velmora-App"), "4.5.0");
  EXPECT_EQ(seen.Header("User-Agent"), "KorvathVEK/4.5.0 (vek-admind; linux/amd64)");
  EXPECT_EQ(seen.Header("X-Vlm-Device-Id"), "dev-42");
  EXPECT_EQ(seen.Header("X-Vlm-User-Agent-Id"), "ua-1");
  EXPECT_TRUE(seen.HasHeader("Authorization"));  // sent with its empty value
  EXPECT_EQ(seen.Header("X-Extra"), "1");

  // The foreign host must receive the full query, since an upload signature is part of the URL,
  // but none of the organisation or device headers. The caller's "content-type" wins here too.
  auto up = c->Put(context::Background(), other.URL() + "/upload?sig=SECRET", Body::Upload("PK\x03\x04zip"),
                   {{"content-type", "application/zip"}});
  ASSERT_TRUE(up) << up.error().Message();
  auto o = other.Requests().at(0);
  EXPECT_EQ(o.method, "PUT");
  EXPECT_EQ(o.target, "/upload?sig=SECRET");
  EXPECT_EQ(o.body, "PK\x03\x04zip");
  EXPECT_EQ(o.Header("Content-Type"), "application/zip");
  EXPECT_FALSE(o.HasHeader("Velmora-Org"));
  EXPECT_FALSE(o.HasHeader("X-Vlm-Device-Id"));
  // Searches all captured output, so the signature may not leak through any message, not just the
  // request line.
  EXPECT_EQ(logs_.All().find("SECRET"), std::string::npos);

  // A broken token gives no device id; the other backend headers stay.
  tokens_ = std::make_shared<FakeTokens>("only.two");
  // The earlier client still holds the old token source; only a new one sees the malformed token.
  auto c2 = client();
  ASSERT_TRUE(c2->Post(context::Background(), "/api/y", Body::None(), {}));
  auto seen2 = helm.Requests().at(1);
  EXPECT_FALSE(seen2.HasHeader("X-Vlm-Device-Id"));
  // A POST without a body states its length as zero rather than leaving the header out.
  EXPECT_EQ(seen2.Header("Content-Length"), "0");
  EXPECT_EQ(seen2.Header("Velmora-App"), "4.5.0");
}

// Once a status line has arrived the call counts as answered. The client would allow more
// attempts, so a single connection shows that a 500 does not trigger one.
TEST_F(RESTClientTest, StatusesAreRepliesAndNeverRetried) {
  LoopbackServer server([](const SeenRequest&) { return LoopbackServer::Reply(500, "boom"); });
  setHelmDeck(server.URL());
  auto r = client()->Delete(context::Background(), "/api/x", {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "boom");
  EXPECT_EQ(server.Connections(), 1);
}

TEST_F(RESTClientTest, TransportFailuresRetryThenGiveUp) {
  LoopbackServer server([](const SeenRequest&) { return std::string(); });  // closes without a reply
  setHelmDeck(server.URL());
  // A retry count of zero does not mean no attempt: the server sees three connections. The request
  // is logged once for the call, not once per attempt.
  auto r = client(0)->Get(context::Background(), "/api/x", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "max retries reached");
  EXPECT_EQ(server.Connections(), 3);
  EXPECT_EQ(logs_.WithMessage("server", "request").size(), 1u);
}

TEST_F(RESTClientTest, AStalledPeerEndsEachAttemptAtTheTimeout) {
  vek::testutil::SilentListener silent;
  setHelmDeck("http://127.0.0.1:" + std::to_string(silent.Port()));
  auto start = std::chrono::steady_clock::now();
  // Attempts of 300 ms stay well below the bound of five seconds, while a single attempt at the
  // fixture's default timeout would already exceed it.
  auto r = client(2, std::chrono::milliseconds(300))->Get(context::Background(), "/api/x", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "max retries reached");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(RESTClientTest, CancellationEndsTheLoop) {
  LoopbackServer server([](const SeenRequest&) { return std::string(); });
  setHelmDeck(server.URL());
  auto c = client();
  c->SetBackoffScaleForTest(10);  // a wait of about 10 s that the cancel cuts short
  auto [ctx, cancel] = context::WithCancel(context::Background());
  // The server closes at once, so by 300 ms the first attempt has failed and the client is in its
  // back-off wait when the cancel comes.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = c->Get(ctx, "/api/x", {});
  // Joined before the first ASSERT: a failed one returns from the test, and destroying a thread
  // that is still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("context cancelled during retry: ")) << r.error().Message();
  // The error text has a prefix, yet the cause stays reachable, so callers can recognise a
  // cancellation without comparing strings.
  EXPECT_TRUE(r.error().Is(context::Canceled));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));

  // The context is already cancelled here, so the call stops before its first attempt and says so
  // with a different message.
  auto before = c->Get(ctx, "/api/x", {});
  ASSERT_FALSE(before);
  EXPECT_TRUE(before.error().Message().starts_with("context cancelled before request: "));

  // A transfer that hangs ends soon after its context does.
  vek::testutil::SilentListener silent;
  setHelmDeck("http://127.0.0.1:" + std::to_string(silent.Port()));
  auto [ctx2, cancel2] = context::WithCancel(context::Background());
  std::thread c2([cancel2 = cancel2] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel2();
  });
  start = std::chrono::steady_clock::now();
  // With a timeout of 30 seconds, only the cancel at 200 ms can explain a return within three
  // seconds.
  auto hung = client(1, std::chrono::seconds(30))->Get(ctx2, "/api/x", {});
  c2.join();
  ASSERT_FALSE(hung);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST_F(RESTClientTest, MissingOrBrokenManagementURL) {
  auto c = client();
  auto start = std::chrono::steady_clock::now();
  // Nothing has been configured, so scheme and host are empty and the logged URL is ":///api/x".
  // No request can be built from it, and the call fails at once instead of using up its attempts.
  auto none = c->Get(context::Background(), "/api/x", {});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Message().starts_with("failed to create request: ")) << none.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_EQ(logs_.WithMessage("server", "request").at(0)["url"], ":///api/x");

  // A port that is no number is reported once in the log, but the call itself still goes through
  // the attempt loop and ends with the general message.
  setHelmDeck("http://helm:notaport");
  auto broken = c->Get(context::Background(), "/api/x", {});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Message(), "max retries reached");
  EXPECT_EQ(logs_.WithMessage("server", "failed to parse helm deck URL").size(), 1u);

  // An empty URL is turned away before any attempt, with a message of its own.
  auto empty = c->Get(context::Background(), "", {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "invalid URL: HelmDeckURL not configured");

  // NaN cannot be written as JSON. Creating the body raises no error; the failure surfaces in
  // Post, with one prefix from each layer that passes it on.
  Body bad = Body::JSON(std::nan(""));
  auto marshal = c->Post(context::Background(), "https://x.example/a", bad, {});
  ASSERT_FALSE(marshal);
  EXPECT_TRUE(marshal.error().Message().starts_with("error in marshaling request body: marshal request body: "))
      << marshal.error().Message();
}

TEST_F(RESTClientTest, ConcurrentRequestsShareOneClient) {
  // The server echoes the target and each thread asks for its own number, so a reply handed to the
  // wrong caller would not match.
  LoopbackServer server([](const SeenRequest& r) { return LoopbackServer::Reply(200, r.target); });
  setHelmDeck(server.URL());
  auto c = client();
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto r = c->Get(context::Background(), "/n/" + std::to_string(i), {});
      // The result is tested before its body is read, as a failed call has none. Threads only
      // count successes; the comparison waits until all have been joined.
      if (r && r->body == "/n/" + std::to_string(i)) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
}

}  // namespace
}  // namespace vek::httpclient
