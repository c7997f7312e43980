// Zero-touch staging and unstaging over a temporary product directory: the
// real token store, settings managers, hardware identity and key generation;
// fakes for the cloud's registration calls (which sign the device's request
// with a test CA through the openssl tool), the device service, the ITP
// service, the restart manager and the trust-store parse. The PKCS#12 file
// is read back with the real openssl tool.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/exec/exec.h"
#include "base/json/json.h"
#include "cmd/common/certificateutil/certificateutil.h"
#include "cmd/common/customerror/customerror.h"
#include "cmd/common/system/system.h"
#include "cmd/vek-admind/cmdexec/certificate/certificate.h"
#include "cmd/vek-admind/cmdexec/systemrestart/systemrestart.h"
#include "cmd/vek-admind/config/admin_config.h"
#include "cmd/vek-admind/config/hardware_id.h"
#include "cmd/vek-admind/config/mdm_config.h"
#include "cmd/vek-admind/config/token_manager.h"
#include "cmd/vek-admind/httpclient/velmora/velmora.h"
#include "cmd/vek-admind/internal/device/device.h"
#include "cmd/vek-admind/internal/itp/itp.h"
#include "cmd/vek-admind/internal/version/version.h"
#include "cmd/vek-admind/internal/zerotouch/p12.h"
#include "cmd/vek-admind/internal/zerotouch/zerotouch.h"
#include "tests/common/zerotouch_fakes.h"
#include "tests/unit/log_capture.h"
#include "tests/unit/test_util.h"

namespace {

namespace fs = std::filesystem;
using namespace vek;

using zerotouchtest::FakeCertManager;
using zerotouchtest::FakeDevice;
using zerotouchtest::FakeITP;
using zerotouchtest::FakeRestart;
using zerotouchtest::FakeVersion;

const auto kCtx = context::Background();

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

mode_t Mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

bool Contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

size_t Count(const std::string& s, const std::string& part) {
  size_t n = 0;
  for (size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + 1)) ++n;
  return n;
}

// openssl with args; the standard output, or the failure with standard error.
std::string OpenSSL(const std::vector<std::string>& args) {
  auto out = exec::Run(kCtx, "openssl", args);
  if (!out) {
    const auto* run = out.error().As<exec::RunError>();
    ADD_FAILURE() << "openssl failed: " << out.error().Message() << " " << (run ? run->output.stderr_data : "");
    return "";
  }
  return out->stdout_data;
}

// A test CA (EC P-256) made with the openssl tool, and the certificates it
// signs for requests.
class TestCA {
 public:
  explicit TestCA(const fs::path& dir, const std::string& cn = "Test Device CA") : dir_(dir) {
    fs::create_directories(dir);
    OpenSSL({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
             (dir / "ca.key").string(), "-out", (dir / "ca.pem").string(), "-subj", "/CN=" + cn, "-days", "2"});
    pem_ = ReadAll(dir / "ca.pem");
  }
  const std::string& PEM() const { return pem_; }

  // A certificate for the key of the PEM request csr.
  std::string Sign(const std::string& csr) {
    std::lock_guard lock(mu_);
    const auto in = dir_ / "req.pem";
    const auto out = dir_ / "cert.pem";
    WriteAll(in, csr);
    OpenSSL({"x509", "-req", "-in", in.string(), "-CA", (dir_ / "ca.pem").string(), "-CAkey",
             (dir_ / "ca.key").string(), "-set_serial", std::to_string(++serial_), "-days", "1", "-out",
             out.string()});
    return ReadAll(out);
  }

 private:
  fs::path dir_;
  std::string pem_;
  std::mutex mu_;
  int serial_ = 0;
};

class FakeMDM : public config::MDMConfigManager {
 public:
  config::mdmConfig Get() override { return cfg; }
  int64_t GetReportingIntervalMinutes() override { return 60; }
  errors::Error Load() override { return {}; }
  config::mdmConfig cfg;
};

// The cloud's registration calls. The device-only certificate is a real one
// for the request's key, signed by the test CA.
class FakeRegister : public velmora::RegisterAPI {
 public:
  explicit FakeRegister(TestCA& ca) : ca_(ca) {}

