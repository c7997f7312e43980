// The shared transport of the control-API bindings, and the pieces of a call
// that the bindings share: the signed headers and the status check.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "cmd/vek-admind/httpclient/wgs/wgs.h"

namespace vek::wgs {
inline namespace admin {

// Header names (canonical form) to values.
using Header = std::map<std::string, std::string>;

// Date (IMF-fixdate of now, UTC) and Authorization (Signature keyId="KeyId",
// algorithm="hmac-sha256",headers="date",signature="<base64 HMAC-SHA-256 of
// "date: <Date>">). Failure: "error writing HMAC message: %w".
Result<Header> buildSignedHeaders(const std::string& key, std::chrono::system_clock::time_point now);

// Success for 2xx; else an Error with the decoded JSON reply, or the plain
// "unexpected status %d from %s: %s" when the body is not one.
errors::Error parseResponse(const context::Context& ctx, const std::string& path, int status,
                            const std::string& body);

struct Reply {
  int status = 0;
  std::string body;
};

class Client {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  explicit Client(ClientOptions options, Clock now = {});

  const ClientOptions& options() const { return options_; }

  // Signed headers for one request, with the key read from the key file
  // (once; created when missing). Failure: "error building signed headers: %w".
  Result<Header> SignedHeaders();

  // One request to base URL + path, bounded by requestTimeout and by ctx.
  // body, when given, goes as JSON. A failed handshake reads the published
  // certificate again and, when it changed, sends the request once more.
  Result<Reply> Do(const context::Context& ctx, const std::string& method, const std::string& path,
                   const std::optional<std::string>& body, const Header& headers);

 private:
  struct Pin {
    std::string pem;
    std::string publicKeyPin;  // "sha256//<base64>"
  };
  Result<Pin> pin(bool reread);
  Result<Reply> attempt(const context::Context& ctx, const Pin& pin, const std::string& method,
                        const std::string& path, const std::optional<std::string>& body, const Header& headers,
                        bool& handshakeFailed);

  ClientOptions options_;
  Clock now_;
  std::mutex mu_;  // guards key_ and pin_
  std::optional<std::string> key_;
  std::optional<Pin> pin_;
};

}  // namespace admin
}  // namespace vek::wgs
