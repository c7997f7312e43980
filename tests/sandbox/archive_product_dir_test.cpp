// The diagnostic archive of the real product directory /etc/korvathvek, with
// the identity, token, MDM and key files that the other components write
// there: none of their secrets reaches the archive.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/exec/exec.h"
#include "cmd/common/keyfile/keyfile.h"
#include "cmd/vek-admind/config/hardware_id.h"
#include "cmd/vek-admind/config/token_manager.h"
#include "cmd/vek-admind/httpclient/velmora/velmora.h"
#include "cmd/vek-admind/internal/archive/archive.h"

namespace {

namespace fs = std::filesystem;

const fs::path kProduct = "/etc/korvathvek";

void WriteFile(const fs::path& p, const std::string& content, mode_t mode) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  ASSERT_EQ(chmod(p.c_str(), mode), 0) << p;
}

class NoLogURL final : public vek::velmora::LogsAPI {
 public:
  Result<vek::velmora::LogURLResponse> GetLogURL(const context::Context&) override {
    return Fail(errors::New("not expected"));
  }
};

class Capture final : public vek::velmora::ArchiveAPI {
 public:
  errors::Error Upload(const context::Context&, const std::string&, std::string archive) override {
    bytes = std::move(archive);
    return {};
  }
  std::string bytes;
};

Result<std::string> Tool(const std::string& program, const std::vector<std::string>& args) {
  auto out = exec::Run(context::Background(), program, args);
  if (!out) return Fail(out.error());
  return out->stdout_data;
}

TEST(ArchiveProductDir, SecretsOfTheProductDirectoryStayOut) {
  auto ctx = context::Background();
  auto hw = vek::config::NewHardwareIDConfigManager((kProduct / "hardware-id").string());
  ASSERT_FALSE(hw->Load());
  auto ids = hw->Get(ctx);
  ASSERT_TRUE(ids.has_value());
  std::shared_ptr<vek::config::TokenManager> tokens =
      vek::config::NewTokenManager((kProduct / "tokens.json").string(), ids->Key);
  const std::string token = "eyJhbGciOiJub25lIn0.eyJleHAiOjQxMDI0NDQ4MDB9.c2VjcmV0LXJlcG9ydGluZw";
  ASSERT_FALSE(tokens->SetReportingToken(ctx, token));
  auto controlKey = vek::keyfile::LoadControlAPIKey();
  ASSERT_TRUE(controlKey.has_value());

  const std::string deployKey = "deploy-key-3f9c1a";
  WriteFile(kProduct / "mdm-config.json", R"({"mdm_reporting_interval":60,"mdm_deploy_key":")" + deployKey + "\"}",
            0600);
  WriteFile(kProduct / "vek-admind.json", R"({"orgId":"org-1"})", 0644);
  WriteFile(kProduct / "vekwgs" / "vwgsconfig", R"({"bconfig":{}})", 0644);
  WriteFile(kProduct / "qel" / "ca.crt", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n", 0644);
  WriteFile(kProduct / "qel" / "client.key", "-----BEGIN RSA PRIVATE KEY-----\nUUVMS0VZ\n", 0600);
  // The login files are links into the user's configuration directory.
  WriteFile("/opt/testuser/.config/korvathvek/login-key.pem", "-----BEGIN PRIVATE KEY-----\nTE9HSU5LRVk=\n", 0600);
  fs::create_symlink("/opt/testuser/.config/korvathvek/login-key.pem", kProduct / "login-key.pem");
  // A copy of the login key left as a plain file under another name.
  WriteFile(kProduct / "backup" / "login.pem", "-----BEGIN PRIVATE KEY-----\nTE9HSU5LRVk=\n", 0600);

  auto capture = std::make_shared<Capture>();
  auto svc = vek::archive::NewService((kProduct / "archives").string(), kProduct.string(), tokens,
                                      std::make_shared<NoLogURL>(), capture);
  ASSERT_FALSE(svc->Upload(ctx, "https://uploads.example.test/put"));

  std::vector<fs::path> zips;
  for (const auto& e : fs::directory_iterator(kProduct / "archives")) zips.push_back(e.path());
  ASSERT_EQ(zips.size(), 1u);
  struct stat st {};
  ASSERT_EQ(stat(zips[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600);

  auto names = Tool("/usr/bin/unzip", {"-Z1", zips[0].string()});
  ASSERT_TRUE(names.has_value()) << names.error().Message();
  EXPECT_EQ(*names,
            "globalConfigDir/backup/\n"
            "globalConfigDir/qel/\n"
            "globalConfigDir/qel/ca.crt\n"
            "globalConfigDir/vek-admind.json\n"
            "globalConfigDir/vekwgs/\n"
            "globalConfigDir/vekwgs/vwgsconfig\n");
  auto content = Tool("/usr/bin/unzip", {"-p", zips[0].string()});
  ASSERT_TRUE(content.has_value());
  for (const std::string& secret : {token, *controlKey, deployKey, ids->Key, std::string("PRIVATE KEY")}) {
    EXPECT_EQ(content->find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(capture->bytes.size(), static_cast<size_t>(st.st_size));
}

}  // namespace
