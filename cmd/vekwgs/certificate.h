// The control API's self-signed certificate, made afresh at every start.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/errors/error.h"

namespace vek::wgs {

// Where the certificate of the running service is published (mode 0644) for
// callers to pin.
inline constexpr const char* kCertificatePath = "/etc/korvathvek/vekwgs/control-api.pem";

// What the certificate holds.
struct CertTemplate {
  int64_t serial = 1;
  std::string commonName;  // subject and issuer
  std::chrono::system_clock::time_point notBefore;
  std::chrono::system_clock::time_point notAfter;  // notBefore + 87600 h
  std::vector<std::string> ipAddresses;            // subject alternative names
};

struct CertPair {
  std::string certPEM;  // "CERTIFICATE"
  std::string keyPEM;   // "RSA PRIVATE KEY" (PKCS #1)
};

// The machine's host name, or "localhost" when it cannot be read.
std::string getCommonName();
// Every address of every interface (loopback and interfaces that are down
// included), by interface index; 127.0.0.1 alone when there is none.
std::vector<std::string> getIPAddresses();
// The template for a certificate made at now.
CertTemplate newCertTemplate(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// A new RSA 2048 key and the certificate of newCertTemplate signed by it with
// SHA-256: X.509 v3, key usage digital signature and key encipherment
// (critical), extended key usage server authentication, no basic
// constraints.
Result<CertPair> SelfSignedCert();

// Writes certPEM atomically to path with mode 0644 (parent directories 0755).
errors::Error publishCertificate(const std::string& certPEM, const std::string& path = kCertificatePath);

}  // namespace vek::wgs
