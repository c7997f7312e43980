// The HTTP-signature check that runs first in every control API handler
// (schemes hmac-sha256 and hmac-sha1).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors/error.h"

namespace vek::wgs {

// A request's header fields as received (names in any case, in order).
using Headers = std::vector<std::pair<std::string, std::string>>;

// The largest distance between a request's Date and the clock.
inline constexpr std::chrono::minutes kMaxDateSkew{5};

struct SignatureParams {
  std::string keyId;
  std::string algorithm;             // "hmac-sha1" or "hmac-sha256"
  std::vector<std::string> headers;  // lower case, in the listed order
  std::string signature;             // base64
};

// Finds the signature (the "Signature" header, else "Authorization" without a
// leading "Signature ") and parses its parameters. Failures: "No Signature
// header found in request", "Unexpected key in signature '<name>'", "Unknown
// Algorithm", "Missing signature", "Missing keyId", "Missing algorithm".
Result<SignatureParams> parseSignature(const Headers& headers);

// The text the signature covers: one line per listed header, joined by line
// feeds. A listed header that the request lacks or has empty is an error.
Result<std::string> signingString(const SignatureParams& params, std::string_view method, std::string_view target,
                                  const Headers& headers);

// The outcome of the check: status 0 lets the handler go on; otherwise the
// handler replies with status and a JsonErrResponse of code and description
// and does nothing else.
struct SignatureOutcome {
  int status = 0;
  int64_t code = 0;
  std::string description;
  std::string why;  // the cause that the failure's log entry names
  bool ok() const { return status == 0; }
};

// Checks one request, logging nothing: method as received, target the
// request URI (encoded path and "?query"), key the control API's signature
// key, now the clock. No or unparsable signature: 400/1002 with the parser's
// text. A signature that does not verify, a "headers" list without "date",
// or a Date that is not an HTTP date or lies more than kMaxDateSkew away from
// now: 403/1002.
SignatureOutcome checkSignature(std::string_view method, std::string_view target, const Headers& headers,
                                std::string_view key,
                                std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Logs a failed outcome at error level ("Signature retrieval failed, err:..."
// for 400, "Signature verification failed, err:..." for 403), once an
// episode (PerEpisode in logging.h): anyone can send such requests. The key
// is never logged.
void logSignatureFailure(const SignatureOutcome& out);

// checkSignature, then logSignatureFailure.
SignatureOutcome validateSignature(std::string_view method, std::string_view target, const Headers& headers,
                                   std::string_view key,
                                   std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// An IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT") as an instant.
Result<std::chrono::system_clock::time_point> parseHTTPDate(std::string_view text);

}  // namespace vek::wgs
