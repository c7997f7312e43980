// The organisation's CAs in the system trust store with the real refresh
// tool: the certificate service fetches them from the cloud stand-in, the
// manager writes them into /usr/local/share/ca-certificates and runs
// update-ca-certificates; openssl verify and curl (both on the system store)
// then accept a server certificate they issued, and no longer once the CA is
// removed. Both trust-store directories are private copies in the sandbox.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context/context.h"
#include "base/fileutil/fileutil.h"
#include "base/json/json.h"
#include "cmd/common/system/system.h"
#include "cmd/vek-admind/cmdexec/certificate/certificate.h"
#include "cmd/vek-admind/cmdexec/cmdexec.h"
#include "cmd/vek-admind/config/admin_config.h"
#include "cmd/vek-admind/config/token_manager.h"
#include "cmd/vek-admind/httpclient/httpclient.h"
#include "cmd/vek-admind/httpclient/velmora/velmora.h"
#include "cmd/vek-admind/internal/certificate/certificate.h"
#include "cmd/vek-admind/ipc/server.h"
#include "tests/sandbox/desktop_app.h"
#include "tests/sandbox/harness/cloud_standin.h"
#include "tests/sandbox/harness/command.h"
#include "tests/sandbox/harness/sandbox.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kAnchors = "/usr/local/share/ca-certificates";
const fs::path kEtcCerts = "/etc/ssl/certs";
const fs::path kBundle = "/etc/ssl/certs/ca-certificates.crt";
const char* kServerName = "tls.trust.test";
const int kServerPort = 8443;

std::string ReadFile(const fs::path& p) { return fileutil::ReadFile(p.string()).value_or(""); }

class TrustStore : public testing::Test {
 protected:
  void SetUp() override {
    hostBundle_ = Host(kBundle);
    hostAnchors_ = Host(kAnchors);

    ASSERT_FALSE(sandbox::MountPrivateCopy(kAnchors.string()));
    ASSERT_FALSE(sandbox::MountPrivateCopy(kEtcCerts.string()));
    // The cloud is trusted the way any local CA is: a file in the anchor
    // folder, so that every rebuild of the store keeps it, and in the bundle
    // as the refresh tool would have put it there (one slow run saved).
    sandbox::CloudStandinOptions opts;
    opts.trustCA = false;
    auto cloud = sandbox::CloudStandin::Start(opts);
    ASSERT_TRUE(cloud) << cloud.error().Message();
    cloud_ = std::move(*cloud);
    fs::copy_file(cloud_->TestCerts().ca, kAnchors / "sandbox-cloud-ca.crt");
    std::ofstream(kBundle, std::ios::app) << ReadFile(cloud_->TestCerts().ca);

    dir_ = "/run/trust-store-test";
    fs::create_directories(dir_);
    MakeOrgCA();

    auto platform = vek::system::NewService();
    ASSERT_TRUE(platform->IsDebian()) << "this machine is in the Debian family";
    settings_ = vek::config::NewAdminConfigManager("/etc/korvathvek/vek-admind.json", platform);
    vek::config::AdminConfig cfg;
    cfg.helmDeckUrl = cloud_->ManagementURL();
    cfg.orgId = cloud_->Options().orgId;
    ASSERT_FALSE(settings_->SetConfig(cfg));
    tokens_ = vek::config::NewTokenManager("/etc/korvathvek/tokens.json", std::string(64, 'a'));
    auto rest = vek::httpclient::NewRESTAPIClient(
        vek::httpclient::RESTAPIClientConfig{.Timeout = 10s, .MaxRetries = 0, .UserAgentID = "ua"}, settings_, tokens_);
    manager_ = vek::cmdexec::certificate::NewManager(std::make_shared<vek::cmdexec::Executor>(), platform,
                                                     {.certificateFolder = ""});
    service_ = vek::certificate::NewService(vek::velmora::NewCertificateAPI(tokens_, rest), manager_, settings_);
  }

