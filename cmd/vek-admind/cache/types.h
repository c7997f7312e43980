// Records that the application cache carries. Most of them are the cloud's
// answers (integrations, extended factors, preferred applications, the
// organisation configuration); they are defined once here and reused by the
// cloud bindings, the features report and the organisation-configuration
// store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "base/json/json.h"

namespace vek::cache {

// ---- cloud check lists ----

struct IntegrationResponse {
  std::string IntegrationID;
  std::string Partner;  // the product's key, such as "crowdstrike"

  bool operator==(const IntegrationResponse&) const = default;
  static constexpr auto kFields = std::make_tuple(json::Field("integration_id", &IntegrationResponse::IntegrationID),
                                                  json::Field("partner", &IntegrationResponse::Partner));
};

struct FileCheckResponse {
  std::string ID;
  std::string Prefix;
  std::string Path;

  bool operator==(const FileCheckResponse&) const = default;
  static constexpr auto kFields =
      std::make_tuple(json::Field("id", &FileCheckResponse::ID), json::Field("prefix", &FileCheckResponse::Prefix),
                      json::Field("path", &FileCheckResponse::Path));
};

struct PlistResponse {
  std::string ID;
  std::string Prefix;
  std::string Path;
  std::string Key;

  bool operator==(const PlistResponse&) const = default;
  static constexpr auto kFields =
      std::make_tuple(json::Field("id", &PlistResponse::ID), json::Field("prefix", &PlistResponse::Prefix),
                      json::Field("path", &PlistResponse::Path), json::Field("key", &PlistResponse::Key));
};

struct RegistryResponse {
  std::string ID;
  std::string Prefix;
  std::string Path;
  std::string Key;

  bool operator==(const RegistryResponse&) const = default;
  static constexpr auto kFields =
      std::make_tuple(json::Field("id", &RegistryResponse::ID), json::Field("prefix", &RegistryResponse::Prefix),
                      json::Field("path", &RegistryResponse::Path), json::Field("key", &RegistryResponse::Key));
};

struct ExtendedFactorResponse {
  std::vector<FileCheckResponse> file_check;
  std::vector<PlistResponse> plist;
  std::vector<RegistryResponse> registry_key;

  bool operator==(const ExtendedFactorResponse&) const = default;
  static constexpr auto kFields = std::make_tuple(json::Field("file_check", &ExtendedFactorResponse::file_check),
                                                  json::Field("plist", &ExtendedFactorResponse::plist),
                                                  json::Field("registry_key", &ExtendedFactorResponse::registry_key));
};

struct PreferredAppResponse {
  std::string AppName;
  std::string ProcessName;
  std::string Platform;  // platform name, such as "linux"

  bool operator==(const PreferredAppResponse&) const = default;
  static constexpr auto kFields = std::make_tuple(json::Field("app_name", &PreferredAppResponse::AppName),
                                                  json::Field("process_name", &PreferredAppResponse::ProcessName),
                                                  json::Field("platform", &PreferredAppResponse::Platform));
};

// The operating-system release as the system-information service reads it.
struct SystemInfo {
  std::string Name;
  std::string Version;
  std::string Build;

  bool operator==(const SystemInfo&) const = default;
};

// ---- the features report ----

struct FeaturesRunningApps {
  std::string Name;
  std::string Version;
  std::string LastOpenedAt;
  bool IsDetected = false;

  bool operator==(const FeaturesRunningApps&) const = default;
  static constexpr auto kFields = std::make_tuple(
      json::Field("name", &FeaturesRunningApps::Name), json::Field("version", &FeaturesRunningApps::Version),
      json::Field("last_opened_at", &FeaturesRunningApps::LastOpenedAt),
      json::Field("is_detected", &FeaturesRunningApps::IsDetected));
};

struct FeaturesIntegration {
  std::string IntegrationID;
  std::string DeviceIdentity;

  bool operator==(const FeaturesIntegration&) const = default;
  static constexpr auto kFields = std::make_tuple(json::Field("integration_id", &FeaturesIntegration::IntegrationID),
                                                  json::Field("device_identity", &FeaturesIntegration::DeviceIdentity));
};

struct FileCheck {
  std::string ID;
  std::string Value;

