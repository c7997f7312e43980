/*
 * Turns a PEM certificate and a PEM private key into one password-protected PKCS#12 in DER.
 * EncodeP12 parses the certificate, then the key, whose block type selects the decoder, and only
 * then lets OpenSSL build the bags and add the MAC. OpenSSL keeps its errors in a queue per
 * thread, so the helpers empty it after probes whose failure is expected; otherwise a later
 * message could name the wrong cause. Owning pointers free the OpenSSL objects on the early
 * returns.
 */
#include "cmd/vek-admind/internal/zerotouch/p12.h"

#include <openssl/bio.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <climits>
#include <memory>
#include <optional>
#include <string_view>

#include "base/json/json.h"
#include "cmd/common/certificateutil/certificateutil.h"
#include "cmd/common/crypto/crypto.h"

namespace vek::zerotouch {

namespace {

using certificateutil::Deleter;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using P12Ptr = std::unique_ptr<PKCS12, Deleter<PKCS12_free>>;
using DecoderPtr = std::unique_ptr<OSSL_DECODER_CTX, Deleter<OSSL_DECODER_CTX_free>>;

constexpr int kPBE = NID_pbe_WithSHA1And3_Key_TripleDES_CBC;
constexpr int kIterations = 2048;
// Covers the MAC alone; the encryption of the bags uses kIterations.
constexpr int kMACIterations = 1;
constexpr int kMACSaltLength = 8;

Result<X509Ptr> parseCertificate(const std::string& certPEM) {
  auto block = crypto::FirstPEMBlock(certPEM);
  if (!block) return Fail(errors::New("invalid certificate PEM block"));
  const auto* p = reinterpret_cast<const unsigned char*>(block->der.data());
  const auto* end = p + block->der.size();
  // d2i_X509 moves p past what it has read, so p short of end means extra bytes after the
  // certificate inside the same block.
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(block->der.size())));
  if (!cert) return Fail(errors::Errorf("failed to parse certificate: {}", crypto::OpenSSLError("x509")));
  if (p != end) return Fail(errors::New("failed to parse certificate: x509: trailing data"));
  return cert;
}

using P8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO_free>>;

// der as a whole PKCS #8 PrivateKeyInfo, or null.
P8Ptr pkcs8(const std::string& der) {
  // Serves both as the decoder for "PRIVATE KEY" blocks and as a probe in decodeTypeSpecific,
  // where null is the wanted answer. That is why a failure leaves no entry in the error queue.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  P8Ptr p8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  if (p8 && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) p8.reset();
  ERR_clear_error();
  return p8;
}

// The key of a PKCS #8 PrivateKeyInfo, of any type.
Result<PKeyPtr> decodePKCS8(const std::string& der) {
  P8Ptr p8 = pkcs8(der);
  if (!p8) return Fail(errors::New("asn1: structure error"));
  PKeyPtr key(EVP_PKCS82PKEY(p8.get()));
  if (!key) return Fail(crypto::OpenSSLError("x509: unknown private key type"));
  return key;
}

