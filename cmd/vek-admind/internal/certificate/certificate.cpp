#include "cmd/vek-admind/internal/certificate/certificate.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "cmd/vek-admind/httpclient/url.h"
#include "cmd/vek-admind/logger/logger.h"

namespace vek::certificate {

const errors::Error ErrFailedToInstallSystemCertificate =
    errors::New("failed to install system certificates. ensure you have administrative privileges or contact an admin");
const errors::Error ErrNoManagementURL = errors::New("no management URL is registered");
const errors::Error ErrManagementURLMismatch =
    errors::New("the management URL or organisation is not the registered one");

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Scheme, host and port in lower case and the path without its trailing
// slashes: two spellings of one console compare equal.
std::string canonicalURL(const std::string& text) {
  auto u = httpclient::ParseURL(text);
  if (!u) return text;
  std::string path = u->path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  return lower(u->scheme) + "://" + lower(u->host) + path + (u->hasQuery ? "?" + u->rawQuery : "");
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
    if (certs->url_filtering_root_ca_cert.empty()) return {};

    const std::vector<Config> previous = adminConfigManager_->Get().urlFilteringCertificates;
    std::vector<Config> installed;
    auto fail = [&](const char* msg, const errors::Error& err, const std::string& failedPEM) {
      log->Error(ctx, msg, {logger::Error(err)});
      if (auto failed = certificateManager_->ParseCertificateConfigFromPEM(failedPEM)) installed.push_back(*failed);
      rollBackUnrecorded(ctx, installed, previous);
      return ErrFailedToInstallSystemCertificate;
    };

    auto root = certificateManager_->ParseAndInstallSystemCertificate(ctx, certs->url_filtering_root_ca_cert);
    if (!root)
      return fail("failed to install url Filtering Certificate", root.error(), certs->url_filtering_root_ca_cert);
    installed.push_back(*root);

    if (!certs->url_filtering_intermediate_ca_cert.empty()) {
      auto intermediate =
          certificateManager_->ParseAndInstallSystemCertificate(ctx, certs->url_filtering_intermediate_ca_cert);
      if (!intermediate) {
        return fail("failed to install url Filtering Certificate", intermediate.error(),
                    certs->url_filtering_intermediate_ca_cert);
      }
      installed.push_back(*intermediate);
    }

    std::vector<Config> records;
    for (auto c : installed) {
      if (c.type != config::kCertificateTypeRoot && c.type != config::kCertificateTypeIntermediate) {
        c.type = std::string(config::kCertificateTypeClient);
      }
      records.push_back(std::move(c));
    }
    if (auto err = adminConfigManager_->SetURLFilteringCertificates(records)) {
      return fail("failed to update admin config", err, "");
    }

    // Earlier URL-filtering anchors that the new set replaces are no longer
    // recorded anywhere: take them out, or nothing ever would.
    for (const auto& old : previous) {
      if (contains(records, old)) continue;
      if (auto err = certificateManager_->RemoveSystemCertificate(ctx, old)) {
        log->Debug(ctx, "attempt to remove previous url filtering certificate", {logger::Error(err)});
      }
    }
    return {};
  }

  Result<std::vector<Config>> InstallSystemCertificates(const context::Context& ctx, const std::string& hdURL,
                                                        const std::string& orgID) override {
    auto log = logger::ServerLogger();
    auto certs = fetch(ctx, hdURL, orgID);
    if (!certs) return Fail(errors::Errorf("error while fetching certs, error {}", certs.error()));
    log->Debug(ctx, "ca certs", {logger::Any("certs", json::ToValue(*certs))});

    std::vector<std::string> pems;
    if (certs->root_ca_certs) pems.insert(pems.end(), certs->root_ca_certs->begin(), certs->root_ca_certs->end());
    if (certs->intermediate_ca_certs) {
      pems.insert(pems.end(), certs->intermediate_ca_certs->begin(), certs->intermediate_ca_certs->end());
    }

    std::vector<Config> installed;
    for (const auto& pem : pems) {
      auto cfg = certificateManager_->ParseAndInstallSystemCertificate(ctx, pem);
      if (!cfg) {
        log->Error(ctx, "error while parsing and installing certificate", {logger::Error(cfg.error())});
        log->Error(ctx, "removing certificates as all certificates are not installed", {});
        // The one that failed goes too when it got as far as its file (its
        // refresh failed): a failed call leaves no anchor behind.
        if (auto failed = certificateManager_->ParseCertificateConfigFromPEM(pem)) installed.push_back(*failed);
        for (const auto& c : installed) {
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

  errors::Error RemoveSystemCertificate(const context::Context& ctx, const Config& cert) override {
    if (auto err = certificateManager_->RemoveSystemCertificate(ctx, cert)) {
      return errors::Errorf("error removing system certificate: {}", err);
    }
    return {};
  }

  errors::Error SetCertificateSuppression(const context::Context& ctx,
                                          const std::vector<SuppressionConfig>& configs) override {
    if (auto err = certificateManager_->SetCertificateSuppression(ctx, configs)) {
      return errors::Errorf("error in certificate suppression: {}", err);
    }
    return {};
  }

 private:
  static bool contains(const std::vector<Config>& list, const Config& c) {
    return std::any_of(list.begin(), list.end(), [&](const Config& x) { return x.fingerprint == c.fingerprint; });
  }

  // The CA set always comes from the console the device is registered
  // with. A caller may name it (empty: take the registered one) but never
  // another: that request is refused before anything is fetched.
  Result<velmora::CACertificateResponse> fetch(const context::Context& ctx, const std::string& hdURL,
                                               const std::string& orgID) {
    auto settings = adminConfigManager_->Get();
    if (settings.helmDeckUrl.empty()) return Fail(ErrNoManagementURL);
    if ((!hdURL.empty() && canonicalURL(hdURL) != canonicalURL(settings.helmDeckUrl)) ||
        (!orgID.empty() && orgID != settings.orgId)) {
      return Fail(ErrManagementURLMismatch);
    }
    return certificateAPI_->GetCACerts(ctx, settings.helmDeckUrl, settings.orgId);
  }

  // Takes out what a failed URL-filtering install put in and the settings
  // do not record; anchors that the recorded list names stay.
  void rollBackUnrecorded(const context::Context& ctx, const std::vector<Config>& installed,
                          const std::vector<Config>& recorded) {
    for (const auto& c : installed) {
      if (contains(recorded, c)) continue;
      if (auto err = certificateManager_->RemoveSystemCertificate(ctx, c)) {
        logger::ServerLogger()->Error(ctx, "error while deleting cert", {logger::Error(err)});
      }
    }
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
