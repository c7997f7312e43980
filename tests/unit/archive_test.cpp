#include "cmd/vek-admind/internal/archive/archive.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/exec/exec.h"
#include "cmd/vek-admind/config/token_manager.h"
#include "cmd/vek-admind/httpclient/velmora/velmora.h"
#include "cmd/vek-admind/logger/logger.h"
#include "tests/unit/test_util.h"

namespace {

namespace fs = std::filesystem;
namespace ar = vek::archive;
using testutil::Mode;
using testutil::ReadAll;
using testutil::TempDir;

class FakeTokens final : public vek::config::TokenManager {
 public:
  explicit FakeTokens(std::string reporting) : reporting_(std::move(reporting)) {}
  vek::config::Tokens GetTokens() const override { return {reporting_, ""}; }
  bool IsReportingTokenValid() const override { return !reporting_.empty(); }
  errors::Error Load() override { return {}; }
  void OnReportingTokenChanged(vek::config::TokenChangeCallback) override {}
  errors::Error SetAccessToken(const context::Context&, const std::string&) override { return {}; }
  errors::Error SetReportingToken(const context::Context&, const std::string&) override { return {}; }

 private:
  std::string reporting_;
};

class FakeLogs final : public vek::velmora::LogsAPI {
 public:
  Result<vek::velmora::LogURLResponse> GetLogURL(const context::Context&) override {
    ++calls;
    if (err) return Fail(err);
    return vek::velmora::LogURLResponse{url};
  }
  std::string url = "https://uploads.example.test/put?sig=1";
  errors::Error err;
  int calls = 0;
};

class FakeUploads final : public vek::velmora::ArchiveAPI {
 public:
  errors::Error Upload(const context::Context&, const std::string& u, std::string archive) override {
    url = u;
    bytes = std::move(archive);
    ++calls;
    return err;
  }
  std::string url;
  std::string bytes;
  errors::Error err;
  int calls = 0;
};

void Write(const fs::path& p, std::string_view text, mode_t mode = 0644) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  ASSERT_EQ(chmod(p.c_str(), mode), 0) << p;
}

// One entry as zipinfo lists it.
struct Entry {
  std::string perms;   // "-rw-r-----"
  std::string method;  // "defN" (or defX, defF, defS: Deflate), "stor"
  std::string time;    // yyyymmdd.hhmmss, local time
};

// The entries of the archive at p, read by zipinfo.
std::map<std::string, Entry> ZipEntries(const fs::path& p) {
  auto out = exec::Run(context::Background(), "/usr/bin/zipinfo", {"-T", p.string()});
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().Message());
  std::map<std::string, Entry> entries;
  if (!out) return entries;
  static const std::regex kLine(R"(^(\S{10})\s+\S+\s+unx\s+\d+\s+\S\S\s+(\S+)\s+(\d{8}\.\d{6})\s+(.+)$)");
  std::istringstream lines(out->stdout_data);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_match(line, m, kLine)) entries[m[4]] = Entry{m[1], m[2], m[3]};
  }
  return entries;
}

std::string Unzipped(const fs::path& archive, const std::string& entry) {
  auto out = exec::Run(context::Background(), "/usr/bin/unzip", {"-p", archive.string(), entry});
  EXPECT_TRUE(out.has_value()) << entry;
  return out ? out->stdout_data : "";
}

std::vector<std::string> ZipFiles(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".zip" && !e.is_directory()) names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(vek::logger::SetupLogger(false, log_.string(), (tmp_.path() / "n.log").string(),
                                          (tmp_.path() / "f.log").string(), (tmp_.path() / "a.log").string()));
    vek::logger::SetAllLoggersLevel(ctx_, vek::logger::Level::kDebug);
    fs::create_directories(product_);
  }
  void TearDown() override { vek::logger::SetAllLoggersLevel(ctx_, vek::logger::Level::kWarn); }

  std::shared_ptr<ar::Service> NewService(std::string token = "reporting-token") {
    return ar::NewService(archives_.string(), product_.string(), std::make_shared<FakeTokens>(std::move(token)), logs_,
                          uploads_);
  }
  // The only archive in archives/.
  fs::path OnlyArchive() {
    auto names = ZipFiles(archives_);
    EXPECT_EQ(names.size(), 1u);
    return names.empty() ? fs::path() : archives_ / names.back();
  }
  std::string Log() { return ReadAll(log_); }
  bool Logged(std::initializer_list<std::string_view> parts) { return testutil::HasLineWith(log_, parts); }

  context::Context ctx_ = context::Background();
  TempDir tmp_{"archive"};
  fs::path log_ = tmp_.path() / "vek-admind.log";
  fs::path product_ = tmp_.path() / "korvathvek";
  fs::path archives_ = product_ / "archives";
  std::shared_ptr<FakeLogs> logs_ = std::make_shared<FakeLogs>();
  std::shared_ptr<FakeUploads> uploads_ = std::make_shared<FakeUploads>();
};