  void TearDown() override {
    if (server_) server_->Stop();
    if (cloud_) cloud_->Stop();
    // The machine's own store is as it was.
    auto bundle = Host(kBundle);
    EXPECT_EQ(bundle.exists, hostBundle_.exists);
    EXPECT_EQ(bundle.st.st_ino, hostBundle_.st.st_ino);
    EXPECT_EQ(bundle.st.st_size, hostBundle_.st.st_size);
    EXPECT_EQ(bundle.st.st_mtim.tv_sec, hostBundle_.st.st_mtim.tv_sec);
    EXPECT_EQ(bundle.st.st_mtim.tv_nsec, hostBundle_.st.st_mtim.tv_nsec);
    EXPECT_EQ(bundle.content, hostBundle_.content);
    auto anchors = Host(kAnchors);
    EXPECT_EQ(anchors.st.st_mtim.tv_nsec, hostAnchors_.st.st_mtim.tv_nsec);
    for (const auto& name : installed_) EXPECT_FALSE(Host(kAnchors / (name + ".crt")).exists) << name;
  }

  static sandbox::HostEntry Host(const fs::path& p) {
    auto e = sandbox::InspectOnHost(p.string());
    EXPECT_TRUE(e) << e.error().Message();
    return e ? *e : sandbox::HostEntry{};
  }

  // A CA of the organisation and a server certificate it issued.
  void MakeOrgCA() {
    const std::string d = dir_.string();
    ASSERT_TRUE(sandbox::Check({"openssl",
                                "req",
                                "-x509",
                                "-newkey",
                                "ec",
                                "-pkeyopt",
                                "ec_paramgen_curve:P-256",
                                "-nodes",
                                "-keyout",
                                d + "/ca.key",
                                "-out",
                                d + "/ca.pem",
                                "-days",
                                "2",
                                "-subj",
                                "/CN=Trust Test Org CA",
                                "-addext",
                                "basicConstraints=critical,CA:TRUE",
                                "-addext",
                                "keyUsage=critical,keyCertSign,cRLSign"}));
    std::ofstream(d + "/leaf.ext") << "subjectAltName=DNS:" << kServerName << "\nbasicConstraints=CA:FALSE\n"
                                   << "extendedKeyUsage=serverAuth\n";
    ASSERT_TRUE(
        sandbox::Check({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                        d + "/leaf.key", "-out", d + "/leaf.csr", "-subj", std::string("/CN=") + kServerName}));
    ASSERT_TRUE(sandbox::Check({"openssl", "x509", "-req", "-in", d + "/leaf.csr", "-CA", d + "/ca.pem", "-CAkey",
                                d + "/ca.key", "-CAcreateserial", "-days", "1", "-extfile", d + "/leaf.ext", "-out",
                                d + "/leaf.pem"}));
    caPEM_ = ReadFile(d + "/ca.pem");
    ASSERT_NE(caPEM_.find("BEGIN CERTIFICATE"), std::string::npos);
  }

  void StartServer() {
    std::ofstream("/etc/hosts", std::ios::app) << "127.0.0.1\t" << kServerName << "\n";
    auto p = sandbox::Process::Start({"openssl", "s_server", "-quiet", "-www", "-accept",
                                      "127.0.0.1:" + std::to_string(kServerPort), "-cert", (dir_ / "leaf.pem").string(),
                                      "-key", (dir_ / "leaf.key").string()});
    ASSERT_TRUE(p) << p.error().Message();
    server_.emplace(std::move(*p));
    for (int i = 0; i < 200; ++i) {
      auto r = sandbox::Run({"curl", "-sk", "-o", "/dev/null", URL()});
      if (r && r->Ok()) return;
      std::this_thread::sleep_for(25ms);
    }
    FAIL() << "s_server did not answer: " << server_->Output();
  }

  std::string URL() const { return "https://" + std::string(kServerName) + ":" + std::to_string(kServerPort) + "/"; }

