// The cloud stand-in driven with curl, as the service's HTTP client meets it:
// names from /etc/hosts, port 443, the test CA in the system bundle.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "tests/sandbox/harness/cloud_standin.h"
#include "tests/sandbox/harness/command.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sandbox::CloudHost;
using sandbox::CloudReply;
using sandbox::CloudStandin;

// A result that keeps its defaults means that Run itself gave no result, for example after a
// timeout. Tests compare exit and status separately, because curl exits with 0 on an HTTP error
// such as 404.
struct CurlResult {
  int exit = -1;  // curl's exit status
  int status = 0;  // HTTP status, 0 when none came
  std::string body;
  // The target of a redirect that curl was told of but did not follow. It stays empty for replies
  // without one.
  std::string redirect;
};

// curl -sS with args; the body and the status are read apart.
CurlResult Curl(std::vector<std::string> args, std::chrono::milliseconds timeout = 20s) {
  std::vector<std::string> argv = {"curl", "-sS", "-w", "\n%{http_code} %{redirect_url}"};
  argv.insert(argv.end(), args.begin(), args.end());
  sandbox::RunOptions opts;
  opts.timeout = timeout;
  auto r = sandbox::Run(argv, opts);
  CurlResult out;
  if (!r) return out;
  // A curl killed by a signal has no exit status, so it reads as -1, the same as one that never
  // ran.
  out.exit = WIFEXITED(r->status) ? WEXITSTATUS(r->status) : -1;
  // The search runs from the end because a body may hold newlines of its own. For "a\nb\n200 " the
  // body is "a\nb" and the tail is "200 ".
  auto nl = r->out.rfind('\n');
  if (nl == std::string::npos) return out;
  out.body = r->out.substr(0, nl);
  std::string tail = r->out.substr(nl + 1);
  // atoi stops at the space before the redirect URL. When no response came, curl prints 000, which
  // becomes 0.
  out.status = std::atoi(tail.c_str());
  auto sp = tail.find(' ');
  if (sp != std::string::npos) out.redirect = tail.substr(sp + 1);
  return out;
}

// Text that does not parse becomes a default value, so a broken reply shows up as a failed
// expectation on its members instead of the use of an empty result.
json::Value ParseJSON(const std::string& text) {
  auto v = json::Parse(text);
  return v ? *v : json::Value();
}

// The stream is a temporary that is destroyed at the end of its statement, so the content is
// flushed and the file closed before the path goes to curl or openssl. An existing file of that
// name is replaced, which lets one test write the same name repeatedly.
std::string WriteTemp(const std::string& dir, const std::string& name, const std::string& content) {
  std::string p = dir + "/" + name;
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  return p;
}

// base64url without padding of the SHA-256 of text, made by openssl.
std::string S256(const std::string& text) {
  // Both openssl commands read standard input: the first gets the text, the second the raw digest
  // bytes. No file is needed between them.
  auto withInput = [](const std::string& in) {
    sandbox::RunOptions o;
    o.input = in;
    return o;
  };
  auto r = sandbox::Check({"openssl", "dgst", "-sha256", "-binary"}, withInput(text));
  if (!r) return "";
  auto b = sandbox::Check({"openssl", "base64", "-A"}, withInput(*r));
  if (!b) return "";
  std::string s = *b;
  // The two characters that base64url spells differently are swapped, then padding is stripped. A
  // 32-byte digest gives 44 base64 characters with one '=' at the end, so 43 remain, and none of
  // them needs escaping in a URL.
  for (auto& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!s.empty() && (s.back() == '=' || s.back() == '\n')) s.pop_back();
  return s;
}

// Borrows the query parser of CloudRequest by filling in just its query member. A URL without a
// query, a missing key and an empty value all give "", so callers that need a value must check for
// that.
std::string QueryOf(const std::string& url, const std::string& key) {
  auto q = url.find('?');
  if (q == std::string::npos) return "";
  sandbox::CloudRequest r;
  r.query = url.substr(q + 1);
  return r.QueryValue(key).value_or("");
}

class CloudStandinTest : public testing::Test {
 protected:
  void SetUp() override {
    auto c = CloudStandin::Start();
    // A fatal failure in SetUp keeps gtest from running the test body, so the tests may use cloud_
    // without checking it.
    ASSERT_TRUE(c) << c.error().Message();
    cloud_ = std::move(*c);
    work_ = cloud_->Dir() + "/work";
    fs::create_directories(work_);
  }

  // A negative lifetime gives a token that has already expired, as Token(-1s) does. The check
  // inside is an EXPECT because ASSERT macros return without a value and cannot stand in a
  // function that returns a string.
  std::string Token(std::chrono::seconds fromNow = 1h) {
    auto t = cloud_->IssueReportingToken("device-77", std::chrono::system_clock::now() + fromNow);
    EXPECT_TRUE(t) << t.error().Message();
    return t ? *t : "";
  }

