// The migration between the real directories: an older installation built
// at /etc/velmoraapp, copied into the product directory /etc/korvathvek.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/context/context.h"
#include "cmd/vek-admind/internal/transfer/transfer.h"

namespace {

namespace fs = std::filesystem;

const fs::path kOld = "/etc/velmoraapp";
const fs::path kProduct = "/etc/korvathvek";

void WriteFile(const fs::path& p, const std::string& content, mode_t mode) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  ASSERT_EQ(chmod(p.c_str(), mode), 0) << p;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

mode_t Mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// What an older installation leaves: settings, identity and token files,
// logs, the login links, its tunnel service's directory and scratch space.
void BuildOldInstallation() {
  WriteFile(kOld / "vek-admind.json", R"({"orgId":"org-1"})", 0644);
  WriteFile(kOld / "hardware-id", R"({"id":"aWQ="})", 0600);
  WriteFile(kOld / "tokens.json", "encrypted", 0600);
  WriteFile(kOld / "logs" / "vek-admind.log", "old log\n", 0644);
  WriteFile(kOld / "tmp" / "install-state.dat", "deploy", 0600);
  WriteFile(kOld / "velmorawgs" / "vwgsconfig", "{}", 0644);
  WriteFile("/opt/testuser/.config/velmoraapp/login-cert.pem", "-----BEGIN CERTIFICATE-----\n", 0644);
  fs::create_symlink("/opt/testuser/.config/velmoraapp/login-cert.pem", kOld / "login-cert.pem");
  ASSERT_EQ(mkfifo((kOld / "logs" / "pipe").c_str(), 0600), 0);
}

TEST(TransferFixedPaths, OlderInstallationIsCopiedOnce) {
  BuildOldInstallation();
  WriteFile(kProduct / "vek-admind.json", R"({"orgId":"new"})", 0600);  // the new product's own settings file
  auto svc = vek::transfer::NewService();
  auto ctx = context::Background();

  ASSERT_FALSE(svc->DoTransfer(ctx));

  EXPECT_EQ(ReadFile(kProduct / "vek-admind.json"), R"({"orgId":"org-1"})");
  EXPECT_EQ(Mode(kProduct / "vek-admind.json"), 0600);
  EXPECT_EQ(Mode(kProduct / "hardware-id"), 0600);
  EXPECT_EQ(ReadFile(kProduct / "logs" / "vek-admind.log"), "old log\n");
  EXPECT_EQ(fs::read_symlink(kProduct / "login-cert.pem"), "/opt/testuser/.config/velmoraapp/login-cert.pem");
  EXPECT_FALSE(fs::exists(fs::symlink_status(kProduct / "tmp")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(kProduct / "velmorawgs")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(kProduct / "logs" / "pipe")));
  std::string marker = ReadFile(kOld / ".migrated");
  EXPECT_TRUE(marker.starts_with("migrated: ")) << marker;
  EXPECT_EQ(Mode(kOld / ".migrated"), 0666);

  // Once marked, a new request copies nothing again.
  WriteFile(kProduct / "vek-admind.json", R"({"orgId":"changed since"})", 0600);
  ASSERT_FALSE(svc->DoTransfer(ctx));
  EXPECT_EQ(ReadFile(kProduct / "vek-admind.json"), R"({"orgId":"changed since"})");
  EXPECT_EQ(ReadFile(kOld / ".migrated"), marker);
}

}  // namespace
