// The tunnel service's saved configuration, /etc/korvathvek/vekwgs/vwgsconfig:
// what it holds, how it is written and how it is read back.
//
// The file is one JSON object indented by one blank a level, with no line
// feed after the closing brace, mode 0744. It is always replaced atomically
// (temporary file, fsync, rename), so another process, or the unlocked read
// behind GET /tun/baseconfig, never sees a half-written file. It never holds
// the WireGuard private key: that is written as "REDACTED".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/errors/error.h"
#include "base/json/json.h"
#include "cmd/vekwgs/records.h"
#include "common/servicetunnel/servicetunnel.h"

namespace vek::wgs {

inline constexpr const char* kVwgsConfigPath = "/etc/korvathvek/vekwgs/vwgsconfig";
inline constexpr unsigned kVwgsConfigMode = 0744;

struct StoredConfig {
  BaseConfig BConfig;
  std::string DeviceName;
  servicetunnel::EndUserServiceTunnelConfig EndUserServiceTunnelCfg;
  DnsConfig HostPrimaryDNSConfig;
  WebTunnelConfig WebTunnel;
  std::optional<ProxyConfig> SysProxyConfig;  // null when none
  uint8_t ContinuousPingInterval = 0;
  std::optional<std::vector<DnsConfig>> HostInterfacesDNSConfig;  // null when none

  bool operator==(const StoredConfig&) const = default;
  static constexpr auto kFields = std::make_tuple(
      json::Field("bconfig", &StoredConfig::BConfig), json::Field("device_name", &StoredConfig::DeviceName),
      json::Field("end_user_service_tunnel_config", &StoredConfig::EndUserServiceTunnelCfg),
      json::Field("host_primary_dns_config", &StoredConfig::HostPrimaryDNSConfig),
      json::Field("web_tunnel", &StoredConfig::WebTunnel),
      json::Field("sys_proxy_config", &StoredConfig::SysProxyConfig),
      json::Field("continuous_ping_interval", &StoredConfig::ContinuousPingInterval, json::kOmitEmpty),
      json::Field("host_interfaces_dns_config", &StoredConfig::HostInterfacesDNSConfig));
};

// The file's exact text for cfg, with the private key replaced by
// "REDACTED". Failure: "Failed to marshal the tunnel config <cause>".
Result<std::string> encodeStoredConfig(StoredConfig cfg);

// Writes the whole file from cfg (the provider's saveConfigToFile builds cfg
// from its state, holding its lock for writing). Logs "Saving vwgsconfig to
// file <path>", "Stored config is ..." (key redacted) and, on success, "Done
// writing vwgsconfig to file". Failures: the encoding's, or
// "failed to write vwgsconfig to the file <path>: <cause>".
errors::Error writeConfigToFile(const StoredConfig& cfg, const std::string& path = kVwgsConfigPath);

// Reads the whole file into out (out is emptied first):
//   missing -> empty record, no error ("The vwgsconfig file not present")
//   other read failure -> "Failed to read vwgsconfig file <cause>"
//   zero bytes -> empty record, no error ("No vwgsconfig in the file")
//   not decodable -> logged, out emptied, the file deleted; the result is the
//                    deletion's (none when it succeeded)
errors::Error retrieveConfigFromFile(StoredConfig& out, const std::string& path = kVwgsConfigPath);

// Deletes the file. Success logs a warning; failure:
// "error deleting config file: <cause>".
errors::Error lockedDelConfigFile(const std::string& path = kVwgsConfigPath);

// The read of the start-up clean-up (DelTunnelsFromSavedConfig): logs why
// there is nothing to clean up and gives nullopt when the file is missing,
// unreadable, empty or not decodable; never changes the file.
std::optional<StoredConfig> readConfigForCleanup(const std::string& path = kVwgsConfigPath);

}  // namespace vek::wgs
