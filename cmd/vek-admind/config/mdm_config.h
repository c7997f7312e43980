// The MDM settings that an outside installer leaves in mdm-config.json. This
// service only reads them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <tuple>

#include "base/errors/error.h"
#include "base/json/json.h"
#include "cmd/vek-admind/store/store.h"

namespace vek::config {

// An optional key that the file leaves out stays nullopt, apart from "" or false.
struct mdmConfig {
  int64_t mdm_reporting_interval = 0;  // minutes
  std::optional<std::string> mdm_invite_code;
  std::optional<std::string> mdm_deploy_key;
  std::optional<std::string> mdm_deploy_user;
  std::optional<std::string> mdm_deploy_email;
  std::optional<std::string> mdm_device_ownership;
  std::optional<std::string> mdm_vendor_udid;
  std::optional<std::string> mdm_vendor_name;
  std::optional<bool> mdm_ca_certs_preinstalled;
  std::optional<bool> mdm_skip_cert_suppression;
  std::optional<bool> mdm_hide_on_start;
  std::optional<bool> mdm_disable_quit;
  std::optional<bool> mdm_hide_services;
  std::optional<bool> mdm_disable_auto_update;
  std::optional<bool> mdm_start_at_boot;
  std::optional<bool> mdm_multi_org;

  bool operator==(const mdmConfig&) const = default;
  static constexpr auto kFields = std::make_tuple(
      json::Field("mdm_reporting_interval", &mdmConfig::mdm_reporting_interval),
      json::Field("mdm_invite_code", &mdmConfig::mdm_invite_code, json::kOmitEmpty),
      json::Field("mdm_deploy_key", &mdmConfig::mdm_deploy_key, json::kOmitEmpty),
      json::Field("mdm_deploy_user", &mdmConfig::mdm_deploy_user, json::kOmitEmpty),
      json::Field("mdm_deploy_email", &mdmConfig::mdm_deploy_email, json::kOmitEmpty),
      json::Field("mdm_device_ownership", &mdmConfig::mdm_device_ownership, json::kOmitEmpty),
      json::Field("mdm_vendor_udid", &mdmConfig::mdm_vendor_udid, json::kOmitEmpty),
      json::Field("mdm_vendor_name", &mdmConfig::mdm_vendor_name, json::kOmitEmpty),
      json::Field("mdm_ca_certs_preinstalled", &mdmConfig::mdm_ca_certs_preinstalled, json::kOmitEmpty),
      json::Field("mdm_skip_cert_suppression", &mdmConfig::mdm_skip_cert_suppression, json::kOmitEmpty),
      json::Field("mdm_hide_on_start", &mdmConfig::mdm_hide_on_start, json::kOmitEmpty),
      json::Field("mdm_disable_quit", &mdmConfig::mdm_disable_quit, json::kOmitEmpty),
      json::Field("mdm_hide_services", &mdmConfig::mdm_hide_services, json::kOmitEmpty),
      json::Field("mdm_disable_auto_update", &mdmConfig::mdm_disable_auto_update, json::kOmitEmpty),
      json::Field("mdm_start_at_boot", &mdmConfig::mdm_start_at_boot, json::kOmitEmpty),
      json::Field("mdm_multi_org", &mdmConfig::mdm_multi_org, json::kOmitEmpty));
};

// The reporting interval used when the file gives none in [15, 359].
inline constexpr int64_t kDefaultReportingIntervalMinutes = 60;

class MDMConfigManager {
 public:
  virtual ~MDMConfigManager() = default;
  // A copy of the loaded settings.
  virtual mdmConfig Get() = 0;
  // mdm_reporting_interval when it lies from 15 to 359, otherwise 60.
  virtual int64_t GetReportingIntervalMinutes() = 0;
  // Reads the file; a missing file leaves empty settings and is no error.
  // Other failures give "error reading mdm config, err: %w" and keep the cache.
  virtual errors::Error Load() = 0;
};

class mdmConfigManager final : public MDMConfigManager {
 public:
  explicit mdmConfigManager(std::string path);

  mdmConfig Get() override;
  int64_t GetReportingIntervalMinutes() override;
  errors::Error Load() override;

 private:
  std::shared_mutex mu_;
  mdmConfig cfg_;
  store::JSONFileStore<mdmConfig> store_;
};

// The reader of the MDM settings at path. The caller runs Load.
std::shared_ptr<MDMConfigManager> NewMDMConfigManager(std::string path);

}  // namespace vek::config
