// The trust-store certificate manager and the certificate service over it:
// type rules, file names and modes, links in the folder, the refresh tool's
// runs, roll-back, the URL-filtering steps and the source of the CA set.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/fileutil/fileutil.h"
#include "base/json/json.h"
#include "cmd/common/system/system.h"
#include "cmd/vek-admind/cmdexec/certificate/certificate.h"
#include "cmd/vek-admind/config/admin_config.h"
#include "cmd/vek-admind/internal/certificate/certificate.h"
#include "tests/unit/log_capture.h"
#include "tests/unit/test_util.h"
#include "tests/unit/trust_store_test_certs.h"

namespace {

namespace fs = std::filesystem;
using vek::certificate::Config;
using vek::cmdexec::certificate::Manager;
using vek::cmdexec::certificate::ManagerOptions;

// Records every command; the runs whose (1-based) number is in failRuns fail.
class RecordingExecutor final : public vek::cmdexec::CommandExecutor {
 public:
  struct Run {
    std::string program;
    std::vector<std::string> args;
  };
  Result<std::string> Execute(const context::Context&, const std::string& program,
                              const std::vector<std::string>& args) const override {
    std::lock_guard lock(mu_);
    runs_.push_back({program, args});
    if (failRuns.count(runs_.size())) return Fail(errors::New("command failed: exit status 1, stderr: refused"));
    return std::string("1 added, 0 removed; done.");
  }
  std::vector<Run> Runs() const {
    std::lock_guard lock(mu_);
    return runs_;
  }
  size_t Count() const { return Runs().size(); }
  std::set<size_t> failRuns;

 private:
  mutable std::mutex mu_;
  mutable std::vector<Run> runs_;
};

class FakeCertificateAPI final : public vek::velmora::CertificateAPI {
 public:
  Result<vek::velmora::CACertificateResponse> GetCACerts(const context::Context&, const std::string& url,
                                                         const std::string& org) override {
    calls.push_back({url, org});
    if (fail) return Fail(fail);
    return reply;
  }
  vek::velmora::CACertificateResponse reply;
  errors::Error fail;
  std::vector<std::pair<std::string, std::string>> calls;
};

std::shared_ptr<vek::system::Service> platform(const fs::path& dir, bool debian) {
  std::string file = (dir / (debian ? "os-release-debian" : "os-release-other")).string();
  std::ofstream(file) << (debian ? "ID=debian\n" : "ID=fedora\nID_LIKE=\"rhel centos\"\n");
  return vek::system::NewService(file);
}

std::string read(const fs::path& p) {
  auto t = fileutil::ReadFile(p.string());
  return t ? *t : std::string();
}

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  if (lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

class TrustStoreTest : public ::testing::Test {
 protected:
  TrustStoreTest() : folder(tmp.path() / "share" / "ca-certificates") { makeManager(true); }
  void makeManager(bool debian) {
    manager = vek::cmdexec::certificate::NewManager(executor, platform(tmp.path(), debian),
                                                    ManagerOptions{.certificateFolder = folder.string()});
  }

  testutil::TempDir tmp{"trust-store"};
  fs::path folder;
  std::shared_ptr<RecordingExecutor> executor = std::make_shared<RecordingExecutor>();
  std::shared_ptr<Manager> manager;
  context::Context ctx = context::Background();
};

// ---- parsing ----

TEST(TrustStoreParse, TypesFollowBasicConstraintsAndKeyIdentifiers) {
  auto root = trusttest::Root("Root A");
  struct Case {
    const char* name;
    trusttest::Issued cert;
    std::string type;
  };
  const Case cases[] = {
      {"self-signed CA without key identifiers", trusttest::Make({.cn = "R0", .ca = true, .keyIDs = false}), "root"},
      {"self-signed CA with a subject key identifier only", root, "root"},
      {"self-signed CA naming its own key", trusttest::Make({.cn = "R1", .ca = true, .selfAKI = true}), "root"},
      {"CA signed by another", trusttest::Intermediate("Int A", root), "intermediate"},
      {"end entity", trusttest::Leaf("leaf.example.test", root), "client"},
      {"self-signed end entity", trusttest::Make({.cn = "self"}), "client"},
  };
  auto m =
      vek::cmdexec::certificate::NewManager(nullptr, nullptr, {.certificateFolder = "/nonexistent"});
  for (const auto& c : cases) {
    auto cfg = m->ParseCertificateConfigFromPEM(c.cert.pem);
    ASSERT_TRUE(cfg) << c.name << ": " << cfg.error().Message();
    EXPECT_EQ(cfg->type, c.type) << c.name;
    EXPECT_EQ(cfg->fingerprint, c.cert.fingerprint) << c.name;
    EXPECT_EQ(cfg->expiry, c.cert.notAfterMillis) << c.name;
  }
  auto cfg = m->ParseCertificateConfigFromPEM(root.pem);
  EXPECT_EQ(cfg->cn, "Root A");
  EXPECT_EQ(m->ParseCertificateConfigFromPEM(trusttest::Make({.cn = "", .ca = true}).pem)->cn, "");
}

TEST(TrustStoreParse, FirstBlockOnlyAndFailures) {
  auto a = trusttest::Root("First");
  auto b = trusttest::Root("Second");
  auto m =
      vek::cmdexec::certificate::NewManager(nullptr, nullptr, {.certificateFolder = "/nonexistent"});
  auto two = m->ParseCertificateConfigFromPEM("some text before\n" + a.pem + b.pem);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->fingerprint, a.fingerprint);

  // Any label is decoded; what is inside must be one certificate.
  std::string der64 = a.pem.substr(a.pem.find('\n') + 1);
  der64 = der64.substr(0, der64.find("-----END"));
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"", "invalid PEM block"},
      {"no block here", "invalid PEM block"},
      {"-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n", "invalid PEM block"},
      {"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", "failed to parse certificate: "},
      {"-----BEGIN PRIVATE KEY-----\nMAMCAQA=\n-----END PRIVATE KEY-----\n", "failed to parse certificate: "},
  };
  for (const auto& c : cases) {
    auto r = m->ParseCertificateConfigFromPEM(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Message().substr(0, c.error.size()), c.error) << c.text;
  }
  auto other =
      m->ParseCertificateConfigFromPEM("-----BEGIN TRUSTED THING-----\n" + der64 + "-----END TRUSTED THING-----\n");
  ASSERT_TRUE(other) << other.error().Message();
  EXPECT_EQ(other->fingerprint, a.fingerprint);
}

