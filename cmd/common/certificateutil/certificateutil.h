// Certificate signing requests for the device: a new RSA key pair and a
// PKCS #10 request signed with it.
#pragma once

#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/errors/error.h"

namespace vek::certificateutil {

// Frees an OpenSSL object with Free: the deleter of its std::unique_ptr.
template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};


// The properties of a request. Email is not used by GenerateCSR.
struct CsrProps {
  std::string CN;
  std::string SerialNumber;
  std::string Email;
  std::string OU;
  std::vector<std::string> SAN;
};

// The result, each member a PEM text: the request ("CERTIFICATE REQUEST"),
// the private key in PKCS #1 form ("RSA PRIVATE KEY") and the public key as
// SubjectPublicKeyInfo ("PUBLIC KEY").
struct CsrBundle {
  std::string CSR;
  std::string PrivateKey;
  std::string PublicKey;
};

class CertificateUtil {
 public:
  virtual ~CertificateUtil() = default;
  // Makes a 2048-bit RSA key and a request signed with SHA-256 with RSA.
  // Subject: the common name CN (left out when empty) and one
  // organisational unit OU when OU is not empty. Subject alternative names
  // (none at all when there are none), DNS names first, then e-mail
  // addresses, then IP addresses, each kind in order of arrival: when
  // SerialNumber is not empty the first DNS name is "serial." followed by
  // the serial number in unpadded base64url; every SAN entry that contains
  // "@" is an e-mail address, one that parses as an IPv4 or IPv6 address an
  // IP address, any other a DNS name.
  // Failures: "failed to generate rsa key: <cause>", "failed to create
  // certificate request: <cause>", "failed to marshal pkix public key: <cause>".
  virtual Result<CsrBundle> GenerateCSR(const context::Context& ctx, const CsrProps& props) = 0;
};

// Has no state; one instance serves every caller, from any thread.
class certificateUtil : public CertificateUtil {
 public:
  Result<CsrBundle> GenerateCSR(const context::Context& ctx, const CsrProps& props) override;
};

}  // namespace vek::certificateutil
