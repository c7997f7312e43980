// The control API's signature key: an 18-character text shared with the
// programs that call the API, kept in a root-only file.
#pragma once

#include <cstddef>
#include <string>

#include "base/errors/error.h"

namespace vek::wgs {

inline constexpr const char* kControlKeyPath = "/etc/korvathvek/vekwgs/control-api.key";
inline constexpr size_t kControlKeyLength = 18;

// Reads the key file at path; when it is missing, creates it (mode 0600,
// parent directories 0755) with `length` random letters and digits from the
// secure random source. The file appears whole or not at all, and of several
// programs that create it at once exactly one wins: every caller gets the
// same key. A file whose content is not `length` printable ASCII characters
// (a trailing line feed allowed) is refused. The key never reaches a log.
Result<std::string> LoadOrCreateKey(const std::string& path, size_t length);

// LoadOrCreateKey for the control API's key.
inline Result<std::string> LoadControlKey(const std::string& path = kControlKeyPath) {
  return LoadOrCreateKey(path, kControlKeyLength);
}

}  // namespace vek::wgs
