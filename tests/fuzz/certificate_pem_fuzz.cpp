// Certificates from the cloud and from staging files, read by the trust-store
// manager: any text either gives a record or fails cleanly; a record's
// fingerprint is 40 lower-case hex digits, its type one of the three, and
// reading the same text again gives the same record. Input without a PEM
// armour is also tried as the DER inside one, so that the certificate
// parser itself sees the mutations.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/encoding/encoding.h"
#include "cmd/vek-admind/cmdexec/certificate/certificate.h"

namespace {

void check(vek::cmdexec::certificate::Manager& m, const std::string& text) {
  auto a = m.ParseCertificateConfigFromPEM(text);
  auto b = m.ParseCertificateConfigFromPEM(text);
  if (a.has_value() != b.has_value()) std::abort();
  if (!a) {
    if (a.error().Message().empty()) std::abort();
    return;
  }
  if (!(*a == *b)) std::abort();
  if (a->fingerprint.size() != 40) std::abort();
  for (char c : a->fingerprint) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) std::abort();
  }
  if (a->type != "root" && a->type != "intermediate" && a->type != "client") std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // No folder is ever touched: only the parser runs.
  static auto manager =
      vek::cmdexec::certificate::NewManager(nullptr, nullptr, {.certificateFolder = "/nonexistent"});
  std::string text(reinterpret_cast<const char*>(data), size);
  check(*manager, text);
  if (text.find("-----BEGIN") == std::string::npos) {
    std::string b64 = encoding::EncodeBase64(text);
    std::string pem = "-----BEGIN CERTIFICATE-----\n";
    for (size_t i = 0; i < b64.size(); i += 64) pem += b64.substr(i, 64) + "\n";
    check(*manager, pem + "-----END CERTIFICATE-----\n");
  }
  return 0;
}
