// The PEM texts of the cloud's device-certificate reply (the certificate) and
// of the key, turned into client.p12: any input either fails cleanly or
// gives a PKCS#12 that opens again with its password and holds one key and
// one certificate. Input: certificate text, a NUL byte, key text.
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cmd/vek-admind/internal/zerotouch/p12.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t cut = in.find('\0');
  const std::string cert(in.substr(0, cut));
  const std::string key(cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1));
  auto p12 = vek::zerotouch::EncodeP12(cert, key, "fuzz-pass");
  if (!p12) {
    if (p12.error().Message().empty()) std::abort();
    return 0;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(p12->data());
  PKCS12* parsed = d2i_PKCS12(nullptr, &p, static_cast<long>(p12->size()));
  if (!parsed) std::abort();
  EVP_PKEY* pkey = nullptr;
  X509* x509 = nullptr;
  STACK_OF(X509)* ca = nullptr;
  if (PKCS12_parse(parsed, "fuzz-pass", &pkey, &x509, &ca) != 1 || !pkey || !x509) std::abort();
  if (ca && sk_X509_num(ca) != 0) std::abort();
  EVP_PKEY_free(pkey);
  X509_free(x509);
  sk_X509_pop_free(ca, X509_free);
  PKCS12_free(parsed);
  return 0;
}