  // The path is appended as it is, so it must start with a slash and be URL-encoded already.
  std::string M(const std::string& path) { return cloud_->ManagementURL() + path; }

  std::unique_ptr<CloudStandin> cloud_;
  std::string work_;
};

TEST_F(CloudStandinTest, EveryHostServesTLSUnderItsNameWithTheTestCA) {
  // Calls of this kind return something that tests true on an error, hence ASSERT_FALSE for
  // success. The code holds a space and an ampersand, so the lookup succeeds only if the query is
  // split first and decoded afterwards: "mdm+code%261" becomes "mdm code&1", while "mdm+code" is
  // just its beginning and gets 404.
  ASSERT_FALSE(cloud_->AddInviteCode("mdm code&1"));
  const std::string org = cloud_->Options().orgId;
  struct Case {
    std::string url;
    int status;
    const char* key;  // a member of the bare reply, or nullptr
  } cases[] = {
      {"https://lookup.korvathvek.com/api/v1/config_url?invite_code=mdm+code%261", 200, "helm_deck_url"},
      {"https://lookup.korvathvek.com/api/v1/config_url?invite_code=mdm+code", 404, nullptr},
      {M("/config?org_id=" + org), 200, "trust_provider_url"},
      {M("/config?org_id=other"), 404, nullptr},
      {M("/ca_certs?org_id=" + org), 200, "root_ca_certs"},
      {cloud_->TrustProviderURL() + "/nothing", 404, nullptr},
      {cloud_->URL(CloudHost::kUpload) + "/uploads/x.zip", 405, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = Curl({c.url});  // the system bundle alone
    // Without an option to fail on HTTP errors, curl exits with 0 for the 404 and 405 rows too.
    // Exit 0 therefore speaks for the name and the certificate, and the status is judged on its
    // own.
    EXPECT_EQ(r.exit, 0) << r.body;
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.key) {
      EXPECT_TRUE(ParseJSON(r.body).contains(c.key)) << r.body;
    }
  }
  // The loop looked for the presence of members. These requests compare values: each step must
  // lead to the next host's URL, from lookup to management to trust provider.
  auto lookup = ParseJSON(Curl({cases[0].url}).body);
  EXPECT_EQ(lookup["helm_deck_url"], cloud_->ManagementURL());
  EXPECT_EQ(lookup["org_id"], org);
  auto config = ParseJSON(Curl({M("/config?org_id=" + org)}).body);
  EXPECT_EQ(config["trust_provider_url"], cloud_->TrustProviderURL());

  // A client that trusts another CA refuses every host.
  for (auto h : {CloudHost::kManagement, CloudHost::kTrust, CloudHost::kUpload, CloudHost::kLookup}) {
    // --cacert takes the place of the default bundle. The path is irrelevant, since the handshake
    // fails before a request is sent.
    auto r = Curl({"--cacert", cloud_->TestCerts().otherCA, cloud_->URL(h) + "/"});
    EXPECT_EQ(r.exit, 60) << sandbox::CloudHostName(h);  // peer certificate cannot be authenticated
  }
}

