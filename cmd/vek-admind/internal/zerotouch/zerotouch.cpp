/*
 * Enrols a device from a deploy key and the MDM's invite code, and undoes that enrolment. Staging
 * first removes what an earlier one left, then makes a chain of calls in which each answer feeds
 * the next: organisation configuration, device data, CSR, certificate, reporting token. New files
 * are written only once that chain has succeeded; runtime tokens and settings follow, and ITP
 * comes last. Whether a device counts as staged is read from the disk on each removal, so
 * leftovers of an interrupted run are found too.
 */
#include "cmd/vek-admind/internal/zerotouch/zerotouch.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/fileutil/fileutil.h"
#include "cmd/common/certificateutil/certificateutil.h"
#include "cmd/common/system/system.h"
#include "cmd/vek-admind/cmdexec/certificate/certificate.h"
#include "cmd/vek-admind/cmdexec/systemrestart/systemrestart.h"
#include "cmd/vek-admind/config/admin_config.h"
#include "cmd/vek-admind/config/mdm_config.h"
#include "cmd/vek-admind/config/token_manager.h"
#include "cmd/vek-admind/httpclient/url.h"
#include "cmd/vek-admind/httpclient/velmora/velmora.h"
#include "cmd/vek-admind/internal/device/device.h"
#include "cmd/vek-admind/internal/itp/itp.h"
#include "cmd/vek-admind/internal/version/version.h"
#include "cmd/vek-admind/internal/zerotouch/p12.h"
#include "cmd/vek-admind/logger/logger.h"

