// The few values of the tunnel service's saved configuration (vwgsconfig)
// that the administration service needs. The file belongs to the tunnel
// service; this reader never writes it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <vector>

#include "base/errors/error.h"
#include "base/json/json.h"
#include "cmd/vek-admind/store/store.h"

namespace vek::config {

struct urlFilterCfg {
  bool is_url_filter_enabled = false;

  bool operator==(const urlFilterCfg&) const = default;
  static constexpr auto kFields = std::make_tuple(json::Field("is_url_filter_enabled", &urlFilterCfg::is_url_filter_enabled));
};

// The hosted-website proxy settings.
struct vekProxyConfig {
  std::vector<std::string> hosted_web_sites;
  std::string upstream_pac;
  std::string proxy_listen_address;
  int64_t proxy_listen_port = 0;

  bool operator==(const vekProxyConfig&) const = default;
  static constexpr auto kFields = std::make_tuple(json::Field("hosted_web_sites", &vekProxyConfig::hosted_web_sites),
                                                  json::Field("upstream_pac", &vekProxyConfig::upstream_pac),
                                                  json::Field("proxy_listen_address", &vekProxyConfig::proxy_listen_address),
                                                  json::Field("proxy_listen_port", &vekProxyConfig::proxy_listen_port));
};

// The part of the base configuration read here; every other key is ignored.
struct bConfig {
  bool is_dnsfilter_enabled = false;
  std::optional<urlFilterCfg> url_filter_cfg;
  std::optional<vekProxyConfig> vek_proxy_cfg;

  bool operator==(const bConfig&) const = default;
  static constexpr auto kFields = std::make_tuple(json::Field("is_dnsfilter_enabled", &bConfig::is_dnsfilter_enabled),
                                                  json::Field("url_filter_cfg", &bConfig::url_filter_cfg),
                                                  json::Field("vek_proxy_cfg", &bConfig::vek_proxy_cfg));
};

struct WireguardConfig {
  bConfig bconfig;

  bool operator==(const WireguardConfig&) const = default;
  static constexpr auto kFields = std::make_tuple(json::Field("bconfig", &WireguardConfig::bconfig));
};

class WGSConfigManager {
 public:
  virtual ~WGSConfigManager() = default;
  virtual bool IsDNSFilterEnabled() = 0;
  virtual bool IsURLFilterEnabled() = 0;
  // Reads the file; a missing file leaves both flags false and no proxy
  // settings. Other failures, invalid JSON included, give
  // "error reading wgs config, err: %w" and keep the cache.
  virtual errors::Error Load() = 0;
};

class wgsConfigManager final : public WGSConfigManager {
 public:
  explicit wgsConfigManager(std::string path);

  bool IsDNSFilterEnabled() override;
  bool IsURLFilterEnabled() override;
  errors::Error Load() override;

 private:
  std::shared_mutex mu_;
  WireguardConfig cfg_;
  store::JSONFileStore<WireguardConfig> store_;
};

// The reader of the tunnel service's saved configuration at path. The caller runs Load.
std::shared_ptr<WGSConfigManager> NewWGSConfigManager(std::string path);

}  // namespace vek::config
