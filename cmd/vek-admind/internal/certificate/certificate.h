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
// The management URL given to fetch the CA set from is not https: root CAs
// are never fetched over plain HTTP.
extern const errors::Error ErrManagementURLNotHTTPS;

class Service {
 public:
  virtual ~Service() = default;
  // Installs the organisation's URL-filtering root CA, then its intermediate
  // (an earlier copy of it removed first), and records what was installed in
  // the administration settings; a set without a URL-filtering root installs
  // and records nothing. hdURL and orgID as for InstallSystemCertificates.
  // Every failure is logged and returned as
  // ErrFailedToInstallSystemCertificate; what was installed before it stays.
  virtual errors::Error InstallSWGCertificate(const context::Context& ctx, const std::string& hdURL,
                                              const std::string& orgID) = 0;
  // Fetches the organisation's CA certificates from the management console
  // hdURL (https only) for organisation orgID and installs them, roots first,
  // then intermediates; removes those it installed when one fails. Returns
  // the installed certificates.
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