  Result<velmora::DeviceOnlyRes> GetDeviceOnlyCert(const context::Context&, const std::string& helmDeckURL,
                                                   const velmora::DeviceOnlyReq& req) override {
    certURL = helmDeckURL;
    certReq = req;
    ++certCalls;
    if (certErr) return Fail(certErr);
    velmora::DeviceOnlyRes res = reply;
    res.client_cert = wrongCert.empty() ? ca_.Sign(req.csr) : wrongCert;
    return res;
  }
  Result<velmora::OrgConfigRes> GetOrgConfig(const context::Context&, const std::string& helmDeckURL,
                                             const std::string& orgID) override {
    configURL = helmDeckURL;
    configOrg = orgID;
    if (configErr) return Fail(configErr);
    return org;
  }
  Result<velmora::OrgInfoRes> GetOrgInfo(const context::Context&, const std::string& inviteCode) override {
    invite = inviteCode;
    if (infoErr) return Fail(infoErr);
    return velmora::OrgInfoRes{.helm_deck_url = "https://lookup-deck.example", .org_id = "org-9"};
  }
  Result<std::string> GetStagedReportingToken(const context::Context&, const std::string& baseURL,
                                              const std::string& certPEM, const std::string& keyPEM) override {
    tokenBase = baseURL;
    tokenCert = certPEM;
    tokenKey = keyPEM;
    if (tokenErr) return Fail(tokenErr);
    return token;
  }

  velmora::OrgConfigRes org{
      .helm_deck_url = "https://deck.example",
      .trust_provider_url = "https://trust.example:8443/oauth2/path?tenant=x#frag",
      .registration_trust_provider_url = "https://reg.example",
      .login_client_id = "login-c",
      .registration_client_id = "reg-c",
      .org_id = "org-9",
      .org_name = "Acme <Labs> & Co",
      .aegiron_uuid = "aeg-1",
      .renewal_client_id = "renew-c",
      .external_client_id = "ext-c",
      .helm_deck_v2_url = "https://deck2.example",
      .helm_deck_experimental_url = "https://deckx.example",
      .is_test_drive = true,
      .user_info_url = "https://ui.example",
      .invite_code = "CLOUD-INVITE",
      .user_email = "cloud@example",
  };
  velmora::DeviceOnlyRes reply{.client_cert_password = "p12-pass-Zq9"};
  std::string token = "eyJhbGciOiJIUzI1NiJ9.eyJleHAiOjk5OTk5OTk5OTl9.staged-token-sig";
  std::string wrongCert;  // when set, given instead of a certificate for the request
  errors::Error infoErr, configErr, certErr, tokenErr;

  std::string invite, configURL, configOrg, certURL, tokenBase, tokenCert, tokenKey;
  velmora::DeviceOnlyReq certReq;
  int certCalls = 0;

 private:
  TestCA& ca_;
};

class ZeroTouch : public testing::Test {
 public:
  void SetUp() override {
    std::error_code ec;
    fs::remove_all(product_, ec);
    mdm_ = std::make_shared<FakeMDM>();
    device_ = std::make_shared<FakeDevice>();
    itp_ = std::make_shared<FakeITP>();
    restart_ = std::make_shared<FakeRestart>();
    certs_ = std::make_shared<FakeCertManager>();
    if (!ca_) ca_ = std::make_unique<TestCA>(tmp_.path() / "ca-work");
    ASSERT_FALSE(ca_->PEM().empty());
    register_ = std::make_shared<FakeRegister>(*ca_);
    register_->reply.root_ca_certs = std::vector<std::string>{"ROOT-0\n", "ROOT-1\n"};
    register_->reply.intermediate_ca_certs = std::vector<std::string>{"INTERMEDIATE-2\n"};
    mdm_->cfg.mdm_invite_code = "MDM-INVITE";
    mdm_->cfg.mdm_deploy_email = "user@acme.example";
    mdm_->cfg.mdm_deploy_user = "Some User";
    mdm_->cfg.mdm_vendor_name = "VendorX";
    mdm_->cfg.mdm_vendor_udid = "udid-1";
    mdm_->cfg.mdm_device_ownership = "P";
    fs::create_directories(product_);
    Build();
  }

  // Managers over the product directory, loaded as the commands load them.
  void Build() {
    auto product = zerotouchtest::OpenProduct(product_);
    ASSERT_TRUE(product) << product.error().Message();
    tokens_ = product->tokens;
    admin_ = product->admin;
    auto deps = product->deps;
    deps.mdmConfigManager = mdm_;
    deps.deviceService = device_;
    deps.registerAPI = register_;
    deps.itpService = itp_;
    deps.systemRestartManager = restart_;
    deps.certificateManager = certs_;
    svc_ = zerotouch::NewService(std::move(deps));
  }

  // A device staged earlier: its files, tokens and settings.
  void EarlierStaging() {
    WriteAll(product_ / "client.p12", "old p12");
    WriteAll(product_ / "staged-config.json", "{}");
    WriteAll(product_ / "staged-config3.json", "{}");
    WriteAll(product_ / "ca" / "0.pem", "old ca");
    WriteAll(product_ / "mdm-config.json", "{}");
    ASSERT_FALSE(tokens_->SetReportingToken(kCtx, "old-reporting"));
    ASSERT_FALSE(tokens_->SetAccessToken(kCtx, "old-access"));
    config::AdminConfig cfg;
    cfg.helmDeckUrl = "https://old.example";
    cfg.orgName = "Old Org";
    cfg.proxy = "http://proxy:3128";
    ASSERT_FALSE(admin_->SetConfig(cfg));
  }

