/*
 * Drives the daemon's HTTP handling in memory, with no socket: a request is built, passed through
 * the route table, and the response is compared with what a client should receive. A fixture
 * builds the real configuration and token managers on files in a temporary directory, while
 * recording fakes stand in for the broadcaster and the message sender. The route table shares
 * these objects with the fixture, so a test can change a setting between two requests and then
 * inspect events, sent messages and the log file. The remaining tests take the JSON writer, the
 * target parsing and the incremental request reader on their own.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <boost/beast/http/field.hpp>

#include "cmd/common/constant/fixed_hosts.h"
#include "cmd/vek-admind/api/api.h"
#include "cmd/vek-admind/ctxutil/ctxutil.h"
#include "cmd/vek-admind/logger/logger.h"
#include "tests/unit/login_callback.h"
#include "tests/unit/recording_broadcaster.h"
#include "tests/unit/test_util.h"

namespace {

namespace http = boost::beast::http;
namespace lg = vek::logger;
using vek::api::Request;
using vek::api::Response;

const std::string kFailurePage = "There was an error during authentication, check your app to continue.";

using testutil::RecordingBroadcaster;

// Beast writes the HTTP version as major times ten plus minor, so 11 is HTTP/1.1. The target is
// stored as given, which lets a test pass queries, fragments and absolute URLs.
Request Get(std::string target, http::verb method = http::verb::get) {
  Request r{method, target, 11};
  return r;
}

// What the connection would send: a fresh 200 response filled by the handler.
Response Serve(const vek::api::ServeMux& mux, const Request& r, const context::Context& ctx = context::Background()) {
  Response w;
  w.result(http::status::ok);
  mux.ServeHTTP(ctx, r, w);
  return w;
}

// Beast's operator[] yields an empty string for an absent field, so a response without the header
// fails a comparison instead of throwing.
std::string ContentType(const Response& w) { return std::string(w[http::field::content_type]); }

// GoogleTest builds a new fixture for each test, so stored scripts, settings, saved states and
// recorded events do not carry over from one test to the next.
class HTTPRoutes : public testing::Test {
 protected:
  void SetUp() override {
    // The result converts to true on failure, hence ASSERT_FALSE. The first path is the one that
    // Log() reads back.
    ASSERT_FALSE(lg::SetupLogger(false, Path("log/vek-admind.log"), Path("log/network.log"), Path("log/features.log"),
                                 Path("log/api.log")));
    // The request lines are written at info level, so a stricter level would leave
    // RequestsAreLoggedWithOneRequestID with nothing to read.
    lg::ServerLogger()->SetLevel(lg::Level::kInfo);
    pac_ = vek::config::NewPACConfigManager(Path("proxy.pac"));
    settings_ = vek::config::NewAdminConfigManager(Path("vek-admind.json"), nullptr);
    tokens_ = vek::config::NewTokenManager(Path("tokens.json"), std::string(64, 'a'));
    // Built last because it takes the managers created above. Passing the same pointers that the
    // fixture keeps is what makes later changes to settings_ or authState_ visible to the
    // handlers.
    mux_ = vek::api::NewRoutes(pac_, settings_, ipc_, testutil::NewLoginCallback(settings_, tokens_, sender_, authState_));
  }

  std::string Path(const std::string& name) const { return (tmp_.path() / name).string(); }

  // Parses the server log as one JSON value per line. Lines that do not parse are dropped silently
  // and an absent file gives an empty list, so callers must check how many entries they got.
  std::vector<json::Value> Log() {
    std::vector<json::Value> out;
    if (!std::filesystem::exists(Path("log/vek-admind.log"))) return out;
    std::istringstream in(testutil::ReadAll(Path("log/vek-admind.log")));
    for (std::string line; std::getline(in, line);) {
      auto v = json::Parse(line);
      if (v) out.push_back(*v);
    }
    return out;
  }

  // Reads the whole configuration and changes one field before writing it back, so the other
  // settings survive. A failed ASSERT here ends only this helper, not the test that called it.
  void SetOrgName(const std::string& name) {
    vek::config::AdminConfig cfg = settings_->Get();
    cfg.orgName = name;
    ASSERT_FALSE(settings_->SetConfig(cfg));
  }

  // Declared first so that it is destroyed last: the directory outlives the managers below, whose
  // files lie in it.
  testutil::TempDir tmp_{"http-routes"};
  std::shared_ptr<vek::config::PACConfigManager> pac_;
  std::shared_ptr<vek::config::AdminConfigManager> settings_;
  std::shared_ptr<vek::config::TokenManager> tokens_;
  std::shared_ptr<RecordingBroadcaster> ipc_ = std::make_shared<RecordingBroadcaster>();
  std::shared_ptr<testutil::RecordingSender> sender_ = std::make_shared<testutil::RecordingSender>();
  std::shared_ptr<vek::state::AuthState> authState_ = vek::state::NewAuthState();
  vek::api::ServeMux mux_;
};

// Exact paths go to their routes, every other path (whatever the method) to
// the login callback, which without state and code answers the failure page.
TEST_F(HTTPRoutes, RouteTableAnswers) {
  // The rows show that a query does not affect matching while a trailing slash does: "/health?x=1"
  // reaches the health route, "/health/" falls through to the login callback. "/cert_update" gives
  // the same failure page from its own route, since it has neither a code nor an organisation
  // name.
  struct Case {
    std::string target;
    http::verb method;
    int status;
    std::string contentType;
    std::string body;
  } cases[] = {
      {"/health", http::verb::get, 200, "application/json", "{\"message\":\"server is running\"}\n"},
      {"/health?x=1", http::verb::post, 200, "application/json", "{\"message\":\"server is running\"}\n"},
      {"/proxy.pac", http::verb::get, 200, "application/x-ns-proxy-autoconfig",
       "function FindProxyForURL(url, host) { return \"DIRECT\"; }"},
      {"/health/", http::verb::get, 200, "text/html", kFailurePage},
      {"/login_for_proxy", http::verb::get, 200, "text/html", kFailurePage},
      {"/callback?state=s", http::verb::get, 200, "text/html", kFailurePage},
      {"/", http::verb::delete_, 200, "text/html", kFailurePage},
      {"/cert_update", http::verb::get, 200, "text/html", kFailurePage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Response w = Serve(mux_, Get(c.target, c.method));
    EXPECT_EQ(w.result_int(), c.status);
    EXPECT_EQ(ContentType(w), c.contentType);
    EXPECT_EQ(w.body(), c.body);
  }
  // Pins the length of the built-in script, the same text that the "/proxy.pac" row expects while
  // nothing has been stored.
  EXPECT_EQ(vek::api::kDirectPAC.size(), 56u);
  // None of the requests above may have side effects, not even the callback with a state that
  // nobody saved.
  EXPECT_TRUE(ipc_->Events().empty());
  EXPECT_TRUE(sender_->Sent().empty());
}

// The catch-all is the service's login callback: a registration callback on
// any path hands the code to the desktop application that saved the state.
TEST_F(HTTPRoutes, CatchAllCompletesARegistration) {
  // The state must be saved before the callback arrives, because it is the link from the browser's
  // request back to "app-1".
  ASSERT_TRUE(authState_->SaveIPCClient("st-1", "app-1"));
  settings_->SetRegistrationTrustProviderURL("https://tp.example.test/reg");
  // State and code follow a "#" rather than a "?", so the callback has to read them from the
  // fragment as well.
  Response w = Serve(mux_, Get("/vlm_trust_cb#state=st-1&code=the-code"));
  EXPECT_EQ(w.result_int(), 302);
  EXPECT_EQ(std::string(w[http::field::location]), "https://tp.example.test/reg_success");
  // Each recorded entry is the client id, the message name and the JSON payload, joined by spaces.
  EXPECT_EQ(sender_->Sent(), std::vector<std::string>{R"(app-1 authentication.response {"data":"the-code"})"});

  // The state is used up: the same callback again gets the failure page.
  Response again = Serve(mux_, Get("/vlm_trust_cb#state=st-1&code=the-code"));
  EXPECT_EQ(again.result_int(), 200);
  EXPECT_EQ(again.body(), kFailurePage);
  EXPECT_EQ(sender_->Sent().size(), 1u);
}

TEST_F(HTTPRoutes, ProxyPACServesStoredTextUnchanged) {
  const std::string script = "function FindProxyForURL(url, host) {\n  return \"PROXY 10.0.0.1:3128; DIRECT\";\n}\n";
  // Replaces the built-in DIRECT script. The line breaks and quotes in the text would reveal any
  // trimming or escaping on the way out.
  ASSERT_FALSE(pac_->Set(script));
  Response w = Serve(mux_, Get("/proxy.pac"));
  EXPECT_EQ(w.result_int(), 200);
  EXPECT_EQ(ContentType(w), "application/x-ns-proxy-autoconfig");
  EXPECT_EQ(w.body(), script);
}

// The update code and the organisation name both must be there; only then is
// the event broadcast and the browser sent to the success page.
TEST_F(HTTPRoutes, CertUpdateBroadcastsAndRedirects) {
  // No organisation name has been set yet, so a valid code alone is not enough.
  Response noOrg = Serve(mux_, Get("/cert_update?cert_update_code=X"));
  EXPECT_EQ(noOrg.result_int(), 200);
  EXPECT_EQ(noOrg.body(), kFailurePage);

  SetOrgName("Acme <R&D>");
  Response noCode = Serve(mux_, Get("/cert_update?other=1"));
  EXPECT_EQ(noCode.body(), kFailurePage);
  EXPECT_TRUE(ipc_->Events().empty());

  // The value is decoded before it is broadcast: "%2F" becomes a slash and "+" a space, giving
  // "a/b c". With no trust provider URL set, the redirect goes to the default success page.
  Response defaultPage = Serve(mux_, Get("/cert_update?cert_update_code=a%2Fb+c"));
  EXPECT_EQ(defaultPage.result_int(), 302);
  EXPECT_EQ(std::string(defaultPage[http::field::location]), vek::constant::kDefaultSignInSuccessURL);
  EXPECT_EQ(defaultPage.body(), "");

  // Takes effect on the very next request without rebuilding the routes. The expected location is
  // this URL followed by "_success".
  settings_->SetRegistrationTrustProviderURL("https://tp.example.test/login");
  Response tp = Serve(mux_, Get("/cert_update?cert_update_code=Y"));
  EXPECT_EQ(tp.result_int(), 302);
  EXPECT_EQ(std::string(tp[http::field::location]), "https://tp.example.test/login_success");

  std::vector<std::string> want = {
      R"(certificate.update {"certUpdateCode":"a/b c","orgName":"Acme \u003cR\u0026D\u003e"})",
      R"(certificate.update {"certUpdateCode":"Y","orgName":"Acme \u003cR\u0026D\u003e"})",
  };
  EXPECT_EQ(ipc_->Events(), want);

  // Two requests were refused, one for the organisation name and one for the code, and both log
  // the same message at error level.
  int missing = 0;
  for (const auto& e : Log()) {
    if (e["msg"] == "Missing cert_update_code or orgName for cert_update request.") {
      ++missing;
      EXPECT_EQ(e["level"], "error");
    }
  }
  EXPECT_EQ(missing, 2);
}

// Each request is logged twice with one request id; the completed line has
// the status that the handler set.
TEST_F(HTTPRoutes, RequestsAreLoggedWithOneRequestID) {
  // With a name set, the certificate request below ends in a redirect, which gives the log a
  // status other than 200 to show.
  SetOrgName("Acme");
  Serve(mux_, Get("/health?verbose=1"));
  Serve(mux_, Get("/cert_update?cert_update_code=Z", http::verb::post));
  // A request that already carries an id keeps it.
  Serve(mux_, Get("/nothing"), vek::ctxutil::WithRequestID(context::Background(), "given-id"));

  // Handlers may write lines of their own in between, so only the two request messages are kept:
  // three requests give six lines.
  std::vector<json::Value> lines;
  for (auto& e : Log()) {
    if (e["msg"] == "http request started" || e["msg"] == "http request completed") lines.push_back(e);
  }
  ASSERT_EQ(lines.size(), 6u);
  struct Want {
    std::string method, path;
    int status;
  } want[] = {{"GET", "/health", 200}, {"POST", "/cert_update", 302}, {"GET", "/nothing", 200}};
  std::vector<std::string> ids;
  for (size_t i = 0; i < 3; ++i) {
    const auto& started = lines[2 * i];
    const auto& completed = lines[2 * i + 1];
    SCOPED_TRACE(want[i].path);
    EXPECT_EQ(started["msg"], "http request started");
    EXPECT_EQ(started["level"], "info");
    EXPECT_EQ(started["method"], want[i].method);
    // The logged path leaves out the query: "/health?verbose=1" appears as "/health".
    EXPECT_EQ(started["path"], want[i].path);
    EXPECT_FALSE(started.contains("status code"));
    EXPECT_EQ(completed["msg"], "http request completed");
    EXPECT_EQ(completed["path"], want[i].path);
    EXPECT_EQ(completed["status code"], want[i].status);
    EXPECT_TRUE(completed.contains("duration"));
    // A fatal check, because the value is converted to a string a few lines further down.
    ASSERT_TRUE(started["req_id"].is_string());
    EXPECT_EQ(started["req_id"], completed["req_id"]);
    ids.push_back(started["req_id"]);
  }
  EXPECT_EQ(ids[0].size(), 24u);
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_EQ(ids[2], "given-id");
}

TEST(HTTPWriters, WriteJSONEscapesAndRefusesWhatJSONCannotHold) {
  Response w;
  vek::api::WriteJSON(w, 201, json::Value{{"a", "<b>&"}});
  EXPECT_EQ(w.result_int(), 201);
  EXPECT_EQ(std::string(w[http::field::content_type]), "application/json");
  EXPECT_EQ(w.body(), "{\"a\":\"\\u003cb\\u003e\\u0026\"}\n");

  Response bad;
  vek::api::WriteJSON(bad, 200, json::Value{{"n", std::nan("")}});
  EXPECT_EQ(bad.result_int(), 500);
  EXPECT_EQ(std::string(bad[http::field::content_type]), "application/json");
  EXPECT_EQ(bad.body(), "{\"error\":\"error while marshalling json response\"}\n");
}

// The first usable pair for a key wins, and a pair containing ";" is skipped like one that does
// not decode. A key without a value and an absent key both give an empty string, so callers cannot
// tell them apart. An absolute URL without a path counts as "/".
TEST(HTTPRequest, TargetPathAndQueryValue) {
  struct Case {
    std::string target, key, path, value;
  } cases[] = {
      {"/cert_update?cert_update_code=X", "cert_update_code", "/cert_update", "X"},
      {"/a?k=1&k=2", "k", "/a", "1"},
      {"/a?x=1&k=%41+b", "k", "/a", "A b"},
      {"/a?k=%zz&k=ok", "k", "/a", "ok"},  // a pair that does not decode is skipped
      {"/a?k;x=1&k=2", "k", "/a", "2"},
      {"/a?k", "k", "/a", ""},
      {"/a", "k", "/a", ""},
      // A fragment is no part of the path: the login's code after "#" stays out of the logged path.
      {"/vlm_trust_cb#state=s&code=secret", "k", "/vlm_trust_cb", ""},
      {"http://127.0.0.1:8118/health?k=v", "k", "/health", "v"},
      {"http://127.0.0.1:8118", "k", "/", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(vek::api::TargetPath(c.target), c.path);
    EXPECT_EQ(vek::api::QueryValue(c.target, c.key), c.value);
  }
}

// What the reader makes of a byte stream, fed in reads of `step` bytes:
// one line a request (method, target, body), then how the stream ended.
std::string ReadRequests(const vek::api::ServerOptions& opts, std::string_view data, size_t step) {
  using State = vek::api::RequestReader::State;
  vek::api::RequestReader reader(opts);
  std::string out;
  // One read can complete several pipelined requests. After each one is released, Next() readies
  // the reader and Parse() looks at the bytes already buffered; without this loop they would wait
  // for another read.
  auto settle = [&](State st) {
    while (st == State::kDone) {
      Request r = reader.Release();
      out += std::string(r.method_string()) + " " + std::string(r.target()) + " [" + r.body() + "]\n";
      reader.Next();
      st = reader.Parse();
    }
    return st;
  };
  State st = settle(reader.Parse());
  while (st == State::kNeedMore && !data.empty()) {
    auto room = reader.Prepare();
    // The reader decides how much room it offers, so even a step of SIZE_MAX is cut to that room
    // and to the data left.
    const size_t n = std::min({step, room.size(), data.size()});
    std::memcpy(room.data(), data.data(), n);
    data.remove_prefix(n);
    st = settle(reader.Commit(n));
  }
  // Running out of input in the middle of a request, or between two, is no failure; any other end
  // has a status to report.
  if (st == State::kNeedMore) return out + "waiting";
  return out + "status " + std::to_string(reader.FailureStatus());
}

// Requests, pipelined requests, and every refusal the server answers, the
// same whether the bytes come at once or one at a time.
TEST(HTTPRequestReader, ReadsRequestsAndRefusesWhatItCannotHold) {
  // Low limits keep the boundary cases short. "GET / HTTP/1.1\r\n" is 16 bytes, "X: " 3 and the
  // closing line ends 4, so a value of 256 - 23 makes a header of exactly 256 bytes and one more
  // byte is refused.
  vek::api::ServerOptions small;
  small.maxHeaderBytes = 256;
  small.maxBodyBytes = 16;
  const vek::api::ServerOptions server;  // the limits the service runs with
  std::string manyFields;
  // Forty fields of 6 bytes are 240; with the 16-byte request line and the final 2 bytes the
  // header reaches 258, over the limit of 256 although each field is tiny.
  for (int i = 0; i < 40; ++i) manyFields += "A: b\r\n";
  struct Case {
    std::string name;
    const vek::api::ServerOptions& opts;
    std::string data;
    std::string want;
  } cases[] = {
      {"one request", server, "GET /health HTTP/1.1\r\nHost: a\r\n\r\n", "GET /health []\nwaiting"},
      {"pipelined with bodies", server,
       "POST /a HTTP/1.1\r\nContent-Length: 3\r\n\r\nxyzPOST /b HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
       "2;e=1\r\nhi\r\n0\r\nT: 1\r\n\r\nGET /c HTTP/1.0\r\n\r\n",
       "POST /a [xyz]\nPOST /b [hi]\nGET /c []\nwaiting"},
      {"last chunk first, with a trailer", server,
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nT: 1\r\n\r\nGET /n HTTP/1.1\r\n\r\n",
       "POST / []\nGET /n []\nwaiting"},
      {"unfinished header", server, "GET /health HTTP/1.1\r\nHost: a\r\n", "waiting"},
      {"field value of 65,535 bytes", server, "GET / HTTP/1.1\r\nX: " + std::string(65535, 'v') + "\r\n\r\n",
       "status 431"},
      {"field name of 70,000 bytes", server, "GET / HTTP/1.1\r\n" + std::string(70000, 'n') + ": v\r\n\r\n",
       "status 431"},
      {"trailer value of 70,000 bytes", server,
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nT: " + std::string(70000, 't') + "\r\n\r\n",
       "status 431"},
      {"header at its limit", small, "GET / HTTP/1.1\r\nX: " + std::string(256 - 23, 'v') + "\r\n\r\n", "GET / []\nwaiting"},
      {"header one byte beyond", small, "GET / HTTP/1.1\r\nX: " + std::string(256 - 22, 'v') + "\r\n\r\n", "status 431"},
      {"many small fields beyond", small, "GET / HTTP/1.1\r\n" + manyFields + "\r\n", "status 431"},
      {"trailer beyond the header limit", small,
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nT: " + std::string(300, 't') + "\r\n\r\n",
       "status 431"},
      {"declared body beyond", small, "POST / HTTP/1.1\r\nContent-Length: 17\r\n\r\n", "status 413"},
      {"chunked body beyond", small, "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n9\r\n123456789\r\n9\r\n123456789\r\n0\r\n\r\n",
       "status 413"},
      {"body at its limit", small, "POST / HTTP/1.1\r\nContent-Length: 16\r\n\r\n0123456789abcdef",
       "POST / [0123456789abcdef]\nwaiting"},
      {"second request malformed", server, "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\nBad\r\n\r\n",
       "GET /a []\nstatus 400"},
      {"short bad chunk size", server, "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "status 400"},
      {"unknown transfer coding", server, "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\nabc", "status 400"},
      {"no request line", server, "\x01\x02\r\n\r\n", "status 400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The large step puts as much as fits into each read, the step of 1 splits every token and
    // line end. Equal results show that parsing does not depend on where reads break.
    EXPECT_EQ(ReadRequests(c.opts, c.data, SIZE_MAX), c.want);
    EXPECT_EQ(ReadRequests(c.opts, c.data, 1), c.want);
  }
}

}  // namespace