TEST_F(CloudStandinTest, TokenEndpointsCheckTheRawReportingToken) {
  const std::string good = Token();
  std::string tampered = good;
  // The signature's first character: the last one may carry only padding
  // bits, which decoding ignores.
  char& first = tampered[tampered.rfind('.') + 1];
  // A fixed replacement letter would leave a signature that already starts with it unchanged, so
  // 'A' turns into 'B' and anything else into 'A'.
  first = first == 'A' ? 'B' : 'A';
  // "Authorization;" is curl's way to send the header with an empty value; with a colon and
  // nothing after it, curl would leave the header out and repeat the "missing" case. The "two
  // parts" row cuts the token at its last dot, which drops the signature.
  struct Case {
    const char* name;
    std::vector<std::string> auth;  // curl arguments for the header
    int status;
  } cases[] = {
      {"missing", {}, 401},
      {"empty", {"-H", "Authorization;"}, 401},
      {"scheme word", {"-H", "Authorization: Bearer " + good}, 401},
      {"expired", {"-H", "Authorization: " + Token(-1s)}, 401},
      {"bad signature", {"-H", "Authorization: " + tampered}, 401},
      {"two parts", {"-H", "Authorization: " + good.substr(0, good.rfind('.'))}, 401},
      {"valid", {"-H", "Authorization: " + good}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto args = c.auth;
    args.push_back(M("/api/v2/enduser_facing/vantors"));
    auto r = Curl(args);
    EXPECT_EQ(r.status, c.status) << r.body;
    auto v = ParseJSON(r.body);
    // The refusals are checked as well as the success: a 401 carries the same five envelope
    // members as a 200.
    for (auto key : {"request_id", "error_code", "error_description", "timestamp", "data"})
      EXPECT_TRUE(v.contains(key)) << key << " in " << r.body;
  }

  // Each endpoint answers its own wire form: an envelope or a bare value.
  struct Endpoint {
    const char* method;
    const char* path;
    bool enveloped;
    const char* body;
  } endpoints[] = {
      {"POST", "/api/v1/enduser_facing/device_features", true, R"({"kind":"VelmoraDeviceFeatures"})"},
      {"GET", "/api/v2/enduser_facing/integration/device_identity_command", true, nullptr},
      {"GET", "/api/v2/enduser_facing/granular_trust/extended_factor", true, nullptr},
      {"GET", "/api/v1/fidexa_config/device/org_preferred_apps", false, nullptr},
      {"PUT", "/api/v1/enduser_facing/app_version", true, R"({"app_version":"4.5.0"})"},
      {"GET", "/api/v2/enduser_facing/inbox", true, nullptr},
      {"POST", "/api/v2/enduser_facing/dnsfilter/device_register", true, nullptr},
      {"GET", "/api/v2/enduser_facing/url_filtering/exclude_domains", true, nullptr},
      {"POST", "/api/v2/enduser_facing/itp_switch", true, R"({"is_enabled":true,"itp_disable_code":""})"},
      {"POST", "/api/v2/enduser_facing/logs", true, nullptr},
      {"GET", "/api/v2/enduser_facing/config", true, nullptr},
      {"GET", "/api/v1/enduser_facing/services", false, nullptr},
  };
  for (const auto& e : endpoints) {
    SCOPED_TRACE(e.path);
    std::vector<std::string> args = {"-X", e.method, "-H", "Authorization: " + good, "-H",
                                     "Content-Type: application/json"};
    // The method is given with -X in every case, because --data-raw alone would turn the PUT into
    // a POST.
    if (e.body) args.insert(args.end(), {"--data-raw", e.body});
    args.push_back(M(e.path));
    auto r = Curl(args);
    ASSERT_EQ(r.status, 200) << r.body;
    auto v = ParseJSON(r.body);
    // The comparison works in both directions: an enveloped endpoint must have both members, and a
    // bare one must not look like an envelope. is_object comes first so that an array is never
    // asked for members.
    EXPECT_EQ(v.is_object() && v.contains("data") && v.contains("request_id"), e.enveloped) << r.body;
    if (!e.enveloped) {
      EXPECT_TRUE(v.is_array()) << r.body;
    }
    // The same call without a token or a body must give 401, which shows that each endpoint checks
    // the token for itself.
    EXPECT_EQ(Curl({"-X", e.method, M(e.path)}).status, 401);
  }
}

TEST_F(CloudStandinTest, LoginAuthorizeRedirectsAndTheTokenEndpointChecksPKCE) {
  const std::string verifier = "verifier-0123456789-abcdefghijklmnopqrstuvwxyz-ABCDEF";
  const std::string redirect = "http://127.0.0.1:8118/vlm_trust_cb";
  // -G moves the encoded fields into the query of a GET. Without -L curl stops at the 302 and
  // reports its target, from which the code is taken. By default vek_login is sent with an empty
  // value.
  auto authorize = [&](const std::string& extra = "") {
    auto r = Curl({"-G", cloud_->AuthorizeURL(), "--data-urlencode", "client_id=login-client", "--data-urlencode",
                   "redirect_uri=" + redirect, "--data-urlencode", "response_type=code", "--data-urlencode",
                   "state=st-1", "--data-urlencode", "code_challenge=" + S256(verifier), "--data-urlencode",
                   "code_challenge_method=S256", "--data-urlencode", "scope=openid profile groups email",
                   "--data-urlencode", "vek_login=" + extra});
    EXPECT_EQ(r.status, 302) << r.body;
    // rfind with position 0 can match at the start alone, so this is a prefix test. The '?' in it
    // makes sure that the redirect URI was kept whole and extended by a query.
    EXPECT_EQ(r.redirect.rfind(redirect + "?", 0), 0u) << r.redirect;
    EXPECT_EQ(QueryOf(r.redirect, "state"), "st-1");
    return QueryOf(r.redirect, "code");
  };
  // Without -G the same option makes a form POST. curl encodes what follows the first '=' and
  // leaves the field name as it is.
  auto exchange = [&](std::vector<std::pair<std::string, std::string>> form) {
    std::vector<std::string> args = {"-H", "Accept: application/json"};
    for (auto& [k, v] : form) args.insert(args.end(), {"--data-urlencode", k + "=" + v});
    args.push_back(cloud_->TokenURL());
    return Curl(args);
  };
  // Builds the complete correct form for a code; the tests below change or add one member of it.
  auto form = [&](const std::string& code) {
    return std::vector<std::pair<std::string, std::string>>{{"client_id", "login-client"},
                                                            {"code", code},
                                                            {"code_verifier", verifier},
                                                            {"grant_type", "authorization_code"},
                                                            {"redirect_uri", redirect}};
  };

  const std::string code = authorize();
  ASSERT_FALSE(code.empty());
  // Every wrong member is refused, and the code stays good for the right form.
  for (auto [key, value] : {std::pair{"code_verifier", "verifier-not-the-one-whose-challenge-was-sent-000000"},
                            {"redirect_uri", "http://127.0.0.1:8118/other"},
                            {"client_id", "another-client"},
                            {"grant_type", "password"}}) {
    SCOPED_TRACE(key);
    // Each round starts from a fresh correct form, so a refusal can be put down to the one member
    // replaced here. The comparison of k with key goes by content, since k is a std::string.
    auto f = form(code);
    for (auto& [k, v] : f)
      if (k == key) v = value;
    auto r = exchange(f);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_TRUE(ParseJSON(r.body).contains("error")) << r.body;
  }
  auto ok = exchange(form(code));
  ASSERT_EQ(ok.status, 200) << ok.body;
  auto tokens = ParseJSON(ok.body);
  for (auto key : {"access_token", "id_token", "token_type"}) EXPECT_TRUE(tokens[key].is_string()) << key;
  EXPECT_EQ(tokens["expires_in"], 3600);
  // The access token is a reporting token the management host accepts.
  EXPECT_EQ(Curl({"-H", "Authorization: " + tokens["access_token"].get<std::string>(),
                  M("/api/v2/enduser_facing/config")})
                .status,
            200);
  // The same form got 200 a moment ago, so the difference lies in the code having been used.
  EXPECT_EQ(exchange(form(code)).status, 400) << "a code is redeemed once";

  // A login that carried an external code wants it back as vek_code.
  const std::string second = authorize("external-code-9");
  EXPECT_EQ(exchange(form(second)).status, 400);
  // The refused attempt did not use up the second code: the same code is accepted once vek_code is
  // added.
  auto f = form(second);
  f.emplace_back("vek_code", "external-code-9");
  EXPECT_EQ(exchange(f).status, 200);

  // curl following the redirect plays the browser: it arrives at the
  // redirect URI (nothing listens there, so curl fails to connect to it).
  auto follow = Curl({"-L", cloud_->AuthorizeURL() + "?client_id=c&response_type=code&state=s&redirect_uri=" +
                                "http%3A%2F%2F127.0.0.1%3A9%2Fcb&code_challenge_method=S256&code_challenge=" +
                                S256(verifier)});
  EXPECT_EQ(follow.exit, 7) << follow.body;
  // A plain challenge method is refused.
  EXPECT_EQ(Curl({cloud_->AuthorizeURL() + "?client_id=c&response_type=code&redirect_uri=http%3A%2F%2F127.0.0.1%2F"
                                           "&code_challenge_method=plain&code_challenge=" +
                  S256(verifier)})
                .status,
            400);
}

TEST_F(CloudStandinTest, RegistrationIssuesADeviceCertificateThatTheMutualTLSEndpointAccepts) {
  // -nodes leaves the private key unencrypted, so that curl can use it later without asking for a
  // passphrase.
  ASSERT_TRUE(sandbox::Check({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                              "-nodes", "-keyout", work_ + "/device.key", "-out", work_ + "/device.csr", "-subj",
                              "/CN=device"}));
  std::ifstream csrIn(work_ + "/device.csr");
  // The empty braces are the end-of-stream iterator, so the whole file is read with its line
  // breaks.
  std::string csr((std::istreambuf_iterator<char>(csrIn)), {});
  // The body goes through a file that is rewritten for each call, and --data-binary sends its
  // bytes unchanged.
  auto request = [&](const std::string& org, const std::string& csrText) {
    json::Value body = {{"cert_operation", "issue"},
                        {"csr", csrText},
                        {"extra_details", {{"org_id", org}, {"mdm_present", true}}}};
    return Curl({"--data-binary", "@" + WriteTemp(work_, "req.json", json::Dump(body)),
                 M("/api/experimental/v2/cert_request/device_only_registration")});
  };
  // Each of the two refused requests has one wrong member: first the organisation, then the CSR.
  // The third differs from them in having both right.
  EXPECT_EQ(request("other-org", csr).status, 400);
  EXPECT_EQ(request(cloud_->Options().orgId, "not a csr").status, 400);
  auto r = request(cloud_->Options().orgId, csr);
  ASSERT_EQ(r.status, 200) << r.body;
  auto data = ParseJSON(r.body)["data"];
  // The type is checked with an ASSERT because the string is taken out of this member further
  // down.
  ASSERT_TRUE(data["client_cert"].is_string()) << r.body;
  EXPECT_FALSE(data["client_cert_password"].get<std::string>().empty());
  ASSERT_EQ(data["root_ca_certs"].size(), 1u);
  const std::string cert = WriteTemp(work_, "device.pem", data["client_cert"].get<std::string>());
  EXPECT_TRUE(sandbox::Check({"openssl", "verify", "-CAfile", cloud_->DeviceCAFile(), cert}));

  const std::string url = cloud_->TrustProviderURL() + "/v2/cert_token_response";
  // Without a certificate the handshake completes and the refusal is an HTTP 401. A certificate
  // from the wrong CA fails earlier, which is why the next checks look at curl's exit status.
  auto none = Curl({url});
  EXPECT_EQ(none.status, 401) << none.body;
  // A certificate from another CA does not get through the handshake.
  auto other = Curl({"--cert", cloud_->TestCerts().otherClientCert, "--key", cloud_->TestCerts().otherClientKey, url});
  // Any failure will do here, since the test does not depend on which error curl reports. Status 0
  // confirms that no HTTP reply came back.
  EXPECT_NE(other.exit, 0);
  EXPECT_EQ(other.status, 0);
  // Nor does one that the servers' CA issued: only the device CA counts.
  EXPECT_NE(Curl({"--cert", cloud_->TestCerts().clientCert, "--key", cloud_->TestCerts().clientKey, url}).exit, 0);

  // The key is the one whose CSR was signed above; the certificate is useless with any other.
  auto got = Curl({"--cert", cert, "--key", work_ + "/device.key", url});
  ASSERT_EQ(got.status, 200) << got.body;
  // The token obtained with the certificate is then used on the management host, which ties the
  // two hosts together.
  auto token = ParseJSON(got.body)["data"]["token"];
  ASSERT_TRUE(token.is_string()) << got.body;
  EXPECT_EQ(Curl({"-H", "Authorization: " + token.get<std::string>(), M("/api/v2/enduser_facing/vantors")}).status,
            200);
  auto logged = cloud_->Requests("/v2/cert_token_response", CloudHost::kTrust);
  // Four calls went to this path, and two are logged: the one without a certificate and the one
  // with the issued certificate, in that order.
  ASSERT_EQ(logged.size(), 2u);  // the refused handshakes never became requests
  EXPECT_EQ(logged[0].clientCertSubject, "");
  EXPECT_EQ(logged[1].clientCertSubject, "commonName=" + cloud_->Options().deviceId);
}

TEST_F(CloudStandinTest, RepliesCanBeOverriddenFailedAndStalled) {
  const std::string auth = "Authorization: " + Token();
  const std::string inbox = M("/api/v2/enduser_facing/inbox");
  // The count of 2 is used up by the next two requests; the third gets the normal reply again
  // without any clearing.
  ASSERT_FALSE(cloud_->FailNext(CloudHost::kManagement, "GET", "/api/v2/enduser_facing/inbox", 2, 429));
  EXPECT_EQ(Curl({"-H", auth, inbox}).status, 429);
  EXPECT_EQ(Curl({"-H", auth, inbox}).status, 429);
  EXPECT_EQ(Curl({"-H", auth, inbox}).status, 200);

  CloudReply trailing;
  // The body is an envelope followed by a second JSON value, so it is not one valid document. It
  // is compared as raw text, and its inner newline survives because Curl cuts at the last newline.
  trailing.body = CloudStandin::Envelope({{"messages", json::Value::array()}}) + "\n{\"more\":1}";
  // The empty method matches the GETs below, and the star at the end covers both paths.
  ASSERT_FALSE(cloud_->SetReply(CloudHost::kManagement, "", "/api/v2/enduser_facing/*", trailing));
  for (auto path : {"/api/v2/enduser_facing/inbox", "/api/v2/enduser_facing/vantors"}) {
    auto r = Curl({M(path)});  // an override answers before the token check
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, trailing.body);
  }
  // The newest rule wins; on another host nothing changed.
  CloudReply down;
  down.status = 503;
  down.body = "down";
  down.contentType = "text/plain";
  ASSERT_FALSE(cloud_->SetReply(CloudHost::kManagement, "GET", "/api/v2/enduser_facing/vantors", down));
  EXPECT_EQ(Curl({M("/api/v2/enduser_facing/vantors")}).status, 503);
  EXPECT_EQ(Curl({cloud_->URL(CloudHost::kLookup) + "/api/v2/enduser_facing/vantors"}).status, 404);
  // The log is in order of arrival, so back() is the request that just got 503.
  EXPECT_TRUE(cloud_->Requests("/api/v2/enduser_facing/vantors", CloudHost::kManagement).back().overridden);

  // A delay longer than the client waits, and a body that stops half way.
  CloudReply slow;
  slow.body = "{}";
  // The delay of 3 seconds outlasts the 1 second that curl is given, and 28 is curl's exit status
  // for a timeout.
  slow.delay = 3s;
  ASSERT_FALSE(cloud_->SetReply(CloudHost::kManagement, "GET", "/slow", slow));
  EXPECT_EQ(Curl({"--max-time", "1", M("/slow")}).exit, 28);
  CloudReply stall;
  stall.body = std::string(100, 'x');
  // Ten of the 100 bytes are sent and then nothing more, so curl times out in the middle of a
  // body.
  stall.stallAfter = 10;
  ASSERT_FALSE(cloud_->SetReply(CloudHost::kManagement, "GET", "/stall", stall));
  auto stalled = Curl({"--max-time", "1", M("/stall")});
  EXPECT_EQ(stalled.exit, 28);
  // curl passes on what it received before the timeout and still prints the -w line, so the
  // partial body can be split off as usual.
  EXPECT_EQ(stalled.body.substr(0, 10), std::string(10, 'x'));

  ASSERT_FALSE(cloud_->ClearReplies());
  // With the overrides gone the token matters again, and /stall, which existed only as an
  // override, is unknown.
  EXPECT_EQ(Curl({"-H", auth, M("/api/v2/enduser_facing/vantors")}).status, 200);
  EXPECT_EQ(Curl({M("/stall")}).status, 404);
}