namespace vek::zerotouch {

namespace {

// Owner only, since the P12 carries the client's private key.
constexpr mode_t kP12Mode = 0600;
// CA certificates hold no secret, so other users may enter the directory and read its files.
constexpr mode_t kCaDirMode = 0755;
constexpr mode_t kCaFileMode = 0644;
// Owner only, since this file contains the reporting token.
constexpr mode_t kStagedConfigMode = 0600;
constexpr const char* kStagedConfigIndent = "    ";

// True when the status of the entry at path (not of a link's target) can be read.
bool examinable(const std::string& path) {
  // With lstat a dangling link still counts as present and so gets removed. A failure of another
  // kind, such as a parent directory that can't be searched, reads as absent.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A file, a link or an empty directory, as remove(3) takes it.
errors::Error removeEntry(const std::string& path) {
  if (::remove(path.c_str()) != 0) return fileutil::SysError("remove", path, errno);
  return {};
}

// Makes an absent value and an empty one look the same, so callers need only test empty().
std::string orEmpty(const std::optional<std::string>& v) { return v ? *v : std::string(); }

// The staged record of the organisation configuration; inviteCode is the
// MDM's, never the cloud's.
OrgConfig mapOrgConfig(const velmora::OrgConfigRes& res, const std::string& inviteCode) {
  // Members not assigned here, such as login_token or port, stay absent and appear as null in the
  // staged file. Stage fills in user_email afterwards.
  OrgConfig o;
  o.helm_deck_url = res.helm_deck_url;
  o.login_client_id = res.login_client_id;
  o.org_id = res.org_id;
  o.org_name = res.org_name;
  o.registration_client_id = res.registration_client_id;
  o.registration_trust_provider_url = res.registration_trust_provider_url;
  o.aegiron_uuid = res.aegiron_uuid;
  o.trust_provider_url = res.trust_provider_url;
  o.invite_code = inviteCode;
  o.external_client_id = res.external_client_id;
  o.renewal_client_id = res.renewal_client_id;
  o.helm_deck_v2_url = res.helm_deck_v2_url;
  o.helm_deck_experimental_url = res.helm_deck_experimental_url;
  o.is_test_drive = res.is_test_drive;
  o.user_info_url = res.user_info_url;
  return o;
}

// Keeps nothing between calls except its dependencies.
class service final : public Service {
 public:
  explicit service(Deps d) : d_(std::move(d)) {}

  errors::Error Stage(const context::Context& ctx, const std::string& key, const std::string& home,
                      bool skipRestart) override {
    // Both checks come before the earlier staging is removed, so that a bad
    // call leaves a working enrolment alone.
    if (key.empty()) return errors::New("key is required");
    // One copy serves the whole staging, so the invite code, the user and the vendor data all come
    // from the same reading.
    const config::mdmConfig mdm = d_.mdmConfigManager->Get();
    const std::string inviteCode = orEmpty(mdm.mdm_invite_code);
    if (inviteCode.empty()) return errors::New("invite code is required");

    // The flag is false because the MDM configuration supplies the invite code and a retry needs
    // it again. From here on the earlier enrolment is gone: a failure below leaves the device
    // without one until a later Stage succeeds.
    if (auto err = UnStage(ctx, false)) return err;

    auto org = getOrgConfig(ctx, inviteCode);
    if (!org) return errors::Errorf("error getting org config: {}", org.error());
    // The address comes from the MDM, not from the cloud's answer. When the MDM has none, the
    // staged file gets an empty string here rather than null.
    org->user_email = orEmpty(mdm.mdm_deploy_email);
    const std::string orgName = orEmpty(org->org_name);

    // The lookup takes the organisation name, so the configuration has to be fetched first.
    auto device = d_.deviceService->Get(ctx, orgName);
    if (!device) return errors::Errorf("error getting device data: {}", device.error());

    const std::string helmDeckURL = orEmpty(org->helm_deck_url);
    const std::string trustProviderURL = orEmpty(org->trust_provider_url);
    // Both URLs are needed further down. Testing them here avoids creating a key and requesting a
    // certificate that could not be put to use.
    if (helmDeckURL.empty()) return errors::New("org config missing helm_deck_url");
    if (trustProviderURL.empty()) return errors::New("org config missing trust_provider_url");

    // The CSR and its private key are a pair. Only the CSR goes into the certificate request; the
    // key is kept for the token call and the P12.
    auto csr = d_.certificateUtil->GenerateCSR(
        ctx, certificateutil::CsrProps{.CN = device->commonName,
                                       .SerialNumber = device->serialNumber,
                                       .Email = "",
                                       .OU = orgName,
                                       .SAN = {}});
    if (!csr) return errors::Errorf("error generating csr bundle: {}", csr.error());

    // MDM values that are absent go out as empty strings. Ownership differs: an absent value
    // becomes "C", while one that is present is sent unchanged, even if empty.
    velmora::DeviceOnlyReq req{
        .cert_operation = "issue",
        .csr = csr->CSR,
        .extra_details =
            velmora::ExtraDetails{
                .org_id = orEmpty(org->org_id),
                .mdm_deploy_key = key,
                .mdm_vendor_name = orEmpty(mdm.mdm_vendor_name),
                .mdm_present = true,
                .mdm_vendor_udid = orEmpty(mdm.mdm_vendor_udid),
                .serial_number = device->serialNumber,
                .model = device->model,
                .ownership = mdm.mdm_device_ownership ? *mdm.mdm_device_ownership : "C",
                .platform = device->platform,
                .os = device->systemVersion,
                .architecture = device->architecture,
                .device_friendly_name = device->computerName,
                .app_version = d_.versionService->Get(ctx),
                .staged_for_user_email = orEmpty(mdm.mdm_deploy_email),
                .staged_for_user_name = orEmpty(mdm.mdm_deploy_user),
            },
    };
    auto cert = d_.registerAPI->GetDeviceOnlyCert(ctx, helmDeckURL, req);
    if (!cert) return errors::Errorf("error getting device only cert: {}", cert.error());

    auto base = GetBaseTPURL(trustProviderURL);
    if (!base) return errors::Errorf("error getting base tp url: {}", base.error());

    // Takes the certificate just issued together with its key, so it can't move ahead of the
    // certificate request.
    auto token = d_.registerAPI->GetStagedReportingToken(ctx, *base, cert->client_cert, csr->PrivateKey);
    if (!token) return errors::Errorf("error getting reporting token: {}", token.error());

    CertBundle bundle{
        .ClientCertificate = cert->client_cert,
        .ClientKey = csr->PrivateKey,
        .P12Password = cert->client_cert_password,
        .CaCertificates = {},
    };
    // Position in this list becomes the file name in writeCerts. Two roots and one intermediate
    // give 0.pem and 1.pem for the roots and 2.pem for the intermediate.
    if (cert->root_ca_certs) bundle.CaCertificates = *cert->root_ca_certs;
    if (cert->intermediate_ca_certs) {
      bundle.CaCertificates.insert(bundle.CaCertificates.end(), cert->intermediate_ca_certs->begin(),
                                   cert->intermediate_ca_certs->end());
    }
    // Certificates go before the configuration, so a new staged configuration never appears
    // without its P12 and CA files.
    if (auto err = writeCerts(bundle)) return errors::Errorf("error writing certs: {}", err);
    if (auto err = writeConfig(*token, *org)) return errors::Errorf("error writing config: {}", err);

    applyStagedRuntimeState(ctx, *token, *org, home, skipRestart);

    // Unlike the step before, a failure here fails the call. The files already written stay, and
    // the next UnStage finds them and clears them.
    if (auto res = d_.itpService->Configure(ctx, itp::ConfigureRequest{.IsAppUpgrade = false, .IsRegistration = true});
        !res) {
      return errors::Errorf("error configuring ITP: {}", res.error());
    }

    logger::ServerLogger()->Info(ctx, "Device staged for org", {logger::String("org_name", orgName)});
    return {};
  }

  // Failures to delete or clear are logged and the work goes on; only the ITP removal can make
  // this return an error.
  errors::Error UnStage(const context::Context& ctx, bool deleteMDMConfig) override {
    auto log = logger::ServerLogger();
    // One remaining trace is enough, so a half-finished staging is cleaned up as well. The MDM
    // configuration is left out of the test because it may be present without any enrolment.
    const bool staged = examinable(d_.stagedP12) || examinable(d_.v2stagedConfig) || examinable(d_.stagedConfig) ||
                        examinable(d_.stagedCaDir) || examinable(d_.adminConfig);
    if (!staged) {
      if (deleteMDMConfig && examinable(d_.mdmConfig)) {
        if (auto err = removeEntry(d_.mdmConfig)) {
          log->Error(ctx, "Error could not remove mdm config",
                     {logger::String("path", d_.mdmConfig), logger::Error(err)});
        }
      }
      return {};
    }

    // The MDM configuration joins the list only on request; Stage relies on its being kept.
    std::vector<std::string> files{d_.stagedP12, d_.v2stagedConfig, d_.stagedConfig};
    if (deleteMDMConfig) files.push_back(d_.mdmConfig);
    for (const auto& path : files) {
      // A partial staging lacks some of these files, and skipping them keeps the log free of
      // errors about missing entries.
      if (!examinable(path)) continue;
      if (auto err = removeEntry(path)) {
        log->Error(ctx, "Error could not remove file", {logger::String("path", path), logger::Error(err)});
      }
    }
    if (examinable(d_.stagedCaDir)) {
      std::error_code ec;
      // The overload with an error code reports file system errors through ec instead of throwing.
      // Links inside the directory are removed themselves, not followed.
      std::filesystem::remove_all(d_.stagedCaDir, ec);
      if (ec) {
        log->Error(ctx, "Error could not remove directory",
                   {logger::String("path", d_.stagedCaDir),
                    logger::Error(errors::Errorf("remove {}: {}", d_.stagedCaDir, ec.message()))});
      }
    }

    // Returning here keeps the admin settings file. Because that file is part of the staged test
    // above, a repeated call gets past the test and tries the ITP removal again, even though the
    // staged files are already gone.
    if (auto err = d_.itpService->Remove(ctx, itp::RemoveRequest{.UserRequested = false, .IsUnregister = true, .UserCode = ""})) {
      return errors::Errorf("error removing ITP configuration: {}", err);
    }
    // From here on a failure is only logged, so one token that can't be cleared doesn't hold back
    // the other or the settings.
    if (auto err = d_.tokenManager->SetReportingToken(ctx, "")) {
      log->Error(ctx, "error clearing reporting token", {logger::Error(err)});
    }
    if (auto err = d_.tokenManager->SetAccessToken(ctx, "")) {
      log->Error(ctx, "error clearing access token", {logger::Error(err)});
    }
    // The manager drops its copy with the file, so that a later equal
    // SetConfig still writes the file again.
    if (auto err = d_.adminConfigManager->Reset()) {
      log->Error(ctx, "Error could not remove file", {logger::String("path", d_.adminConfig), logger::Error(err)});
    }
    return {};
  }

 private:
  // Needs two lookups: the invite code yields a URL and an organisation ID, and these address the
  // configuration request. Stage then works with the helm_deck_url inside the configuration, not
  // with the one from the first answer.
  Result<OrgConfig> getOrgConfig(const context::Context& ctx, const std::string& inviteCode) {
    auto info = d_.registerAPI->GetOrgInfo(ctx, inviteCode);
    if (!info) return Fail(errors::Errorf("error getting org info: {}", info.error()));
    auto res = d_.registerAPI->GetOrgConfig(ctx, info->helm_deck_url, info->org_id);
    if (!res) return Fail(errors::Errorf("error getting org config: {}", res.error()));
    return mapOrgConfig(*res, inviteCode);
  }

  // "error parsing certificate config: %w", or EncodeP12's failure.
  Result<std::string> PemToP12(const CertBundle& bundle) {
    // The parsed result is dropped; the call serves as a check, so that an unreadable certificate
    // is reported as such before encoding starts.
    if (auto parsed = d_.certificateManager->ParseCertificateConfigFromPEM(bundle.ClientCertificate); !parsed) {
      return Fail(errors::Errorf("error parsing certificate config: {}", parsed.error()));
    }
    return EncodeP12(bundle.ClientCertificate, bundle.ClientKey, bundle.P12Password);
  }

  // The P12 is built in memory first, so a certificate or key that can't be encoded leaves the
  // disk untouched.
  errors::Error writeCerts(const CertBundle& bundle) {
    auto p12 = PemToP12(bundle);
    if (!p12) return errors::Errorf("error creating p12: {}", p12.error());
    if (auto err = fileutil::WriteFileAtomic(d_.stagedP12, *p12, fileutil::WriteOptions{.mode = kP12Mode})) {
      return errors::Errorf("error writing staged p12: {}", err);
    }
    // The directory is created even when there are no CA certificates.
    if (auto err = fileutil::MkdirAll(d_.stagedCaDir, kCaDirMode)) {
      return errors::Errorf("error creating staged ca directory: {}", err);
    }
    // Numbering restarts at 0 and relies on UnStage having emptied the directory. Otherwise, going
    // from three certificates to two would leave the old 2.pem beside the new 0.pem and 1.pem.
    for (size_t i = 0; i < bundle.CaCertificates.size(); ++i) {
      const std::string path = d_.stagedCaDir + "/" + fmt::format("{}.pem", i);
      if (auto err =
              fileutil::WriteFileAtomic(path, bundle.CaCertificates[i], fileutil::WriteOptions{.mode = kCaFileMode})) {
        return errors::Errorf("error writing staged ca certificate: {}", err);
      }
    }
    return {};
  }

  // The name is both the map key and activeOrg. Without a name no file is written and the call
  // still succeeds, so Stage continues.
  errors::Error writeConfig(const std::string& token, const OrgConfig& org) {
    const std::string name = orEmpty(org.org_name);
    if (name.empty()) return {};
    StagedConfig staged;
    staged.activeOrg = name;
    staged.orgs.emplace(name, org);
    staged.staged_reporting_token = token;
    staged.is_staged = true;
    // Wall-clock time, with fractions of a millisecond cut off: 1.9876 seconds after the epoch
    // gives 1987.
    staged.staged_at = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    auto data = json::Marshal(staged, kStagedConfigIndent);
    if (!data) return errors::Errorf("error marshaling staged config: {}", data.error());
    if (auto err =
            fileutil::WriteFileAtomic(d_.stagedConfig, *data, fileutil::WriteOptions{.mode = kStagedConfigMode})) {
      return errors::Errorf("error writing staged config: {}", err);
    }
    return {};
  }

  // Each failure is logged and the next step runs.
  void applyStagedRuntimeState(const context::Context& ctx, const std::string& token, const OrgConfig& org,
                               const std::string& home, bool skipRestart) {
    auto log = logger::ServerLogger();
    if (auto err = d_.tokenManager->SetReportingToken(ctx, token)) {
      log->Error(ctx, "error setting reporting token", {logger::Error(err)});
    }
    // UnStage returns early when it finds nothing on disk and then leaves the tokens alone.
    // Clearing here makes sure no older access token stays beside the new reporting token.
    if (auto err = d_.tokenManager->SetAccessToken(ctx, "")) {
      log->Error(ctx, "error clearing access token", {logger::Error(err)});
    }
    // Stage has already refused empty values for the two URLs; the organisation ID may still be
    // empty.
    config::AdminConfig cfg;
    cfg.helmDeckUrl = orEmpty(org.helm_deck_url);
    cfg.trustProviderUrl = orEmpty(org.trust_provider_url);
    cfg.userHome = home;
    cfg.orgId = orEmpty(org.org_id);
    if (auto err = d_.adminConfigManager->SetConfig(std::move(cfg))) {
      log->Error(ctx, "error setting admin config", {logger::Error(err)});
    }
    // Comes last so that the restarted service finds the new token and settings.
    if (!skipRestart) {
      if (auto err = d_.systemRestartManager->RestartAdminService(ctx)) {
        log->Error(ctx, "error restarting admin service", {logger::Error(err)});
      }
    }
  }

  // The pointers are used without a null test, so each one called here must be set.
  Deps d_;
};

}  // namespace

// Unparsable input and a URL lacking a scheme or host give the same error, which quotes the URL.
Result<std::string> GetBaseTPURL(const std::string& url) {
  auto u = httpclient::ParseURL(url);
  // Without a scheme and a host there is no base to ask.
  if (!u || u->scheme.empty() || u->host.empty()) {
    return Fail(errors::Errorf("org config TrustProvider URL unreadable: {}", url));
  }
  return u->scheme + "://" + u->host;
}

std::shared_ptr<Service> NewService(Deps deps) { return std::make_shared<service>(std::move(deps)); }

}  // namespace vek::zerotouch