  bool EarlierStagingIntact() {
    return fs::exists(product_ / "client.p12") && fs::exists(product_ / "ca" / "0.pem") &&
           fs::exists(product_ / "staged-config3.json") && tokens_->GetTokens().reporting == "old-reporting" &&
           admin_->Get().orgName == "Old Org" && fs::exists(product_ / "vek-admind.json");
  }

  // Neither files nor tokens nor settings of any staging.
  void ExpectNothingStaged() {
    for (const char* f : {"client.p12", "ca", "staged-config3.json", "staged-config.json", "vek-admind.json"}) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(product_ / f))) << f;
    }
    EXPECT_EQ(tokens_->GetTokens(), config::Tokens{});
    EXPECT_EQ(admin_->Get().helmDeckUrl, "");
  }

  vek::testutil::LogCapture log_;
  ::testutil::TempDir tmp_{"zerotouch"};
  fs::path product_ = tmp_.path() / "korvathvek";
  std::unique_ptr<TestCA> ca_;
  std::shared_ptr<FakeMDM> mdm_ = std::make_shared<FakeMDM>();
  std::shared_ptr<FakeDevice> device_ = std::make_shared<FakeDevice>();
  std::shared_ptr<FakeRegister> register_;
  std::shared_ptr<FakeITP> itp_ = std::make_shared<FakeITP>();
  std::shared_ptr<FakeRestart> restart_ = std::make_shared<FakeRestart>();
  std::shared_ptr<FakeCertManager> certs_ = std::make_shared<FakeCertManager>();
  std::shared_ptr<config::TokenManager> tokens_;
  std::shared_ptr<config::AdminConfigManager> admin_;
  std::shared_ptr<zerotouch::Service> svc_;
};