// ---- the manager ----

TEST_F(TrustStoreTest, InstallWritesTheWholeTextUnderTheCommonNameAndRefreshes) {
  testutil::ScopedUmask umask(0077);
  auto a = trusttest::Root("Org Root");
  auto b = trusttest::Root("Second");
  auto cfg = manager->ParseAndInstallSystemCertificate(ctx, a.pem + b.pem);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->cn, "Org Root");
  EXPECT_EQ(cfg->type, "root");
  EXPECT_EQ(entries(folder), std::set<std::string>{"Org Root.crt"});
  EXPECT_EQ(read(folder / "Org Root.crt"), a.pem + b.pem);
  EXPECT_EQ(modeOf(folder / "Org Root.crt"), 0600u);
  EXPECT_EQ(modeOf(folder), 0750u);
  EXPECT_EQ(entries(tmp.path()), (std::set<std::string>{"share", "os-release-debian"}))
      << "nothing is kept beside the folder";
  auto runs = executor->Runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].program, "update-ca-certificates");
  EXPECT_TRUE(runs[0].args.empty());

  // Elsewhere the other tool runs.
  makeManager(false);
  ASSERT_TRUE(manager->ParseAndInstallSystemCertificate(ctx, b.pem));
  EXPECT_EQ(executor->Runs().back().program, "update-ca-trust");
}