// A product directory as a device holds it: settings and logs beside
// secrets, scratch space, links and special files.
TEST_F(ArchiveTest, PacksOnlyDirectoriesAndFilesThatHoldNoSecrets) {
  Write(product_ / "vek-admind.json", R"({"orgId":"o1"})", 0644);
  Write(product_ / "logs" / "vek-admind.log", "line one\nline two\n", 0640);
  Write(product_ / "vekwgs" / "vwgsconfig", "{}", 0600);
  Write(product_ / "vekwgs" / "cert.pem", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
  fs::create_directories(product_ / "ca");
  Write(product_ / "qel" / "ca.crt", "-----BEGIN CERTIFICATE-----\n");
  // Left out by name.
  Write(product_ / "tmp" / "install-state.dat", "deploy-key");
  Write(product_ / "archives" / "note.txt", "x");
  Write(product_ / "hardware-id", "{}", 0600);
  Write(product_ / "backup" / "hardware-id.bak", "{}", 0600);
  Write(product_ / "backup" / "settings.bak", "kept");
  Write(product_ / "tokens.json", "secret", 0600);
  Write(product_ / "client.p12", "p12", 0600);
  Write(product_ / "staged-config3.json", "{}", 0600);
  Write(product_ / "staged-config.json", "{}", 0600);
  Write(product_ / "vekwgs" / "alwayson_tunnel_config", "PrivateKey=x", 0600);
  Write(product_ / "vekwgs" / "control-api.key", "abcdefghijklmnopqr", 0600);
  Write(product_ / "mdm-config.json", R"({"mdm_deploy_key":"dk"})", 0600);
  Write(product_ / "qel" / "client.key", "-----BEGIN RSA PRIVATE KEY-----\n", 0600);
  // Left out by content: a private key under any name.
  Write(product_ / "notes" / "server.pem",
        "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n-----BEGIN PRIVATE KEY-----\nMIIE\n", 0600);
  // Links (to a file and to a directory outside) and a FIFO.
  Write(tmp_.path() / "home" / "login-key.pem", "-----BEGIN EC PRIVATE KEY-----\n", 0600);
  fs::create_symlink(tmp_.path() / "home" / "login-key.pem", product_ / "login-key.pem");
  fs::create_symlink(tmp_.path() / "home", product_ / "homelink");
  ASSERT_EQ(mkfifo((product_ / "pipe").c_str(), 0600), 0);
  // A known modification time.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (product_ / "vek-admind.json").c_str(), times, 0), 0);

  ASSERT_FALSE(NewService()->Upload(ctx_, "https://uploads.example.test/x"));

  fs::path zip = OnlyArchive();
  EXPECT_EQ(Mode(zip), 0600);
  auto entries = ZipEntries(zip);
  std::vector<std::string> names;
  for (const auto& [name, _] : entries) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "globalConfigDir/backup/",
                       "globalConfigDir/backup/settings.bak",
                       "globalConfigDir/ca/",
                       "globalConfigDir/logs/",
                       "globalConfigDir/logs/vek-admind.log",
                       "globalConfigDir/notes/",
                       "globalConfigDir/qel/",
                       "globalConfigDir/qel/ca.crt",
                       "globalConfigDir/vek-admind.json",
                       "globalConfigDir/vekwgs/",
                       "globalConfigDir/vekwgs/cert.pem",
                       "globalConfigDir/vekwgs/vwgsconfig",
                   }));
  EXPECT_EQ(entries["globalConfigDir/ca/"].method, "stor");
  EXPECT_EQ(entries["globalConfigDir/ca/"].perms, "drwxr-xr-x");
  EXPECT_TRUE(entries["globalConfigDir/logs/vek-admind.log"].method.starts_with("def"));  // Deflate, any level
  EXPECT_EQ(entries["globalConfigDir/logs/vek-admind.log"].perms, "-rw-r-----");
  EXPECT_EQ(entries["globalConfigDir/vekwgs/vwgsconfig"].perms, "-rw-------");
  // DOS times are local and have two-second steps; 1700000000 is even.
  time_t t = 1700000000;
  struct tm tm {};
  localtime_r(&t, &tm);
  char want[32];
  strftime(want, sizeof want, "%Y%m%d.%H%M%S", &tm);
  EXPECT_EQ(entries["globalConfigDir/vek-admind.json"].time, want);
  EXPECT_EQ(Unzipped(zip, "globalConfigDir/logs/vek-admind.log"), "line one\nline two\n");
  // The uploaded bytes are the archive's.
  EXPECT_EQ(uploads_->bytes, ReadAll(zip));
  EXPECT_EQ(uploads_->url, "https://uploads.example.test/x");
  EXPECT_EQ(logs_->calls, 0);
  EXPECT_TRUE(Logged({"excluding private key from archive", "notes/server.pem"})) << Log();
}