// The key in der in the type-specific DER form of keyType ("RSA": PKCS #1,
// "EC": SEC 1). OpenSSL's decoders fall back to PKCS #8, which a block of
// such a type must not hold.
Result<PKeyPtr> decodeTypeSpecific(const std::string& der, const char* keyType) {
  // Without this test, PKCS #8 bytes under an "EC PRIVATE KEY" label would be accepted through the
  // decoder's fallback.
  if (pkcs8(der)) return Fail(errors::New("asn1: structure error: PKCS #8 data in a key of one type"));
  const char* structure = "type-specific";
  // The decoder context keeps the address of this variable and fills it during
  // OSSL_DECODER_from_data, so it has to stay in scope until then.
  EVP_PKEY* key = nullptr;
  DecoderPtr dctx(
      OSSL_DECODER_CTX_new_for_pkey(&key, "DER", structure, keyType, EVP_PKEY_KEYPAIR, nullptr, nullptr));
  if (!dctx) return Fail(crypto::OpenSSLError("decoder"));
  // Never ask for a pass phrase (OpenSSL would prompt on the terminal).
  OSSL_DECODER_CTX_set_passphrase_cb(
      dctx.get(), [](char*, size_t, size_t*, const OSSL_PARAM*, void*) { return 0; }, nullptr);
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  size_t left = der.size();
  if (OSSL_DECODER_from_data(dctx.get(), &p, &left) != 1 || key == nullptr) {
    // A key may have been set although decoding failed; freeing null does nothing, so both cases
    // are covered.
    EVP_PKEY_free(key);
    return Fail(crypto::OpenSSLError("asn1: structure error"));
  }
  PKeyPtr out(key);
  ERR_clear_error();
  // OSSL_DECODER_from_data lowers left by what it consumed: a 121-byte key in a 125-byte block
  // leaves 4, and the key is refused.
  if (left != 0) return Fail(errors::New("asn1: trailing data"));
  return out;
}

Result<PKeyPtr> parseKey(const std::string& keyPEM) {
  auto block = crypto::FirstPEMBlock(keyPEM);
  if (!block) return Fail(errors::New("invalid private key PEM block"));
  Result<PKeyPtr> key;
  if (block->type == "PRIVATE KEY") {
    key = decodePKCS8(block->der);
    if (!key) return Fail(errors::Errorf("failed to parse PKCS8 private key: {}", key.error()));
  } else if (block->type == "EC PRIVATE KEY") {
    key = decodeTypeSpecific(block->der, "EC");
    if (!key) return Fail(errors::Errorf("failed to parse EC private key: {}", key.error()));
  } else if (block->type == "RSA PRIVATE KEY") {
    key = decodeTypeSpecific(block->der, "RSA");
    if (!key) return Fail(errors::Errorf("failed to parse PKCS1 private key: {}", key.error()));
  } else {
    // An encrypted key, with block type "ENCRYPTED PRIVATE KEY", ends here as well, since there is
    // no pass phrase to open it with. The type comes from the input, so it is quoted before it
    // goes into the message.
    std::string quoted;
    json::AppendQuoted(quoted, block->type);
    return Fail(errors::Errorf("unsupported private key type {}", quoted));
  }
  return key;
}

}  // namespace

Result<std::string> EncodeP12(const std::string& certPEM, const std::string& keyPEM, const std::string& password) {
  auto cert = parseCertificate(certPEM);
  if (!cert) return Fail(cert.error());
  auto key = parseKey(keyPEM);
  if (!key) return Fail(errors::Errorf("error could not parse client certificate: {}", key.error()));

  // Drops entries left by earlier calls, so that a failure below is reported with its own cause.
  ERR_clear_error();
  // No MAC from PKCS12_create (its default digest is SHA-256), then the
  // HMAC-SHA-1 one with an 8-byte salt.
  P12Ptr p12(
      PKCS12_create(password.c_str(), nullptr, key->get(), cert->get(), nullptr, kPBE, kPBE, kIterations, -1, 0));
  // The null salt makes OpenSSL draw kMACSaltLength random bytes, so two runs over the same input
  // give different files. The -1 lets it measure the password as a C string, as PKCS12_create
  // does; bags and MAC must share one password or a reader could not open both.
  if (!p12 || PKCS12_set_mac(p12.get(), password.c_str(), -1, nullptr, kMACSaltLength, kMACIterations,
                             EVP_sha1()) != 1) {
    return Fail(errors::Errorf("error could not parse client certificate: {}",
                               crypto::OpenSSLError("pkcs12: encode")));
  }
  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the buffer itself and passes ownership on, hence the copy
  // into out and the OPENSSL_free after it.
  const int len = i2d_PKCS12(p12.get(), &der);
  if (len <= 0) {
    return Fail(errors::Errorf("error could not parse client certificate: {}",
                               crypto::OpenSSLError("pkcs12: encode")));
  }
  std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

}  // namespace vek::zerotouch
