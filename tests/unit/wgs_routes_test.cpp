// The control API's route table, driven without sockets: signature first,
// then method dispatch, body decoding, the provider call and the reply.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "base/textlog/textlog.h"
#include "cmd/vekwgs/logging.h"
#include "cmd/vekwgs/provider.h"
#include "cmd/vekwgs/reply.h"
#include "cmd/vekwgs/server.h"
#include "tests/unit/test_util.h"
#include "tests/unit/wgs_null_provider.h"

namespace {

using namespace vek::wgs;

// The fixture's settings and Signed share this key, so a request signed with the default arguments
// is accepted.
const std::string kKey = "Zq8wEr5tYu2iOp4aSd";  // 18 characters
const std::string kDate = "Tue, 15 Dec 2026 06:00:00 GMT";
// The same moment as kDate. Change both together: the Date check compares them, and a gap of more
// than five minutes would turn the signed requests into refusals.
const auto kNow = testutil::UTCTime(2026, 12, 15, 6, 0, 0);

// The base64 HMAC-SHA-256, made with OpenSSL directly.
std::string Sign(const std::string& key, const std::string& text) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), mac, &len);
  // Base64 makes 4 characters from every 3 bytes begun: the 32 bytes of the MAC give 4 * 11 = 44.
  // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator.
  std::string out(4 * ((len + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), mac, static_cast<int>(len));
  return out;
}

// A request signed the way the administration service signs.
ControlRequest Signed(std::string method, std::string target, std::string body = "", const std::string& key = kKey,
                      const std::string& date = kDate) {
  // The signature covers the Date line alone, so it does not depend on method, target or body.
  // Tests pass another key or date to get a request that is well formed but refused.
  ControlRequest r{std::move(method), std::move(target), {}, std::move(body)};
  r.headers = {{"Date", date},
               {"Authorization", "Signature keyId=\"KeyId\",algorithm=\"hmac-sha256\",headers=\"date\",signature=\"" +
                                     Sign(key, "date: " + date) + "\""}};
  return r;
}

// Date is still sent, so a refusal is due to the absent signature and not to an absent date.
ControlRequest Unsigned(std::string method, std::string target) {
  return ControlRequest{std::move(method), std::move(target), {{"Date", kDate}}, ""};
}

// Records every call and answers with what the test set.
class FakeProvider : public testutil::NullProvider {
 public:
  // Names in the order of the calls. Tests check that it is empty to show that a refused request
  // did not get as far as the provider.
  std::vector<std::string> calls;
  EndUserServiceTunnelConfig tunnel;
  // Left alone, these carry error code 0, which the routes answer as success; a test sets a code
  // to get a 500.
  JsonErrResponse setupReply, baseReply, pingReply, webReply;
  BaseConfig base;
  ContinuousPingConfig ping;
  TunnelStatusResponse status;
  BaseConfigStatusResponse baseStatus;
  std::map<std::string, std::vector<std::string>> domains;
  std::map<std::string, int64_t> accessTimes;
  bool dnsFilter = false, proxyRunning = false;
  errors::Error bloomErr;
  // Compared with the name given to Called, so it must be spelled exactly like the method.
  std::string throwIn;  // the call that throws

  // What the calls received.
  EndUserServiceTunnelConfig setupArg;
  BaseConfig baseArg;
  ContinuousPingConfig pingArg;
  WebTunnelConfig webArg;
  URLFilterExcDomains excArg;
  std::vector<std::string> vntArg;
  std::string bloomArg;

  // Overrides call this first. The call is recorded even when it throws, but its argument is then
  // not stored and no answer is given.
  void Called(const std::string& name) {
    calls.push_back(name);
    if (name == throwIn) throw std::runtime_error("provider blew up in " + name);
  }

