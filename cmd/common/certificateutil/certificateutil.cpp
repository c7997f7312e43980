/*
 * Makes a fresh 2048-bit RSA key and a certificate request signed with it, and hands back the
 * request, the private key and the public key as PEM text. GenerateCSR drives the work:
 * BuildRequest fills in the subject and the alternative names and signs, then ToPEM writes the
 * three results through memory BIOs. OpenSSL objects sit in unique_ptr aliases, so an early return
 * frees them. Failures carry the text of OpenSSL's per-thread error queue.
 */
#include "cmd/common/certificateutil/certificateutil.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <memory>
#include <string_view>

#include "base/encoding/encoding.h"

namespace vek::certificateutil {

namespace {

// The error of the failed OpenSSL call: the queued reasons (emptied), or
// what when OpenSSL queued none.
errors::Error OpenSSLError(std::string_view what) {
  std::string msg;
  // ERR_get_error removes the oldest entry first, so the joined text runs from the first reason
  // queued to the last.
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!msg.empty()) msg += "; ";
    msg += buf;
  }
  return errors::New(msg.empty() ? std::string(what) : std::string(what) + ": " + msg);
}

using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using ReqPtr = std::unique_ptr<X509_REQ, Deleter<X509_REQ_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;
using NamePtr = std::unique_ptr<GENERAL_NAME, Deleter<GENERAL_NAME_free>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;

// Frees the elements as well as the stack. The wrapper exists because the pop_free call needs a
// second argument, while Deleter is given functions of one pointer.
void FreeExtensions(STACK_OF(X509_EXTENSION) * exts) { sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free); }
using ExtsPtr = std::unique_ptr<STACK_OF(X509_EXTENSION), Deleter<FreeExtensions>>;

// The URL alphabet without padding keeps '+', '/' and '=' out of the DNS name built from this:
// "AB" becomes "QUI", not "QUI=".
std::string encodeSerial(std::string_view serial) { return encoding::EncodeBase64(serial, encoding::Base64::kRawURL); }

bool IsIA5(std::string_view s) {
  // The unsigned type matters: as a signed char, a byte such as 0xc3 would be negative and pass
  // the test.
  for (unsigned char c : s) {
    if (c > 0x7f) return false;
  }
  return true;
}

// The 4 or 16 address bytes of text, or empty when it is no IP address. An
// IPv4-mapped IPv6 address is written in its 4-byte form.
std::string ParseIP(const std::string& text) {
  unsigned char buf[16];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 4);
  if (inet_pton(AF_INET6, text.c_str(), buf) != 1) return {};
  static constexpr unsigned char kV4Prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(kV4Prefix, kV4Prefix + 12, buf)) return std::string(reinterpret_cast<char*>(buf + 12), 4);
  return std::string(reinterpret_cast<char*>(buf), 16);
}

// For GEN_IPADD, value holds raw address bytes, which may well exceed 0x7f (192 is 0xc0), so only
// the other types get the IA5 check.
errors::Error AddName(GENERAL_NAMES* names, int type, std::string_view value) {
  if (type != GEN_IPADD && !IsIA5(value)) {
    return errors::Errorf("SAN {:?} cannot be encoded as an IA5String", value);
  }
  NamePtr name(GENERAL_NAME_new());
  ASN1_STRING* str = ASN1_STRING_type_new(type == GEN_IPADD ? V_ASN1_OCTET_STRING : V_ASN1_IA5STRING);
  if (!name || !str || ASN1_STRING_set(str, value.data(), static_cast<int>(value.size())) != 1) {
    // Until GENERAL_NAME_set0_value below hands str to name, it has no owner and must be freed
    // here; a null str is accepted.
    ASN1_STRING_free(str);
    return OpenSSLError("subject alternative name");
  }
  GENERAL_NAME_set0_value(name.get(), type, str);
  if (sk_GENERAL_NAME_push(names, name.get()) == 0) return OpenSSLError("subject alternative name");
  // The stack stored the pointer itself, so name must let go of it or it would be freed twice.
  // After a failed push, name still owns it.
  name.release();
  return {};
}

// The subject alternative names of props: DNS names, then e-mail addresses,
// then IP addresses, each kind in order of arrival.
Result<NamesPtr> SubjectAltNames(const CsrProps& props) {
  std::vector<std::string> dns, email, ip;
  if (!props.SerialNumber.empty()) dns.push_back("serial." + encodeSerial(props.SerialNumber));
  for (const auto& entry : props.SAN) {
    if (entry.find('@') != std::string::npos) {
      email.push_back(entry);
    } else if (std::string addr = ParseIP(entry); !addr.empty()) {
      ip.push_back(std::move(addr));
    } else {
      dns.push_back(entry);
    }
  }
  NamesPtr names(sk_GENERAL_NAME_new_null());
  if (!names) return Fail(OpenSSLError("subject alternative name"));
  for (const auto& [type, values] :
       {std::pair{GEN_DNS, &dns}, std::pair{GEN_EMAIL, &email}, std::pair{GEN_IPADD, &ip}}) {
    for (const auto& v : *values) {
      if (auto err = AddName(names.get(), type, v)) return Fail(err);
    }
  }
  return names;
}

