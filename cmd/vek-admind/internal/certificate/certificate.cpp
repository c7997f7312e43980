/*
 * Fetches an organisation's CA certificates and has the certificate manager put them into the
 * system trust store. Both install methods go through fetch, which refuses a management URL that
 * is not https before any request is made. They part ways afterwards: InstallSWGCertificate
 * records its result in the admin config and leaves earlier installs in place on failure, while
 * InstallSystemCertificates tries to undo them and returns the list to its caller without
 * recording it. Removal and suppression go straight to the manager.
 */
#include "cmd/vek-admind/internal/certificate/certificate.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "cmd/vek-admind/httpclient/url.h"
#include "cmd/vek-admind/logger/logger.h"

namespace vek::certificate {

// The one error that InstallSWGCertificate returns for every failure; the actual cause appears
// only in the log.
const errors::Error ErrFailedToInstallSystemCertificate =
    errors::New("failed to install system certificates. ensure you have administrative privileges or contact an admin");
// Raised by fetch. InstallSWGCertificate replaces it with its fixed error, while
// InstallSystemCertificates puts its text into its own message.
const errors::Error ErrManagementURLNotHTTPS = errors::New("the management URL is not an https URL");

namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char above 0x7F can have.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

class service final : public Service {
 public:
  service(std::shared_ptr<velmora::CertificateAPI> certificateAPI,
          std::shared_ptr<cmdexec::certificate::Manager> certificateManager,
          std::shared_ptr<config::AdminConfigManager> adminConfigManager)
      : certificateAPI_(std::move(certificateAPI)),
        certificateManager_(std::move(certificateManager)),
        adminConfigManager_(std::move(adminConfigManager)) {}

  errors::Error InstallSWGCertificate(const context::Context& ctx, const std::string& hdURL,
                                      const std::string& orgID) override {
    auto log = logger::ServerLogger();
    auto certs = fetch(ctx, hdURL, orgID);
    if (!certs) {
      log->Error(ctx, "error while fetching ca certs", {logger::Error(certs.error())});
      return ErrFailedToInstallSystemCertificate;
    }
    // Success with nothing changed: an intermediate that comes without a root is ignored, and the
    // list recorded earlier stays as it was.
    if (certs->url_filtering_root_ca_cert.empty()) return {};

    std::vector<Config> installed;
    auto root = certificateManager_->ParseAndInstallSystemCertificate(ctx, certs->url_filtering_root_ca_cert);
    if (!root) {
      log->Error(ctx, "failed to install url Filtering Certificate", {logger::Error(root.error())});
      return ErrFailedToInstallSystemCertificate;
    }
    installed.push_back(*root);

    if (const auto& pem = certs->url_filtering_intermediate_ca_cert; !pem.empty()) {
      // An earlier copy of the intermediate goes first.
      auto previous = certificateManager_->ParseCertificateConfigFromPEM(pem);
      // Best effort: a PEM that does not parse and a removal that fails both end up in this one
      // error, which is only logged at debug level. The install that follows decides whether the
      // call fails.
      errors::Error removal = previous ? certificateManager_->RemoveSystemCertificate(ctx, *previous) : previous.error();
      if (removal) log->Debug(ctx, "attempt to remove previous url filtering certificate", {logger::Error(removal)});

      auto intermediate = certificateManager_->ParseAndInstallSystemCertificate(ctx, pem);
      if (!intermediate) {
        log->Error(ctx, "failed to install url Filtering Certificate", {logger::Error(intermediate.error())});
        return ErrFailedToInstallSystemCertificate;
      }
      installed.push_back(*intermediate);
    }

    // Normalises the type before it is recorded: root and intermediate stay, and any other value,
    // an empty one included, becomes client.
    for (auto& c : installed) {
      if (c.type != config::kCertificateTypeRoot && c.type != config::kCertificateTypeIntermediate) {
        c.type = std::string(config::kCertificateTypeClient);
      }
    }
    // Reached only when every install succeeded, so the recorded list holds the root first and
    // then the intermediate, if there was one. When saving fails, the call reports an error
    // although the certificates are already in the store.
    if (auto err = adminConfigManager_->SetURLFilteringCertificates(installed)) {
      log->Error(ctx, "failed to update admin config", {logger::Error(err)});
      return ErrFailedToInstallSystemCertificate;
    }
    return {};
  }