// A CA without a common name goes under its fingerprint; a second CA of one
// name replaces the first, and either record removes the one file.
TEST_F(TrustStoreTest, FileNamesAreTheCommonNameOrTheFingerprint) {
  auto oldRoot = trusttest::Root("Same Name CA");
  auto newRoot = trusttest::Root("Same Name CA");
  auto noName = trusttest::Make({.cn = "", .ca = true});
  for (auto* c : {&oldRoot, &newRoot, &noName}) ASSERT_TRUE(manager->ParseAndInstallSystemCertificate(ctx, c->pem));
  EXPECT_EQ(entries(folder), (std::set<std::string>{"Same Name CA.crt", noName.fingerprint + ".crt"}));
  EXPECT_EQ(read(folder / "Same Name CA.crt"), newRoot.pem) << "the last write wins";

  ASSERT_FALSE(manager->RemoveSystemCertificate(ctx, *manager->ParseCertificateConfigFromPEM(oldRoot.pem)));
  ASSERT_FALSE(manager->RemoveSystemCertificate(ctx, *manager->ParseCertificateConfigFromPEM(noName.pem)));
  EXPECT_TRUE(entries(folder).empty()) << testing::PrintToString(entries(folder));
  EXPECT_EQ(executor->Count(), 5u) << "one refresh per installed or removed file";
}

// Only names that are one file name inside the folder are used; one that
// holds a separator (or what no path or listing line can hold) is refused
// before anything is written or removed.
TEST_F(TrustStoreTest, NamesThatLeaveOneFileNameAreRefused) {
  const std::string names[] = {"a/b", "../x", "/abs", std::string("nul\0cn", 6), "new\nline"};
  fs::create_directories(folder);
  for (const auto& name : names) {
    auto c = trusttest::Root(name);
    auto r = manager->ParseAndInstallSystemCertificate(ctx, c.pem);
    EXPECT_FALSE(r) << "common name " << testing::PrintToString(name);
    // Unparsable text goes under the fallback name, which the same rule covers.
    EXPECT_TRUE(manager->InstallSystemCertificate(ctx, false, "not a certificate", name))
        << "fallback name " << testing::PrintToString(name);
    Config rm{.cn = name, .fingerprint = c.fingerprint, .expiry = 0, .type = "root"};
    EXPECT_TRUE(manager->RemoveSystemCertificate(ctx, rm)) << "removal of " << testing::PrintToString(name);
  }
  // The fingerprint of a record without a common name is held to it too.
  EXPECT_TRUE(manager->RemoveSystemCertificate(
      ctx, Config{.cn = "", .fingerprint = "../../etc/passwd", .expiry = 0, .type = "root"}));
  EXPECT_TRUE(entries(folder).empty());
  EXPECT_EQ(entries(tmp.path()), (std::set<std::string>{"share", "os-release-debian"}))
      << "nothing was written beside the folder";
  EXPECT_EQ(executor->Count(), 0u);

  // Dots without a separator stay inside the folder.
  for (const std::string name : {"..", "x..y"}) {
    auto c = trusttest::Root(name);
    ASSERT_TRUE(manager->ParseAndInstallSystemCertificate(ctx, c.pem)) << name;
    EXPECT_EQ(read(folder / (name + ".crt")), c.pem) << name;
    ASSERT_FALSE(manager->RemoveSystemCertificate(ctx, *manager->ParseCertificateConfigFromPEM(c.pem))) << name;
  }
  EXPECT_TRUE(entries(folder).empty());
}

TEST_F(TrustStoreTest, UnparsableTextGoesUnderTheFallbackOrASpareName) {
  ASSERT_FALSE(manager->InstallSystemCertificate(ctx, true, "opaque bundle", "corp-bundle"));
  EXPECT_EQ(read(folder / "corp-bundle.crt"), "opaque bundle");
  ASSERT_FALSE(manager->InstallSystemCertificate(ctx, true, "another", ""));
  auto names = entries(folder);
  ASSERT_EQ(names.size(), 2u);
  names.erase("corp-bundle.crt");
  EXPECT_TRUE(names.begin()->starts_with("velmora-")) << *names.begin();
  EXPECT_EQ(names.begin()->size(), std::string("velmora-").size() + 36 + 4);
  // Through ParseAndInstall a parse failure writes nothing.
  auto r = manager->ParseAndInstallSystemCertificate(ctx, "opaque bundle");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "error while parsing certificate, error : invalid PEM block");
  EXPECT_EQ(entries(folder).size(), 2u);
}

