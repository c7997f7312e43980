// Zero-touch staging: enrolling the device with an organisation from a deploy
// key, and removing that enrolment again.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "base/json/json.h"

namespace vek::config {
class AdminConfigManager;
class MDMConfigManager;
class TokenManager;
}  // namespace vek::config
namespace vek::device {
class Service;
}
namespace vek::velmora {
class RegisterAPI;
}
namespace vek::version {
class Service;
}
namespace vek::system {
class Service;
}
namespace vek::itp {
class Service;
}
namespace vek::certificateutil {
class CertificateUtil;
}
namespace vek::cmdexec::systemrestart {
class Manager;
}
namespace vek::cmdexec::certificate {
class Manager;
}

namespace vek::zerotouch {

class Service {
 public:
  virtual ~Service() = default;
  // Checks the key and the MDM invite code, removes an earlier staging
  // (keeping mdm-config.json), then enrols the device with key and writes the
  // staged files, the tokens and the administration settings (userHome =
  // home). Restarts the administration service unit unless skipRestart is
  // set. Errors: "key is required", "invite code is required" (both leave an
  // earlier staging as it was), the wrapped failure of each step.
  virtual errors::Error Stage(const context::Context& ctx, const std::string& key, const std::string& home,
                              bool skipRestart) = 0;
  // Deletes the staged files and ca/, removes the tunnel service's ITP
  // configuration, clears both tokens and deletes vek-admind.json; with
  // deleteMDMConfig also mdm-config.json. When nothing is staged or
  // registered, only mdm-config.json goes (with the flag). Error:
  // "error removing ITP configuration: %w" (tokens and settings kept).
  virtual errors::Error UnStage(const context::Context& ctx, bool deleteMDMConfig) = 0;
};

// The certificate material of a staging.
struct CertBundle {
  std::string ClientCertificate;            // PEM
  std::string ClientKey;                    // PEM
  std::string P12Password;                  // protects client.p12
  std::vector<std::string> CaCertificates;  // PEM each: roots first, then intermediates
};

// One organisation of the staged configuration; an absent member is written
// as null.
struct OrgConfig {
  std::optional<std::string> helm_deck_url;
  std::optional<std::string> login_client_id;
  std::optional<std::string> org_id;
  std::optional<std::string> org_name;
  std::optional<std::string> reporting_token;
  std::optional<std::string> login_token;
  std::optional<std::string> registration_client_id;
  std::optional<std::string> registration_trust_provider_url;
  std::optional<std::string> reporting_client_id;
  std::optional<std::string> aegiron_uuid;
  std::optional<std::string> trust_provider_url;
  std::optional<std::string> port;
  std::optional<std::vector<std::string>> registration_root_fingerprint;
  std::optional<std::vector<std::string>> root_cn;
  std::optional<std::vector<std::string>> registration_intermediate_fingerprint;
  std::optional<std::vector<std::string>> intermediate_cn;
  std::optional<std::string> registration_fingerprint;
  std::optional<std::string> invite_code;
  std::optional<std::string> external_client_id;
  std::optional<std::string> user_email;
  std::optional<std::string> renewal_client_id;
  std::optional<std::string> helm_deck_v2_url;
  std::optional<std::string> helm_deck_experimental_url;
  std::optional<bool> is_test_drive;
  std::optional<std::string> user_info_url;

  bool operator==(const OrgConfig&) const = default;
  static constexpr auto kFields = std::make_tuple(
      json::Field("helm_deck_url", &OrgConfig::helm_deck_url),
      json::Field("login_client_id", &OrgConfig::login_client_id), json::Field("org_id", &OrgConfig::org_id),
      json::Field("org_name", &OrgConfig::org_name), json::Field("reporting_token", &OrgConfig::reporting_token),
      json::Field("login_token", &OrgConfig::login_token),
      json::Field("registration_client_id", &OrgConfig::registration_client_id),
      json::Field("registration_trust_provider_url", &OrgConfig::registration_trust_provider_url),
      json::Field("reporting_client_id", &OrgConfig::reporting_client_id),
      json::Field("aegiron_uuid", &OrgConfig::aegiron_uuid),
      json::Field("trust_provider_url", &OrgConfig::trust_provider_url), json::Field("port", &OrgConfig::port),
      json::Field("registration_root_fingerprint", &OrgConfig::registration_root_fingerprint),
      json::Field("root_cn", &OrgConfig::root_cn),
      json::Field("registration_intermediate_fingerprint", &OrgConfig::registration_intermediate_fingerprint),
      json::Field("intermediate_cn", &OrgConfig::intermediate_cn),
      json::Field("registration_fingerprint", &OrgConfig::registration_fingerprint),
      json::Field("invite_code", &OrgConfig::invite_code),
      json::Field("external_client_id", &OrgConfig::external_client_id),
      json::Field("user_email", &OrgConfig::user_email),
      json::Field("renewal_client_id", &OrgConfig::renewal_client_id),
      json::Field("helm_deck_v2_url", &OrgConfig::helm_deck_v2_url),
      json::Field("helm_deck_experimental_url", &OrgConfig::helm_deck_experimental_url),
      json::Field("is_test_drive", &OrgConfig::is_test_drive),
      json::Field("user_info_url", &OrgConfig::user_info_url));
};

// The content of staged-config3.json, which the desktop application reads:
// staged_reporting_token is the token as the trust provider issued it. The
// file is root-only (0600).
struct StagedConfig {
  std::string activeOrg;
  std::map<std::string, OrgConfig> orgs;
  std::string staged_reporting_token;
  bool is_staged = true;
  int64_t staged_at = 0;  // Unix milliseconds

  static constexpr auto kFields = std::make_tuple(
      json::Field("activeOrg", &StagedConfig::activeOrg), json::Field("orgs", &StagedConfig::orgs),
      json::Field("staged_reporting_token", &StagedConfig::staged_reporting_token),
      json::Field("is_staged", &StagedConfig::is_staged), json::Field("staged_at", &StagedConfig::staged_at));
};

// What the service is built from. Every member is required.
struct Deps {
  std::shared_ptr<config::MDMConfigManager> mdmConfigManager;
  std::shared_ptr<device::Service> deviceService;
  std::shared_ptr<velmora::RegisterAPI> registerAPI;
  std::shared_ptr<version::Service> versionService;
  std::shared_ptr<config::TokenManager> tokenManager;
  std::shared_ptr<config::AdminConfigManager> adminConfigManager;
  std::shared_ptr<system::Service> systemService;
  std::shared_ptr<itp::Service> itpService;
  std::shared_ptr<certificateutil::CertificateUtil> certificateUtil;
  std::shared_ptr<cmdexec::systemrestart::Manager> systemRestartManager;
  std::shared_ptr<cmdexec::certificate::Manager> certificateManager;
  // Paths in the product directory (path::Paths): StagedP12, StagedCaDir,
  // StagedConfig, V2StagedConfig, VekAdmindConfig, MDMConfig.
  std::string stagedP12;
  std::string stagedCaDir;
  std::string stagedConfig;
  std::string v2stagedConfig;
  std::string adminConfig;
  std::string mdmConfig;
};

// The service over deps; it keeps no state of its own and takes no lock.
std::shared_ptr<Service> NewService(Deps deps);

// The trust-provider base of url: scheme, "://" and host (with port); path,
// query and fragment dropped. Failure: "org config TrustProvider URL
// unreadable: <url>".
Result<std::string> GetBaseTPURL(const std::string& url);

}  // namespace vek::zerotouch
