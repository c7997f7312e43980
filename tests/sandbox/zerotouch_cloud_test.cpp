// Zero-touch staging against the cloud stand-in, through the real REST
// client and registration binding: the invite-code look-up, the
// organisation configuration, a device certificate issued for the key made
// here, and the staged token fetched over mutual TLS with it. Then the
// automatic staging from the deploy-key file, whose key stays only after a
// failure that a later start can get past.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/json/json.h"
#include "cmd/common/certificateutil/certificateutil.h"
#include "cmd/common/system/system.h"
#include "cmd/vek-admind/cmd/autostage.h"
#include "cmd/vek-admind/cmdexec/certificate/certificate.h"
#include "cmd/vek-admind/cmdexec/installstate/installstate.h"
#include "cmd/vek-admind/cmdexec/systemrestart/systemrestart.h"
#include "cmd/vek-admind/config/admin_config.h"
#include "cmd/vek-admind/config/hardware_id.h"
#include "cmd/vek-admind/config/mdm_config.h"
#include "cmd/vek-admind/config/token_manager.h"
#include "cmd/vek-admind/httpclient/httpclient.h"
#include "cmd/vek-admind/httpclient/velmora/velmora.h"
#include "cmd/vek-admind/internal/device/device.h"
#include "cmd/vek-admind/internal/itp/itp.h"
#include "cmd/vek-admind/internal/version/version.h"
#include "cmd/vek-admind/internal/zerotouch/zerotouch.h"
#include "tests/sandbox/harness/cloud_standin.h"
#include "tests/sandbox/harness/command.h"

namespace {

namespace fs = std::filesystem;
using namespace vek;

const fs::path kProduct = "/etc/korvathvek";
const auto kCtx = context::Background();
const std::string kRegistration = "/api/experimental/v2/cert_request/device_only_registration";

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const fs::path& p, const std::string& data, mode_t mode = 0600) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
  ASSERT_EQ(::chmod(p.c_str(), mode), 0);
}

class FakeDevice : public device::Service {
 public:
  Result<config::DeviceConfig> Get(const context::Context&, const std::string&) override {
    return config::DeviceConfig{.serialNumber = "SN-SANDBOX",
                                .systemVersion = "Debian 12",
                                .computerName = "sandbox-host",
                                .model = "computer-vm",
                                .architecture = "x64",
                                .platform = "linux",
                                .commonName = "sandbox-host"};
  }
};

class FakeVersion : public version::Service {
 public:
  std::string Get(const context::Context&) override { return "4.5.0"; }
  bool IsNewVersion(const context::Context&) override { return false; }
  void Send(const context::Context&) override {}
  errors::Error Sync(const context::Context&) override { return {}; }
};

class FakeRestart : public cmdexec::systemrestart::Manager {
 public:
  errors::Error RestartAdminService(const context::Context&) override {
    ++restarts;
    return {};
  }
  int restarts = 0;
};

class FakeITP : public itp::Service {
 public:
  Result<itp::ConfigureResponse> Configure(const context::Context&, const itp::ConfigureRequest&) override {
    ++configures;
    return itp::ConfigureResponse{};
  }
  Result<itp::VEKProxyStatusResponse> ConfigureVEKProxy(const context::Context&, const itp::VEKProxyConfig&) override {
    return itp::VEKProxyStatusResponse{};
  }
  errors::Error EnableVEKProxy(const context::Context&) override { return {}; }
  void ForwardVantorsAndExcludeDomains(const context::Context&) override {}
  errors::Error Remove(const context::Context&, const itp::RemoveRequest&) override { return {}; }
  errors::Error RemoveITP(const context::Context&, const itp::RemoveRequest&) override { return {}; }
  errors::Error RemoveVEKProxy(const context::Context&) override { return {}; }
  int configures = 0;
};

class FakeCertManager : public cmdexec::certificate::Manager {
 public:
  errors::Error InstallSystemCertificate(const context::Context&, bool, const std::string&,
                                         const std::string&) override {
    return errors::New("unused");
  }
  Result<cmdexec::certificate::Config> ParseAndInstallSystemCertificate(const context::Context&,
                                                                        const std::string&) override {
    return Fail(errors::New("unused"));
  }
  Result<cmdexec::certificate::Config> ParseCertificateConfigFromPEM(const std::string& pem) override {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!cert) return Fail(errors::New("invalid PEM block"));
    X509_free(cert);
    return cmdexec::certificate::Config{.cn = "device", .type = "client"};
  }
  errors::Error RemoveSystemCertificate(const context::Context&, const cmdexec::certificate::Config&) override {
    return {};
  }
  errors::Error SetCertificateSuppression(const context::Context&,
                                          const std::vector<cmdexec::certificate::SuppressionConfig>&) override {
    return {};
  }
};