// The whole staging: the cloud calls carry what they must, every file has
// its content and mode, the token and settings are installed, ITP is
// switched on with registration, the unit restarted; no secret is logged.
TEST_F(ZeroTouch, StageEnrolsTheDevice) {
  ASSERT_FALSE(admin_->SetVersion("4.4.0"));
  ::testutil::ScopedUmask umask(0077);
  auto err = svc_->Stage(kCtx, "DEPLOY-KEY-77", "/home/user", false);
  ASSERT_FALSE(err) << err.Message();

  // Look-up with the MDM's invite code, then the organisation configuration.
  EXPECT_EQ(register_->invite, "MDM-INVITE");
  EXPECT_EQ(register_->configURL, "https://lookup-deck.example");
  EXPECT_EQ(register_->configOrg, "org-9");
  EXPECT_EQ(device_->askedOrg, "Acme <Labs> & Co");

  // The device-only request.
  EXPECT_EQ(register_->certURL, "https://deck.example");
  const auto& req = register_->certReq;
  EXPECT_EQ(req.cert_operation, "issue");
  EXPECT_EQ(json::Dump(json::ToValue(req.extra_details)),
            R"({"org_id":"org-9","mdm_deploy_key":"DEPLOY-KEY-77","mdm_vendor_name":"VendorX","mdm_present":true,)"
            R"("mdm_vendor_udid":"udid-1","serial_number":"SN-42","model":"computer-laptop","ownership":"P",)"
            R"("platform":"linux","os":"Debian 12","architecture":"x64","device_friendly_name":"desk-7",)"
            R"("app_version":"4.5.0","staged_for_user_email":"user@acme.example",)"
            R"("staged_for_user_name":"Some User"})");
  WriteAll(tmp_.path() / "sent.csr", req.csr);
  const std::string subject =
      OpenSSL({"req", "-in", (tmp_.path() / "sent.csr").string(), "-noout", "-subject", "-nameopt", "RFC2253"});
  EXPECT_TRUE(Contains(subject, "CN=desk-7.acme")) << subject;
  EXPECT_TRUE(Contains(subject, "OU=Acme ")) << subject;

  // The token over mutual TLS with the issued certificate and the new key.
  EXPECT_EQ(register_->tokenBase, "https://trust.example:8443");
  EXPECT_TRUE(Contains(register_->tokenCert, "BEGIN CERTIFICATE"));
  EXPECT_TRUE(Contains(register_->tokenKey, "BEGIN RSA PRIVATE KEY"));

  // client.p12, read with the real tool (no legacy provider needed).
  const auto p12 = product_ / "client.p12";
  EXPECT_EQ(Mode(p12), 0600);
  auto out = exec::Run(kCtx, "openssl",
                       {"pkcs12", "-info", "-in", p12.string(), "-passin", "pass:p12-pass-Zq9", "-nodes"});
  ASSERT_TRUE(out) << out.error().Message();
  const std::string details = out->stderr_data + out->stdout_data;
  EXPECT_TRUE(Contains(details, "MAC: sha1, Iteration 1")) << details;
  EXPECT_TRUE(Contains(details, "MAC length: 20, salt length: 8")) << details;
  EXPECT_TRUE(Contains(details, "PKCS7 Encrypted data: pbeWithSHA1And3-KeyTripleDES-CBC, Iteration 2048")) << details;
  EXPECT_TRUE(Contains(details, "Shrouded Keybag: pbeWithSHA1And3-KeyTripleDES-CBC, Iteration 2048")) << details;
  EXPECT_TRUE(Contains(details, "BEGIN PRIVATE KEY")) << details;
  EXPECT_EQ(Count(details, "BEGIN CERTIFICATE"), 1u) << "no CA chain:\n" << details;
  EXPECT_TRUE(Contains(details, "desk-7.acme")) << details;
  auto wrong = exec::Run(kCtx, "openssl", {"pkcs12", "-info", "-in", p12.string(), "-passin", "pass:wrong", "-noout"});
  EXPECT_FALSE(wrong) << "a wrong password must not open it";

  // The CA files: roots first, then intermediates.
  EXPECT_EQ(Mode(product_ / "ca"), 0755);
  const std::vector<std::pair<const char*, const char*>> ca = {
      {"0.pem", "ROOT-0\n"}, {"1.pem", "ROOT-1\n"}, {"2.pem", "INTERMEDIATE-2\n"}};
  for (const auto& [name, content] : ca) {
    EXPECT_EQ(ReadAll(product_ / "ca" / name), content) << name;
    EXPECT_EQ(Mode(product_ / "ca" / name), 0644) << name;
  }
  EXPECT_FALSE(fs::exists(product_ / "ca" / "3.pem"));

  // staged-config3.json byte for byte, but for the time: the desktop
  // application reads the staged token as issued, from a root-only file.
  const auto stagedPath = product_ / "staged-config3.json";
  EXPECT_EQ(Mode(stagedPath), 0600);
  const std::string staged = ReadAll(stagedPath);
  auto parsed = json::Parse(staged);
  ASSERT_TRUE(parsed) << staged;
  const int64_t at = (*parsed)["staged_at"].get<int64_t>();
  const int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  EXPECT_LE(at, now);
  EXPECT_GT(at, now - 60'000);
  const std::string want = R"({
    "activeOrg": "Acme \u003cLabs\u003e \u0026 Co",
    "orgs": {
        "Acme \u003cLabs\u003e \u0026 Co": {
            "helm_deck_url": "https://deck.example",
            "login_client_id": "login-c",
            "org_id": "org-9",
            "org_name": "Acme \u003cLabs\u003e \u0026 Co",
            "reporting_token": null,
            "login_token": null,
            "registration_client_id": "reg-c",
            "registration_trust_provider_url": "https://reg.example",
            "reporting_client_id": null,
            "aegiron_uuid": "aeg-1",
            "trust_provider_url": "https://trust.example:8443/oauth2/path?tenant=x#frag",
            "port": null,
            "registration_root_fingerprint": null,
            "root_cn": null,
            "registration_intermediate_fingerprint": null,
            "intermediate_cn": null,
            "registration_fingerprint": null,
            "invite_code": "MDM-INVITE",
            "external_client_id": "ext-c",
            "user_email": "user@acme.example",
            "renewal_client_id": "renew-c",
            "helm_deck_v2_url": "https://deck2.example",
            "helm_deck_experimental_url": "https://deckx.example",
            "is_test_drive": true,
            "user_info_url": "https://ui.example"
        }
    },
    "staged_reporting_token": ")" + register_->token + R"(",
    "is_staged": true,
    "staged_at": )" + std::to_string(at) + "\n}";
  EXPECT_EQ(staged, want);

  // Runtime state: the staged token, no access token, four settings (and the
  // version kept), the unit restarted, ITP switched on for registration.
  EXPECT_EQ(tokens_->GetTokens(), (config::Tokens{register_->token, ""}));
  EXPECT_EQ(ReadAll(product_ / "vek-admind.json"),
            "{\n  \"helmDeckUrl\": \"https://deck.example\",\n  \"orgId\": \"org-9\",\n"
            "  \"trustProviderUrl\": \"https://trust.example:8443/oauth2/path?tenant=x#frag\",\n"
            "  \"userHome\": \"/home/user\",\n  \"version\": \"4.4.0\"\n}");
  EXPECT_EQ(restart_->restarts, 1);
  ASSERT_EQ(itp_->configures.size(), 1u);
  EXPECT_EQ(itp_->configures[0], (itp::ConfigureRequest{.IsAppUpgrade = false, .IsRegistration = true}));
  EXPECT_EQ(itp_->removes.size(), 1u) << "vek-admind.json counts as staged";

  auto done = log_.With("Device staged for org");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].value("org_name", ""), "Acme <Labs> & Co");

  // No secret reaches the log: token, password, key, deploy key.
  std::string all;
  for (const auto& e : log_.Entries()) all += e.dump() + "\n";
  for (const std::string& secret : {register_->token, std::string("p12-pass-Zq9"), std::string("DEPLOY-KEY-77"),
                                    std::string("PRIVATE KEY")}) {
    EXPECT_FALSE(Contains(all, secret)) << secret << " logged:\n" << all;
  }
}

