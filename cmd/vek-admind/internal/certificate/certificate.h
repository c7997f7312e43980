// The certificate service: the organisation's URL-filtering CA certificates
// in the system trust store, and the list of certificates whose warnings the
// user has suppressed.
#pragma once

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "base/json/json.h"
#include "cmd/vek-admind/cmdexec/certificate/certificate.h"
#include "cmd/vek-admind/config/admin_config.h"
#include "cmd/vek-admind/httpclient/velmora/velmora.h"

namespace vek::certificate {

// One installed certificate (cn, fingerprint, expiry in Unix milliseconds, type).
using Config = config::CertificateConfig;

using SuppressionConfig = cmdexec::certificate::SuppressionConfig;

// "failed to install system certificates. ensure you have administrative
// privileges or contact an admin"
extern const errors::Error ErrFailedToInstallSystemCertificate;
// The administration settings hold no management URL: the device is not
// registered, so there is no console to take CA certificates from.
extern const errors::Error ErrNoManagementURL;
// The caller named a management URL or organisation other than the
// registered ones; the CA set only ever comes from the registered console.
extern const errors::Error ErrManagementURLMismatch;

class Service {
 public:
  virtual ~Service() = default;
  // Installs the organisation's URL-filtering root (and intermediate) CA and
  // records them in the administration settings, taking out the earlier
  // recorded ones the new set replaces; a failure takes out what this call
  // installed and the settings do not record. hdURL and orgID as for
  // InstallSystemCertificates. Every failure:
  // ErrFailedToInstallSystemCertificate.
  virtual errors::Error InstallSWGCertificate(const context::Context& ctx, const std::string& hdURL,
                                              const std::string& orgID) = 0;
  // Fetches the organisation's CA certificates from the registered management
  // console (hdURL and orgID, when not empty, must name that console and
  // organisation) and installs them, roots first, then intermediates; removes those
  // it installed when one fails. Returns the installed certificates.
  virtual Result<std::vector<Config>> InstallSystemCertificates(const context::Context& ctx, const std::string& hdURL,
                                                                const std::string& orgID) = 0;
  virtual errors::Error RemoveSystemCertificate(const context::Context& ctx, const Config& cert) = 0;
  virtual errors::Error SetCertificateSuppression(const context::Context& ctx,
                                                  const std::vector<SuppressionConfig>& configs) = 0;
};

std::shared_ptr<Service> NewService(std::shared_ptr<velmora::CertificateAPI> certificateAPI,
                                    std::shared_ptr<cmdexec::certificate::Manager> certificateManager,
                                    std::shared_ptr<config::AdminConfigManager> adminConfigManager);

}  // namespace vek::certificate
