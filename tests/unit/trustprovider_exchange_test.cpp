/*
 * Runs the trust provider's code-for-token exchange against fakes and checks what is sent, what
 * comes back and what is logged. The fixture gives the API its settings, a token manager held in
 * memory and a client factory that records its arguments and hands out one shared fake client. A
 * test calls TradeCodeForTokens and then reads the recorded requests, the factory arguments or the
 * server log. This state outlives a single call, so the loops over cases reset the part they check
 * before each call.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/encoding/encoding.h"
#include "cmd/vek-admind/config/admin_config.h"
#include "cmd/vek-admind/config/token_manager.h"
#include "cmd/vek-admind/httpclient/trustprovider/trustprovider.h"
#include "cmd/vek-admind/logger/logger.h"
#include "tests/unit/test_util.h"

namespace {

namespace lg = vek::logger;
namespace tp = vek::trustprovider;
namespace hc = vek::httpclient;
using namespace std::chrono_literals;

// A JWT whose payload names a device, as the reporting token does.
std::string ReportingToken(const std::string& deviceID) {
  // The payload uses the URL-safe alphabet without padding, as JWT segments require. The last
  // segment is a fixed word and not a real signature, so this token only suits code that reads the
  // payload without verifying it.
  return "eyJhbGciOiJub25lIn0." +
         encoding::EncodeBase64(R"({"device_id":")" + deviceID + R"(","exp":4102444800})", encoding::Base64::kRawURL) +
         ".sig";
}

// Keeps tokens in a public member, so a test can set them directly without going through the
// setters.
class FakeTokens final : public vek::config::TokenManager {
 public:
  vek::config::Tokens tokens;
  vek::config::Tokens GetTokens() const override { return tokens; }
  // Valid here means no more than non-empty: neither expiry nor signature is looked at.
  bool IsReportingTokenValid() const override { return !tokens.reporting.empty(); }
  errors::Error Load() override { return {}; }
  // The callback is dropped, so code under test gets no notice when a test changes the token.
  void OnReportingTokenChanged(vek::config::TokenChangeCallback) override {}
  errors::Error SetAccessToken(const context::Context&, const std::string& t) override {
    tokens.access = t;
    return {};
  }
  errors::Error SetReportingToken(const context::Context&, const std::string& t) override {
    tokens.reporting = t;
    return {};
  }
};

// Answers every request with the reply it was given and keeps the requests.
class FakeHTTPClient final : public hc::HTTPClient {
 public:
  // The default is a minimal successful reply, so a test that only looks at the request need not
  // set one.
  Result<hc::Response> reply = hc::Response{200, {}, R"({"access_token":"a"})"};
  std::vector<hc::Request> requests;
  Result<hc::Response> Do(const context::Context&, const hc::Request& req) override {
    // Recorded before the reply is returned, so a request is kept even when the reply is an error.
    requests.push_back(req);
    return reply;
  }
};

class TokenExchange : public testing::Test {
 protected:
  // The log must exist before the API is built and used. The three URLs set here have different
  // hosts, and the form test expects the product's headers for each of them.
  void SetUp() override {
    ClearLog();
    settings_ = vek::config::NewAdminConfigManager(Path("vek-admind.json"), nullptr);
    vek::config::AdminConfig cfg;
    cfg.helmDeckUrl = "https://manage.example.test";
    cfg.trustProviderUrl = "https://tp.example.test/org";
    cfg.orgId = "org-7";
    cfg.proxy = "PROXY 127.0.0.1:3128; DIRECT";
    ASSERT_FALSE(settings_->SetConfig(cfg));
    settings_->SetRegistrationTrustProviderURL("https://reg.example.test/signin");
    tokens_->tokens.reporting = ReportingToken("dev-42");
    tp::AuthAPIOptions opts;
    // Returns the same client_ on every call, so a test can change the reply or read the requests
    // after api_ has been built. The pair stored in builtWith_ shows how often a client was asked
    // for, and with what.
    opts.buildClient = [this](const context::Context&, const std::string& proxy, std::chrono::milliseconds timeout) {
      builtWith_.emplace_back(proxy, timeout);
      return client_;
    };
    api_ = tp::NewAuthAPI(settings_, tokens_, "ua-9", opts);
  }

  std::string Path(const std::string& name) const { return (tmp_.path() / name).string(); }
  // A new, empty server log at debug level.
  void ClearLog() {
    // Removing the old file first means that LogText shows only what was logged since this call,
    // so one case cannot match the output of another.
    std::filesystem::remove(Path("log/vek-admind.log"));
    ASSERT_FALSE(lg::SetupLogger(false, Path("log/vek-admind.log"), Path("log/network.log"), Path("log/features.log"),
                                 Path("log/api.log")));
    // Debug level makes the search for leaked secrets cover the most detailed messages too.
    lg::ServerLogger()->SetLevel(lg::Level::kDebug);
  }
  std::string LogText() const {
    // A missing file reads as an empty string, so a check that some text is absent proves nothing
    // unless another check finds text that must be there.
    return std::filesystem::exists(Path("log/vek-admind.log")) ? testutil::ReadAll(Path("log/vek-admind.log")) : "";
  }

  // Declared first and so destroyed last: the directory outlives the members that were given paths
  // inside it.
  testutil::TempDir tmp_{"trustprovider"};
  std::shared_ptr<vek::config::AdminConfigManager> settings_;
  std::shared_ptr<FakeTokens> tokens_ = std::make_shared<FakeTokens>();
  std::shared_ptr<FakeHTTPClient> client_ = std::make_shared<FakeHTTPClient>();
  std::vector<std::pair<std::string, std::chrono::milliseconds>> builtWith_;
  std::shared_ptr<tp::AuthAPI> api_;
};

// The form: sorted keys, escaped values, vek_code only when there is one;
// the product's headers only for the product's own hosts, never a bearer
// token; a fresh client with the reported proxy and the 30 s limit each time.
TEST_F(TokenExchange, FormHeadersAndClient) {
  // An empty wantBody skips the comparison of the body. The values show the escaping: "cli 1"
  // becomes cli+1, "c/d=" becomes c%2Fd%3D, and v~_.- stays as it is. The upper-case MANAGE host
  // must still match the configured lower-case one.
  struct Case {
    std::string endpoint;
    std::string vekCode;
    bool backend;
    std::string wantBody;
  } cases[] = {
      {"https://tp.example.test/oauth2/token", "",
       true,
       "client_id=cli+1&code=c%2Fd%3D&code_verifier=v~_.-&grant_type=authorization_code&"
       "redirect_uri=http%3A%2F%2F127.0.0.1%3A8118%2Fvlm_trust_cb"},
      {"https://MANAGE.example.test/token", "ext&code", true,
       "client_id=cli+1&code=c%2Fd%3D&code_verifier=v~_.-&grant_type=authorization_code&"
       "redirect_uri=http%3A%2F%2F127.0.0.1%3A8118%2Fvlm_trust_cb&vek_code=ext%26code"},
      {"https://reg.example.test/token", "", true, ""},
      {"https://idp.elsewhere.test/token", "x", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    // Both records are cleared so that the counts of one below hold for each case by itself.
    client_->requests.clear();
    builtWith_.clear();
    auto got = api_->TradeCodeForTokens(context::Background(), c.endpoint,
                                        {.RedirectURI = "http://127.0.0.1:8118/vlm_trust_cb",
                                         .Code = "c/d=",
                                         .ClientID = "cli 1",
                                         .VEKCode = c.vekCode,
                                         .Verifier = "v~_.-"});
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_EQ(builtWith_.size(), 1u);
    EXPECT_EQ(builtWith_[0].first, "PROXY 127.0.0.1:3128; DIRECT");
    EXPECT_EQ(builtWith_[0].second, 30s);
    ASSERT_EQ(client_->requests.size(), 1u);
    const hc::Request& req = client_->requests[0];
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.url, c.endpoint);
    EXPECT_TRUE(req.hasBody);
    if (!c.wantBody.empty()) {
      EXPECT_EQ(req.body, c.wantBody);
    }
    // Compares two truth values: the key must be present exactly when a code was given. This also
    // covers the cases without a wantBody.
    EXPECT_EQ(req.body.find("vek_code") != std::string::npos, !c.vekCode.empty());

    // The whole header map is compared, so an extra header fails the test as well. For the foreign
    // host only the three headers added below may remain.
    hc::Header want = c.backend ? hc::BackendHeaders("org-7", hc::DeviceIDFromToken(tokens_->tokens.reporting), "ua-9")
                                : hc::Header{};
    want["Accept"] = "application/json";
    want["Cache-Control"] = "no-cache";
    want["Content-Type"] = "application/x-www-form-urlencoded";
    EXPECT_EQ(req.headers, want);
    // Not covered by the comparison above, which would still pass if BackendHeaders itself
    // supplied this header.
    EXPECT_EQ(req.headers.count("Authorization"), 0u);
  }
}

// Each kind of reply gives its error (the cause kept), and no body, which
// may hold tokens, ever reaches the log; the URL is logged without query.
TEST_F(TokenExchange, RepliesAndWhatIsLogged) {
  // Put in reply bodies and in the endpoint's query, so a single search of the log covers both
  // ways it could get there.
  const std::string secret = "eyJSECRET.tokenpart.sig";
  // Kept in a variable because the test later asks whether the returned error still wraps this
  // very error, not just its text.
  const errors::Error transport = errors::New("connection refused");
  // Status 200 and 201 both count as success, while 302 is an error and is not followed. The
  // unknown member x in the first reply must be ignored.
  struct Case {
    std::string name;
    Result<hc::Response> reply;
    std::string wantError;  // prefix; empty for success
    std::string wantLog;
  } cases[] = {
      {"ok", hc::Response{200, {}, R"({"access_token":")" + secret + R"(","expires_in":3600,"id_token":"i","token_type":"Bearer","x":1})"},
       "", ""},
      {"created", hc::Response{201, {}, R"({"access_token":"a"})"}, "", ""},
      {"empty", hc::Response{200, {}, ""}, "response body is empty, can't unmarshal", ""},
      {"bad request", hc::Response{400, {}, R"({"error":"invalid_grant","access_token":")" + secret + R"("})"},
       "error from Trust Provider, status code: 400", "Erroneous status code from Trust Provider"},
      {"redirect", hc::Response{302, {}, secret}, "error from Trust Provider, status code: 302",
       "Erroneous status code from Trust Provider"},
      {"not json", hc::Response{200, {}, "access_token=" + secret}, "unable to parse Trust Provider response: ",
       "Unable to parse response from Trust Provider"},
      {"wrong type", hc::Response{200, {}, R"({"access_token":")" + secret + R"(","expires_in":"soon"})"},
       "unable to parse Trust Provider response: ", "Unable to parse response from Trust Provider"},
      {"transport", Fail(transport), "trust provider request failed: connection refused", "Error in trust provider request"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearLog();
    client_->reply = c.reply;
    auto got = api_->TradeCodeForTokens(context::Background(), "https://tp.example.test/token?tenant=" + secret,
                                        {.RedirectURI = "r", .Code = "c", .ClientID = "id", .Verifier = "v"});
    const std::string log = LogText();
    EXPECT_EQ(log.find(secret), std::string::npos) << log;
    // Shows that the query was cut off, and also that the log was really written, so the absence
    // check above did not pass on an empty file.
    EXPECT_NE(log.find(R"("endpoint":"https://tp.example.test/token")"), std::string::npos) << log;
    if (c.wantError.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      continue;
    }
    ASSERT_FALSE(got);
    // Only the start is compared, since the parse errors go on with details of the parser.
    EXPECT_TRUE(got.error().Message().starts_with(c.wantError)) << got.error().Message();
    if (c.name == "transport") {
      EXPECT_TRUE(got.error().Is(transport));
    }
    if (!c.wantLog.empty()) {
      EXPECT_NE(log.find(c.wantLog), std::string::npos) << log;
    }
  }
  // The loop checks only that success is reported. Here each member of the reply is traced to its
  // field, with distinct values so that a swap would show.
  client_->reply = hc::Response{200, {}, R"({"access_token":"A","expires_in":3600,"id_token":"I","token_type":"Bearer"})"};
  auto got = api_->TradeCodeForTokens(context::Background(), "https://tp.example.test/token", {});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (tp::TokenResponse{"A", 3600, "I", "Bearer"}));
}

}  // namespace