// What the MDM leaves out: ownership "C", empty e-mail, user and vendor
// texts; with restart skipping on, no restart; an empty organisation name:
// no staged-config3.json, the rest staged.
TEST_F(ZeroTouch, StageWithSparseSettings) {
  mdm_->cfg = config::mdmConfig{};
  mdm_->cfg.mdm_invite_code = "MDM-INVITE";
  register_->org.org_name = "";
  register_->reply.root_ca_certs.reset();
  register_->reply.intermediate_ca_certs.reset();
  auto err = svc_->Stage(kCtx, "k", "", true);
  ASSERT_FALSE(err) << err.Message();
  const auto& d = register_->certReq.extra_details;
  EXPECT_EQ(d.ownership, "C");
  EXPECT_EQ(d.mdm_vendor_name, "");
  EXPECT_EQ(d.mdm_vendor_udid, "");
  EXPECT_EQ(d.staged_for_user_email, "");
  EXPECT_EQ(d.staged_for_user_name, "");
  EXPECT_EQ(restart_->restarts, 0);
  EXPECT_FALSE(fs::exists(product_ / "staged-config3.json"));
  EXPECT_TRUE(fs::exists(product_ / "client.p12"));
  EXPECT_TRUE(fs::is_directory(product_ / "ca"));
  EXPECT_TRUE(fs::is_empty(product_ / "ca"));
  EXPECT_EQ(tokens_->GetTokens().reporting, register_->token);
  EXPECT_EQ(itp_->configures.size(), 1u);
}

