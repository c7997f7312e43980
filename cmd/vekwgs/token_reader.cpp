/*
 * Turns two files on disk into the user's proxy tokens. getToken has readKeyFromHardwareId decode
 * the key, then reads the token file, refuses plain JSON, and tries the standard decryption before
 * the v4 one. The decrypted text is unmarshalled into a private record whose strings are moved out
 * to the caller. The first step that fails ends the call with an error.
 */
#include "cmd/vekwgs/token_reader.h"

#include <unistd.h>

#include <cerrno>
#include <tuple>

#include "base/encoding/encoding.h"
#include "base/fileutil/fileutil.h"
#include "base/json/json.h"
#include "base/textlog/textlog.h"
#include "cmd/common/crypto/crypto.h"

namespace vek::wgs {
namespace {

// The part of the hardware-identity file this service takes.
struct hardwareID {
  std::string Key;
  std::string ID;
  std::string UpdaterID;
  static constexpr auto kFields = std::make_tuple(json::Field("key", &hardwareID::Key),
                                                  json::Field("id", &hardwareID::ID),
                                                  json::Field("updaterId", &hardwareID::UpdaterID));
};

struct tokenRecord {
  std::string Reporting;
  std::string Access;
  static constexpr auto kFields = std::make_tuple(json::Field("reporting", &tokenRecord::Reporting),
                                                  json::Field("access", &tokenRecord::Access));
};

}  // namespace

Result<std::string> readKeyFromHardwareId(const std::string& path) {
  auto data = fileutil::ReadFile(path);
  if (!data) return Fail(data.error());
  hardwareID hw;
  if (auto err = json::Unmarshal(*data, hw)) return Fail(err);
  auto key = encoding::DecodeBase64(hw.Key);
  if (!key) return Fail(key.error());
  // The length counts decoded bytes, so 32 bytes here come from 44 base64 characters in the file.
  if (key->size() != 32) return Fail(errors::New("invalid key length from hardware-id"));
  return key;
}

Result<ProxyTokens> getToken(const std::string& hardwareIdPath, const std::string& tokenPath) {
  auto key = readKeyFromHardwareId(hardwareIdPath);
  if (!key) return Fail(errors::Errorf("failed to read key from hardware id: {}", key.error()));

  auto data = fileutil::ReadFile(tokenPath);
  if (!data) return Fail(errors::Errorf("failed to read token file {}", data.error()));
  if (data->empty()) return Fail(errors::New("reporting token not present in the file"));

  // Only a JSON object counts as plain text; content that does not parse, or parses to another
  // kind of value, goes on to decryption. The file is removed before the error is returned, so the
  // exposed tokens do not stay on disk.
  if (auto plain = json::Parse(*data); plain && plain->is_object()) {
    if (::unlink(tokenPath.c_str()) != 0) return Fail(fileutil::SysError("remove", tokenPath, errno));
    return Fail(errors::New("error: plain text reporting token found"));
  }

  // Both decryption calls take the key as hex text, 64 characters for the 32 bytes, not as raw
  // bytes.
  const std::string keyHex = encoding::EncodeHex(*key);
  auto plaintext = crypto::Decrypt(*data, keyHex);
  if (!plaintext) {
    // The standard error is kept while v4 is tried, so that a double failure can report both
    // causes.
    auto legacy = crypto::DecryptV4(*data, keyHex);
    if (!legacy)
      return Fail(errors::Errorf("failed to decrypt reporting token (standard: {}, v4: {})", plaintext.error(),
                                 legacy.error()));
    textlog::Info("tokens file is legacy v4 format, path: %s", tokenPath);
    plaintext = std::move(legacy);
  }

  tokenRecord rec;
  if (auto err = json::Unmarshal(*plaintext, rec)) return Fail(errors::Errorf("failed to unmarshal token data {}", err));
  return ProxyTokens{std::move(rec.Reporting), std::move(rec.Access)};
}

}  // namespace vek::wgs