TEST_F(CloudStandinTest, UploadsNeedTheSignatureOfAURLItHandedOut) {
  const std::string auth = "Authorization: " + Token();
  auto logs = Curl({"-X", "POST", "-H", auth, M("/api/v2/enduser_facing/logs")});
  ASSERT_EQ(logs.status, 200) << logs.body;
  const std::string url = ParseJSON(logs.body)["data"]["url_to_upload"].get<std::string>();
  ASSERT_EQ(url.rfind(cloud_->URL(CloudHost::kUpload) + "/", 0), 0u) << url;

  std::string archive = "PK\x03\x04";
  // The length 9 is given because the text starts with a zero byte, which would otherwise end it
  // at once. Zero and 0xff bytes show whether the upload is stored as binary data.
  archive += std::string("\0\xff binary", 9) + std::string(300000, 'z');
  const std::string file = WriteTemp(work_, "a.zip", archive);
  // Each refused row changes one thing about the URL: the last character of its query, the object
  // the query is attached to, or the presence of a query. The good URL comes last, so the newest
  // logged request is the accepted one.
  struct Case {
    const char* name;
    std::string url;
    int status;
  } cases[] = {
      {"wrong signature", url.substr(0, url.size() - 1) + (url.back() == '0' ? "1" : "0"), 403},
      {"other object", cloud_->URL(CloudHost::kUpload) + "/uploads/other.zip" + url.substr(url.find('?')), 403},
      {"no query", url.substr(0, url.find('?')), 403},
      {"handed out", url, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // -T sends the file with PUT.
    EXPECT_EQ(Curl({"-T", file, "-H", "Content-Type: application/zip", c.url}).status, c.status);
  }
  auto names = cloud_->UploadedNames();
  // Three refused uploads must have stored nothing, so a single name remains.
  ASSERT_EQ(names.size(), 1u);
  auto bytes = cloud_->Uploaded(names[0]);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, archive);
  // An empty path does not filter, so refused and accepted uploads are counted together: 3 + 1 =
  // 4.
  auto puts = cloud_->Requests({}, CloudHost::kUpload);
  ASSERT_EQ(puts.size(), 4u);
  EXPECT_EQ(puts.back().Header("content-type"), "application/zip");
  // The size is 4 + 9 + 300000 = 300013 bytes.
  EXPECT_EQ(puts.back().bodySize, archive.size());
}