// A failing step ends staging with its text. The key and invite-code checks
// come first and leave an earlier staging alone; later failures leave
// nothing staged.
TEST_F(ZeroTouch, StageFailures) {
  enum Left { kUntouched, kNothing, kEverything };
  struct Case {
    const char* name;
    std::string key = "KEY";
    std::function<void(ZeroTouch&)> fault;
    std::string want;  // the whole message, or its beginning when it ends in "*"
    Left left;
  };
  auto api = [](int status) { return customerror::NewAPIError("https://deck.example/x", status, "{}"); };
  const std::vector<Case> cases = {
      {.name = "empty key", .key = "", .fault = [](ZeroTouch&) {}, .want = "key is required", .left = kUntouched},
      {.name = "no invite code",
       .fault = [](ZeroTouch& t) { t.mdm_->cfg.mdm_invite_code.reset(); },
       .want = "invite code is required",
       .left = kUntouched},
      {.name = "empty invite code",
       .fault = [](ZeroTouch& t) { t.mdm_->cfg.mdm_invite_code = ""; },
       .want = "invite code is required",
       .left = kUntouched},
      {.name = "org info",
       .fault = [](ZeroTouch& t) { t.register_->infoErr = errors::New("lookup down"); },
       .want = "error getting org config: error getting org info: lookup down",
       .left = kNothing},
      {.name = "org config",
       .fault = [](ZeroTouch& t) { t.register_->configErr = errors::New("config down"); },
       .want = "error getting org config: error getting org config: config down",
       .left = kNothing},
      {.name = "device data",
       .fault = [](ZeroTouch& t) { t.device_->err = errors::New("no hostnamectl"); },
       .want = "error getting device data: no hostnamectl",
       .left = kNothing},
      {.name = "no helm_deck_url",
       .fault = [](ZeroTouch& t) { t.register_->org.helm_deck_url = ""; },
       .want = "org config missing helm_deck_url",
       .left = kNothing},
      {.name = "no trust_provider_url",
       .fault = [](ZeroTouch& t) { t.register_->org.trust_provider_url = ""; },
       .want = "org config missing trust_provider_url",
       .left = kNothing},
      {.name = "key refused",
       .fault = [&](ZeroTouch& t) { t.register_->certErr = errors::Errorf("error parsing: {}", api(403)); },
       .want = "error getting device only cert: error parsing: *",
       .left = kNothing},
      {.name = "cloud failing",
       .fault = [&](ZeroTouch& t) { t.register_->certErr = errors::Errorf("error parsing: {}", api(503)); },
       .want = "error getting device only cert: error parsing: *",
       .left = kNothing},
      {.name = "unreadable trust provider",
       .fault = [](ZeroTouch& t) { t.register_->org.trust_provider_url = "https://[::1/x"; },
       .want = "error getting base tp url: org config TrustProvider URL unreadable: https://[::1/x",
       .left = kNothing},
      {.name = "trust provider without scheme",
       .fault = [](ZeroTouch& t) { t.register_->org.trust_provider_url = "trust.example"; },
       .want = "error getting base tp url: org config TrustProvider URL unreadable: trust.example",
       .left = kNothing},
      {.name = "staged token",
       .fault = [](ZeroTouch& t) { t.register_->tokenErr = errors::New("handshake failed"); },
       .want = "error getting reporting token: handshake failed",
       .left = kNothing},
      {.name = "ITP",
       .fault = [](ZeroTouch& t) { t.itp_->configureErr = errors::New("vekwgs down"); },
       .want = "error configuring ITP: vekwgs down",
       .left = kEverything},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    EarlierStaging();
    c.fault(*this);
    auto err = svc_->Stage(kCtx, c.key, "/home/u", true);
    ASSERT_TRUE(err);
    if (c.want.back() == '*') {
      EXPECT_EQ(err.Message().rfind(c.want.substr(0, c.want.size() - 1), 0), 0u) << err.Message();
    } else {
      EXPECT_EQ(err.Message(), c.want);
    }
    switch (c.left) {
      case kUntouched:
        EXPECT_TRUE(EarlierStagingIntact());
        EXPECT_TRUE(itp_->removes.empty());
        EXPECT_EQ(register_->certCalls, 0);
        break;
      case kNothing:
        ExpectNothingStaged();
        EXPECT_TRUE(fs::exists(product_ / "mdm-config.json")) << "staging keeps the MDM settings";
        ASSERT_EQ(itp_->removes.size(), 1u);
        EXPECT_EQ(itp_->removes[0], (itp::RemoveRequest{.UserRequested = false, .IsUnregister = true, .UserCode = ""}));
        break;
      case kEverything:
        EXPECT_TRUE(fs::exists(product_ / "client.p12"));
        EXPECT_TRUE(fs::exists(product_ / "staged-config3.json"));
        EXPECT_EQ(tokens_->GetTokens().reporting, register_->token);
        break;
    }
    if (std::string(c.name) == "no trust_provider_url") {
      EXPECT_EQ(device_->calls, 1) << "checked after device data";
    }
    EXPECT_TRUE(itp_->configures.size() <= 1u);
  }
}

// The certificate files: a certificate the trust-store parse refuses, or one
// that is not for the generated key, stops staging before client.p12.
TEST_F(ZeroTouch, StageCertificateFailures) {
  struct Case {
    const char* name;
    std::function<void(ZeroTouch&)> fault;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"trust-store parse", [](ZeroTouch& t) { t.certs_->err = errors::New("invalid PEM block"); },
       "error writing certs: error creating p12: error parsing certificate config: invalid PEM block"},
      {"certificate for another key",
       [](ZeroTouch& t) { t.register_->wrongCert = t.ca_->PEM(); },
       "error writing certs: error creating p12: error could not parse client certificate: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.fault(*this);
    auto err = svc_->Stage(kCtx, "KEY", "/h", true);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message().rfind(c.prefix, 0), 0u) << err.Message();
    EXPECT_FALSE(fs::exists(product_ / "client.p12"));
    EXPECT_FALSE(fs::exists(product_ / "staged-config3.json"));
    EXPECT_EQ(tokens_->GetTokens(), config::Tokens{});
  }
}

// Unstaging a staged device removes the files, ITP and the tokens and the
// settings, file and memory together: settings stored again afterwards,
// even equal ones, reach the file.
TEST_F(ZeroTouch, UnStageRemovesEverything) {
  EarlierStaging();
  ASSERT_FALSE(admin_->SetVersion("4.5.0"));
  const config::AdminConfig before = admin_->Get();
  ASSERT_FALSE(svc_->UnStage(kCtx, false));
  ExpectNothingStaged();
  EXPECT_TRUE(fs::exists(product_ / "mdm-config.json")) << "kept without the flag";
  EXPECT_EQ(itp_->removes.size(), 1u);
  EXPECT_EQ(admin_->Get().orgName, "");
  EXPECT_EQ(admin_->Get().version, "4.5.0") << "kept as SetConfig keeps it";

  ASSERT_FALSE(admin_->SetConfig(before));
  EXPECT_TRUE(fs::exists(product_ / "vek-admind.json")) << "the settings stored again must reach the file";
  // And a fresh load sees the same record as memory holds.
  auto reread = config::NewAdminConfigManager((product_ / "vek-admind.json").string(), system::NewService());
  ASSERT_FALSE(reread->Load());
  EXPECT_EQ(reread->Get(), admin_->Get());

  // With the flag, mdm-config.json goes too.
  EarlierStaging();
  ASSERT_FALSE(svc_->UnStage(kCtx, true));
  EXPECT_FALSE(fs::exists(product_ / "mdm-config.json"));
  EXPECT_FALSE(log_.Has("Error could not remove file"));
}