  bool operator==(const FileCheck&) const = default;
  static constexpr auto kFields =
      std::make_tuple(json::Field("id", &FileCheck::ID), json::Field("value", &FileCheck::Value));
};

struct PlistCheck {
  std::string ID;
  std::optional<std::string> Value;  // null when the key was not found

  bool operator==(const PlistCheck&) const = default;
  static constexpr auto kFields =
      std::make_tuple(json::Field("id", &PlistCheck::ID), json::Field("value", &PlistCheck::Value));
};

struct RegistryKey {
  std::string ID;
  std::optional<std::string> Value;  // null when the key was not found

  bool operator==(const RegistryKey&) const = default;
  static constexpr auto kFields =
      std::make_tuple(json::Field("id", &RegistryKey::ID), json::Field("value", &RegistryKey::Value));
};

// The device-posture record of the features report. Every key is always
// written; a list that is not set is written as null.
struct Features {
  std::optional<std::vector<FeaturesRunningApps>> running_applications;
  std::string os_name;
  std::string os_version;
  std::string os_build;
  // "true" or "false" as the collectors report them.
  std::string updates_check_enabled;
  std::string updates_download_enabled;
  std::string updates_install_enabled;
  std::string updates_install_system_enabled;
  std::string updates_install_critical_enabled;
  std::string firewall_enabled;
  std::string disk_encryption_enabled;
  std::optional<std::vector<FeaturesIntegration>> integration_identities;
  std::optional<std::vector<FileCheck>> file_check;
  std::optional<std::vector<PlistCheck>> plist;
  std::optional<std::vector<RegistryKey>> registry_key;

  // 64 lower-case hex digits of the SHA-256 of the record's JSON encoding
  // (keys in the order below). Equal records give equal checksums; any
  // changed field, list element or list order gives another one. When the
  // encoding fails, logs "features: failed to compute checksum" and returns "".
  std::string Checksum(const context::Context& ctx) const;

  bool operator==(const Features&) const = default;
  static constexpr auto kFields = std::make_tuple(
      json::Field("running_applications", &Features::running_applications),
      json::Field("os_name", &Features::os_name), json::Field("os_version", &Features::os_version),
      json::Field("os_build", &Features::os_build),
      json::Field("updates_check_enabled", &Features::updates_check_enabled),
      json::Field("updates_download_enabled", &Features::updates_download_enabled),
      json::Field("updates_install_enabled", &Features::updates_install_enabled),
      json::Field("updates_install_system_enabled", &Features::updates_install_system_enabled),
      json::Field("updates_install_critical_enabled", &Features::updates_install_critical_enabled),
      json::Field("firewall_enabled", &Features::firewall_enabled),
      json::Field("disk_encryption_enabled", &Features::disk_encryption_enabled),
      json::Field("integration_identities", &Features::integration_identities),
      json::Field("file_check", &Features::file_check), json::Field("plist", &Features::plist),
      json::Field("registry_key", &Features::registry_key));
};

// ---- the organisation configuration ----
//
// A list that the cloud sent as null (or left out) is nullopt and written as
// null; an empty list stays [].

struct DNSFilterConfig {
  bool is_dnsfilter_enabled = false;
  std::string external_device_id;
  std::optional<std::vector<std::string>> nameservers;

  bool operator==(const DNSFilterConfig&) const = default;
  static constexpr auto kFields =
      std::make_tuple(json::Field("is_dnsfilter_enabled", &DNSFilterConfig::is_dnsfilter_enabled),
                      json::Field("external_device_id", &DNSFilterConfig::external_device_id),
                      json::Field("nameservers", &DNSFilterConfig::nameservers));
};

struct AppSyncConfig {
  bool is_real_time_notification_enabled = false;
  std::string aws_app_sync_graphql_url;
  std::string aws_app_sync_websocket_url;
  std::string aws_app_sync_auth_type;
  std::string aws_app_sync_api_id;

  bool operator==(const AppSyncConfig&) const = default;
  static constexpr auto kFields = std::make_tuple(
      json::Field("is_real_time_notification_enabled", &AppSyncConfig::is_real_time_notification_enabled),
      json::Field("aws_app_sync_graphql_url", &AppSyncConfig::aws_app_sync_graphql_url),
      json::Field("aws_app_sync_websocket_url", &AppSyncConfig::aws_app_sync_websocket_url),
      json::Field("aws_app_sync_auth_type", &AppSyncConfig::aws_app_sync_auth_type),
      json::Field("aws_app_sync_api_id", &AppSyncConfig::aws_app_sync_api_id));
};

struct URLFilterConfig {
  std::string fwd_agent_address;
  bool is_url_filtering_enabled = false;
  std::string local_listen_address;
  std::string pac;
  std::string url_filtering_intermediate_ca_cert;  // PEM
  std::string url_filtering_root_ca_cert;          // PEM

