// The client of the tunnel service's local control API: HTTPS to
// 127.0.0.1:8119, pinned to the certificate that the tunnel service
// publishes at each start, every request signed with the shared control-API
// key over its Date header.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "base/json/json.h"
#include "cmd/vek-admind/cache/types.h"
#include "cmd/vek-admind/httpclient/velmora/velmora.h"

namespace vek::wgs {

// The tunnel service's own records share the namespace's name (and some of
// these names) but not these layouts: a nested namespace keeps the two apart
// in a program that links both, while callers still write wgs::BaseConfig.
inline namespace admin {

// The hosted-website proxy settings (vek_proxy_cfg). Presence is kept apart
// from emptiness: an absent value differs from a present empty one.
struct VEKProxyConfig {
  std::optional<std::vector<std::string>> hosted_web_sites;  // left out when absent or empty
  std::optional<std::string> upstream_pac;
  std::optional<std::string> proxy_listen_address;
  std::optional<int64_t> proxy_listen_port;

  bool operator==(const VEKProxyConfig&) const = default;
  static constexpr auto kFields =
      std::make_tuple(json::Field("hosted_web_sites", &VEKProxyConfig::hosted_web_sites, json::kOmitEmpty),
                      json::Field("upstream_pac", &VEKProxyConfig::upstream_pac, json::kOmitEmpty),
                      json::Field("proxy_listen_address", &VEKProxyConfig::proxy_listen_address, json::kOmitEmpty),
                      json::Field("proxy_listen_port", &VEKProxyConfig::proxy_listen_port, json::kOmitEmpty));
};

struct URLFilterCfg {
  bool is_url_filter_enabled = false;
  std::optional<std::string> url_for_pac;
  std::optional<std::string> local_listen_address;
  std::optional<std::string> fwd_agent_address;

  bool operator==(const URLFilterCfg&) const = default;
  static constexpr auto kFields =
      std::make_tuple(json::Field("is_url_filter_enabled", &URLFilterCfg::is_url_filter_enabled),
                      json::Field("url_for_pac", &URLFilterCfg::url_for_pac, json::kOmitEmpty),
                      json::Field("local_listen_address", &URLFilterCfg::local_listen_address, json::kOmitEmpty),
                      json::Field("fwd_agent_address", &URLFilterCfg::fwd_agent_address, json::kOmitEmpty));
};

// The tunnel service's base configuration, every key of it, so that reading,
// changing and posting it back keeps them all.
struct BaseConfig {
  bool is_dnsfilter_enabled = false;
  std::string external_device_id;
  std::optional<std::vector<std::string>> nameservers;  // null when absent
  bool nrpt_config = false;
  std::string org_name;
  URLFilterCfg url_filter_cfg;
  std::optional<cache::TrustedNetworksConfig> trusted_networks_config;
  std::optional<VEKProxyConfig> vek_proxy_cfg;

  bool operator==(const BaseConfig&) const = default;
  static constexpr auto kFields = std::make_tuple(
      json::Field("is_dnsfilter_enabled", &BaseConfig::is_dnsfilter_enabled),
      json::Field("external_device_id", &BaseConfig::external_device_id),
      json::Field("nameservers", &BaseConfig::nameservers), json::Field("nrpt_config", &BaseConfig::nrpt_config),
      json::Field("org_name", &BaseConfig::org_name), json::Field("url_filter_cfg", &BaseConfig::url_filter_cfg),
      json::Field("trusted_networks_config", &BaseConfig::trusted_networks_config, json::kOmitEmpty),
      json::Field("vek_proxy_cfg", &BaseConfig::vek_proxy_cfg, json::kOmitEmpty));
};

// An error reply of the tunnel service; its other keys are ignored.
struct JSONErrResponse {
  int64_t error_code = 0;
  std::string error_description;
  json::Value data;

  static constexpr auto kFields = std::make_tuple(json::Field("error_code", &JSONErrResponse::error_code),
                                                  json::Field("error_description", &JSONErrResponse::error_description),
                                                  json::Field("data", &JSONErrResponse::data));
};

// A call that the tunnel service answered outside 2xx with a JSON body.
// Message: "unexpected status %d from %s: error_code=%d error_description=%s".
struct Error : errors::Payload {
  Error(int status, std::string path, JSONErrResponse response)
      : StatusCode(status), Path(std::move(path)), Response(std::move(response)) {}
  std::string Message() const override;
  int StatusCode;
  std::string Path;
  JSONErrResponse Response;
};

class ConfigureAPI {
 public:
  virtual ~ConfigureAPI() = default;
  // POST /tun/baseconfig.
  virtual errors::Error Configure(const context::Context& ctx, const BaseConfig& cfg) = 0;
  // GET /tun/baseconfig; failure: the wrapped call error, or "error decoding
  // WGS base config: %w".
  virtual Result<BaseConfig> Get(const context::Context& ctx) = 0;
  // POST /vantor/list.
  virtual errors::Error SendVantors(const context::Context& ctx, const std::vector<std::string>& vantors) = 0;
  // POST /url_filtering/exclude_domains with the cloud's record unchanged.
  virtual errors::Error SendExcludeDomains(const context::Context& ctx,
                                           const velmora::ExcludeDomainsResponse& domains) = 0;
  // Probes Get up to 10 times, 6 s apart, each probe bounded, until one
  // succeeds. Failures: the last probe's error, or "wait for vekwgs aborted
  // due to context cancellation: %w" when ctx ends first.
  virtual errors::Error WaitUntilReady(const context::Context& ctx) = 0;
};

class TunnelAPI {
 public:
  virtual ~TunnelAPI() = default;
  // DELETE /tun/delete.
  virtual errors::Error DeleteConfig(const context::Context& ctx) = 0;
};

// Where the client finds the tunnel service and how long it waits.
struct ClientOptions {
  std::string baseURL = "https://127.0.0.1:8119";
  // The certificate that the tunnel service publishes at each start; the only
  // one accepted, read again after a failed handshake.
  std::string certificatePath = "/etc/korvathvek/vekwgs/control-api.pem";
  // The shared control-API key file (created when missing).
  std::string keyPath = "/etc/korvathvek/vekwgs/control-api.key";
  // Every request ends after this, whatever the tunnel service does.
  std::chrono::nanoseconds requestTimeout = std::chrono::seconds(30);
  // WaitUntilReady: attempts, the pause between them, and each probe's limit.
  int readyAttempts = 10;
  std::chrono::nanoseconds readyInterval = std::chrono::seconds(6);
  std::chrono::nanoseconds readyAttemptTimeout = std::chrono::seconds(5);
};

// The shared transport of both bindings; safe for concurrent use.
class Client;
std::shared_ptr<Client> NewClient(ClientOptions options);

std::shared_ptr<ConfigureAPI> NewConfigureAPI(std::shared_ptr<Client> client);
std::shared_ptr<TunnelAPI> NewTunnelAPI(std::shared_ptr<Client> client);

}  // namespace admin
}  // namespace vek::wgs
