// The trust-store certificate manager: one PEM certificate as a file in the
// system's trust-anchor folder, the trust store refreshed with the
// distribution's tool after every change.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "cmd/common/system/system.h"
#include "cmd/vek-admind/cmdexec/cmdexec.h"
#include "cmd/vek-admind/config/admin_config.h"

namespace vek::cmdexec::certificate {

// One certificate: cn, fingerprint (SHA-1 of the DER, 40 lower-case hex
// digits), expiry (not-after, Unix milliseconds), type ("root",
// "intermediate" or "client").
using Config = config::CertificateConfig;

// A certificate whose warnings are suppressed for a trust provider (no
// effect on this platform).
struct SuppressionConfig {
  std::string tpHostname;
  std::string cn;
  std::string orgName;

  bool operator==(const SuppressionConfig&) const = default;
  static constexpr auto kFields =
      std::make_tuple(json::Field("tpHostname", &SuppressionConfig::tpHostname),
                      json::Field("cn", &SuppressionConfig::cn), json::Field("orgName", &SuppressionConfig::orgName));
};

class Manager {
 public:
  virtual ~Manager() = default;
  // Writes text as one trust-anchor file, <common name>.crt (<fingerprint>.crt
  // when the common name is empty; text that does not parse: <fallbackName or
  // a spare name>.crt), replacing a file or link of that name, and refreshes
  // the trust store. A name with "/", NUL or a new line is refused before
  // anything is written.
  virtual errors::Error InstallSystemCertificate(const context::Context& ctx, bool isRoot, const std::string& pem,
                                                 const std::string& fallbackName) = 0;
  // Parses, then installs; the parsed record.
  virtual Result<Config> ParseAndInstallSystemCertificate(const context::Context& ctx, const std::string& pem) = 0;
  // The record of the first PEM block. Failures: "invalid PEM block",
  // "failed to parse certificate: %w".
  virtual Result<Config> ParseCertificateConfigFromPEM(const std::string& pem) = 0;
  // Removes the trust-anchor file that the record names (as for installing)
  // and refreshes the trust store; a file that is already gone is no error
  // and runs no refresh. The same names are refused as for installing.
  virtual errors::Error RemoveSystemCertificate(const context::Context& ctx, const Config& cert) = 0;
  // No effect on this platform.
  virtual errors::Error SetCertificateSuppression(const context::Context& ctx,
                                                  const std::vector<SuppressionConfig>& configs) = 0;
};

struct ManagerOptions {
  // The trust-anchor folder; empty: the distribution's own
  // (/usr/local/share/ca-certificates or /etc/pki/ca-trust/source/anchors).
  std::string certificateFolder;
};

std::shared_ptr<Manager> NewManager(std::shared_ptr<const CommandExecutor> executor,
                                    std::shared_ptr<system::Service> systemService, ManagerOptions options);

}  // namespace vek::cmdexec::certificate