// A clean device: success, no ITP removal, no log line; mdm-config.json
// goes only with the flag.
TEST_F(ZeroTouch, UnStageCleanDevice) {
  const size_t before = log_.Entries().size();
  ASSERT_FALSE(svc_->UnStage(kCtx, true));
  EXPECT_TRUE(itp_->removes.empty());
  EXPECT_EQ(log_.Entries().size(), before);

  WriteAll(product_ / "mdm-config.json", "{}");
  ASSERT_FALSE(svc_->UnStage(kCtx, false));
  EXPECT_TRUE(fs::exists(product_ / "mdm-config.json"));
  ASSERT_FALSE(svc_->UnStage(kCtx, true));
  EXPECT_FALSE(fs::exists(product_ / "mdm-config.json"));
  EXPECT_TRUE(itp_->removes.empty());

  // A dangling link in place of client.p12 counts as staged and goes.
  fs::create_symlink(product_ / "nowhere", product_ / "client.p12");
  ASSERT_FALSE(svc_->UnStage(kCtx, false));
  EXPECT_FALSE(fs::exists(fs::symlink_status(product_ / "client.p12")));
  EXPECT_EQ(itp_->removes.size(), 1u);
}

// The tunnel service unreachable: the files are gone, the ITP removal fails,
// tokens and settings stay.
TEST_F(ZeroTouch, UnStageWhileITPRemovalFails) {
  EarlierStaging();
  itp_->removeErr = errors::New("dial tcp 127.0.0.1:8119: connection refused");
  auto err = svc_->UnStage(kCtx, true);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "error removing ITP configuration: dial tcp 127.0.0.1:8119: connection refused");
  EXPECT_TRUE(err.Is(itp_->removeErr));
  for (const char* f : {"client.p12", "ca", "staged-config3.json", "staged-config.json", "mdm-config.json"}) {
    EXPECT_FALSE(fs::exists(product_ / f)) << f;
  }
  EXPECT_EQ(tokens_->GetTokens(), (config::Tokens{"old-reporting", "old-access"}));
  EXPECT_TRUE(fs::exists(product_ / "vek-admind.json"));
  EXPECT_EQ(admin_->Get().orgName, "Old Org");
}

TEST(ZeroTouchBaseTPURL, KeepsSchemeHostAndPort) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: unreadable
  };
  const std::vector<Case> cases = {
      {"https://trust.example:8443/a/b?x=1#f", "https://trust.example:8443"},
      {"HTTPS://Trust.Example/", "https://Trust.Example"},
      {"https://user:secret@trust.example/p", "https://trust.example"},
      {"https://[::1]:9443/p", "https://[::1]:9443"},
      {"https://trust.example:port/", nullptr},
      {"/relative/only", nullptr},
      {":no-scheme", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = zerotouch::GetBaseTPURL(c.in);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), std::string("org config TrustProvider URL unreadable: ") + c.in);
    }
  }
}

