// Cipher routines of the encrypted token file, random text and file hashing.
//
// The token cipher is AES-GCM (AES-256 with the 32-byte hardware key; 16- and
// 24-byte keys select AES-128 and AES-192) with a 12-byte nonce, a 16-byte tag
// and no additional data. The key is always handed in as hexadecimal text and
// decoded by each routine. Both programs that read the token file link these.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors/error.h"

namespace vek::crypto {

// Seals plaintext under a new random nonce and returns the standard base64
// (padded, no line feed) of nonce ‖ ciphertext ‖ tag. Failures, in this order:
//   "error in decoding key, err: ..."      key is not hexadecimal
//   "error in creating cipher, err: ..."   key is not 16, 24 or 32 bytes
//   "error in creating gcm, err: ..."
//   "error in generating nonce, err: ..."
Result<std::string> Encrypt(std::string_view plaintext, std::string_view keyHex);

// Opens the base64 of nonce ‖ ciphertext ‖ tag. Line breaks (CR, LF) in data
// are skipped. Failures, in this order:
//   "error in decoding key, err: ..."
//   "error in decoding base64 data, err: ..."
//   "error in creating cipher, err: ...", "error in creating gcm, err: ..."
//   "error in validating data length, err: data too short"   fewer than 12 bytes
//   "error in decrypting data, err: ..."   authentication failed (wrong key,
//                                          altered data, other layout)
Result<std::string> Decrypt(std::string_view data, std::string_view keyHex);

// Opens the older layout nonce ‖ tag ‖ ciphertext, with the same checks and
// texts as Decrypt except that fewer than 28 bytes are "data too short".
Result<std::string> DecryptV4(std::string_view data, std::string_view keyHex);

// Standard (padded) base64 decoding; failure: "error decoding : ...".
Result<std::string> DecodeBase64(std::string_view text);

// n bytes from the secure random source as standard base64; failure:
// "error generating random bytes: ...".
Result<std::string> RandomBytesBase64(size_t n);

// The SHA-256 of a regular file's content as 64 lower-case hex digits, read
// as a stream. The file is opened without blocking (a FIFO or a device never
// stalls the caller) and anything but a regular file is refused. Failures:
//   "error opening file \"<path>\": ..."        (path quoted with escapes)
//   "error getting hash for file \"<path>\": ..."
Result<std::string> SHA256OfFile(const std::string& path);

// One PEM block: its label ("CERTIFICATE", "PRIVATE KEY", ...) and its
// decoded bytes.
struct PEMBlock {
  std::string type;
  std::string der;
};

// The first PEM block of text, whatever its label; nullopt without one. The
// decoder's buffer is wiped before it is freed (the block may hold a key).
std::optional<PEMBlock> FirstPEMBlock(std::string_view text);

// The oldest queued OpenSSL error as "<what>: <reason>" (what alone when
// none is queued); the rest of the queue is dropped so that it cannot leak
// into a later call.
errors::Error OpenSSLError(const char* what);

}  // namespace vek::crypto
