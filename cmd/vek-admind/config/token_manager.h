// The token store: the device's reporting token (a JWT standing for the
// registered device) and the user's access token, kept in memory and
// encrypted at rest with the hardware key (see cmd/common/crypto).
//
// The file holds the base64 of nonce ‖ ciphertext ‖ tag of the compact JSON
// {"reporting":"...","access":"..."}; the older layout nonce ‖ tag ‖
// ciphertext is still read and rewritten in the current one while the
// reporting token is valid. The file is 0600 after every write. Tokens never
// reach a log; only the file's path does.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "base/json/json.h"

namespace vek::config {

struct Tokens {
  std::string reporting;
  std::string access;
  static constexpr auto kFields =
      std::make_tuple(json::Field("reporting", &Tokens::reporting), json::Field("access", &Tokens::access));
  friend bool operator==(const Tokens&, const Tokens&) = default;
};

// Runs after a token was stored, on a thread of its own, with the context of
// the call that stored it.
using TokenChangeCallback = std::function<void(const context::Context&)>;

class TokenManager {
 public:
  virtual ~TokenManager() = default;

  // A copy of the tokens in memory.
  virtual Tokens GetTokens() const = 0;
  // True while the reporting token decodes and its "exp" lies in the future.
  virtual bool IsReportingTokenValid() const = 0;
  // Reads the file. A missing or empty file gives no tokens and no error; a
  // file holding plain JSON (an object or null) is deleted and gives no
  // tokens. Errors: "error reading store, err: ...", "error decrypting tokens
  // (standard: ..., v4: ...)" (the file stays in place: the next store writes
  // over it, which fails as long as the key is missing),
  // "error unmarshalling tokens, err: ..." (the file is kept aside).
  virtual errors::Error Load() = 0;
  // Adds a callback; callbacks run in the order they were added.
  virtual void OnReportingTokenChanged(TokenChangeCallback callback) = 0;
  // Stores a new access token; the current one again is a no-op. On failure
  // the tokens in memory stay as they were. Each successful store starts the
  // callbacks once, without waiting for them.
  virtual errors::Error SetAccessToken(const context::Context& ctx, const std::string& token) = 0;
  // Stores the reporting token and starts the callbacks, also when the token
  // is the current one.
  virtual errors::Error SetReportingToken(const context::Context& ctx, const std::string& token) = 0;
};

// A token store for the file at path, encrypted with keyHex (the hardware
// key as 64 lower-case hex digits). Nothing is read until Load.
std::unique_ptr<TokenManager> NewTokenManager(std::string path, std::string keyHex);

}  // namespace vek::config