errors::Error AddSubjectEntry(X509_NAME* subject, const char* field, const std::string& value) {
  // The value is read as UTF-8, and malformed text makes the call fail. The final -1 and 0 append
  // the entry as a component of its own, so the order of calls is the order in the subject.
  if (X509_NAME_add_entry_by_txt(subject, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.data()),
                                 static_cast<int>(value.size()), -1, 0) != 1) {
    return OpenSSLError(std::string("subject ") + field);
  }
  return {};
}

Result<ReqPtr> BuildRequest(EVP_PKEY* key, const CsrProps& props) {
  ReqPtr req(X509_REQ_new());
  if (!req || X509_REQ_set_version(req.get(), X509_REQ_VERSION_1) != 1) return Fail(OpenSSLError("new request"));

  // This pointer belongs to req: entries added through it land in the request directly, and it
  // must not be freed.
  X509_NAME* subject = X509_REQ_get_subject_name(req.get());
  if (!props.CN.empty()) {
    if (auto err = AddSubjectEntry(subject, "CN", props.CN)) return Fail(err);
  }
  if (!props.OU.empty()) {
    if (auto err = AddSubjectEntry(subject, "OU", props.OU)) return Fail(err);
  }

  auto names = SubjectAltNames(props);
  if (!names) return Fail(names.error());
  // Without names the extension is left out altogether, instead of being added empty.
  if (sk_GENERAL_NAME_num(names->get()) > 0) {
    // The 0 marks the extension as not critical.
    ExtPtr ext(X509V3_EXT_i2d(NID_subject_alt_name, 0, names->get()));
    ExtsPtr exts(sk_X509_EXTENSION_new_null());
    if (!ext || !exts || sk_X509_EXTENSION_push(exts.get(), ext.get()) == 0) {
      return Fail(OpenSSLError("subject alternative names"));
    }
    ext.release();
    // The extensions are encoded into the request, so exts keeps its stack and frees it on leaving
    // the block.
    if (X509_REQ_add_extensions(req.get(), exts.get()) != 1) return Fail(OpenSSLError("request extensions"));
  }

  if (X509_REQ_set_pubkey(req.get(), key) != 1) return Fail(OpenSSLError("request public key"));
  // Signing comes last because the signature covers the subject, extensions and public key set
  // above. Success returns the signature's length, not 1, hence the test for <= 0.
  if (X509_REQ_sign(req.get(), key, EVP_sha256()) <= 0) return Fail(OpenSSLError("sign request"));
  return req;
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // data points into the BIO's own buffer, so the text is copied out before the BIO is freed.
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

// The PEM text that write puts into a memory BIO.
template <class F>
Result<std::string> ToPEM(std::string_view what, F write) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) return Fail(OpenSSLError(what));
  return BioText(bio.get());
}

}  // namespace

Result<CsrBundle> certificateUtil::GenerateCSR(const context::Context& ctx, const CsrProps& props) {
  // Reasons left on this thread by earlier, unrelated calls would otherwise show up in the errors
  // reported below.
  ERR_clear_error();
  PKeyPtr key(EVP_RSA_gen(2048));
  if (!key) return Fail(errors::Errorf("failed to generate rsa key: {}", OpenSSLError("generate key")));

  auto req = BuildRequest(key.get(), props);
  if (!req) return Fail(errors::Errorf("failed to create certificate request: {}", req.error()));

  CsrBundle bundle;
  auto csr = ToPEM("encode request", [&](BIO* b) { return PEM_write_bio_X509_REQ(b, req->get()); });
  if (!csr) return Fail(errors::Errorf("failed to create certificate request: {}", csr.error()));
  bundle.CSR = std::move(*csr);

  auto priv = ToPEM("encode private key", [&](BIO* b) {
    // The traditional form is PKCS#1 for an RSA key ("BEGIN RSA PRIVATE KEY"), not PKCS#8; readers
    // of the bundle must expect that header. The null cipher and passphrase arguments leave it
    // unencrypted.
    return PEM_write_bio_PrivateKey_traditional(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  if (!priv) return Fail(errors::Errorf("failed to marshal rsa private key: {}", priv.error()));
  bundle.PrivateKey = std::move(*priv);

  // This writes the SubjectPublicKeyInfo form ("BEGIN PUBLIC KEY"), which names the algorithm
  // along with the key.
  auto pub = ToPEM("encode public key", [&](BIO* b) { return PEM_write_bio_PUBKEY(b, key.get()); });
  if (!pub) return Fail(errors::Errorf("failed to marshal pkix public key: {}", pub.error()));
  bundle.PublicKey = std::move(*pub);
  return bundle;
}

}  // namespace vek::certificateutil