  Result<std::vector<Config>> InstallSystemCertificates(const context::Context& ctx, const std::string& hdURL,
                                                        const std::string& orgID) override {
    auto log = logger::ServerLogger();
    auto certs = fetch(ctx, hdURL, orgID);
    if (!certs) return Fail(errors::Errorf("error while fetching certs, error {}", certs.error()));
    log->Debug(ctx, "ca certs", {logger::Any("certs", json::ToValue(*certs))});

    // Either list may be absent and is then skipped; with both absent the call succeeds with an
    // empty result. Roots go first so that an intermediate finds its issuer already installed.
    std::vector<std::string> pems;
    if (certs->root_ca_certs) pems.insert(pems.end(), certs->root_ca_certs->begin(), certs->root_ca_certs->end());
    if (certs->intermediate_ca_certs) {
      pems.insert(pems.end(), certs->intermediate_ca_certs->begin(), certs->intermediate_ca_certs->end());
    }

    std::vector<Config> installed;
    // All or nothing as far as removal succeeds: with two roots and one intermediate, a failure on
    // the third certificate removes the first two and returns an error.
    for (const auto& pem : pems) {
      auto cfg = certificateManager_->ParseAndInstallSystemCertificate(ctx, pem);
      if (!cfg) {
        log->Error(ctx, "error while parsing and installing certificate", {logger::Error(cfg.error())});
        log->Error(ctx, "removing certificates as all certificates are not installed", {});
        // The one that failed is not among them: its file stays when only
        // its refresh failed.
        for (const auto& c : installed) {
          // A failed removal is logged and the loop goes on, so one certificate that cannot be
          // removed does not keep the others installed.
          if (auto err = certificateManager_->RemoveSystemCertificate(ctx, c)) {
            log->Error(ctx, "error while deleting cert", {logger::Error(err)});
          }
        }
        return Fail(errors::New("failed to install system certificates"));
      }
      installed.push_back(*cfg);
    }
    return installed;
  }

  // Touches the trust store only; the list recorded in the admin config is not updated here.
  errors::Error RemoveSystemCertificate(const context::Context& ctx, const Config& cert) override {
    if (auto err = certificateManager_->RemoveSystemCertificate(ctx, cert)) {
      return errors::Errorf("error removing system certificate: {}", err);
    }
    return {};
  }

  // Passes the whole list on in one call, an empty one too, and only adds context to the manager's
  // error.
  errors::Error SetCertificateSuppression(const context::Context& ctx,
                                          const std::vector<SuppressionConfig>& configs) override {
    if (auto err = certificateManager_->SetCertificateSuppression(ctx, configs)) {
      return errors::Errorf("error in certificate suppression: {}", err);
    }
    return {};
  }

 private:
  // The CA set of the console and organisation the caller names; root CAs
  // are fetched over HTTPS only, with the server's certificate verified.
  Result<velmora::CACertificateResponse> fetch(const context::Context& ctx, const std::string& hdURL,
                                               const std::string& orgID) {
    auto u = httpclient::ParseURL(hdURL);
    if (!u || lower(u->scheme) != "https") return Fail(ErrManagementURLNotHTTPS);
    return certificateAPI_->GetCACerts(ctx, hdURL, orgID);
  }

  std::shared_ptr<velmora::CertificateAPI> certificateAPI_;
  std::shared_ptr<cmdexec::certificate::Manager> certificateManager_;
  std::shared_ptr<config::AdminConfigManager> adminConfigManager_;
};

}  // namespace

std::shared_ptr<Service> NewService(std::shared_ptr<velmora::CertificateAPI> certificateAPI,
                                    std::shared_ptr<cmdexec::certificate::Manager> certificateManager,
                                    std::shared_ptr<config::AdminConfigManager> adminConfigManager) {
  return std::make_shared<service>(std::move(certificateAPI), std::move(certificateManager),
                                   std::move(adminConfigManager));
}

}  // namespace vek::certificate
