// The PKCS#12 file of the staged client certificate.
#pragma once

#include <string>

#include "base/errors/error.h"

namespace vek::zerotouch {

// The DER of a PKCS#12 holding the key and the certificate of the first PEM
// block of certPEM and of keyPEM (no CA chain), protected by password with
// the algorithms older readers know: key bag and certificate bag encrypted
// with PBE-SHA1-3DES at 2048 iterations and 8-byte salts, integrity by
// HMAC-SHA-1 with one iteration. The key's block type picks its form:
// "PRIVATE KEY" PKCS #8, "EC PRIVATE KEY" SEC 1, "RSA PRIVATE KEY" PKCS #1.
// Failures: "invalid certificate PEM block", "failed to parse certificate:
// %w", and "error could not parse client certificate: %w" around "invalid
// private key PEM block", "failed to parse PKCS8 private key: %w", "failed
// to parse EC private key: %w", "failed to parse PKCS1 private key: %w",
// "unsupported private key type %q" or the encoder's failure (a key that
// does not belong to the certificate among them).
Result<std::string> EncodeP12(const std::string& certPEM, const std::string& keyPEM, const std::string& password);

}  // namespace vek::zerotouch