class ReadyConfigure : public wgs::ConfigureAPI {
 public:
  errors::Error Configure(const context::Context&, const wgs::BaseConfig&) override { return {}; }
  Result<wgs::BaseConfig> Get(const context::Context&) override { return wgs::BaseConfig{}; }
  errors::Error SendVantors(const context::Context&, const std::vector<std::string>&) override { return {}; }
  errors::Error SendExcludeDomains(const context::Context&, const velmora::ExcludeDomainsResponse&) override {
    return {};
  }
  errors::Error WaitUntilReady(const context::Context&) override { return {}; }
};

class ZeroTouchCloud : public testing::Test {
 protected:
  void SetUp() override {
    auto cloud = sandbox::CloudStandin::Start();
    ASSERT_TRUE(cloud) << cloud.error().Message();
    cloud_ = std::move(*cloud);
    json::Value mdm = json::Value::object();
    mdm["mdm_invite_code"] = cloud_->Options().inviteCode;
    mdm["mdm_deploy_email"] = "staged@standin.test";
    WriteAll(kProduct / "mdm-config.json", mdm.dump());
    Build();
  }

  void Build() {
    auto platform = system::NewService();
    hw_ = config::NewHardwareIDConfigManager((kProduct / "hardware-id").string());
    ASSERT_FALSE(hw_->Load());
    auto id = hw_->Get(kCtx);
    ASSERT_TRUE(id) << id.error().Message();
    key_ = id->Key;
    tokens_ = config::NewTokenManager((kProduct / "tokens.json").string(), key_);
    ASSERT_FALSE(tokens_->Load());
    admin_ = config::NewAdminConfigManager((kProduct / "vek-admind.json").string(), platform);
    ASSERT_FALSE(admin_->Load());
    auto mdm = config::NewMDMConfigManager((kProduct / "mdm-config.json").string());
    ASSERT_FALSE(mdm->Load());
    // One attempt a call, so that a failing cloud answers at once.
    auto rest = httpclient::NewRESTAPIClient(
        httpclient::RESTAPIClientConfig{.Timeout = std::chrono::seconds(10), .MaxRetries = 1, .UserAgentID = "ua-1"},
        admin_, tokens_);
    svc_ = zerotouch::NewService(zerotouch::Deps{
        .mdmConfigManager = mdm,
        .deviceService = std::make_shared<FakeDevice>(),
        .registerAPI = velmora::NewRegisterAPI(tokens_, admin_, "ua-1", rest),
        .versionService = std::make_shared<FakeVersion>(),
        .tokenManager = tokens_,
        .adminConfigManager = admin_,
        .systemService = platform,
        .itpService = itp_,
        .certificateUtil = std::make_shared<certificateutil::certificateUtil>(),
        .systemRestartManager = restart_,
        .certificateManager = std::make_shared<FakeCertManager>(),
        .hardwareIDConfigManager = hw_,
        .stagedP12 = (kProduct / "client.p12").string(),
        .stagedCaDir = (kProduct / "ca").string(),
        .stagedConfig = (kProduct / "staged-config3.json").string(),
        .v2stagedConfig = (kProduct / "staged-config.json").string(),
        .adminConfig = (kProduct / "vek-admind.json").string(),
        .mdmConfig = (kProduct / "mdm-config.json").string(),
    });
  }

  std::unique_ptr<sandbox::CloudStandin> cloud_;
  std::shared_ptr<FakeITP> itp_ = std::make_shared<FakeITP>();
  std::shared_ptr<FakeRestart> restart_ = std::make_shared<FakeRestart>();
  std::shared_ptr<config::HardwareIDConfigManager> hw_;
  std::shared_ptr<config::TokenManager> tokens_;
  std::shared_ptr<config::AdminConfigManager> admin_;
  std::shared_ptr<zerotouch::Service> svc_;
  std::string key_;
};