TEST_F(CloudStandinTest, InboxServesQueuedMessagesUntilTheyAreAnswered) {
  const std::string auth = "Authorization: " + Token();
  auto threat = cloud_->QueueInboxMessage("threat_profile");
  auto diag = cloud_->QueueInboxMessage("device_diagnostic");
  ASSERT_TRUE(threat && diag);
  ASSERT_FALSE(cloud_->SetPollingInterval(60));

  auto data = ParseJSON(Curl({"-H", auth, M("/api/v2/enduser_facing/inbox")}).body)["data"];
  EXPECT_EQ(data["next_polling_interval_seconds"], 60);
  // Messages come in the order they were queued, which the indexes below depend on: 0 is the
  // threat profile, 1 the diagnostic.
  ASSERT_EQ(data["messages"].size(), 2u);
  EXPECT_EQ(data["messages"][0]["message_type"], "threat_profile");
  EXPECT_TRUE(data["messages"][0]["payload"].is_null());
  const auto endpoint = data["messages"][1]["payload"]["diagnostics_script_endpoint"].get<std::string>();

  // The script endpoint hands out an upload URL that the upload host takes.
  auto script = Curl({"-H", auth, M("/api" + endpoint)});
  ASSERT_EQ(script.status, 200) << script.body;
  auto upload = ParseJSON(script.body)["data"]["url_to_upload"].get<std::string>();
  EXPECT_EQ(Curl({"-T", WriteTemp(work_, "d.zip", "zip"), upload}).status, 200);

  // The nullptr members become JSON nulls. The comparison below covers the whole object, so they
  // must be kept and not dropped.
  json::Value answer = {{"message_id", *diag},
                        {"message_response",
                         {{"diagnostics_upload_success", true}, {"error_message", nullptr}, {"dns_filter_applied", nullptr}}}};
  auto posted = Curl({"-H", auth, "-H", "Content-Type: application/json", "--data-binary", json::Dump(answer),
                      M("/api/v2/enduser_facing/inbox/response")});
  EXPECT_EQ(posted.status, 200) << posted.body;
  auto responses = cloud_->InboxResponses();
  ASSERT_TRUE(responses);
  ASSERT_EQ(responses->size(), 1u);
  EXPECT_EQ((*responses)[0], answer);
  data = ParseJSON(Curl({"-H", auth, M("/api/v2/enduser_facing/inbox")}).body)["data"];
  // Both messages had been fetched once already, and one is still here: fetching removes nothing,
  // answering does.
  ASSERT_EQ(data["messages"].size(), 1u);
  EXPECT_EQ(data["messages"][0]["message_id"], *threat);
}