  // openssl verify and curl, each with the system store only.
  void ExpectTrusted(bool trusted) {
    auto verify = sandbox::Run({"openssl", "verify", (dir_ / "leaf.pem").string()});
    ASSERT_TRUE(verify);
    EXPECT_EQ(verify->Ok(), trusted) << verify->out << verify->err;
    auto curl = sandbox::Run({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", URL()});
    ASSERT_TRUE(curl);
    EXPECT_EQ(curl->Ok(), trusted) << curl->Describe() << " " << curl->err;
    if (trusted) {
      EXPECT_EQ(curl->out, "200");
    }
  }

  void ReplyWith(const json::Value& data) {
    sandbox::CloudReply reply;
    reply.body = data.dump();
    ASSERT_FALSE(cloud_->SetReply(sandbox::CloudHost::kManagement, "GET", "/ca_certs", reply));
  }

  fs::path dir_;
  std::string caPEM_;
  std::unique_ptr<sandbox::CloudStandin> cloud_;
  std::optional<sandbox::Process> server_;
  std::shared_ptr<vek::config::AdminConfigManager> settings_;
  std::shared_ptr<vek::config::TokenManager> tokens_;
  std::shared_ptr<vek::cmdexec::certificate::Manager> manager_;
  std::shared_ptr<vek::certificate::Service> service_;
  std::vector<std::string> installed_;  // names of the files written, without ".crt"
  sandbox::HostEntry hostBundle_, hostAnchors_;
  context::Context ctx_ = context::Background();
};

TEST_F(TrustStore, OrganisationCAIsTrustedUntilRemoved) {
  StartServer();
  ExpectTrusted(false);

  json::Value set = json::Value::object();
  set["root_ca_certs"] = json::Value::array({caPEM_});
  set["intermediate_ca_certs"] = json::Value::array();
  set["dnsfilter_ca_cert"] = "";
  set["url_filtering_root_ca_cert"] = "";
  set["url_filtering_intermediate_ca_cert"] = "";
  ReplyWith(set);
  auto certs = service_->InstallSystemCertificates(ctx_, cloud_->ManagementURL(), cloud_->Options().orgId);
  ASSERT_TRUE(certs) << certs.error().Message();
  ASSERT_EQ(certs->size(), 1u);
  const auto cert = (*certs)[0];
  installed_.push_back(cert.cn);
  EXPECT_EQ(cert.cn, "Trust Test Org CA");
  EXPECT_EQ(cert.type, "root");
  const fs::path file = kAnchors / "Trust Test Org CA.crt";
  EXPECT_EQ(ReadFile(file), caPEM_);
  EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  auto requests = cloud_->Requests("/ca_certs");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].QueryValue("org_id"), cloud_->Options().orgId);
  ExpectTrusted(true);

  ASSERT_FALSE(service_->RemoveSystemCertificate(ctx_, cert));
  EXPECT_FALSE(fs::exists(file));
  ExpectTrusted(false);
  EXPECT_TRUE(fs::exists(kAnchors / "sandbox-cloud-ca.crt")) << "a file the service did not write stays";
}

// An anchor that an earlier installation put into the store (same name, no
// trace of it in this service's files) is taken out by its record.
TEST_F(TrustStore, AnAnchorOfAnEarlierInstallationIsRemovedByItsRecord) {
  StartServer();
  const fs::path file = kAnchors / "Trust Test Org CA.crt";
  std::ofstream(file) << caPEM_;
  installed_.push_back("Trust Test Org CA");
  sandbox::RunOptions slow;
  slow.timeout = std::chrono::minutes(3);  // it rehashes the whole store: long on a loaded machine
  auto refreshed = sandbox::Check({"update-ca-certificates"}, slow);
  ASSERT_TRUE(refreshed) << refreshed.error().Message();
  ExpectTrusted(true);

  auto cert = manager_->ParseCertificateConfigFromPEM(caPEM_);
  ASSERT_TRUE(cert) << cert.error().Message();
  ASSERT_FALSE(service_->RemoveSystemCertificate(ctx_, *cert));
  EXPECT_FALSE(fs::exists(file));
  ExpectTrusted(false);
}

// The URL-filtering CA is recorded in the settings; removing every recorded
// one (as unregistration does) takes it out of the store again.
TEST_F(TrustStore, URLFilteringCAIsRecordedAndRemovedAgain) {
  StartServer();
  json::Value set = json::Value::object();
  set["root_ca_certs"] = json::Value::array();
  set["intermediate_ca_certs"] = json::Value::array();
  set["dnsfilter_ca_cert"] = "";
  set["url_filtering_root_ca_cert"] = caPEM_;
  set["url_filtering_intermediate_ca_cert"] = "";
  ReplyWith(set);
  ASSERT_FALSE(service_->InstallSWGCertificate(ctx_, cloud_->ManagementURL(), cloud_->Options().orgId));
  auto recorded = settings_->Get().urlFilteringCertificates;
  ASSERT_EQ(recorded.size(), 1u);
  installed_.push_back(recorded[0].cn);
  EXPECT_EQ(ReadFile(kAnchors / "Trust Test Org CA.crt"), caPEM_);
  auto onDisk = json::Parse(ReadFile("/etc/korvathvek/vek-admind.json"));
  ASSERT_TRUE(onDisk);
  EXPECT_EQ((*onDisk)["urlFilteringCertificates"][0]["fingerprint"], recorded[0].fingerprint);
  ExpectTrusted(true);

  for (const auto& c : recorded) ASSERT_FALSE(service_->RemoveSystemCertificate(ctx_, c));
  ASSERT_FALSE(settings_->SetURLFilteringCertificates({}));
  ExpectTrusted(false);
}

