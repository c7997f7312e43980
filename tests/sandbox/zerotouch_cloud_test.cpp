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
#include "tests/common/zerotouch_fakes.h"
#include "tests/sandbox/harness/cloud_standin.h"
#include "tests/sandbox/harness/command.h"

namespace {

namespace fs = std::filesystem;
using namespace vek;

const fs::path kProduct = "/etc/korvathvek";
using zerotouchtest::FakeCertManager;
using zerotouchtest::FakeDevice;
using zerotouchtest::FakeITP;
using zerotouchtest::FakeRestart;
using zerotouchtest::FakeVersion;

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
    auto product = zerotouchtest::OpenProduct(kProduct);
    ASSERT_TRUE(product) << product.error().Message();
    tokens_ = product->tokens;
    admin_ = product->admin;
    auto mdm = config::NewMDMConfigManager((kProduct / "mdm-config.json").string());
    ASSERT_FALSE(mdm->Load());
    // One attempt a call, so that a failing cloud answers at once.
    auto rest = httpclient::NewRESTAPIClient(
        httpclient::RESTAPIClientConfig{.Timeout = std::chrono::seconds(10), .MaxRetries = 1, .UserAgentID = "ua-1"},
        admin_, tokens_);
    auto deps = product->deps;
    deps.mdmConfigManager = mdm;
    deps.deviceService = std::make_shared<FakeDevice>();
    deps.registerAPI = velmora::NewRegisterAPI(tokens_, admin_, "ua-1", rest);
    deps.itpService = itp_;
    deps.systemRestartManager = restart_;
    deps.certificateManager = std::make_shared<FakeCertManager>();
    svc_ = zerotouch::NewService(std::move(deps));
  }

  std::unique_ptr<sandbox::CloudStandin> cloud_;
  std::shared_ptr<FakeITP> itp_ = std::make_shared<FakeITP>();
  std::shared_ptr<FakeRestart> restart_ = std::make_shared<FakeRestart>();
  std::shared_ptr<config::TokenManager> tokens_;
  std::shared_ptr<config::AdminConfigManager> admin_;
  std::shared_ptr<zerotouch::Service> svc_;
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
  // The token as issued, for the desktop application, in a root-only file.
  EXPECT_EQ((*staged)["staged_reporting_token"], tokens_->GetTokens().reporting);
  EXPECT_EQ(fs::status(kProduct / "staged-config3.json").permissions() & fs::perms::all, fs::perms(0600));

  const auto settings = admin_->Get();
  EXPECT_EQ(settings.helmDeckUrl, cloud_->ManagementURL());
  EXPECT_EQ(settings.trustProviderUrl, cloud_->TrustProviderURL());
  EXPECT_EQ(settings.orgId, cloud_->Options().orgId);
  EXPECT_EQ(settings.userHome, "/root");
  EXPECT_EQ(restart_->restarts, 1);
  EXPECT_EQ(itp_->configures.size(), 1u);

  // Staging again replaces the enrolment; unstaging removes it.
  ASSERT_FALSE(svc_->Stage(kCtx, "DEPLOY-SANDBOX", "/root", true));
  EXPECT_EQ(cloud_->Requests(kRegistration).size(), 2u);
  ASSERT_FALSE(svc_->UnStage(kCtx, true));
  for (const char* f : {"client.p12", "ca", "staged-config3.json", "vek-admind.json", "mdm-config.json"}) {
    EXPECT_FALSE(fs::exists(kProduct / f)) << f;
  }
  EXPECT_EQ(tokens_->GetTokens(), config::Tokens{});
}

// The automatic staging at start: the deploy-key file is gone whatever the
// cloud answers, so a key is tried once; only a staging that went through
// leaves an enrolment.
TEST_F(ZeroTouchCloud, DeployKeyFileGoesWhateverTheCloudAnswers) {
  const fs::path file = kProduct / "tmp" / "install-state.dat";
  ASSERT_EQ(::setenv("HOME", "/root", 1), 0);
  auto installState = cmdexec::installstate::NewManager();
  ReadyConfigure configure;
  struct Case {
    const char* name;
    std::optional<int> status;  // of the device-certificate request; none: the stand-in's own answer
    bool staged;
  };
  const std::vector<Case> cases = {
      {"cloud failing", 503, false},
      {"rate limited", 429, false},
      {"key refused", 403, false},
      {"staged", std::nullopt, true},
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
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(fs::exists(kProduct / "client.p12"), c.staged);
    EXPECT_EQ(tokens_->IsReportingTokenValid(), c.staged);
  }
  EXPECT_EQ(restart_->restarts, 0) << "the automatic staging never restarts the unit";
}

}  // namespace