TEST_F(ArchiveTest, PrivateKeyBlocksAreFoundAnywhereInAFile) {
  struct Case {
    std::string content;
    bool key;
  };
  const Case cases[] = {
      {"-----BEGIN RSA PRIVATE KEY-----\nMII\n", true},
      {"-----BEGIN PRIVATE KEY-----\r\nMII\r\n", true},
      {"-----BEGIN ENCRYPTED PRIVATE KEY-----\n", true},
      {"log line\n-----BEGIN OPENSSH PRIVATE KEY-----\nb3Bl\n", true},
      {"-----BEGIN CERTIFICATE-----\nMII\n-----END CERTIFICATE-----\n", false},
      {"-----BEGIN PUBLIC KEY-----\n", false},
      {"a private key was rotated: PRIVATE KEY-----\n", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ar::internal::HoldsPrivateKey(c.content), c.key) << c.content;
}

TEST_F(ArchiveTest, NamesFollowTheUTCTimeWithMilliseconds) {
  using testutil::UTCTime;
  EXPECT_EQ(ar::internal::ArchiveName(UTCTime(2026, 12, 14, 9, 30, 5, 42)), "2026-12-14T093005.042Z.zip");
  EXPECT_EQ(ar::internal::ArchiveName(UTCTime(2027, 1, 2, 23, 59, 59, 0)), "2027-01-02T235959.000Z.zip");
  {
    testutil::ScopedTZ tz("Pacific/Kiritimati");  // the name never depends on the zone
    EXPECT_EQ(ar::internal::ArchiveName(UTCTime(2026, 12, 14, 23, 0, 0, 999)), "2026-12-14T230000.999Z.zip");
  }
}

TEST_F(ArchiveTest, PruningKeepsTheNewestFourBesidesTheNewArchive) {
  struct Case {
    int before;
    int removed;
  };
  for (const Case c : {Case{4, 0}, Case{5, 1}, Case{6, 2}}) {
    SCOPED_TRACE(c.before);
    fs::remove_all(archives_);
    std::vector<std::string> old;
    for (int i = 0; i < c.before; ++i) {
      old.push_back(fmt::format("2020-01-0{}T000000.000Z.zip", i + 1));
      Write(archives_ / old.back(), "old");
    }
    Write(archives_ / "notes.txt", "not an archive");
    fs::create_directories(archives_ / "dir.zip");

    ASSERT_FALSE(NewService()->Upload(ctx_, "https://uploads.example.test/x"));

    auto names = ZipFiles(archives_);
    ASSERT_EQ(names.size(), static_cast<size_t>(c.before - c.removed + 1));
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.end() - 1),
              std::vector<std::string>(old.begin() + c.removed, old.end()));
    EXPECT_TRUE(fs::exists(archives_ / "notes.txt"));
    EXPECT_TRUE(fs::is_directory(archives_ / "dir.zip"));
    for (int i = 0; i < c.removed; ++i) {
      EXPECT_TRUE(Logged({"\"removed old archive\"", "\"path\":\"" + (archives_ / old[i]).string() + "\""})) << Log();
    }
  }
}

TEST_F(ArchiveTest, ArchiveIsPrivateAndNeverWrittenThroughALink) {
  testutil::ScopedUmask mask(0);
  Write(product_ / "vek-admind.json", "{}");
  auto now = testutil::UTCTime(2026, 12, 14, 9, 30, 5, 42);
  fs::path outside = tmp_.path() / "outside";
  Write(outside, "untouched");
  fs::create_directories(archives_);
  fs::create_symlink(outside, archives_ / ar::internal::ArchiveName(now));

  auto path = ar::internal::Create(ctx_, archives_.string(), product_.string(), now);
  ASSERT_TRUE(path.has_value()) << path.error().Message();
  EXPECT_EQ(*path, (archives_ / "2026-12-14T093005.042Z.zip").string());
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(*path)));
  EXPECT_EQ(Mode(*path), 0600);
  EXPECT_EQ(ReadAll(outside), "untouched");
  EXPECT_EQ(ZipEntries(*path).count("globalConfigDir/vek-admind.json"), 1u);
}