// The key forms by PEM block type, and the refusals, each read back with the
// real tool when it succeeds.
TEST(ZeroTouchP12, KeyFormsAndRefusals) {
  ::testutil::TempDir tmp("p12");
  const auto dir = tmp.path();
  auto file = [&](const char* n) { return (dir / n).string(); };
  // An EC key in PKCS #8 and SEC 1, an RSA key in PKCS #8 and PKCS #1, and a
  // self-signed certificate for each.
  OpenSSL({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", file("ec8.pem")});
  OpenSSL({"ec", "-in", file("ec8.pem"), "-out", file("sec1.pem")});
  OpenSSL({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-out", file("rsa8.pem")});
  OpenSSL({"rsa", "-in", file("rsa8.pem"), "-traditional", "-out", file("rsa1.pem")});
  OpenSSL({"pkcs8", "-topk8", "-in", file("ec8.pem"), "-passout", "pass:x", "-out", file("enc8.pem")});
  for (const char* k : {"ec8", "rsa8"}) {
    OpenSSL({"req", "-x509", "-new", "-key", file((std::string(k) + ".pem").c_str()), "-subj", "/CN=p12-test", "-days",
             "1", "-out", file((std::string(k) + ".crt").c_str())});
  }
  const std::string ecCert = ReadAll(dir / "ec8.crt");
  const std::string rsaCert = ReadAll(dir / "rsa8.crt");
  const std::string sec1 = ReadAll(dir / "sec1.pem");
  const std::string rsa1 = ReadAll(dir / "rsa1.pem");
  ASSERT_TRUE(Contains(sec1, "BEGIN EC PRIVATE KEY"));
  ASSERT_TRUE(Contains(rsa1, "BEGIN RSA PRIVATE KEY"));
  auto reblock = [](std::string pem, const std::string& from, const std::string& to) {
    for (size_t at = pem.find(from); at != std::string::npos; at = pem.find(from, at + to.size())) {
      pem.replace(at, from.size(), to);
    }
    return pem;
  };

  struct Case {
    const char* name;
    std::string cert, key;
    std::string want;  // "" for success; else the message, or its beginning ending in "*"
  };
  const std::vector<Case> cases = {
      {"EC in PKCS #8", ecCert, ReadAll(dir / "ec8.pem"), ""},
      {"EC in SEC 1", ecCert, sec1, ""},
      {"RSA in PKCS #8", rsaCert, ReadAll(dir / "rsa8.pem"), ""},
      {"RSA in PKCS #1", rsaCert, rsa1, ""},
      {"text before the blocks", "issued:\n" + rsaCert, "key:\n" + rsa1, ""},
      {"no certificate block", "not a pem", rsa1, "invalid certificate PEM block"},
      {"certificate block of junk", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", rsa1,
       "failed to parse certificate: *"},
      {"no key block", rsaCert, "", "error could not parse client certificate: invalid private key PEM block"},
      {"encrypted PKCS #8", ecCert, ReadAll(dir / "enc8.pem"),
       "error could not parse client certificate: unsupported private key type \"ENCRYPTED PRIVATE KEY\""},
      {"PKCS #8 labelled PKCS #1", rsaCert, reblock(ReadAll(dir / "rsa8.pem"), " PRIVATE KEY", " RSA PRIVATE KEY"),
       "error could not parse client certificate: failed to parse PKCS1 private key: *"},
      {"RSA labelled EC", rsaCert, reblock(rsa1, "RSA PRIVATE KEY", "EC PRIVATE KEY"),
       "error could not parse client certificate: failed to parse EC private key: *"},
      {"SEC 1 labelled PKCS #8", ecCert, reblock(sec1, "EC PRIVATE KEY", "PRIVATE KEY"),
       "error could not parse client certificate: failed to parse PKCS8 private key: *"},
      {"key of another certificate", ecCert, rsa1, "error could not parse client certificate: *"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p12 = zerotouch::EncodeP12(c.cert, c.key, "pw");
    if (c.want.empty()) {
      ASSERT_TRUE(p12) << p12.error().Message();
      WriteAll(dir / "out.p12", *p12);
      const std::string keyOut = OpenSSL({"pkcs12", "-in", file("out.p12"), "-passin", "pass:pw", "-nodes", "-nocerts"});
      EXPECT_TRUE(Contains(keyOut, "BEGIN PRIVATE KEY")) << keyOut;
      continue;
    }
    ASSERT_FALSE(p12);
    if (c.want.back() == '*') {
      EXPECT_EQ(p12.error().Message().rfind(c.want.substr(0, c.want.size() - 1), 0), 0u) << p12.error().Message();
    } else {
      EXPECT_EQ(p12.error().Message(), c.want);
    }
  }
}

TEST(SystemRestart, RunsSystemctlRestart) {
  class Recorder : public cmdexec::CommandExecutor {
   public:
    Result<std::string> Execute(const context::Context&, const std::string& program,
                                const std::vector<std::string>& args) const override {
      calls.push_back(program);
      for (const auto& a : args) calls.back() += " " + a;
      if (fail) return Fail(errors::New("command failed: exit status 5, stderr: Unit not found."));
      return std::string();
    }
    mutable std::vector<std::string> calls;
    bool fail = false;
  };
  auto rec = std::make_shared<Recorder>();
  auto m = cmdexec::systemrestart::NewManager(rec);
  EXPECT_FALSE(m->RestartAdminService(kCtx));
  rec->fail = true;
  auto err = m->RestartAdminService(kCtx);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "error restarting admin service: command failed: exit status 5, stderr: Unit not found.");
  EXPECT_EQ(rec->calls, (std::vector<std::string>{"systemctl restart korvath-vek-admin",
                                                  "systemctl restart korvath-vek-admin"}));
}

}  // namespace
