// Token reading against files written with the administration service's
// cipher, in both the current and the older (v4) layout.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/context/context.h"
#include "base/encoding/encoding.h"
#include "cmd/vek-admind/config/token_manager.h"
#include "cmd/common/crypto/crypto.h"
#include "cmd/vekwgs/token_reader.h"
#include "tests/unit/test_util.h"

namespace {

namespace fs = std::filesystem;
using vek::wgs::getToken;
using vek::wgs::readKeyFromHardwareId;

void writeRaw(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// nonce ‖ ciphertext ‖ tag (current layout) to nonce ‖ tag ‖ ciphertext (v4).
std::string toV4Layout(const std::string& sealedBase64) {
  std::string raw = encoding::DecodeBase64(sealedBase64).value();
  const std::string nonce = raw.substr(0, 12);
  const std::string tag = raw.substr(raw.size() - 16);
  const std::string ct = raw.substr(12, raw.size() - 28);
  return encoding::EncodeBase64(nonce + tag + ct);
}

class TokenReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = std::string(32, '\0');
    for (size_t i = 0; i < key_.size(); ++i) key_[i] = static_cast<char>(i * 7 + 3);
    writeHardwareID(encoding::EncodeBase64(key_));
  }
  void writeHardwareID(const std::string& keyB64) {
    writeRaw(hwPath_, R"({"id":"device-1","key":")" + keyB64 + R"(","updaterId":"u-1","utilityId":"x"})");
  }
  std::string seal(const std::string& plaintext) {
    return vek::crypto::Encrypt(plaintext, encoding::EncodeHex(key_)).value();
  }

  testutil::TempDir dir_{"tokens"};
  std::string hwPath_ = (dir_.path() / "hardware-id").string();
  std::string tokPath_ = (dir_.path() / "tokens.json").string();
  std::string key_;
};

TEST_F(TokenReaderTest, ReadsBothLayouts) {
  const std::string record = R"({"reporting":"rep-tok","access":"acc-tok"})";
  struct Case {
    const char* name;
    std::string content;
  };
  const Case cases[] = {
      {"current", seal(record)},
      {"current with line feed", seal(record) + "\n"},
      {"v4", toV4Layout(seal(record))},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    writeRaw(tokPath_, tc.content);
    auto tokens = getToken(hwPath_, tokPath_);
    ASSERT_TRUE(tokens.has_value()) << tokens.error().Message();
    EXPECT_EQ(tokens->Reporting, "rep-tok");
    EXPECT_EQ(tokens->Access, "acc-tok");
    EXPECT_TRUE(fs::exists(tokPath_));
  }
}

TEST_F(TokenReaderTest, ReadsWhatTheAdministrationServiceStores) {
  auto store = vek::config::NewTokenManager(tokPath_, encoding::EncodeHex(key_));
  ASSERT_FALSE(store->SetReportingToken(context::Background(), "rep-from-admin"));
  ASSERT_FALSE(store->SetAccessToken(context::Background(), "acc-from-admin"));
  auto tokens = getToken(hwPath_, tokPath_);
  ASSERT_TRUE(tokens.has_value()) << tokens.error().Message();
  EXPECT_EQ(tokens->Reporting, "rep-from-admin");
  EXPECT_EQ(tokens->Access, "acc-from-admin");
}

TEST_F(TokenReaderTest, MissingAccessTokenIsNoError) {
  writeRaw(tokPath_, seal(R"({"reporting":"rep-only"})"));
  auto tokens = getToken(hwPath_, tokPath_);
  ASSERT_TRUE(tokens.has_value()) << tokens.error().Message();
  EXPECT_EQ(tokens->Reporting, "rep-only");
  EXPECT_EQ(tokens->Access, "");
}

TEST_F(TokenReaderTest, HardwareKeyMustBe32Bytes) {
  struct Case {
    const char* name;
    std::string file;  // hardware-id content
    std::string wantPrefix;
  };
  const Case cases[] = {
      {"16 bytes", R"({"key":")" + encoding::EncodeBase64(std::string(16, 'k')) + R"("})",
       "invalid key length from hardware-id"},
      {"33 bytes", R"({"key":")" + encoding::EncodeBase64(std::string(33, 'k')) + R"("})",
       "invalid key length from hardware-id"},
      {"no key", R"({"id":"x"})", "invalid key length from hardware-id"},
      {"not base64", R"({"key":"****"})", "illegal base64 data"},
      {"not JSON", "key=abc", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    writeRaw(hwPath_, tc.file);
    auto key = readKeyFromHardwareId(hwPath_);
    ASSERT_FALSE(key.has_value());
    EXPECT_TRUE(key.error().Message().starts_with(tc.wantPrefix)) << key.error().Message();

    writeRaw(tokPath_, seal(R"({"reporting":"r"})"));
    auto tokens = getToken(hwPath_, tokPath_);
    ASSERT_FALSE(tokens.has_value());
    EXPECT_EQ(tokens.error().Message(), "failed to read key from hardware id: " + key.error().Message());
  }
  auto key = readKeyFromHardwareId((dir_.path() / "absent").string());
  EXPECT_FALSE(key.has_value());
}

TEST_F(TokenReaderTest, PlainTextTokenFileIsDeleted) {
  writeRaw(tokPath_, R"({"reporting":"rep-tok","access":"acc-tok"})");
  auto first = getToken(hwPath_, tokPath_);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().Message(), "error: plain text reporting token found");
  EXPECT_FALSE(fs::exists(tokPath_));

  auto second = getToken(hwPath_, tokPath_);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().Message().starts_with("failed to read token file ")) << second.error().Message();
}

TEST_F(TokenReaderTest, TokenFileFailures) {
  std::string otherKey(32, 'z');
  struct Case {
    const char* name;
    std::string content;
    std::string wantPrefix;
  };
  const Case cases[] = {
      {"empty", "", "reporting token not present in the file"},
      {"other key", vek::crypto::Encrypt(R"({"reporting":"r"})", encoding::EncodeHex(otherKey)).value(),
       "failed to decrypt reporting token (standard: error in decrypting data"},
      {"garbage", "bm90IGEgdG9rZW4gZmlsZSBhdCBhbGwsIGp1c3QgdGV4dA==", "failed to decrypt reporting token (standard: "},
      {"plaintext not a record", seal("[1,2]"), "failed to unmarshal token data "},
      {"plaintext not JSON", seal("rep-tok"), "failed to unmarshal token data "},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    writeRaw(tokPath_, tc.content);
    auto tokens = getToken(hwPath_, tokPath_);
    ASSERT_FALSE(tokens.has_value());
    EXPECT_TRUE(tokens.error().Message().starts_with(tc.wantPrefix)) << tokens.error().Message();
    EXPECT_TRUE(fs::exists(tokPath_));
  }
}

}  // namespace