  void VntFQDNsHandler(const std::vector<std::string>& names) override {
    Called("VntFQDNsHandler");
    vntArg = names;
  }
  void BgDnsCacheCleanup(const context::Context&) override { Called("BgDnsCacheCleanup"); }
  void CleanupConfigs() override { Called("CleanupConfigs"); }
  void DelFromExcRouteStore() override { Called("DelFromExcRouteStore"); }
  void DelTunnelsByConfig(const EndUserServiceTunnelConfig&) override { Called("DelTunnelsByConfig"); }
  void DeleteTunnels() override { Called("DeleteTunnels"); }
  std::map<std::string, int64_t> GetAppDiscoveryDomainAccessTimes() override {
    Called("GetAppDiscoveryDomainAccessTimes");
    // Hands the map over and leaves an empty one behind, so a second request finds nothing.
    // GetAppDiscoveryDomainList does the same.
    return std::exchange(accessTimes, {});
  }
  std::map<std::string, std::vector<std::string>> GetAppDiscoveryDomainList() override {
    Called("GetAppDiscoveryDomainList");
    return std::exchange(domains, {});
  }
  BaseConfig GetBaseConfig() override {
    Called("GetBaseConfig");
    return base;
  }
  ContinuousPingConfig GetContinuousPing() override {
    Called("GetContinuousPing");
    return ping;
  }
  EndUserServiceTunnelConfig GetServiceTunnelConfig() const override {
    // The interface makes this method const, but recording changes calls. The cast relies on the
    // provider object itself not being const, as is the case for the fixture's p.
    const_cast<FakeProvider*>(this)->Called("GetServiceTunnelConfig");
    return tunnel;
  }
  JsonErrResponse HandleBaseConfig(const BaseConfig& cfg) override {
    Called("HandleBaseConfig");
    baseArg = cfg;
    return baseReply;
  }
  BaseConfigStatusResponse HandleBaseConfigStatus() override {
    Called("HandleBaseConfigStatus");
    return baseStatus;
  }
  TunnelStatusResponse HandleTunnelStatus() const override {
    const_cast<FakeProvider*>(this)->Called("HandleTunnelStatus");
    return status;
  }
  JsonErrResponse HandleWebTunnel(const WebTunnelConfig& cfg) override {
    Called("HandleWebTunnel");
    webArg = cfg;
    return webReply;
  }
  bool IsVEKHttpProxyRunning() override {
    Called("IsVEKHttpProxyRunning");
    return proxyRunning;
  }
  // Not recorded, so a route that asks this leaves no trace in calls.
  bool IsDnsFilterEnabled() override { return dnsFilter; }
  errors::Error SetAppDiscoveryDomainBloomFilter(const std::string& serialised) override {
    Called("SetAppDiscoveryDomainBloomFilter");
    // Stored even when bloomErr is set, so a test can look at the decoded bytes of a call that
    // fails.
    bloomArg = serialised;
    return bloomErr;
  }
  JsonErrResponse SetContinuousPing(const ContinuousPingConfig& cfg) override {
    Called("SetContinuousPing");
    pingArg = cfg;
    // Keeps the new setting, so a later GetContinuousPing returns it instead of what the test set
    // at first.
    ping = cfg;
    return pingReply;
  }
  JsonErrResponse SetupTunnels(const EndUserServiceTunnelConfig& cfg) override {
    Called("SetupTunnels");
    setupArg = cfg;
    return setupReply;
  }
  void URLFilterExcDomainsHandler(const URLFilterExcDomains& d) override {
    Called("URLFilterExcDomainsHandler");
    excArg = d;
  }
};

// Keeps every log record of the global logger for the test to look at.
class LogCapture {
 public:
  // The writer goes to the global logger while its state stays shared with this object, so the
  // text survives when a writer is closed and replaced.
  LogCapture() { textlog::Global().AddFilter("capture", textlog::Level::FNST, std::make_unique<Writer>(state_)); }
  // The logger outlives the test, so the capture is closed along with the object that installed
  // it.
  ~LogCapture() { textlog::Global().Close(); }

  // Every record so far, as "LEVL message" lines.
  std::string Text() {
    textlog::Global().Close();  // drains the filter
    // The new writer appends to the same state. Text therefore returns everything since
    // construction, not just what came after the previous call.
    textlog::Global().AddFilter("capture", textlog::Level::FNST, std::make_unique<Writer>(state_));
    return Peek();
  }

