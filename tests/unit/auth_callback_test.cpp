#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <boost/beast/http/field.hpp>

#include "cmd/common/constant/fixed_hosts.h"
#include "cmd/vek-admind/config/admin_config.h"
#include "cmd/vek-admind/internal/auth/auth.h"
#include "cmd/vek-admind/logger/logger.h"
#include "tests/unit/test_util.h"

namespace {

namespace http = boost::beast::http;
namespace lg = vek::logger;
namespace tp = vek::trustprovider;
namespace auth = vek::auth;
using vek::state::DoubleAuthData;

const std::string kFailurePage = "There was an error during authentication, check your app to continue.";

// Redeems codes with the results queued, in order; without one, succeeds.
class FakeAuthAPI final : public tp::AuthAPI {
 public:
  struct Call {
    std::string endpoint;
    tp::TradeCodeForTokensRequest req;
  };
  std::vector<Call> calls;
  std::deque<Result<tp::TokenResponse>> results;
  Result<tp::TokenResponse> TradeCodeForTokens(const context::Context&, const std::string& endpoint,
                                               const tp::TradeCodeForTokensRequest& req) override {
    calls.push_back({endpoint, req});
    if (results.empty()) return tp::TokenResponse{"access", 60, "id", "Bearer"};
    auto r = results.front();
    results.pop_front();
    return r;
  }
};

class FakeSender final : public auth::Sender {
 public:
  struct Sent {
    std::string id;
    std::string event;
    json::Value data;
  };
  std::vector<Sent> sent;
  errors::Error fail;
  errors::Error Send(const context::Context&, const std::string& id, const std::string& event,
                     const json::Value& data) override {
    if (fail) return fail;
    sent.push_back({id, event, data});
    return {};
  }
};

DoubleAuthData Record(const std::string& state) {
  DoubleAuthData d;
  d.AuthURL = "https://tp.example.test/oauth2/authorize";
  d.LoginClientID = "login-client";
  d.LoginCodeChallenge = "chal+lenge/=";
  d.State = state;
  d.LoginVerifier = "login-verifier";
  d.ExternalClientID = "ext-client";
  d.ExternalVerifier = "ext-verifier";
  d.ExternalRedirectURL = "http://127.0.0.1:8118/external/cb";
  d.TokenEndpoint = "https://tp.example.test/oauth2/token";
  return d;
}

vek::api::Request Req(std::string target, http::verb method = http::verb::get, std::string body = "") {
  vek::api::Request r{method, target, 11};
  if (!body.empty()) {
    r.set(http::field::content_type, "application/x-www-form-urlencoded");
    r.body() = body;
    r.prepare_payload();
  }
  return r;
}

class LoginCallback : public testing::Test {
 protected:
  void SetUp() override {
    ClearLog();
    settings_ = vek::config::NewAdminConfigManager(Path("vek-admind.json"), nullptr);
    settings_->SetRegistrationTrustProviderURL("https://reg.example.test/signin");
    Rebuild();
  }

  void Rebuild(vek::state::AuthStateLimits limits = {}) {
    store_ = vek::state::NewAuthState(limits);
    handler_ = auth::NewCallbackHandler(store_, api_, settings_, ipc_);
  }

  vek::api::Response Serve(const vek::api::Request& r) {
    vek::api::Response w;
    w.result(http::status::ok);
    handler_->ServeHTTP(context::Background(), r, w);
    return w;
  }
  vek::api::Response Serve(const std::string& target) { return Serve(Req(target)); }

  std::string Path(const std::string& name) const { return (tmp_.path() / name).string(); }
  std::string LogText() const {
    return std::filesystem::exists(Path("log/vek-admind.log")) ? testutil::ReadAll(Path("log/vek-admind.log")) : "";
  }
  std::vector<json::Value> Log() const {
    std::vector<json::Value> out;
    std::istringstream in(LogText());
    for (std::string line; std::getline(in, line);)
      if (auto v = json::Parse(line)) out.push_back(*v);
    return out;
  }
  std::vector<std::string> Errors() const {
    std::vector<std::string> out;
    for (auto& e : Log())
      if (e["level"] == "error") out.push_back(e["msg"].get<std::string>());
    return out;
  }
  // A new, empty server log.
  void ClearLog() {
    std::filesystem::remove(Path("log/vek-admind.log"));
    ASSERT_FALSE(lg::SetupLogger(false, Path("log/vek-admind.log"), Path("log/network.log"), Path("log/features.log"),
                                 Path("log/api.log")));
    lg::ServerLogger()->SetLevel(lg::Level::kInfo);
  }