  bool operator==(const URLFilterConfig&) const = default;
  static constexpr auto kFields = std::make_tuple(
      json::Field("fwd_agent_address", &URLFilterConfig::fwd_agent_address),
      json::Field("is_url_filtering_enabled", &URLFilterConfig::is_url_filtering_enabled),
      json::Field("local_listen_address", &URLFilterConfig::local_listen_address),
      json::Field("pac", &URLFilterConfig::pac),
      json::Field("url_filtering_intermediate_ca_cert", &URLFilterConfig::url_filtering_intermediate_ca_cert),
      json::Field("url_filtering_root_ca_cert", &URLFilterConfig::url_filtering_root_ca_cert));
};

struct TrustedNetworksConfig {
  std::optional<std::vector<std::string>> mac_addresses;
  std::optional<std::vector<std::string>> ssids;
  bool disable_service_tunnel = false;
  bool disable_itp = false;

  bool operator==(const TrustedNetworksConfig&) const = default;
  static constexpr auto kFields =
      std::make_tuple(json::Field("mac_addresses", &TrustedNetworksConfig::mac_addresses),
                      json::Field("ssids", &TrustedNetworksConfig::ssids),
                      json::Field("disable_service_tunnel", &TrustedNetworksConfig::disable_service_tunnel),
                      json::Field("disable_itp", &TrustedNetworksConfig::disable_itp));
};

// The organisation configuration as the cloud sends it; also the content of
// org-config.json.
//
// `original` is the JSON object the record was decoded from (null for a record
// built in code). EncodeOrgConfig writes the known members from the record and
// keeps every other member of `original`, at any depth, so that reading,
// changing and writing back a configuration loses nothing a newer cloud or
// program added. Decode with DecodeOrgConfig to fill it; json::Unmarshal fills
// the known members only.
struct OrgConfigDetails {
  DNSFilterConfig dns_filter_config;
  AppSyncConfig app_sync_config;
  std::optional<URLFilterConfig> url_filter_config;
  bool is_appdiscovery_enabled = false;
  std::optional<bool> reverse_dtv;
  std::optional<bool> is_app_silent_auto_update_enabled;
  TrustedNetworksConfig trusted_networks_config;
  std::optional<bool> nrpt_config;

  json::Value original;  // not a member of the JSON object itself

  // Every known member, including whether the optional ones are present and
  // the order of every list; `original` takes no part.
  friend bool operator==(const OrgConfigDetails& a, const OrgConfigDetails& b);

  static constexpr auto kFields = std::make_tuple(
      json::Field("dns_filter_config", &OrgConfigDetails::dns_filter_config),
      json::Field("app_sync_config", &OrgConfigDetails::app_sync_config),
      json::Field("url_filter_config", &OrgConfigDetails::url_filter_config, json::kOmitEmpty),
      json::Field("is_appdiscovery_enabled", &OrgConfigDetails::is_appdiscovery_enabled),
      json::Field("reverse_dtv", &OrgConfigDetails::reverse_dtv, json::kOmitEmpty),
      json::Field("is_app_silent_auto_update_enabled", &OrgConfigDetails::is_app_silent_auto_update_enabled,
                  json::kOmitEmpty),
      json::Field("trusted_networks_config", &OrgConfigDetails::trusted_networks_config),
      json::Field("nrpt_config", &OrgConfigDetails::nrpt_config, json::kOmitEmpty));
};

// The JSON object of a configuration: the known members in declared order
// (optional ones left out when absent), each nested object likewise, followed
// by the members of `original` (at that level) that the record does not know.
json::Value EncodeOrgConfig(const OrgConfigDetails& details);

// Decodes a configuration by the json rules and keeps v as `original`. A
// null v gives the empty record.
errors::Error DecodeOrgConfig(const json::Value& v, OrgConfigDetails& out);

}  // namespace vek::cache
