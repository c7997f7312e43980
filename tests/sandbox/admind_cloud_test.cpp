// `vek-admind start` against the cloud stand-in: the browser sign-in with curl
// following the login through the loopback callback, the reports and periodic
// tasks on shortened intervals, the cloud's 429 and 5xx answers, the three
// proxy kinds, and a device diagnostic uploaded to a pre-signed URL.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context/context.h"
#include "base/json/json.h"
#include "cmd/vek-admind/config/hardware_id.h"
#include "cmd/vek-admind/config/token_manager.h"
#include "cmd/vek-admind/ipc/server.h"
#include "tests/sandbox/harness/cloud_standin.h"
#include "tests/sandbox/desktop_app.h"
#include "tests/sandbox/harness/command.h"
#include "tests/sandbox/harness/proxy_peers.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kProduct = "/etc/korvathvek";
const fs::path kSocket = "/etc/korvathvek/tmp/vek.vekadmind";
const fs::path kAppDir = "/run/desktop-app";
// Every interval of the periodic tasks a hundredth of its own: the trust
// tick first runs after 1.2 s, then every 3 s; the inbox every 9 s until
// the cloud names another interval.
const char* kTimeScale = "VEK_ADMIND_TIME_SCALE=0.01";
const char* kUserAgent = "KorvathVEK/4.5.0 (vek-admind; linux/amd64)";

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool Contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

bool Eventually(const std::function<bool()>& f, std::chrono::milliseconds within = 20s) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

std::string Frame(const std::string& type, const json::Value& data) {
  json::Value f = json::Value::object();
  f["type"] = type;
  f["data"] = data;
  return f.dump();
}

class AdmindCloud : public testing::Test {
 protected:
  void SetUp() override {
    sandbox::InstallDesktopApp(kAppDir);

    auto cloud = sandbox::CloudStandin::Start();
    ASSERT_TRUE(cloud) << cloud.error().Message();
    cloud_ = std::move(*cloud);
    WriteSettings("");
  }

  void TearDown() override {
    apps_.clear();
    if (program_) Stop();
  }

  void WriteSettings(const std::string& proxy) {
    json::Value s = json::Value::object();
    s["helmDeckUrl"] = cloud_->ManagementURL();
    s["trustProviderUrl"] = cloud_->TrustProviderURL();
    s["orgId"] = cloud_->Options().orgId;
    s["orgName"] = "Standin Org";
    s["proxy"] = proxy;
    s["userHome"] = "/root";
    s["version"] = "4.5.0";
    s["enableDebugLogging"] = true;  // every line, so that the tests also see what must not be logged
    fs::create_directories(kProduct);
    std::ofstream(kProduct / "vek-admind.json", std::ios::trunc) << s.dump(2);
  }

  // Stores a reporting token with the service's own token store, as a
  // signed-in device has it.
  void StoreReportingToken(const std::string& token) {
    auto hw = vek::config::NewHardwareIDConfigManager((kProduct / "hardware-id").string());
    ASSERT_FALSE(hw->Load());
    auto id = hw->Get(context::Background());
    ASSERT_TRUE(id) << id.error().Message();
    auto store = vek::config::NewTokenManager((kProduct / "tokens.json").string(), id->Key);
    ASSERT_FALSE(store->Load());
    ASSERT_FALSE(store->SetReportingToken(context::Background(), token));
  }

  std::string ValidToken() {
    auto t = cloud_->IssueReportingToken(cloud_->Options().deviceId, std::chrono::system_clock::now() + 1h);
    EXPECT_TRUE(t) << t.error().Message();
    return t ? *t : "";
  }