// The desktop application's requests reach the service that `vek-admind
// start` wires, before the device is registered (no management URL in the
// settings yet): a request that names its console over plain HTTP is
// refused without a fetch, one over HTTPS installs the CA from the console
// it names, and its record from the reply removes it again.
TEST_F(TrustStore, DesktopApplicationRequestsThroughTheProgram) {
  const fs::path appDir = "/run/desktop-app";
  const fs::path socket = "/etc/korvathvek/tmp/vek.vekadmind";
  sandbox::InstallDesktopApp(appDir);
  StartServer();
  json::Value set = json::Value::object();
  set["root_ca_certs"] = json::Value::array({caPEM_});
  set["intermediate_ca_certs"] = json::Value::array();
  set["dnsfilter_ca_cert"] = "";
  set["url_filtering_root_ca_cert"] = "";
  set["url_filtering_intermediate_ca_cert"] = "";
  ReplyWith(set);
  auto certs = manager_->ParseCertificateConfigFromPEM(caPEM_);
  ASSERT_TRUE(certs);
  installed_.push_back(certs->cn);
  ASSERT_FALSE(settings_->SetConfig(vek::config::AdminConfig{}));

  auto program = sandbox::Process::Start({VEK_ADMIND_PROGRAM, "start"}, {"IS_DEV=0", "HOME=/root"});
  ASSERT_TRUE(program) << program.error().Message();
  auto until = std::chrono::steady_clock::now() + 20s;
  struct stat st {};
  while (::stat(socket.c_str(), &st) != 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(S_ISSOCK(st.st_mode)) << program->Output();

  auto frame = [](const std::string& type, const json::Value& data) {
    json::Value f = json::Value::object();
    f["type"] = type;
    f["data"] = data;
    return f.dump();
  };
  json::Value plain = json::Value::object();
  plain["hdUrl"] = "http://" + cloud_->HostName(sandbox::CloudHost::kManagement);
  plain["orgId"] = cloud_->Options().orgId;
  plain["proxy"] = "";
  json::Value console = plain;
  console["hdUrl"] = cloud_->ManagementURL();
  json::Value remove = json::ToValue(*certs);
  // Requests run side by side, so the removal goes once the install answered.
  auto ask = [&](const std::string& sock, const std::vector<std::string>& frames, const std::string& until) {
    std::vector<std::string> argv{std::string(vek::ipc::kDesktopAppExecutable), "--admin", socket.string(), "--listen",
                                  (appDir / sock).string()};
    for (const auto& f : frames) {
      argv.push_back("--request");
      argv.push_back(f);
    }
    auto app = sandbox::Process::Start(argv);
    EXPECT_TRUE(app) << app.error().Message();
    if (!app) return std::string();
    auto deadline = std::chrono::steady_clock::now() + 100s;
    while (app->Output().find(until) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
    }
    return app->Output();
  };
  const std::string installed = "\"fingerprint\":\"" + certs->fingerprint + "\"";
  const std::string out = ask("app1.sock",
                              {frame("certificate.installSystemCertificates", plain),
                               frame("certificate.installSystemCertificates", console)},
                              installed);
  EXPECT_NE(out.find("error while installing certificate, error: error while fetching certs, error the management "
                     "URL is not an https URL"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(installed), std::string::npos) << out;
  EXPECT_TRUE(fs::exists(kAnchors / "Trust Test Org CA.crt"));
  ExpectTrusted(true);
  const std::string removed = "successfully removed certificates";
  const std::string out2 = ask("app2.sock", {frame("certificate.removeSystemCertificate", remove)}, removed);
  EXPECT_NE(out2.find(removed), std::string::npos) << out2;
  auto asked = cloud_->Requests("/ca_certs");
  ASSERT_EQ(asked.size(), 1u) << "nothing was fetched over plain HTTP";
  EXPECT_EQ(asked[0].QueryValue("org_id"), cloud_->Options().orgId);
  EXPECT_FALSE(fs::exists(kAnchors / "Trust Test Org CA.crt"));
  ExpectTrusted(false);

  const int status = program->Stop(20s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << ": " << program->Output();
}

}  // namespace