  // The failure page answers 200 whatever went wrong: the per-service proxy
  // counts a 200 as its login prompt delivered.
  static void ExpectFailure(const vek::api::Response& w) {
    EXPECT_EQ(w.result_int(), 200);
    EXPECT_EQ(w[http::field::content_type], "text/html");
    EXPECT_EQ(w.body(), kFailurePage);
    EXPECT_EQ(w.count(http::field::location), 0u);
  }
  static std::string Location(const vek::api::Response& w) { return std::string(w[http::field::location]); }

  testutil::TempDir tmp_{"auth-callback"};
  std::shared_ptr<vek::config::AdminConfigManager> settings_;
  std::shared_ptr<FakeAuthAPI> api_ = std::make_shared<FakeAuthAPI>();
  std::shared_ptr<FakeSender> ipc_ = std::make_shared<FakeSender>();
  std::shared_ptr<vek::state::AuthState> store_;
  std::shared_ptr<vek::api::CallbackHandler> handler_;
};

TEST(CallbackURI, ParsesAsARequestURI) {
  struct Case {
    std::string target;
    bool parses;
    std::string path{}, state{}, code{};
  } cases[] = {
      {"/vlm_trust_cb?state=s&code=c", true, "/vlm_trust_cb", "s", "c"},
      {"/vlm_trust_cb#state=s&code=c", true, "/vlm_trust_cb", "s", "c"},
      {"/vlm_trust_cb?x=1#state=s&code=c", true, "/vlm_trust_cb", "", "c"},  // only the first "#" becomes "?"
      {"/cb?state=a%2Bb+c&code=%zz&code=second", true, "/cb", "a+b c", "second"},
      {"/cb?state=first&state=second&code=c", true, "/cb", "first", "c"},
      {"/cb?state=s;x&code=c", true, "/cb", "", "c"},
      {"/ext%65rnal/x?state=s&code=c", true, "/external/x", "s", "c"},
      {"http://127.0.0.1:8118/externalX?state=s&code=c", true, "/externalX", "s", "c"},
      {"http://[::1]:8118/cb?state=s&code=c", true, "/cb", "s", "c"},
      {"http://127.0.0.1:8118?state=s&code=c", true, "", "s", "c"},
      {"urn:opaque?state=s&code=c", true, "", "s", "c"},
      {"*", true, "*", "", ""},
      {"", false},
      {"vlm_trust_cb?state=s&code=c", false},
      {"1http://h/cb?state=s&code=c", false},
      {"://h/cb?state=s&code=c", false},
      {"/c%zzb?state=s&code=c", false},
      {"/cb%4?state=s&code=c", false},
      {"/cb%?state=s&code=c", false},
      {std::string("/cb\x01?state=s&code=c"), false},
      {"/cb\x7f?state=s&code=c", false},
      {"http://h:80x/cb?state=s&code=c", false},
      {"http://[::1/cb?state=s&code=c", false},
      {"http://h%41/cb?state=s&code=c", false},
      {"http://a b/cb?state=s&code=c", false},
      {"http://us{er@h/cb?state=s&code=c", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto got = auth::ParseCallbackURI(c.target);
    ASSERT_EQ(got.has_value(), c.parses);
    if (!got) continue;
    EXPECT_EQ(got->path, c.path);
    EXPECT_EQ(got->state, c.state);
    EXPECT_EQ(got->code, c.code);
  }
}

// A request the callback cannot use answers the failure page with 200 and
// changes nothing; only a readable URI without state or code is logged.
TEST_F(LoginCallback, RequestsWithoutStateOrCode) {
  ASSERT_TRUE(store_->SaveIPCClient("s", "app-1"));
  struct Case {
    std::string name;
    vek::api::Request req;
    bool logged;
  } cases[] = {
      {"no code", Req("/vlm_trust_cb?state=s"), true},
      {"empty code", Req("/vlm_trust_cb?state=s&code="), true},
      {"no state", Req("/vlm_trust_cb?code=c"), true},
      {"proxy login page", Req("/login_for_proxy"), true},
      {"form body only", Req("/vlm_trust_cb", http::verb::post, "state=s&code=c"), true},
      {"unparsable", Req("/vlm%zz?state=s&code=c"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearLog();
    ExpectFailure(Serve(c.req));
    const auto errs = Errors();
    if (c.logged) {
      EXPECT_EQ(errs, std::vector<std::string>{"State or Code URL parameters were not provided for the authentication request."});
    } else {
      EXPECT_TRUE(errs.empty());
    }
  }
  EXPECT_TRUE(api_->calls.empty());
  EXPECT_TRUE(ipc_->sent.empty());
  EXPECT_EQ(store_->GetIPCClient("s"), "app-1");
}

TEST_F(LoginCallback, Registration) {
  // Unknown state: failure page, nothing logged, nothing sent.
  auto w = Serve("/vlm_trust_cb?state=unknown&code=c");
  ExpectFailure(w);
  EXPECT_TRUE(Errors().empty());
  EXPECT_TRUE(ipc_->sent.empty());

  // The desktop application is gone: the state stays for another try.
  ASSERT_TRUE(store_->SaveIPCClient("st-1", "app-1"));
  ipc_->fail = errors::New("client not found");
  ExpectFailure(Serve("/vlm_trust_cb#state=st-1&code=the-code"));
  EXPECT_EQ(Errors(), std::vector<std::string>{"failed to send authentication response to ipc server"});
  EXPECT_NE(LogText().find(R"("ipcClientID":"app-1","error":"client not found")"), std::string::npos) << LogText();
  EXPECT_EQ(store_->GetIPCClient("st-1"), "app-1");

  // It came back: the code goes to it, the state is forgotten.
  ipc_->fail = {};
  w = Serve("/vlm_trust_cb#state=st-1&code=the-code");
  EXPECT_EQ(w.result_int(), 302);
  EXPECT_EQ(Location(w), "https://reg.example.test/signin_success");
  EXPECT_TRUE(w.body().empty());
  ASSERT_EQ(ipc_->sent.size(), 1u);
  EXPECT_EQ(ipc_->sent[0].id, "app-1");
  EXPECT_EQ(ipc_->sent[0].event, "authentication.response");
  EXPECT_EQ(json::Dump(ipc_->sent[0].data), R"({"data":"the-code"})");
  EXPECT_FALSE(store_->GetIPCClient("st-1"));
  EXPECT_TRUE(api_->calls.empty());

  // Without a registration trust-provider URL: the default success page.
  settings_->SetRegistrationTrustProviderURL("");
  ASSERT_TRUE(store_->SaveIPCClient("st-2", "app-2"));
  w = Serve(Req("/anything?state=st-2&code=c2", http::verb::post));
  EXPECT_EQ(w.result_int(), 302);
  EXPECT_EQ(Location(w), std::string(vek::constant::kDefaultSignInSuccessURL));
}

TEST_F(LoginCallback, FirstStepRedeemsTheExternalCodeAndSendsTheBrowserToTheLogin) {
  struct Case {
    std::string path;
    std::string sbx;
    std::string wantQuery;
  } cases[] = {
      {"/external", "",
       "client_id=login-client&code_challenge=chal%2Blenge%2F%3D&code_challenge_method=S256&"
       "redirect_uri=http%3A%2F%2F127.0.0.1%3A8118%2Fvlm_trust_cb&response_type=code&"
       "scope=openid+profile+groups+email&state=st%2F1&vek_login=ext+code%26x"},
      {"/externalX/cb", "sbx 9",
       "client_id=login-client&code_challenge=chal%2Blenge%2F%3D&code_challenge_method=S256&"
       "redirect_uri=http%3A%2F%2F127.0.0.1%3A8118%2Fvlm_trust_cb&response_type=code&sbxcode=sbx+9&"
       "scope=openid+profile+groups+email&state=st%2F1&vek_login=ext+code%26x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ClearLog();
    api_->calls.clear();
    DoubleAuthData rec = Record("st/1");
    rec.SbxCode = c.sbx;
    ASSERT_TRUE(store_->SaveDoubleAuth(rec, "app-1"));

    auto w = Serve(c.path + "?state=st%2F1&code=ext+code%26x");
    ASSERT_EQ(w.result_int(), 302);
    EXPECT_EQ(Location(w), "https://tp.example.test/oauth2/authorize?" + c.wantQuery);

    ASSERT_EQ(api_->calls.size(), 1u);
    EXPECT_EQ(api_->calls[0].endpoint, "https://tp.example.test/oauth2/token");
    EXPECT_EQ(api_->calls[0].req.RedirectURI, "http://127.0.0.1:8118/external/cb");
    EXPECT_EQ(api_->calls[0].req.Code, "ext code&x");
    EXPECT_EQ(api_->calls[0].req.ClientID, "ext-client");
    EXPECT_EQ(api_->calls[0].req.Verifier, "ext-verifier");
    EXPECT_EQ(api_->calls[0].req.VEKCode, "");

    auto saved = store_->GetDoubleAuth("st/1");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->SavedCode, "ext code&x");
    EXPECT_EQ(saved->ExternalTokens, (tp::TokenResponse{"access", 60, "id", "Bearer"}));
    EXPECT_EQ(saved->IPCClientID, "app-1");
    EXPECT_TRUE(ipc_->sent.empty());

    // The redirect is logged without its query, which carries the code.
    const std::string log = LogText();
    EXPECT_NE(log.find(R"("msg":"redirecting to url","url":"https://tp.example.test/oauth2/authorize")"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("vek_login"), std::string::npos) << log;
  }
}

TEST_F(LoginCallback, FirstStepFailures) {
  // No record under the state.
  ExpectFailure(Serve("/external?state=none&code=c"));
  EXPECT_EQ(Errors(), std::vector<std::string>{"AuthData not found for Authentication Request when fetching External Token"});
  EXPECT_TRUE(api_->calls.empty());

  // The token endpoint fails: the record stays as the desktop saved it.
  ClearLog();
  DoubleAuthData rec = Record("st");
  rec.TokenEndpoint = "https://tp.example.test/oauth2/token?tenant=secret";
  ASSERT_TRUE(store_->SaveDoubleAuth(rec, "app-1"));
  api_->results.push_back(Fail(errors::New("error from Trust Provider, status code: 400")));
  ExpectFailure(Serve("/external?state=st&code=c"));
  EXPECT_EQ(Errors(), std::vector<std::string>{"error trading code for tokens"});
  EXPECT_NE(LogText().find(R"("endpoint":"https://tp.example.test/oauth2/token")"), std::string::npos);
  EXPECT_EQ(LogText().find("secret"), std::string::npos);
  rec.IPCClientID = "app-1";
  EXPECT_EQ(store_->GetDoubleAuth("st"), rec);

  // The record with the tokens would not fit the store: no login starts.
  vek::state::AuthStateLimits small;
  small.max_entry_bytes = 600;
  Rebuild(small);
  ASSERT_TRUE(store_->SaveDoubleAuth(Record("st"), "app-1"));
  api_->results.push_back(tp::TokenResponse{std::string(400, 'a'), 60, std::string(400, 'i'), "Bearer"});
  ExpectFailure(Serve("/external?state=st&code=c"));
  auto kept = store_->GetDoubleAuth("st");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->SavedCode, "");
}

TEST_F(LoginCallback, SecondStepHandsBothTokenSetsToTheDesktop) {
  struct Case {
    std::string name;
    std::string savedCode;  // empty: the first step never ran
  } cases[] = {{"after first step", "ext-code"}, {"without first step", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api_->calls.clear();
    ipc_->sent.clear();
    DoubleAuthData rec = Record("st-2");
    rec.SavedCode = c.savedCode;
    rec.ExternalTokens = {"ext-access", 120, "ext-id", "Bearer"};
    ASSERT_TRUE(store_->SaveDoubleAuth(rec, "app-7"));
    api_->results.push_back(tp::TokenResponse{"login-access", 300, "login-id", "Bearer"});

    auto w = Serve("/vlm_trust_cb?state=st-2&code=login-code");
    ASSERT_EQ(w.result_int(), 302);
    EXPECT_EQ(Location(w), "https://reg.example.test/signin_success");

    ASSERT_EQ(api_->calls.size(), 1u);
    EXPECT_EQ(api_->calls[0].endpoint, "https://tp.example.test/oauth2/token");
    EXPECT_EQ(api_->calls[0].req.RedirectURI, "http://127.0.0.1:8118/vlm_trust_cb");
    EXPECT_EQ(api_->calls[0].req.Code, "login-code");
    EXPECT_EQ(api_->calls[0].req.ClientID, "login-client");
    EXPECT_EQ(api_->calls[0].req.Verifier, "login-verifier");
    EXPECT_EQ(api_->calls[0].req.VEKCode, c.savedCode);

    ASSERT_EQ(ipc_->sent.size(), 1u);
    EXPECT_EQ(ipc_->sent[0].id, "app-7");
    EXPECT_EQ(ipc_->sent[0].event, "authentication.doubleResponse");
    EXPECT_EQ(json::Dump(ipc_->sent[0].data),
              R"({"data":{"external":{"access_token":"ext-access","expires_in":120,"id_token":"ext-id","token_type":"Bearer"},)"
              R"("login":{"access_token":"login-access","expires_in":300,"id_token":"login-id","token_type":"Bearer"}}})");
    EXPECT_FALSE(store_->GetDoubleAuth("st-2"));
  }
}

// A failed second step leaves the record, so that the same state can try
// again; the next try goes through.
TEST_F(LoginCallback, SecondStepFailuresKeepTheRecord) {
  DoubleAuthData rec = Record("st-3");
  rec.SavedCode = "ext-code";
  ASSERT_TRUE(store_->SaveDoubleAuth(rec, "app-1"));

  api_->results.push_back(Fail(errors::New("trust provider request failed: timeout")));
  ExpectFailure(Serve("/vlm_trust_cb?state=st-3&code=l"));
  EXPECT_EQ(Errors(), std::vector<std::string>{"error trading code for tokens"});
  EXPECT_TRUE(store_->GetDoubleAuth("st-3"));

  ClearLog();
  ipc_->fail = errors::New("write to client failed: broken pipe");
  ExpectFailure(Serve("/vlm_trust_cb?state=st-3&code=l"));
  EXPECT_EQ(Errors(), std::vector<std::string>{"failed to send double auth response to ipc server"});
  EXPECT_NE(LogText().find(R"("ipcClientID":"app-1")"), std::string::npos);
  EXPECT_TRUE(store_->GetDoubleAuth("st-3"));

  ipc_->fail = {};
  EXPECT_EQ(Serve("/vlm_trust_cb?state=st-3&code=l").result_int(), 302);
  EXPECT_FALSE(store_->GetDoubleAuth("st-3"));
  EXPECT_EQ(ipc_->sent.size(), 1u);
}

// Both steps through one handler: the first step's code and tokens reach
// the second exchange and the desktop application.
TEST_F(LoginCallback, DoubleAuthenticationEndToEnd) {
  ASSERT_TRUE(store_->SaveDoubleAuth(Record("flow"), "app-1"));
  api_->results.push_back(tp::TokenResponse{"E", 1, "EI", "Bearer"});
  api_->results.push_back(tp::TokenResponse{"L", 2, "LI", "Bearer"});
  ASSERT_EQ(Serve("/external/return#state=flow&code=ext").result_int(), 302);
  ASSERT_EQ(Serve("/vlm_trust_cb?code=login&state=flow").result_int(), 302);
  ASSERT_EQ(api_->calls.size(), 2u);
  EXPECT_EQ(api_->calls[1].req.VEKCode, "ext");
  ASSERT_EQ(ipc_->sent.size(), 1u);
  EXPECT_EQ(ipc_->sent[0].data["data"]["external"]["access_token"], "E");
  EXPECT_EQ(ipc_->sent[0].data["data"]["login"]["access_token"], "L");
  EXPECT_FALSE(store_->GetDoubleAuth("flow"));
}

}  // namespace