TEST_F(ArchiveTest, ProductDirectoryWithNothingToPackGivesAValidEmptyArchive) {
  testutil::ScopedUmask mask(0);
  Write(product_ / "tokens.json", "secret");
  auto path = ar::internal::Create(ctx_, archives_.string(), product_.string(), std::chrono::system_clock::now());
  ASSERT_TRUE(path.has_value()) << path.error().Message();
  EXPECT_EQ(Mode(archives_), 0750);
  EXPECT_EQ(Mode(*path), 0600);
  auto out = exec::Run(ctx_, "/usr/bin/python3",
                       {"-c", "import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); print(len(z.namelist()))", *path});
  ASSERT_TRUE(out.has_value()) << (out ? "" : out.error().Message());
  EXPECT_EQ(out->stdout_data, "0\n");
}

TEST_F(ArchiveTest, UnreadableProductDirectoryFailsInsteadOfGivingAnEmptyArchive) {
  Write(tmp_.path() / "plain-file", "x");
  for (const fs::path& root : {tmp_.path() / "missing", tmp_.path() / "plain-file"}) {
    SCOPED_TRACE(root);
    auto svc = ar::NewService(archives_.string(), root.string(), std::make_shared<FakeTokens>("t"), logs_, uploads_);
    errors::Error err = svc->Upload(ctx_, "https://uploads.example.test/x");
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Message().starts_with("create archive: walk global config dir: open " + root.string() + ": "))
        << err.Message();
    EXPECT_EQ(uploads_->calls, 0);
  }
  EXPECT_TRUE(ZipFiles(archives_).empty());
}

// Root reads every directory, so the permission case runs as nobody in a
// child process.
TEST_F(ArchiveTest, DirectoryThatTheServiceMayNotReadFails) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to change user";
  ASSERT_EQ(chmod(tmp_.path().c_str(), 0711), 0);
  fs::path scratch = tmp_.path() / "scratch";
  fs::create_directories(scratch / "locked");
  ASSERT_EQ(chmod(scratch.c_str(), 0777), 0);
  ASSERT_EQ(chmod((scratch / "locked").c_str(), 0700), 0);
  Write(scratch / "locked" / "vek-admind.json", "{}");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    auto path = ar::internal::Create(context::Background(), (scratch / "archives").string(),
                                     (scratch / "locked").string(), std::chrono::system_clock::now());
    if (path) _exit(1);
    const std::string& msg = path.error().Message();
    _exit(msg == "walk global config dir: open " + (scratch / "locked").string() + ": Permission denied" ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: success reported, 2: another error, 3: no user change";
}

TEST_F(ArchiveTest, UploadOrderAndFailures) {
  Write(product_ / "vek-admind.json", "{}");

  // No token: nothing built.
  errors::Error err = NewService("")->Upload(ctx_, "");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "no reporting token");
  EXPECT_FALSE(fs::exists(archives_));
  EXPECT_EQ(logs_->calls, 0);

  // No URL: the cloud gives one; its failure leaves the archive built.
  errors::Error boom = errors::New("boom");
  logs_->err = boom;
  err = NewService()->Upload(ctx_, "");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "get log url: boom");
  EXPECT_TRUE(err.Is(boom));
  EXPECT_EQ(ZipFiles(archives_).size(), 1u);
  EXPECT_EQ(uploads_->calls, 0);

  logs_->err = {};
  std::this_thread::sleep_for(std::chrono::milliseconds(2));  // names differ by the millisecond
  ASSERT_FALSE(NewService()->Upload(ctx_, ""));
  EXPECT_EQ(uploads_->url, logs_->url);
  EXPECT_EQ(uploads_->bytes, ReadAll(archives_ / ZipFiles(archives_).back()));

  // A failed upload is reported around its cause; the archive stays.
  errors::Error refused = errors::New("status 403");
  uploads_->err = refused;
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  err = NewService()->Upload(ctx_, "https://uploads.example.test/x");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "upload archive: status 403");
  EXPECT_TRUE(err.Is(refused));
  EXPECT_EQ(ZipFiles(archives_).size(), 3u);
}

}  // namespace