TEST_F(CloudStandinTest, TheRequestLogHoldsWhatWasSent) {
  const std::string token = Token();
  auto r = Curl({"-X", "PUT", "-H", "Authorization: " + token, "-H", "velmora-org: org-standin-1", "-H",
                 "Content-Type: application/json", "--data-raw", R"({"app_version":"4.5.0"})",
                 M("/api/v1/enduser_facing/app_version?probe=a+b")});
  ASSERT_EQ(r.status, 200) << r.body;
  // The path is matched without its query, so "?probe=a+b" does not get in the way.
  auto logged = cloud_->Requests("/api/v1/enduser_facing/app_version");
  ASSERT_EQ(logged.size(), 1u);
  // A request that comes later is waited for; one that never comes is not.
  auto later = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(300ms);
    return Curl({M("/api/v2/enduser_facing/config")});
  });
  EXPECT_EQ(cloud_->WaitForRequests("/api/v2/enduser_facing/config", 1, 20s).size(), 1u);
  EXPECT_EQ(later.get().status, 401);
  EXPECT_TRUE(cloud_->WaitForRequests("/never", 1, 100ms).empty());
  const auto& q = logged[0];
  EXPECT_EQ(q.host, "management");
  EXPECT_EQ(q.method, "PUT");
  // The plus sign is decoded to a space, and an absent key gives no value instead of an empty one.
  EXPECT_EQ(q.QueryValue("probe"), "a b");
  EXPECT_EQ(q.QueryValue("absent"), std::nullopt);
  // The header was sent as "Authorization" and is asked for in capitals: lookup ignores case.
  EXPECT_EQ(q.Header("AUTHORIZATION"), token);
  EXPECT_EQ(q.Header("Velmora-Org"), "org-standin-1");
  // curl leaves the port out of Host when it is the default one, so the bare name is expected.
  EXPECT_EQ(q.Header("Host"), cloud_->HostName(CloudHost::kManagement));
  EXPECT_EQ(q.body, R"({"app_version":"4.5.0"})");
  EXPECT_EQ(q.status, 200);
  EXPECT_FALSE(q.time.empty());
  EXPECT_TRUE(cloud_->Requests("/nothing").empty());
}