TEST_F(TrustStoreTest, RemovingAMissingFileIsNoErrorAndRunsNoRefresh) {
  vek::testutil::LogCapture log;
  auto a = trusttest::Root("Gone");
  auto cfg = manager->ParseAndInstallSystemCertificate(ctx, a.pem);
  ASSERT_TRUE(cfg);
  fs::remove(folder / "Gone.crt");
  auto never = trusttest::Root("Never installed");
  for (const auto& c : {*cfg, *manager->ParseCertificateConfigFromPEM(never.pem)}) {
    EXPECT_FALSE(manager->RemoveSystemCertificate(ctx, c));
  }
  EXPECT_EQ(executor->Count(), 1u) << "only the install refreshed";
  auto warn = log.With("certificate file not found");
  ASSERT_EQ(warn.size(), 2u);
  EXPECT_EQ(warn[0].value("certificate_path", ""), (folder / "Gone.crt").string());
  EXPECT_EQ(warn[0].value("level", ""), "warn");
}

// Removal goes by name, whoever wrote the file: an anchor that an earlier
// installation left is taken out by its record. Links in the folder are
// never followed: an install replaces a link of its name, a removal takes
// out the link itself.
TEST_F(TrustStoreTest, RemovalTakesTheNamedFileAndLinksAreNeverFollowed) {
  vek::testutil::LogCapture log;
  auto earlier = trusttest::Root("Org CA of an earlier installation");
  fs::create_directories(folder);
  std::ofstream(folder / "Org CA of an earlier installation.crt") << earlier.pem;
  ASSERT_FALSE(manager->RemoveSystemCertificate(ctx, *manager->ParseCertificateConfigFromPEM(earlier.pem)));
  EXPECT_TRUE(entries(folder).empty());
  auto removed = log.With("removed certificate file");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].value("certificate_path", ""), (folder / "Org CA of an earlier installation.crt").string());
  EXPECT_EQ(removed[0].value("level", ""), "info");
  EXPECT_EQ(executor->Count(), 1u);

  const fs::path outside = tmp.path() / "outside.crt";
  auto linked = trusttest::Root("Linked");
  std::ofstream(outside) << "outside\n";
  fs::create_symlink(outside, folder / "Linked.crt");
  ASSERT_TRUE(manager->ParseAndInstallSystemCertificate(ctx, linked.pem));
  EXPECT_FALSE(fs::is_symlink(folder / "Linked.crt"));
  EXPECT_EQ(read(folder / "Linked.crt"), linked.pem);
  EXPECT_EQ(modeOf(folder / "Linked.crt"), 0600u);
  EXPECT_EQ(read(outside), "outside\n");

  fs::remove(folder / "Linked.crt");
  fs::create_symlink(outside, folder / "Linked.crt");
  ASSERT_FALSE(manager->RemoveSystemCertificate(ctx, *manager->ParseCertificateConfigFromPEM(linked.pem)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "Linked.crt")));
  EXPECT_EQ(read(outside), "outside\n");
}

TEST_F(TrustStoreTest, RefreshAndRemovalFailures) {
  auto a = trusttest::Root("Refresh fails");
  executor->failRuns = {1};
  auto r = manager->ParseAndInstallSystemCertificate(ctx, a.pem);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("error while executing command: update-ca-certificates, error: "))
      << r.error().Message();
  EXPECT_EQ(read(folder / "Refresh fails.crt"), a.pem) << "the file stays";
  ASSERT_FALSE(manager->RemoveSystemCertificate(ctx, *manager->ParseCertificateConfigFromPEM(a.pem)));
  EXPECT_FALSE(fs::exists(folder / "Refresh fails.crt"));

  // A name that cannot be removed (a directory stands there).
  fs::create_directories(folder / "Busy.crt" / "inner");
  auto busy = manager->RemoveSystemCertificate(ctx, Config{.cn = "Busy", .fingerprint = "", .expiry = 0, .type = ""});
  ASSERT_TRUE(busy);
  EXPECT_TRUE(busy.Message().starts_with("failed to remove certificate: ")) << busy.Message();
  EXPECT_EQ(executor->Count(), 2u) << "no refresh after a failed removal";
}

