// Certificates made in memory for the trust-store tests: roots with and
// without key identifiers, intermediates, end-entity certificates and
// subjects whose common name holds any bytes.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>

namespace trusttest {

using KeyPtr = std::shared_ptr<EVP_PKEY>;
using CertPtr = std::shared_ptr<X509>;

struct Issued {
  CertPtr cert;
  KeyPtr key;
  std::string pem;
  std::string fingerprint;  // SHA-1 of the DER, lower-case hex
  int64_t notAfterMillis = 0;
};

struct CertSpec {
  std::string cn;        // any bytes; empty: no common name at all
  bool ca = false;       // basic constraints with cA (none at all for an end entity)
  bool keyIDs = true;    // subject key identifier (and, when issued, the issuer's as authority key identifier)
  bool selfAKI = false;  // a self-signed CA that names its own key as authority key identifier
  const Issued* issuer = nullptr;  // nullptr: self-signed
  long days = 30;
};

inline void must(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

inline std::string hexOf(const unsigned char* p, unsigned n) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += d[p[i] >> 4];
    out += d[p[i] & 15];
  }
  return out;
}

inline void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  must(ext != nullptr, "extension");
  must(X509_add_ext(cert, ext, -1) == 1, "add extension");
  X509_EXTENSION_free(ext);
}

inline Issued Make(const CertSpec& spec) {
  Issued out;
  out.key = KeyPtr(EVP_EC_gen("P-256"), EVP_PKEY_free);
  must(out.key != nullptr, "key");
  out.cert = CertPtr(X509_new(), X509_free);
  X509* c = out.cert.get();
  static long serial = 1000;
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), ++serial);
  X509_gmtime_adj(X509_getm_notBefore(c), -60);
  X509_gmtime_adj(X509_getm_notAfter(c), spec.days * 86400);
  X509_NAME* name = X509_get_subject_name(c);
  if (!spec.cn.empty()) {
    must(X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(spec.cn.data()),
                                    static_cast<int>(spec.cn.size()), -1, 0) == 1,
         "common name");
  }
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Trust Test"), -1, -1, 0);
  X509* issuerCert = spec.issuer ? spec.issuer->cert.get() : c;
  EVP_PKEY* signKey = spec.issuer ? spec.issuer->key.get() : out.key.get();
  X509_set_issuer_name(c, X509_get_subject_name(issuerCert));
  X509_set_pubkey(c, out.key.get());
  if (spec.ca) addExt(c, issuerCert, NID_basic_constraints, "critical,CA:TRUE");
  if (spec.keyIDs) {
    addExt(c, issuerCert, NID_subject_key_identifier, "hash");
    if (spec.issuer || spec.selfAKI) addExt(c, issuerCert, NID_authority_key_identifier, "keyid:always");
  }
  must(X509_sign(c, signKey, EVP_sha256()) > 0, "sign");

  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(bio.get(), c);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  out.pem.assign(data, static_cast<size_t>(n));
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned mdLen = 0;
  must(X509_digest(c, EVP_sha1(), md, &mdLen) == 1, "digest");
  out.fingerprint = hexOf(md, mdLen);
  struct tm tm {};
  must(ASN1_TIME_to_tm(X509_get0_notAfter(c), &tm) == 1, "not after");
  out.notAfterMillis = static_cast<int64_t>(timegm(&tm)) * 1000;
  return out;
}

inline Issued Root(const std::string& cn) { return Make({.cn = cn, .ca = true}); }
inline Issued Intermediate(const std::string& cn, const Issued& issuer) {
  return Make({.cn = cn, .ca = true, .issuer = &issuer});
}
inline Issued Leaf(const std::string& cn, const Issued& issuer) { return Make({.cn = cn, .issuer = &issuer}); }

}  // namespace trusttest