// Clients that stop mid-handshake or mid-request hold no thread that others
// need, and leave the stand-in serving.
TEST_F(CloudStandinTest, SurvivesClientsThatStopHalfWay) {
  // A bare TCP connection without TLS. The caller owns the descriptor and has to close it.
  auto connectTo = [&](CloudHost h) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(cloud_->Options().port);
    inet_pton(AF_INET, cloud_->Address(h).c_str(), &sa.sin_addr);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    return fd;
  };
  std::vector<int> silent;
  // These connections stay open until after the request to the same host below; closing them
  // sooner would take away what that request has to get past.
  for (int i = 0; i < 40; ++i) silent.push_back(connectTo(CloudHost::kManagement));  // never say a word
  int garbage = connectTo(CloudHost::kTrust);
  ASSERT_EQ(write(garbage, "GET / HTTP/1.1\r\n\r\n", 18), 18);  // not TLS
  close(garbage);
  // A client that sends half a body and goes away.
  const std::string half = WriteTemp(work_, "half.json", std::string(1 << 20, 'a'));
  // At 64 KiB per second the 1 MiB body would take about 16 seconds, so the limit of 1 second cuts
  // it off near a sixteenth.
  EXPECT_NE(Curl({"--limit-rate", "64k", "--max-time", "1", "-H", "Content-Type: application/json",
                  "--data-binary", "@" + half, M("/api/v1/enduser_facing/device_features")})
                .exit,
            0);

  EXPECT_EQ(Curl({M("/config?org_id=" + cloud_->Options().orgId)}).status, 200);
  for (int fd : silent) close(fd);
  // This is the host that received the text without TLS. A 401 for a missing certificate is its
  // ordinary answer, so it shows that the host still serves.
  EXPECT_EQ(Curl({cloud_->TrustProviderURL() + "/v2/cert_token_response"}).status, 401);
}