  // The records that have reached the capture so far, without closing the
  // logger: what another thread logs meanwhile still gets there.
  std::string Peek() {
    std::lock_guard lk(state_->mu);
    return state_->text;
  }

 private:
  struct State {
    // Guards text, since a record may be written on another thread than the one reading it.
    std::mutex mu;
    std::string text;
  };
  struct Writer : textlog::LogWriter {
    explicit Writer(std::shared_ptr<State> s) : s(std::move(s)) {}
    void LogWrite(const textlog::Record& rec) override {
      std::lock_guard lk(s->mu);
      // Tests search for exactly this layout, with the level name, one space, the message and a
      // line feed.
      s->text += std::string(textlog::LevelName(rec.level)) + " " + rec.message + "\n";
    }
    void Close() override {}
    std::shared_ptr<State> s;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class WgsRoutes : public testing::Test {
 protected:
  // gtest builds a new fixture for each test, so the provider's record starts empty and nothing
  // set in one test reaches the next.
  ControlResponse Serve(const ControlRequest& r) { return ServeControlRequest(p, settings, r); }

  // The reply of a JsonErrResponse with only code and description.
  static std::string ErrBody(int64_t code, const std::string& description) {
    // Goes through the same functions as the routes, so comparisons built on it check code and
    // description, not the layout of the JSON. The layout is pinned by the literal replies in
    // other tests.
    return jsonReplyBody(json::ToValue(bldJSONError(code, description)));
  }

  FakeProvider p;
  // A fixed clock keeps the age of kDate at zero, whatever day the tests run.
  ServerSettings settings{.signatureKey = kKey, .now = [] { return kNow; }};
};

TEST_F(WgsRoutes, WrongMethodIsRefusedOnlyAfterTheSignature) {
  struct Case {
    std::string path, method, text;
  };
  // The texts differ from route to route and are compared letter for letter, so changing the
  // wording in a route breaks its case. The lower-case get shows that method names are
  // case-sensitive.
  const std::vector<Case> cases = {
      {"/tun/config", "PUT", "got unsupported request method:PUT"},
      {"/tun/config", "get", "got unsupported request method:get"},
      {"/tun/tunnelstatus", "POST", "got unsupported request method:POST"},
      {"/tun/baseconfig", "DELETE", "got unsupported request method:DELETE"},
      {"/discovery/domains", "POST", "unsupported http method in discovery domains: POST"},
      {"/vantor/list", "GET", "got unsupported request method:GET"},
      {"/tun/baseconfigstatus", "HEAD", "Recieved unsupported request method:HEAD"},
      {"/tun/continuousping", "PATCH", "Recieved unsupported request method:PATCH"},
      {"/discovery/filter", "GET", "Unsupported http method in discovery filters: GET"},
      {"/url_filtering/exclude_domains", "GET", "Recieved unsupported request method:GET"},
      {"/tun/webtunnel", "GET", "got unsupported request method:GET"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto r = Serve(Signed(c.method, c.path));
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.contentType, "application/json; charset=utf-8");
    EXPECT_EQ(r.body, ErrBody(1002, c.text));

    // The same wrong method without a signature gets 400 instead of 405, so a caller who has not
    // signed does not learn which methods a route takes.
    auto u = Serve(Unsigned(c.method, c.path));
    EXPECT_EQ(u.status, 400);
    EXPECT_EQ(u.body, ErrBody(1002, "No Signature header found in request"));
  }
  EXPECT_TRUE(p.calls.empty());
}

TEST_F(WgsRoutes, SignatureRefusalsHaveNoEffect) {
  struct Case {
    std::string name;
    ControlRequest req;
    int status;
  };
  // The wrong key differs from kKey in its first character alone. The stale Date lies 301 seconds
  // before kNow, one second beyond the five minutes allowed. A signature that fails the check
  // gives 403, a missing one 400.
  const std::vector<Case> cases = {
      {"wrong key", Signed("DELETE", "/tun/delete", "", "Xq8wEr5tYu2iOp4aSd"), 403},
      {"stale Date", Signed("DELETE", "/tun/delete", "", kKey, "Tue, 15 Dec 2026 05:54:59 GMT"), 403},
      {"unsigned", Unsigned("DELETE", "/tun/delete"), 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Serve(c.req);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(json::Parse(r.body).value()["error_code"], 1002);
  }
  EXPECT_TRUE(p.calls.empty());
  // A Date within five minutes passes.
  EXPECT_EQ(Serve(Signed("DELETE", "/tun/delete", "", kKey, "Tue, 15 Dec 2026 06:04:59 GMT")).status, 200);
}

TEST_F(WgsRoutes, UnknownPathsAre404WithoutSignatureCheck) {
  // Close misses of real routes: a slash at the end, other case, a shorter or longer path.
  // Matching has to be exact. The requests are unsigned, so a signature check before the lookup
  // would give 400 instead of 404.
  for (std::string path : {"/tun/config/", "/", "/tun", "/TUN/CONFIG", "/tun/configx", "/tun/testme/"}) {
    SCOPED_TRACE(path);
    auto r = Serve(Unsigned("GET", path));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.contentType, "text/plain; charset=utf-8");
    EXPECT_EQ(r.body, "404 page not found\n");
  }
  // The query is not part of the path.
  EXPECT_EQ(Serve(Signed("GET", "/tun/testme?x=1")).status, 200);
  EXPECT_TRUE(p.calls.empty());
}

TEST_F(WgsRoutes, DecodeFailuresCarryTheRoutesCode) {
  struct Case {
    std::string path, body;
    int64_t code;
    std::string description;
  };
  // Numbers out of range must fail and not wrap: 4294967301 is 2^32 + 5 and would become a
  // keepalive of 5 in 16 bits, and 65536 would become 0. The code belongs to the route: 1001 for
  // the vantor list and the excluded domains, 1002 for the others here.
  const std::vector<Case> cases = {
      {"/vantor/list", "{\"vantor_address\": 5}", 1001, ""},
      {"/vantor/list", "", 1001, "EOF"},
      {"/url_filtering/exclude_domains", "{\"org_exclude_domains\": [", 1001, "unexpected EOF"},
      {"/url_filtering/exclude_domains", "[1]", 1001, ""},
      {"/tun/config", "{\"mtu\": \"x\"}", 1002, ""},
      {"/tun/config", "{\"vantors\": [{\"keepalive\": 4294967301}]}", 1002,
       "json: cannot unmarshal number 4294967301 into field vantors.keepalive of type uint16"},
      {"/tun/config", "{\"vantors\": [{\"keepalive\": 65536}]}", 1002, ""},
      {"/tun/baseconfig", "{\"vek_proxy_cfg\": {\"proxy_listen_port\": 70000}}", 1002, ""},
      {"/tun/baseconfig", "{", 1002, "unexpected EOF"},
      {"/tun/continuousping", "{\"interval\": 300}", 1002, ""},
      {"/tun/continuousping", "{\"interval\": -1}", 1002, ""},
      {"/discovery/filter", "{\"data\": \"***\"}", 1002, ""},
      {"/tun/webtunnel", "{\"enable\": 1}", 1002, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    auto r = Serve(Signed("POST", c.path, c.body));
    EXPECT_EQ(r.status, 400);
    auto v = json::Parse(r.body).value();
    EXPECT_EQ(v["error_code"], c.code);
    // Cases without a text leave the wording open; the check below still demands that some
    // description is sent.
    if (!c.description.empty()) {
      EXPECT_EQ(v["error_description"], c.description);
    }
    EXPECT_NE(v["error_description"], "");
  }
  // A body is decoded in full before the provider is called, so a bad one changes nothing.
  EXPECT_TRUE(p.calls.empty());
}

TEST_F(WgsRoutes, OnlyTheFirstJSONValueOfTheBodyIsRead) {
  // What follows the first value is not valid JSON, so parsing the body as a whole would refuse
  // this request.
  auto r = Serve(Signed("POST", "/vantor/list", "{\"vantor_address\":[\"v1.example\"]} trailing {garbage"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(p.vntArg, std::vector<std::string>{"v1.example"});
}

TEST_F(WgsRoutes, ProviderErrorCodeSendsTheWholeRecordWith500) {
  // Every part of the record is filled in, so that dropping data or metadata from an error reply
  // would be noticed.
  p.setupReply.error_code = 1003;
  p.setupReply.error_description = "resolve vantor: no such host";
  p.setupReply.data = json::Value::array({"198.18.0.9:51820"});
  p.setupReply.metadata = MetadataPayload{{{"198.18.0.9", "v.example."}}};
  auto r = Serve(Signed("POST", "/tun/config", "{}"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.contentType, "application/json; charset=utf-8");
  EXPECT_EQ(r.body, jsonReplyBody(json::ToValue(p.setupReply)));

  p.baseReply = bldJSONError(3003, "dns proxy failed");
  r = Serve(Signed("POST", "/tun/baseconfig", "{\"is_dnsfilter_enabled\":true}"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, ErrBody(3003, "dns proxy failed"));
  // The provider was given the decoded body although it then answered with an error.
  EXPECT_TRUE(p.baseArg.IsDNSFilterEnabled);

  // This provider call returns a plain error and not a record, so the route has to supply the code
  // itself: 1002, with the error's text as description.
  p.bloomErr = errors::New("bloom: short header");
  r = Serve(Signed("POST", "/discovery/filter", "{\"data\":\"AAEC\"}"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, ErrBody(1002, "bloom: short header"));
  // The length is given because the first byte is zero and would otherwise end the literal.
  EXPECT_EQ(p.bloomArg, std::string("\x00\x01\x02", 3));
}

TEST_F(WgsRoutes, TunnelConfigRepliesRedactAndNeverLogTheKey) {
  LogCapture logs;
  // This key and the one in the POST body below begin differently, so the log can be searched for
  // either by its first characters.
  p.tunnel.EnduserConfig.WireguardPrivateKey = "c2SureH6QOLufQLilVYkp8K5JY5aMVDeHN4vWZNyY8M=";
  p.tunnel.ServiceTunnelID = "st-1";
  auto r = Serve(Signed("GET", "/tun/config"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.contentType, "application/json");
  // Only the key is replaced in the copy, so the comparison also shows that the other fields are
  // sent unchanged.
  auto want = p.tunnel;
  want.EnduserConfig.WireguardPrivateKey = "[Redacted]";
  EXPECT_EQ(r.body, json::Dump(json::ToValue(want)));  // compact, no line feed

  // Nothing in force: every field empty, the key still shown as redacted.
  p.tunnel = {};
  r = Serve(Signed("GET", "/tun/config"));
  EXPECT_EQ(r.body,
            R"({"enduser_config":{"wireguard_private_key":"[Redacted]","local_ip_address":""},"vantors":null,)"
            R"("service_tunnel_id":"","expires_on":0})");

  // POST: success answers the record compact; a failure is logged without the key.
  const std::string body =
      R"({"enduser_config":{"wireguard_private_key":"UE9TVEVELUtFWS1NVVNULU5PVC1CRS1MT0dHRUQ=","local_ip_address":"198.18.5.2"},"service_tunnel_id":"st-2"})";
  p.setupReply.data = json::Value::array({"198.18.0.9:51820"});
  r = Serve(Signed("POST", "/tun/config", body));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.contentType, "application/json");
  // metadata was not set and is left out altogether, unlike the empty request_id.
  EXPECT_EQ(r.body, R"({"request_id":"","error_code":0,"error_description":"","data":["198.18.0.9:51820"]})");
  // Redaction is for replies and logs; the provider has to receive the real key to set up the
  // tunnel.
  EXPECT_EQ(p.setupArg.EnduserConfig.WireguardPrivateKey, "UE7KRANAALqCCM2AFTFDJR4HNS9KLP2TR5zQBAK=");
  EXPECT_EQ(p.setupArg.ServiceTunnelID, "st-2");
  // The failure is needed because the route then logs the whole response, the place where a key
  // could slip into the log.
  p.setupReply = bldJSONError(1001, "bad vantor");
  r = Serve(Signed("POST", "/tun/config", body));
  EXPECT_EQ(r.status, 500);

  auto text = logs.Text();
  // Searching for the beginning is enough to find a key that was logged cut short as well.
  EXPECT_EQ(text.find("c2VjcmV0"), std::string::npos) << text;
  EXPECT_EQ(text.find("UE9TVEVE"), std::string::npos) << text;
  EXPECT_EQ(text.find(kKey), std::string::npos) << text;
  // One search string spans both lines, so they must follow each other directly.
  EXPECT_NE(text.find("INFO Starting Tunnel Configuration Handler\nINFO Getting tunnel configuration\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("EROR Configuration of tunnel failed, eResp: {request_id: error_code:1001 "
                      "error_description:bad vantor data:<nil>}"),
            std::string::npos)
      << text;
}

TEST_F(WgsRoutes, TestmeAndDeleteTakeAnyMethod) {
  for (std::string method : {"GET", "POST", "DELETE", "OPTIONS"}) {
    SCOPED_TRACE(method);
    auto r = Serve(Signed(method, "/tun/testme"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.contentType, "text/plain; charset=utf-8");
    EXPECT_EQ(r.body, "korvath-vek-wgs v1.0.0");

    // calls grows over the loop, so it is emptied before each delete to allow an exact comparison.
    p.calls.clear();
    r = Serve(Signed(method, "/tun/delete"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
    // Success without data sends neither a body nor a content type.
    EXPECT_EQ(r.contentType, "");
    EXPECT_EQ(p.calls, std::vector<std::string>{"DeleteTunnels"});
  }
}

TEST_F(WgsRoutes, JSONRepliesOfTheReadingRoutes) {
  p.status = {"Configured", "st-1"};
  p.baseStatus = {.VEKProxyConfigured = true};
  p.ping.Interval = 30;
  p.proxyRunning = true;
  struct Case {
    std::string method, path, body, reply;
  };
  // The order matters: the GET of continuousping expects the 30 set above, and the POST after it
  // makes the fake provider keep 0.
  const std::vector<Case> cases = {
      {"GET", "/tun/tunnelstatus", "", R"({"status":"Configured","service_tunnel_id":"st-1"})"},
      {"GET", "/tun/baseconfig", "", R"({"is_dnsfilter_enabled":false,"external_device_id":"","nameservers":null})"},
      {"GET", "/tun/baseconfigstatus", "",
       R"({"vek_proxy_configured":true,"itp_configured":false,"is_org_name_available":false})"},
      {"GET", "/tun/continuousping", "", R"({"interval":30})"},
      {"POST", "/tun/continuousping", R"({"interval":0})", R"({"interval":0})"},
      {"PUT", "/tun/vekproxystatus", "", R"({"vekProxyEnabled":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto r = Serve(Signed(c.method, c.path, c.body));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.contentType, "text/plain; charset=utf-8");
    // These replies end in a line feed and go out as text/plain, while /tun/config answers compact
    // as application/json.
    EXPECT_EQ(r.body, c.reply + "\n");
  }
  EXPECT_EQ(p.pingArg.Interval, 0);
}

TEST_F(WgsRoutes, DiscoveryDomainsTakesTheCacheOnce) {
  p.dnsFilter = true;
  p.domains = {{"a.example", {"198.18.1.1"}}, {"b.example", {"198.18.1.2"}}};
  // b.example has no access time on purpose; it must still be listed, with timestamp 0.
  p.accessTimes = {{"a.example", 1765778400000000000}};
  auto r = Serve(Signed("GET", "/discovery/domains"));
  EXPECT_EQ(r.status, 200);
  auto v = json::Parse(r.body).value();
  ASSERT_EQ(v["data"].size(), 2u);
  std::map<std::string, int64_t> got;
  // Collected in a map, so the comparison does not depend on the order in which the domains are
  // sent.
  for (const auto& d : v["data"]) got[d["domain"]] = d["timestamp"];
  EXPECT_EQ(got, (std::map<std::string, int64_t>{{"a.example", 1765778400000000000}, {"b.example", 0}}));
  // The addresses are not sent.
  EXPECT_EQ(r.body.find("198.18"), std::string::npos);

  // The first request emptied both maps of the fake provider. An empty result is sent as null, not
  // as an empty list.
  r = Serve(Signed("GET", "/discovery/domains"));
  EXPECT_EQ(r.body, "{\"data\":null}\n");
}

TEST_F(WgsRoutes, PostsReachTheProvider) {
  EXPECT_EQ(Serve(Signed("POST", "/url_filtering/exclude_domains",
                         R"({"global_exclude_domains":["g.example"],"org_exclude_domains":null})"))
                .status,
            200);
  EXPECT_EQ(p.excArg.GlobalExcludeDomains, (TextList{{"g.example"}}));
  // A JSON null leaves the list unset, which tests as false.
  EXPECT_FALSE(p.excArg.OrgExcludeDomains);

  auto r = Serve(Signed("POST", "/tun/webtunnel", R"({"enable":true})"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_TRUE(p.webArg.Enable);

  r = Serve(Signed("POST", "/tun/baseconfig", R"({"org_name":"org"})"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(p.baseArg.OrgName, "org");

  // null is accepted as a filter without bytes, while data that is not base64 is refused with 400
  // in DecodeFailuresCarryTheRoutesCode.
  r = Serve(Signed("POST", "/discovery/filter", R"({"data":null})"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(p.bloomArg, "");
}

TEST_F(WgsRoutes, AnExceptionInAHandlerIsA500NotAnEmpty200) {
  struct Case {
    std::string method, path, throwIn;
  };
  // On success, delete, webtunnel and the vantor list answer 200 with an empty body. If the
  // exception were swallowed, their replies could not be told from success.
  const std::vector<Case> cases = {
      {"DELETE", "/tun/delete", "DeleteTunnels"},
      {"POST", "/tun/webtunnel", "HandleWebTunnel"},
      {"GET", "/tun/baseconfig", "GetBaseConfig"},
      {"POST", "/vantor/list", "VntFQDNsHandler"},
  };
  LogCapture logs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    p.throwIn = c.throwIn;
    // The empty object lets the POST routes get past decoding, so the provider call is reached and
    // throws.
    auto r = Serve(Signed(c.method, c.path, "{}"));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.contentType, "application/json; charset=utf-8");
    // The client gets a fixed text; what the exception said goes to the log, as checked below.
    EXPECT_EQ(r.body, ErrBody(1002, "internal error"));
  }
  auto text = logs.Text();
  EXPECT_NE(text.find("EROR panic detected: provider blew up in DeleteTunnels"), std::string::npos) << text;
}

TEST_F(WgsRoutes, AbsoluteFormTargetIsServedAndVerifiedOnItsPath) {
  // The signature over (request-target) covers the path, not scheme and host.
  ControlRequest r{"GET", "https://127.0.0.1:8119/tun/testme?a=1", {{"Date", kDate}}, ""};
  // The signed text has one line for each name in headers, in that order, joined by a line feed.
  // The (request-target) line holds the method in lower case, then path and query. The signature
  // comes in a Signature header here, not in Authorization as in Signed.
  r.headers.emplace_back("Signature", "keyId=\"k\",algorithm=\"hmac-sha256\",headers=\"(request-target) date\","
                                      "signature=\"" +
                                          Sign(kKey, "(request-target): get /tun/testme?a=1\ndate: " + kDate) + "\"");
  auto out = Serve(r);
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, "korvath-vek-wgs v1.0.0");
}

// How many whole lines of text are line.
size_t Lines(const std::string& text, const std::string& line) {
  // The line feed put in front lets the first line match like any other.
  const std::string all = "\n" + text, want = "\n" + line + "\n";
  size_t n = 0;
  // The search moves on by one character, not past the whole match, because equal neighbours share
  // a line feed. Counting a in a text of two such lines finds matches at 0 and 2; a jump of 3
  // would miss the second.
  for (auto at = all.find(want); at != std::string::npos; at = all.find(want, at + 1)) ++n;
  return n;
}

// A flood of requests that nobody signed (or signed with another key) is one
// arrival and one refusal entry an episode for each route and failure, in
// their order, and each count follows once the run is over; the arrival of a
// signed request in the middle of it is written as always.
TEST_F(WgsRoutes, RefusedRequestsAreLoggedOnceAnEpisode) {
  // The gap is a global setting, so the destructor sets it back to zero however the test ends.
  // Being declared before logs, it runs after the capture is closed.
  struct gapAtEnd {
    ~gapAtEnd() { SetLogEpisodeGap(std::chrono::nanoseconds::zero()); }
  } gapAtEnd;
  // A minute is far longer than the pause between two requests of the loop, so the whole flood
  // counts as one episode.
  SetLogEpisodeGap(std::chrono::minutes(1));
  LogCapture logs;
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(Serve(Unsigned("GET", "/tun/testme")).status, 400);
    EXPECT_EQ(Serve(Signed("POST", "/tun/config", "{}", "Xq8wEr5tYu2iOp4aSd")).status, 403);
    // Sent in the middle of the flood to show that a signed request is logged in full and does not
    // split the episode around it: the count below is still 49.
    if (i == 25) EXPECT_EQ(Serve(Signed("GET", "/tun/testme")).status, 200);
  }
  std::string text = logs.Text();
  EXPECT_EQ(Lines(text, "INFO Keepalive endpoint called"), 2u) << text;  // the first unsigned, the signed
  EXPECT_EQ(Lines(text, "INFO Responding to alive check request"), 1u) << text;
  EXPECT_EQ(Lines(text, "EROR Signature retrieval failed, err:No Signature header found in request"), 1u) << text;
  EXPECT_EQ(Lines(text, "INFO Starting Tunnel Configuration Handler"), 1u) << text;
  EXPECT_EQ(Lines(text, "EROR Signature verification failed, err:signature mismatch"), 1u) << text;
  // find returns the first match, so this compares the first arrival with the first refusal.
  EXPECT_LT(text.find("Keepalive endpoint called"), text.find("Signature retrieval failed")) << text;
  EXPECT_LT(text.find("Starting Tunnel Configuration Handler"), text.find("Signature verification failed")) << text;
  // The counts must not be written while the episodes are still open.
  EXPECT_EQ(text.find("repeated"), std::string::npos) << text;

  // Ends the open episodes at once, without waiting out the minute. Of 50 equal entries one was
  // written, so each count says 49.
  EndLogEpisodes();
  text = logs.Text();
  for (const char* line : {"INFO Keepalive endpoint called; the last episode repeated 49 more times",
                           "EROR Signature retrieval failed, err:No Signature header found in request; the last "
                           "episode repeated 49 more times",
                           "INFO Starting Tunnel Configuration Handler; the last episode repeated 49 more times",
                           "EROR Signature verification failed, err:signature mismatch; the last episode repeated 49 "
                           "more times"})
    EXPECT_EQ(Lines(text, line), 1u) << line << "\n" << text;

  // Without EndLogEpisodes the count follows once the gap has passed with no
  // repeat.
  SetLogEpisodeGap(std::chrono::seconds(1));
  // Two requests on a route not used so far: the first is written, the second is counted, hence 1
  // more.
  EXPECT_EQ(Serve(Unsigned("GET", "/tun/delete")).status, 400);
  EXPECT_EQ(Serve(Unsigned("GET", "/tun/delete")).status, 400);
  const std::string counted = "INFO Delete tunnel configuration called; the last episode repeated 1 more times";
  // Waits up to 3000 * 10 ms = 30 seconds for a gap of one second, which leaves room for a slow
  // machine, and stops as soon as the line is there. Peek is used because Text closes the logger,
  // and the count could arrive just then.
  for (int i = 0; i < 3000 && Lines(text, counted) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    text = logs.Peek();
  }
  EXPECT_EQ(Lines(text, counted), 1u) << text;
  // Lines matches whole lines, so the line carrying the count is not taken for a second arrival.
  EXPECT_EQ(Lines(text, "INFO Delete tunnel configuration called"), 1u) << text;
  EXPECT_TRUE(p.calls.empty());
}

}  // namespace