  void Start() {
    fs::remove(kSocket);
    auto p = sandbox::Process::Start({VEK_ADMIND_PROGRAM, "start"}, {"IS_DEV=0", "HOME=/root", kTimeScale});
    ASSERT_TRUE(p) << p.error().Message();
    program_.emplace(std::move(*p));
    ASSERT_TRUE(Eventually([] {
      struct stat st {};
      return ::stat(kSocket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
    })) << program_->Output();
    ASSERT_TRUE(Eventually([] { return sandbox::Run({"curl", "-sf", "http://127.0.0.1:8118/health"})->Ok(); }));
  }

  void Stop() {
    const int status = program_->Stop(20s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << ": " << program_->Output();
    program_.reset();
  }

  // A desktop-application instance that sends frames once it is connected.
  sandbox::Process& App(const std::vector<std::string>& frames) {
    std::vector<std::string> argv{std::string(vek::ipc::kDesktopAppExecutable), "--admin", kSocket.string(),
                                  "--listen", (kAppDir / ("app" + std::to_string(apps_.size()) + ".sock")).string()};
    for (const auto& f : frames) {
      argv.push_back("--request");
      argv.push_back(f);
    }
    auto p = sandbox::Process::Start(argv);
    EXPECT_TRUE(p) << p.error().Message();
    apps_.push_back(std::move(*p));
    return apps_.back();
  }

  std::string Log() { return ReadFile(kProduct / "vek-admind.log"); }

  static void ExpectBackendHeaders(const sandbox::CloudRequest& r, const std::string& token, const std::string& org) {
    EXPECT_EQ(r.Header("Authorization"), token) << r.path;
    EXPECT_EQ(r.Header("Velmora-Org"), org) << r.path;
    EXPECT_EQ(r.Header("Velmora-App"), "4.5.0") << r.path;
    EXPECT_EQ(r.Header("User-Agent"), kUserAgent) << r.path;
    EXPECT_EQ(r.Header("X-Vlm-Device-Id"), "device-standin-1") << r.path;
    EXPECT_TRUE(r.Header("X-Vlm-User-Agent-Id").has_value()) << r.path;
  }

  std::unique_ptr<sandbox::CloudStandin> cloud_;
  std::optional<sandbox::Process> program_;
  std::vector<sandbox::Process> apps_;
};

// The desktop application saves the OAuth state, the browser (curl) follows
// the trust provider's login back to the loopback callback, the code reaches
// the application, which redeems it and stores the reporting token; then the
// version report, the features report and the inbox polls reach the cloud
// with the product's headers.
TEST_F(AdmindCloud, BrowserSignInThenReportsAndPeriodicTasks) {
  Start();
  const std::string state = "state-8c1f";
  const std::string verifier = "verifier-0123456789-0123456789-0123456789-abcdef";
  auto challenge = sandbox::Run({"sh", "-c",
                                 "printf %s '" + verifier +
                                     "' | openssl dgst -sha256 -binary | openssl base64 -A | tr '+/' '-_' | tr -d '='"});
  ASSERT_TRUE(challenge && challenge->Ok());
  auto& app = App({Frame("authentication.setRegistrationTrustProvider", cloud_->TrustProviderURL() + "/signin"),
                   Frame("authentication.saveState", state)});
  ASSERT_TRUE(Eventually([&] { return Contains(app.Output(), "\"type\":\"authentication.saveState\""); }))
      << app.Output();

  const std::string redirect = "http://127.0.0.1:8118/vlm_trust_cb";
  auto browser = sandbox::Run({"curl", "-sS", "-L", "-o", "/dev/null", "-w", "%{url_effective}",
                               cloud_->AuthorizeURL() + "?client_id=registration-client&response_type=code" +
                                   "&redirect_uri=" + redirect + "&state=" + state +
                                   "&code_challenge=" + challenge->out + "&code_challenge_method=S256"});
  ASSERT_TRUE(browser) << browser.error().Message();
  EXPECT_EQ(browser->out, cloud_->TrustProviderURL() + "/signin_success") << browser->err;

  // The code went to the instance that saved the state.
  std::string code;
  ASSERT_TRUE(Eventually([&] {
    const std::string out = app.Output();
    const std::string key = "{\"type\":\"authentication.response\",\"data\":{\"data\":\"";
    auto at = out.find(key);
    if (at == std::string::npos) return false;
    code = out.substr(at + key.size(), out.find('"', at + key.size()) - at - key.size());
    return true;
  })) << app.Output();

  // The application redeems it and stores the token it got.
  auto exchange = sandbox::Run({"curl", "-sS", "-f", "--data-urlencode", "grant_type=authorization_code",
                                "--data-urlencode", "code=" + code, "--data-urlencode", "client_id=registration-client",
                                "--data-urlencode", "redirect_uri=" + redirect, "--data-urlencode",
                                "code_verifier=" + verifier, cloud_->TokenURL()});
  ASSERT_TRUE(exchange && exchange->Ok()) << (exchange ? exchange->err : exchange.error().Message());
  auto tokens = json::Parse(exchange->out);
  ASSERT_TRUE(tokens) << exchange->out;
  const std::string token = (*tokens)["access_token"].get<std::string>();
  auto& app2 = App({Frame("authentication.setReportingToken", token)});
  ASSERT_TRUE(Eventually([&] { return Contains(app2.Output(), "\"type\":\"authentication.setReportingToken\""); }))
      << app2.Output();

  // Stored encrypted, readable by root alone.
  const std::string stored = ReadFile(kProduct / "tokens.json");
  EXPECT_FALSE(stored.empty());
  EXPECT_FALSE(Contains(stored, token));
  EXPECT_FALSE(Contains(stored, token.substr(0, token.find('.'))));
  struct stat st {};
  ASSERT_EQ(::stat((kProduct / "tokens.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The version report follows the stored token.
  auto versions = cloud_->WaitForRequests("/api/v1/enduser_facing/app_version");
  ASSERT_FALSE(versions.empty());
  EXPECT_EQ(versions[0].method, "PUT");
  EXPECT_EQ(versions[0].body, R"({"app_version":"4.5.0"})");
  ExpectBackendHeaders(versions[0], token, cloud_->Options().orgId);

  // The trust tick fetches the check lists and sends the features.
  auto sent = cloud_->WaitForRequests("/api/v1/enduser_facing/device_features");
  ASSERT_FALSE(sent.empty()) << Log();
  ExpectBackendHeaders(sent[0], token, cloud_->Options().orgId);
  auto body = json::Parse(sent[0].body);
  ASSERT_TRUE(body) << sent[0].body;
  EXPECT_EQ((*body)["kind"], "VelmoraDeviceFeatures");
  EXPECT_EQ((*body)["api_version"], "rating.korvathvek.com/v1");
  EXPECT_EQ((*body)["spec"]["source"], "VelmoraApp");
  EXPECT_EQ((*body)["spec"]["source_type"], "Velmora");
  for (const char* path : {"/api/v2/enduser_facing/integration/device_identity_command",
                           "/api/v2/enduser_facing/granular_trust/extended_factor",
                           "/api/v1/fidexa_config/device/org_preferred_apps"})
    EXPECT_FALSE(cloud_->Requests(path).empty()) << path;

  // The inbox follows the interval the cloud names.
  ASSERT_FALSE(cloud_->SetPollingInterval(1));
  const size_t before = cloud_->WaitForRequests("/api/v2/enduser_facing/inbox", 1, 15s).size();
  EXPECT_GE(cloud_->WaitForRequests("/api/v2/enduser_facing/inbox", before + 3, 15s).size(), before + 3);

  // Nothing but the backend hosts heard from the service.
  for (const auto& r : cloud_->Requests()) EXPECT_NE(r.host, "upload") << r.path;
  EXPECT_FALSE(Contains(Log(), token));
}

// 429 and 5xx answers are not retried by the client; the task that got one
// tries again at its next run.
TEST_F(AdmindCloud, RateLimitAndServerErrorsWaitForTheNextRun) {
  StoreReportingToken(ValidToken());
  ASSERT_FALSE(cloud_->FailNext(sandbox::CloudHost::kManagement, "POST", "/api/v1/enduser_facing/device_features", 1,
                                429));
  ASSERT_FALSE(cloud_->FailNext(sandbox::CloudHost::kManagement, "GET", "/api/v2/enduser_facing/inbox", 1, 503));
  ASSERT_FALSE(cloud_->SetPollingInterval(1));
  Start();

  // The report at start got 429: nothing was recorded, so the trust tick
  // sends again; after that success the unchanged features are not sent.
  auto sends = cloud_->WaitForRequests("/api/v1/enduser_facing/device_features", 2, 30s);
  ASSERT_GE(sends.size(), 2u) << Log();
  EXPECT_EQ(sends[0].status, 429);
  EXPECT_EQ(sends[1].status, 200);
  EXPECT_TRUE(Eventually([&] { return Contains(Log(), "Features have not changed, skipping send."); })) << Log();
  EXPECT_EQ(cloud_->Requests("/api/v1/enduser_facing/device_features").size(), 2u);

  // A 503 to a poll: logged, and the next poll comes at the next run.
  auto polls = cloud_->WaitForRequests("/api/v2/enduser_facing/inbox", 3, 30s);
  ASSERT_GE(polls.size(), 3u);
  EXPECT_EQ(polls[0].status, 503);
  EXPECT_EQ(polls[1].status, 200);
  const std::string log = Log();
  EXPECT_TRUE(Contains(log, "failed to get inbox")) << log;
  EXPECT_TRUE(Contains(log, "\"status\":503")) << log;
}

// The proxy that the desktop application reports carries every cloud
// request: an HTTP proxy, an HTTPS proxy in front of it, and SOCKS5.
TEST_F(AdmindCloud, ProxyKindsCarryTheCloudRequests) {
  StoreReportingToken(ValidToken());
  Start();
  auto tiny = sandbox::TinyProxy::Start(3128);
  ASSERT_TRUE(tiny) << tiny.error().Message();
  auto tls = sandbox::StunnelServer::Start(3129, "127.0.0.1:3128", cloud_->TestCerts().serverCert,
                                           cloud_->TestCerts().serverKey);
  ASSERT_TRUE(tls) << tls.error().Message();
  auto socks = sandbox::Microsocks::Start(1080);
  ASSERT_TRUE(socks) << socks.error().Message();

  const std::string management = cloud_->HostName(sandbox::CloudHost::kManagement);
  struct Case {
    std::string proxy;
    std::function<bool()> carried;
  } cases[] = {
      {"PROXY 127.0.0.1:3128; DIRECT", [&] { return Contains((*tiny)->Output(), "CONNECT " + management); }},
      {"HTTPS " + cloud_->Options().localHost + ":3129",
       [&] { return Contains((*tls)->Output(), "accepted") && Contains((*tiny)->Output(), "CONNECT " + management); }},
      {"SOCKS5 127.0.0.1:1080", [&] { return Contains((*socks)->Output(), management); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.proxy);
    const size_t before = cloud_->Requests("/api/v1/enduser_facing/device_features").size();
    auto& app = App({Frame("features.send", json::Value{{"proxy", c.proxy}})});
    ASSERT_TRUE(Eventually([&] { return Contains(app.Output(), "\"type\":\"features.send\""); })) << app.Output();
    EXPECT_TRUE(Contains(app.Output(), "\"data\":{\"data\":\"ok\"}")) << app.Output() << Log();
    EXPECT_GT(cloud_->WaitForRequests("/api/v1/enduser_facing/device_features", before + 1).size(), before);
    EXPECT_TRUE(Eventually(c.carried)) << (*tiny)->Output() << (*tls)->Output() << (*socks)->Output();
  }
}

// A device-diagnostic message while no desktop application is there: the
// archive goes to the script's pre-signed URL without the product's headers
// or token, holds no secret, and the answer reports the upload.
TEST_F(AdmindCloud, DeviceDiagnosticUploadsTheArchiveToThePresignedURL) {
  const std::string token = ValidToken();
  StoreReportingToken(token);
  std::ofstream(kProduct / "mdm-config.json") << R"({"mdm_deploy_key":"deploy-secret"})";
  auto id = cloud_->QueueInboxMessage("device_diagnostic");
  ASSERT_TRUE(id) << id.error().Message();
  Start();

  ASSERT_TRUE(Eventually([&] { return !cloud_->UploadedNames().empty(); }, 30s)) << Log();
  auto answers = cloud_->InboxResponses();
  ASSERT_TRUE(Eventually([&] {
    answers = cloud_->InboxResponses();
    return answers && !answers->empty();
  }));
  EXPECT_EQ((*answers)[0]["message_id"], *id);
  EXPECT_EQ((*answers)[0]["message_response"]["diagnostics_upload_success"], true);
  EXPECT_TRUE((*answers)[0]["message_response"]["dns_filter_applied"].is_null());

  auto uploads = cloud_->Requests({}, sandbox::CloudHost::kUpload);
  ASSERT_FALSE(uploads.empty());
  for (const char* h : {"Authorization", "Velmora-Org", "Velmora-App", "X-Vlm-Device-Id", "X-Vlm-User-Agent-Id"})
    EXPECT_FALSE(uploads[0].Header(h).has_value()) << h;
  EXPECT_NE(uploads[0].Header("User-Agent"), kUserAgent);
  EXPECT_EQ(uploads[0].Header("Content-Type"), "application/zip");

  // The uploaded bytes are the archive kept under archives/, 0600.
  auto bytes = cloud_->Uploaded(cloud_->UploadedNames()[0]);
  ASSERT_TRUE(bytes);
  std::vector<fs::path> kept;
  for (const auto& e : fs::directory_iterator(kProduct / "archives")) kept.push_back(e.path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(ReadFile(kept[0]), *bytes);
  struct stat st {};
  ASSERT_EQ(::stat(kept[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto listing = sandbox::Run({"unzip", "-Z1", kept[0].string()});
  ASSERT_TRUE(listing && listing->Ok()) << (listing ? listing->err : "");
  EXPECT_TRUE(Contains(listing->out, "globalConfigDir/vek-admind.json\n")) << listing->out;
  EXPECT_TRUE(Contains(listing->out, "globalConfigDir/vek-admind.log\n")) << listing->out;
  for (const char* secret : {"tokens.json", "hardware-id", "mdm-config.json", "globalConfigDir/tmp/", "archives/"})
    EXPECT_FALSE(Contains(listing->out, secret)) << listing->out;
  auto content = sandbox::Run({"unzip", "-p", kept[0].string()});
  ASSERT_TRUE(content && content->Ok());
  EXPECT_FALSE(Contains(content->out, token));
  EXPECT_FALSE(Contains(content->out, "deploy-secret"));
}

}  // namespace
