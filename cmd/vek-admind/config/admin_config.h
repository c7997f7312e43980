// The administration settings: the service's registration and preference
// record in vek-admind.json, cached by one manager that writes every change
// through its file store. Two values live in the manager only and are never
// written: the trust-provider URL named for the registration flow and the
// desktop application's resource directory.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "base/json/json.h"
#include "cmd/common/system/system.h"
#include "cmd/vek-admind/config/load_guard.h"
#include "cmd/vek-admind/store/store.h"

namespace vek::config {

// Source of the device serial number (stored as "snFallback").
using FetchMethod = int;
inline constexpr FetchMethod kFetchMethodNotChosen = 0;
inline constexpr FetchMethod kFetchMethodSystemSerial = 1;
inline constexpr FetchMethod kFetchMethodSMBIOSUUID = 2;
inline constexpr FetchMethod kFetchMethodMachineID = 3;

// Kind of an installed URL-filtering certificate.
using CertificateType = std::string;
inline constexpr std::string_view kCertificateTypeRoot = "root";
inline constexpr std::string_view kCertificateTypeIntermediate = "intermediate";
inline constexpr std::string_view kCertificateTypeClient = "client";

// One URL-filtering CA certificate in the system trust store.
struct CertificateConfig {
  std::string cn;           // subject common name
  std::string fingerprint;  // SHA-1 of the DER encoding, 40 lower-case hex digits
  int64_t expiry = 0;       // end of validity, Unix milliseconds
  CertificateType type;     // "root", "intermediate" or "client"

  bool operator==(const CertificateConfig&) const = default;
  static constexpr auto kFields = std::make_tuple(
      json::Field("cn", &CertificateConfig::cn), json::Field("fingerprint", &CertificateConfig::fingerprint),
      json::Field("expiry", &CertificateConfig::expiry), json::Field("type", &CertificateConfig::type));
};

// The content of vek-admind.json; every key is left out when empty.
struct AdminConfig {
  std::string helmDeckUrl;
  std::string email;
  bool enableDebugLogging = false;
  std::string orgId;
  std::string orgName;
  std::string proxy;
  FetchMethod snFallback = kFetchMethodNotChosen;
  std::string trustProviderUrl;
  std::vector<CertificateConfig> urlFilteringCertificates;
  std::string userHome;
  std::string resourceBin;
  std::string version;
  std::string windowsSid;

  bool operator==(const AdminConfig&) const = default;
  static constexpr auto kFields = std::make_tuple(
      json::Field("helmDeckUrl", &AdminConfig::helmDeckUrl, json::kOmitEmpty),
      json::Field("email", &AdminConfig::email, json::kOmitEmpty),
      json::Field("enableDebugLogging", &AdminConfig::enableDebugLogging, json::kOmitEmpty),
      json::Field("orgId", &AdminConfig::orgId, json::kOmitEmpty),
      json::Field("orgName", &AdminConfig::orgName, json::kOmitEmpty),
      json::Field("proxy", &AdminConfig::proxy, json::kOmitEmpty),
      json::Field("snFallback", &AdminConfig::snFallback, json::kOmitEmpty),
      json::Field("trustProviderUrl", &AdminConfig::trustProviderUrl, json::kOmitEmpty),
      json::Field("urlFilteringCertificates", &AdminConfig::urlFilteringCertificates, json::kOmitEmpty),
      json::Field("userHome", &AdminConfig::userHome, json::kOmitEmpty),
      json::Field("resourceBin", &AdminConfig::resourceBin, json::kOmitEmpty),
      json::Field("version", &AdminConfig::version, json::kOmitEmpty),
      json::Field("windowsSid", &AdminConfig::windowsSid, json::kOmitEmpty));
};

class AdminConfigManager {
 public:
  virtual ~AdminConfigManager() = default;
  // A full copy of the cached record.
  virtual AdminConfig Get() = 0;
  // Reads the file; a missing file leaves an empty record and is no error.
  // Other failures give "read config: %w" and keep the cached record.
  virtual errors::Error Load() = 0;
  virtual std::string RegistrationTrustProviderURL() = 0;
  virtual std::string ResourceBin() = 0;
  // Replaces the record except urlFilteringCertificates and version, which
  // keep their cached values; an unchanged record writes nothing. Failure:
  // "write config: %w", cached record unchanged.
  virtual errors::Error SetConfig(AdminConfig cfg) = 0;
  // Writes the new proxy when it differs; a write failure is logged
  // ("error updating proxy") and keeps the cached record.
  virtual void SetProxy(const context::Context& ctx, const std::string& proxy) = 0;
  // Memory only.
  virtual void SetRegistrationTrustProviderURL(const std::string& url) = 0;
  // Memory only.
  virtual void SetResourceBin(const std::string& path) = 0;
  // Each of these three always writes the file. Failures: "write snFallback: %w",
  // "write certificates: %w", "write version: %w"; the cached record stays.
  virtual errors::Error SetSnFallback(FetchMethod method) = 0;
  virtual errors::Error SetURLFilteringCertificates(std::vector<CertificateConfig> certs) = 0;
  virtual errors::Error SetVersion(const std::string& version) = 0;
  // Removes the file and empties the cached record in one step, keeping
  // urlFilteringCertificates and version in memory as SetConfig keeps them;
  // a missing file is no error. Failure: "remove config: %w", cached record
  // unchanged. Managers that keep no file refuse it.
  virtual errors::Error Reset() { return errors::New("remove config: not supported"); }
};

class adminConfigManager final : public AdminConfigManager {
 public:
  adminConfigManager(std::string path, std::shared_ptr<system::Service> platform);

  AdminConfig Get() override;
  errors::Error Load() override;
  std::string RegistrationTrustProviderURL() override;
  std::string ResourceBin() override;
  errors::Error SetConfig(AdminConfig cfg) override;
  void SetProxy(const context::Context& ctx, const std::string& proxy) override;
  void SetRegistrationTrustProviderURL(const std::string& url) override;
  void SetResourceBin(const std::string& path) override;
  errors::Error SetSnFallback(FetchMethod method) override;
  errors::Error SetURLFilteringCertificates(std::vector<CertificateConfig> certs) override;
  errors::Error SetVersion(const std::string& version) override;
  errors::Error Reset() override;

 private:
  // Writes next and caches it on success; the caller holds the write lock.
  errors::Error lockedWrite(AdminConfig next);

  std::shared_mutex mu_;
  AdminConfig cfg_;
  store::JSONFileStore<AdminConfig> store_;
  LoadGuard loadGuard_;  // under mu_
  std::string registrationTrustProviderURL_;
  std::string resourceBin_;
  std::shared_ptr<system::Service> platform_;
};

// The manager of the settings file at path (created with mode 0755). The
// caller runs Load once.
std::shared_ptr<AdminConfigManager> NewAdminConfigManager(std::string path, std::shared_ptr<system::Service> platform);

}  // namespace vek::config
