// Reading the user's tokens for the local proxies: the administration
// service keeps them encrypted in /etc/korvathvek/tokens.json under the key
// of /etc/korvathvek/hardware-id. Nothing is cached; each call reads both
// files again.
#pragma once

#include <string>

#include "base/errors/error.h"

namespace vek::wgs {

inline constexpr const char* kHardwareIDPath = "/etc/korvathvek/hardware-id";
inline constexpr const char* kTokenFilePath = "/etc/korvathvek/tokens.json";

// Where the hardware identity and the token file are read.
struct TokenPaths {
  std::string hardwareIdPath = kHardwareIDPath;
  std::string tokenPath = kTokenFilePath;
};

struct ProxyTokens {
  std::string Reporting;
  std::string Access;
};

// The 32 key bytes of the hardware-identity file (its "key", standard
// base64). Read, JSON and base64 failures are returned as they are; any other
// length fails with "invalid key length from hardware-id".
Result<std::string> readKeyFromHardwareId(const std::string& path);

// Reads and decrypts the token file. Failures, in this order:
//   "failed to read key from hardware id: <cause>"
//   "failed to read token file <cause>"
//   "reporting token not present in the file"          (empty file)
//   "error: plain text reporting token found"          (the file is deleted;
//                                                       a failed deletion gives its own error)
//   "failed to decrypt reporting token (standard: <cause>, v4: <cause>)"
//   "failed to unmarshal token data <cause>"
// A file in the older (v4) layout is read and logged as such.
Result<ProxyTokens> getToken(const std::string& hardwareIdPath = kHardwareIDPath,
                             const std::string& tokenPath = kTokenFilePath);

}  // namespace vek::wgs