TEST_F(ZeroTouchCloud, StageEnrolsWithTheCloud) {
  auto err = svc_->Stage(kCtx, "DEPLOY-SANDBOX", "/root", false);
  ASSERT_FALSE(err) << err.Message();

  auto regs = cloud_->Requests(kRegistration, sandbox::CloudHost::kManagement);
  ASSERT_EQ(regs.size(), 1u);
  auto body = json::Parse(regs[0].body);
  ASSERT_TRUE(body) << regs[0].body;
  EXPECT_EQ((*body)["extra_details"]["mdm_deploy_key"], "DEPLOY-SANDBOX");
  EXPECT_EQ((*body)["extra_details"]["org_id"], cloud_->Options().orgId);
  EXPECT_EQ((*body)["extra_details"]["ownership"], "C");
  EXPECT_EQ((*body)["extra_details"]["staged_for_user_email"], "staged@standin.test");

  // The token came over mutual TLS with the certificate the cloud issued.
  auto tokenReqs = cloud_->Requests("/v2/cert_token_response", sandbox::CloudHost::kTrust);
  ASSERT_EQ(tokenReqs.size(), 1u);
  EXPECT_EQ(tokenReqs[0].status, 200);
  EXPECT_EQ(tokenReqs[0].clientCertSubject, "commonName=" + cloud_->Options().deviceId);
  EXPECT_TRUE(tokens_->IsReportingTokenValid());

  // The issuing CA as ca/0.pem; client.p12 is a PKCS#12 for the device key
  // (its password is the cloud's, so only a wrong one is tried here).
  EXPECT_EQ(ReadAll(kProduct / "ca" / "0.pem"), ReadAll(cloud_->DeviceCAFile()));
  auto wrong = sandbox::Run({"openssl", "pkcs12", "-in", (kProduct / "client.p12").string(), "-passin",
                             "pass:wrong", "-noout"});
  ASSERT_TRUE(wrong);
  EXPECT_FALSE(wrong->Ok());
  EXPECT_NE(wrong->err.find("Mac verify error"), std::string::npos) << wrong->err;

  auto staged = json::Parse(ReadAll(kProduct / "staged-config3.json"));
  ASSERT_TRUE(staged);
  EXPECT_EQ((*staged)["activeOrg"], "Stand-in Organisation");
  EXPECT_EQ((*staged)["orgs"]["Stand-in Organisation"]["invite_code"], cloud_->Options().inviteCode);
  EXPECT_NE((*staged)["staged_reporting_token"], tokens_->GetTokens().reporting) << "never in the clear";

  const auto settings = admin_->Get();
  EXPECT_EQ(settings.helmDeckUrl, cloud_->ManagementURL());
  EXPECT_EQ(settings.trustProviderUrl, cloud_->TrustProviderURL());
  EXPECT_EQ(settings.orgId, cloud_->Options().orgId);
  EXPECT_EQ(settings.userHome, "/root");
  EXPECT_EQ(restart_->restarts, 1);
  EXPECT_EQ(itp_->configures, 1);

  // Staging again replaces the enrolment; unstaging removes it.
  ASSERT_FALSE(svc_->Stage(kCtx, "DEPLOY-SANDBOX", "/root", true));
  EXPECT_EQ(cloud_->Requests(kRegistration).size(), 2u);
  ASSERT_FALSE(svc_->UnStage(kCtx, true));
  for (const char* f : {"client.p12", "ca", "staged-config3.json", "vek-admind.json", "mdm-config.json"}) {
    EXPECT_FALSE(fs::exists(kProduct / f)) << f;
  }
  EXPECT_EQ(tokens_->GetTokens(), config::Tokens{});
}

// The automatic staging at start: the deploy-key file goes after a staging
// and after the cloud refused the key, and stays while the cloud fails.
TEST_F(ZeroTouchCloud, DeployKeyFileStaysOnlyForATransientFailure) {
  const fs::path file = kProduct / "tmp" / "install-state.dat";
  ASSERT_EQ(::setenv("HOME", "/root", 1), 0);
  auto installState = cmdexec::installstate::NewManager();
  ReadyConfigure configure;
  struct Case {
    const char* name;
    std::optional<int> status;  // of the device-certificate request; none: the stand-in's own answer
    bool kept;
    bool staged;
  };
  const std::vector<Case> cases = {
      {"cloud failing", 503, true, false},
      {"rate limited", 429, true, false},
      {"key refused", 403, false, false},
      {"staged", std::nullopt, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(cloud_->ClearReplies());
    if (c.status) {
      sandbox::CloudReply reply;
      reply.status = *c.status;
      reply.body = sandbox::CloudStandin::Envelope(nullptr, *c.status, "deploy key");
      ASSERT_FALSE(cloud_->SetReply(sandbox::CloudHost::kManagement, "POST", kRegistration, reply));
    }
    WriteAll(file, "DEPLOY-SANDBOX\n");
    cmd::autoStageFromDeployKey(kCtx, file, *installState, configure, svc_);
    EXPECT_EQ(fs::exists(file), c.kept);
    EXPECT_EQ(fs::exists(kProduct / "client.p12"), c.staged);
    EXPECT_EQ(tokens_->IsReportingTokenValid(), c.staged);
    std::error_code ec;
    fs::remove(file, ec);
  }
  EXPECT_EQ(restart_->restarts, 0) << "the automatic staging never restarts the unit";
}

}  // namespace