// Installs from IPC tasks and the ITP service run side by side: each one's
// anchor is written whole and can be removed again.
TEST_F(TrustStoreTest, ConcurrentInstallsEachLeaveTheirFile) {
  std::vector<trusttest::Issued> certs;
  for (int i = 0; i < 8; ++i) certs.push_back(trusttest::Root("Parallel " + std::to_string(i)));
  std::vector<std::thread> threads;
  for (const auto& c : certs) {
    threads.emplace_back([&, pem = c.pem] { EXPECT_TRUE(manager->ParseAndInstallSystemCertificate(ctx, pem)); });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(entries(folder).size(), certs.size()) << testing::PrintToString(entries(folder));
  for (size_t i = 0; i < certs.size(); ++i) {
    EXPECT_EQ(read(folder / ("Parallel " + std::to_string(i) + ".crt")), certs[i].pem);
    EXPECT_FALSE(manager->RemoveSystemCertificate(ctx, *manager->ParseCertificateConfigFromPEM(certs[i].pem)));
  }
  EXPECT_TRUE(entries(folder).empty()) << testing::PrintToString(entries(folder));
}

// ---- the service ----

class TrustStoreServiceTest : public TrustStoreTest {
 protected:
  TrustStoreServiceTest() {
    admin = vek::config::NewAdminConfigManager((tmp.path() / "conf" / "vek-admind.json").string(),
                                               platform(tmp.path(), true));
    vek::config::AdminConfig cfg;
    cfg.helmDeckUrl = "https://deck.cloud.test";
    cfg.orgId = "org-1";
    EXPECT_FALSE(admin->SetConfig(cfg));
    service = vek::certificate::NewService(api, manager, admin);
  }
  std::shared_ptr<FakeCertificateAPI> api = std::make_shared<FakeCertificateAPI>();
  std::shared_ptr<vek::config::AdminConfigManager> admin;
  std::shared_ptr<vek::certificate::Service> service;
};

constexpr const char* kDeck = "https://deck.cloud.test";

TEST_F(TrustStoreServiceTest, InstallsRootsThenIntermediatesAndRollsBackOnAFailure) {
  auto r1 = trusttest::Root("R1"), r2 = trusttest::Root("R2"), r3 = trusttest::Root("R3");
  auto i1 = trusttest::Intermediate("I1", r1), i2 = trusttest::Intermediate("I2", r2);
  api->reply.intermediate_ca_certs = std::vector<std::string>{i1.pem, i2.pem};
  api->reply.root_ca_certs = std::vector<std::string>{r1.pem, r2.pem, r3.pem};
  auto ok = service->InstallSystemCertificates(ctx, kDeck, "org-1");
  ASSERT_TRUE(ok) << ok.error().Message();
  std::vector<std::string> got;
  for (auto& c : *ok) got.push_back(c.cn + "/" + c.type);
  EXPECT_EQ(got, (std::vector<std::string>{"R1/root", "R2/root", "R3/root", "I1/intermediate", "I2/intermediate"}));
  for (auto& c : *ok) ASSERT_FALSE(service->RemoveSystemCertificate(ctx, c));
  ASSERT_TRUE(entries(folder).empty());

  struct Case {
    const char* name;
    bool garbled;        // the second intermediate does not parse
    size_t failRefresh;  // else its refresh (run number) fails
    size_t refreshRuns;  // installs plus roll-back removals
    std::set<std::string> left;
  };
  const Case cases[] = {
      {"second intermediate does not parse", true, 0, 4 + 4, {}},
      // Its file was written and is not part of the roll-back: it stays.
      {"second intermediate's refresh fails", false, 5, 5 + 4, {"I2.crt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder);
    executor = std::make_shared<RecordingExecutor>();
    if (c.failRefresh) executor->failRuns = {c.failRefresh};
    makeManager(true);
    service = vek::certificate::NewService(api, manager, admin);
    api->reply.intermediate_ca_certs = std::vector<std::string>{
        i1.pem, c.garbled ? std::string("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n") : i2.pem};
    auto r = service->InstallSystemCertificates(ctx, kDeck, "org-1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "failed to install system certificates");
    EXPECT_EQ(entries(folder), c.left);
    EXPECT_EQ(executor->Count(), c.refreshRuns);
  }

  api->reply = {};
  auto empty = service->InstallSystemCertificates(ctx, kDeck, "org-1");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// The CA set comes from the console and organisation the caller names,
// whatever the settings hold (the desktop application asks before it
// registers the device), but never over plain HTTP.
TEST_F(TrustStoreServiceTest, CASetComesFromTheConsoleTheCallerNamesOverHTTPSOnly) {
  api->reply.root_ca_certs = std::vector<std::string>{trusttest::Root("R").pem};
  auto bare = vek::config::NewAdminConfigManager((tmp.path() / "bare.json").string(), platform(tmp.path(), true));
  auto unregistered = vek::certificate::NewService(api, manager, bare);
  struct Case {
    std::string url, org;
    bool allowed;
  };
  const Case cases[] = {
      {kDeck, "org-1", true},
      {"https://other-deck.cloud.test/v1", "org-2", true},
      {"HTTPS://Deck.Cloud.Test:8443", "", true},
      {"http://deck.cloud.test", "org-1", false},
      {"HTTP://deck.cloud.test", "org-1", false},
      {"ftp://deck.cloud.test", "org-1", false},
      {"deck.cloud.test", "org-1", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " " + c.org);
    for (auto* s : {&service, &unregistered}) {
      api->calls.clear();
      auto r = (*s)->InstallSystemCertificates(ctx, c.url, c.org);
      auto swg = (*s)->InstallSWGCertificate(ctx, c.url, c.org);
      EXPECT_EQ(bool(r), c.allowed);
      if (c.allowed) {
        ASSERT_EQ(api->calls.size(), 2u);
        EXPECT_EQ(api->calls[0], std::make_pair(c.url, c.org));
        EXPECT_EQ(api->calls[1], std::make_pair(c.url, c.org));
        EXPECT_FALSE(swg);
      } else {
        EXPECT_TRUE(api->calls.empty());
        EXPECT_TRUE(r.error().Is(vek::certificate::ErrManagementURLNotHTTPS));
        EXPECT_EQ(r.error().Message(), "error while fetching certs, error the management URL is not an https URL");
        EXPECT_EQ(swg, vek::certificate::ErrFailedToInstallSystemCertificate);
      }
    }
  }

  api->fail = errors::New("error fetching CA certs: 500");
  auto failed = service->InstallSystemCertificates(ctx, kDeck, "org-1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "error while fetching certs, error error fetching CA certs: 500");
}

TEST_F(TrustStoreServiceTest, URLFilteringCAsAreInstalledInTheirOrderAndRecorded) {
  vek::testutil::LogCapture log;
  auto root = trusttest::Root("SWG Root");
  auto inter = trusttest::Intermediate("SWG Intermediate", root);
  const auto interFile = (folder / "SWG Intermediate.crt").string();

  // No URL-filtering root: nothing is installed, the recorded list stays.
  const std::vector<Config> kept{{.cn = "Kept", .fingerprint = root.fingerprint, .expiry = 1, .type = "root"}};
  ASSERT_FALSE(admin->SetURLFilteringCertificates(kept));
  ASSERT_FALSE(service->InstallSWGCertificate(ctx, kDeck, "org-1"));
  EXPECT_TRUE(entries(folder).empty());
  EXPECT_EQ(admin->Get().urlFilteringCertificates, kept);
  EXPECT_EQ(executor->Count(), 0u);

  // Root, then the earlier copy of the intermediate is removed (none yet),
  // then the intermediate: both are recorded.
  api->reply.url_filtering_root_ca_cert = root.pem;
  api->reply.url_filtering_intermediate_ca_cert = inter.pem;
  ASSERT_FALSE(service->InstallSWGCertificate(ctx, kDeck, "org-1"));
  EXPECT_EQ(entries(folder), (std::set<std::string>{"SWG Root.crt", "SWG Intermediate.crt"}));
  auto recorded = admin->Get().urlFilteringCertificates;
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0].fingerprint, root.fingerprint);
  EXPECT_EQ(recorded[0].type, "root");
  EXPECT_EQ(recorded[1].fingerprint, inter.fingerprint);
  EXPECT_EQ(recorded[1].type, "intermediate");
  EXPECT_EQ(recorded[1].expiry, inter.notAfterMillis);
  EXPECT_EQ(executor->Count(), 2u);
  auto missing = log.With("certificate file not found");
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].value("certificate_path", ""), interFile);

  // A renewed set of the same names: the intermediate's earlier copy goes
  // first (its own refresh), then both files hold the new set.
  auto root2 = trusttest::Root("SWG Root");
  auto inter2 = trusttest::Intermediate("SWG Intermediate", root2);
  api->reply.url_filtering_root_ca_cert = root2.pem;
  api->reply.url_filtering_intermediate_ca_cert = inter2.pem;
  ASSERT_FALSE(service->InstallSWGCertificate(ctx, kDeck, "org-1"));
  EXPECT_EQ(executor->Count(), 2u + 3u);
  auto removed = log.With("removed certificate file");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].value("certificate_path", ""), interFile);
  EXPECT_EQ(read(folder / "SWG Root.crt"), root2.pem);
  EXPECT_EQ(read(interFile), inter2.pem);
  EXPECT_EQ(admin->Get().urlFilteringCertificates[1].fingerprint, inter2.fingerprint);

  // Unregistration removes every recorded one: the folder is empty again.
  for (const auto& c : admin->Get().urlFilteringCertificates) ASSERT_FALSE(service->RemoveSystemCertificate(ctx, c));
  EXPECT_TRUE(entries(folder).empty());

  auto err = service->RemoveSystemCertificate(
      ctx, Config{.cn = "../x", .fingerprint = root.fingerprint, .expiry = 0, .type = "root"});
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("error removing system certificate: ")) << err.Message();
  EXPECT_FALSE(service->SetCertificateSuppression(ctx, {{.tpHostname = "tp", .cn = "x", .orgName = "o"}}));
}