// The organisation's settings a test sets are what the device reads; the
// URL-filtering root CA of /ca_certs is the stand-in's own, and its key signs
// servers that openssl then verifies against it.
TEST_F(CloudStandinTest, OrgConfigurationIsSettableAndTheURLFilteringCASignsServers) {
  auto token = cloud_->IssueReportingToken("device-1", std::chrono::system_clock::now() + 1h);
  ASSERT_TRUE(token) << token.error().Message();
  // Asks the server anew on each call, so the same lambda shows the settings before and after the
  // change.
  auto details = [&] {
    return ParseJSON(Curl({"-H", "Authorization: " + *token, M("/api/v2/enduser_facing/config")}).body)["data"];
  };
  EXPECT_EQ(details()["dns_filter_config"]["is_dnsfilter_enabled"], false);
  json::Value mine = {{"dns_filter_config", {{"is_dnsfilter_enabled", true}, {"nameservers", {"127.0.0.31"}}}}};
  ASSERT_FALSE(cloud_->SetOrgConfigDetails(mine));
  // The whole object is compared, so the new settings must replace the earlier ones; a member left
  // over from the defaults would make this fail.
  EXPECT_EQ(details(), mine);
  EXPECT_TRUE(cloud_->SetOrgConfigDetails(json::Value::array({1})));  // not an object: refused

  auto certs = ParseJSON(Curl({M("/ca_certs?org_id=" + cloud_->Options().orgId)}).body);
  std::ifstream caIn(cloud_->URLFilterCAFile());
  const std::string ca((std::istreambuf_iterator<char>(caIn)), {});
  ASSERT_NE(ca.find("BEGIN CERTIFICATE"), std::string::npos);
  EXPECT_EQ(certs["url_filtering_root_ca_cert"], ca);
  // The two CAs must differ, so that the list of root certificates does not merely repeat the
  // URL-filtering one.
  EXPECT_NE(certs["root_ca_certs"][0], ca);
  ASSERT_TRUE(sandbox::Check({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                              "-keyout", work_ + "/site.key", "-out", work_ + "/site.csr", "-subj", "/CN=site.test"}));
  // Signing with both files works only if the key belongs to the certificate, and the verification
  // after it checks the result against the same CA.
  ASSERT_TRUE(sandbox::Check({"openssl", "x509", "-req", "-in", work_ + "/site.csr", "-CA", cloud_->URLFilterCAFile(),
                              "-CAkey", cloud_->URLFilterCAKeyFile(), "-CAcreateserial", "-days", "1", "-out",
                              work_ + "/site.pem"}));
  EXPECT_TRUE(sandbox::Check({"openssl", "verify", "-CAfile", cloud_->URLFilterCAFile(), work_ + "/site.pem"}));
  // The mask drops the set-id and sticky bits before comparing; reading and writing by the owner
  // alone must remain.
  EXPECT_EQ(fs::status(cloud_->URLFilterCAKeyFile()).permissions() & fs::perms::all, fs::perms(0600));
}

TEST(CloudStandinLifetime, StopLeavesNothingRunning) {
  auto c = CloudStandin::Start();
  ASSERT_TRUE(c) << c.error().Message();
  const std::string url = (*c)->ManagementURL() + "/config?org_id=" + (*c)->Options().orgId;
  ASSERT_EQ(Curl({url}).status, 200);
  auto ready = json::Parse([&] {
    std::ifstream in((*c)->Dir() + "/ready.json");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }());
  ASSERT_TRUE(ready);
  const pid_t pid = (*ready)["pid"].get<pid_t>();
  (*c)->Stop();
  // Signal 0 delivers nothing and just tests whether the process exists. A child that has ended
  // but was not waited for still counts as existing, so Stop must have reaped it too.
  EXPECT_NE(kill(pid, 0), 0);
  // Exit 7 rather than 6, curl's status for an unknown host, means that the name still resolves
  // after Stop.
  EXPECT_EQ(Curl({url}).exit, 7);  // nothing listens any more
  // A second one starts on the same addresses.
  c->reset();
  sandbox::CloudStandinOptions second;
  // With writeHosts off, the last request depends on the name being resolvable already, and on the
  // second instance having the same organisation id as the first.
  second.writeHosts = false;
  auto again = CloudStandin::Start(second);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(Curl({url}).status, 200);
}

}  // namespace