// Every failure is logged and reported as the one error; what was installed
// before it stays, and the recorded list changes only on success.
TEST_F(TrustStoreServiceTest, URLFilteringFailuresKeepWhatWasInstalled) {
  auto root = trusttest::Root("SWG Root");
  const std::string garbled = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  const std::vector<Config> kept{{.cn = "Kept", .fingerprint = root.fingerprint, .expiry = 1, .type = "root"}};
  ASSERT_FALSE(admin->SetURLFilteringCertificates(kept));
  struct Case {
    const char* name;
    std::string root, intermediate;
    errors::Error fetch;
    std::string logged;
    std::set<std::string> files;
  };
  const Case cases[] = {
      {"fetch fails", root.pem, "", errors::New("error fetching CA certs: 500"), "error while fetching ca certs", {}},
      {"root does not parse", garbled, "", {}, "failed to install url Filtering Certificate", {}},
      {"intermediate does not parse", root.pem, garbled, {}, "failed to install url Filtering Certificate",
       {"SWG Root.crt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vek::testutil::LogCapture log;
    fs::remove_all(folder);
    api->reply.url_filtering_root_ca_cert = c.root;
    api->reply.url_filtering_intermediate_ca_cert = c.intermediate;
    api->fail = c.fetch;
    EXPECT_EQ(service->InstallSWGCertificate(ctx, kDeck, "org-1"),
              vek::certificate::ErrFailedToInstallSystemCertificate);
    auto logged = log.With(c.logged);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].value("level", ""), "error");
    EXPECT_EQ(entries(folder), c.files);
    EXPECT_EQ(admin->Get().urlFilteringCertificates, kept);
  }
  api->fail = {};

  // The settings can no longer be written (their directory became a file):
  // the installed root stays in the store.
  vek::testutil::LogCapture log;
  api->reply.url_filtering_root_ca_cert = root.pem;
  api->reply.url_filtering_intermediate_ca_cert = "";
  fs::path conf = tmp.path() / "conf";
  fs::rename(conf, tmp.path() / "conf.moved");
  std::ofstream(conf) << "not a directory";
  EXPECT_EQ(service->InstallSWGCertificate(ctx, kDeck, "org-1"), vek::certificate::ErrFailedToInstallSystemCertificate);
  EXPECT_TRUE(log.Has("failed to update admin config"));
  EXPECT_EQ(entries(folder), std::set<std::string>{"SWG Root.crt"});
}

}  // namespace
