// JSON records of the tunnel service's control API and of its saved
// configuration: the base configuration that the administration service
// posts, and the small request and status records of the routes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/errors/error.h"
#include "base/json/json.h"
#include "common/servicetunnel/servicetunnel.h"

namespace vek::wgs {

using servicetunnel::TextList;

struct URLFilterDetails {
  bool IsURLFilterEnabled = false;
  std::string URLForPAC;
  std::string LocalListenAddress;  // "127.0.0.1:8080" when empty
  std::string FwdAgentAddress;

  bool operator==(const URLFilterDetails&) const = default;
  static constexpr auto kFields =
      std::make_tuple(json::Field("is_url_filter_enabled", &URLFilterDetails::IsURLFilterEnabled),
                      json::Field("url_for_pac", &URLFilterDetails::URLForPAC),
                      json::Field("local_listen_address", &URLFilterDetails::LocalListenAddress),
                      json::Field("fwd_agent_address", &URLFilterDetails::FwdAgentAddress));
};

struct TrustedNetworksConfig {
  TextList MacAddresses;
  TextList SSIDs;
  bool DisableServiceTunnel = false;
  bool DisableITP = false;

  bool operator==(const TrustedNetworksConfig&) const = default;
  static constexpr auto kFields =
      std::make_tuple(json::Field("mac_addresses", &TrustedNetworksConfig::MacAddresses),
                      json::Field("ssids", &TrustedNetworksConfig::SSIDs),
                      json::Field("disable_service_tunnel", &TrustedNetworksConfig::DisableServiceTunnel),
                      json::Field("disable_itp", &TrustedNetworksConfig::DisableITP));
};

struct VEKProxyDetails {
  std::string ProxyListenAddress;  // "127.0.0.1" when empty
  int64_t ProxyListenPort = 0;     // 64443 when 0
  std::string UpstreamPAC;
  TextList HostedWebSites;  // empty switches the proxy off
  std::string PACUrl;       // in memory only, never serialised

  bool operator==(const VEKProxyDetails&) const = default;
  static constexpr auto kFields =
      std::make_tuple(json::Field("proxy_listen_address", &VEKProxyDetails::ProxyListenAddress),
                      json::Field("proxy_listen_port", &VEKProxyDetails::ProxyListenPort),
                      json::Field("upstream_pac", &VEKProxyDetails::UpstreamPAC),
                      json::Field("hosted_web_sites", &VEKProxyDetails::HostedWebSites));
};

struct BaseConfig {
  bool IsDNSFilterEnabled = false;
  std::string ExternalDeviceID;
  TextList Nameservers;  // null when none
  std::optional<URLFilterDetails> URLFilterCfg;
  std::optional<TrustedNetworksConfig> TrustedNetworksCfg;
  bool NRPTConfig = false;
  std::string OrgName;
  std::optional<VEKProxyDetails> VEKProxyCfg;

  bool operator==(const BaseConfig&) const = default;
  static constexpr auto kFields =
      std::make_tuple(json::Field("is_dnsfilter_enabled", &BaseConfig::IsDNSFilterEnabled),
                      json::Field("external_device_id", &BaseConfig::ExternalDeviceID),
                      json::Field("nameservers", &BaseConfig::Nameservers),
                      json::Field("url_filter_cfg", &BaseConfig::URLFilterCfg, json::kOmitEmpty),
                      json::Field("trusted_networks_config", &BaseConfig::TrustedNetworksCfg, json::kOmitEmpty),
                      json::Field("nrpt_config", &BaseConfig::NRPTConfig, json::kOmitEmpty),
                      json::Field("org_name", &BaseConfig::OrgName, json::kOmitEmpty),
                      json::Field("vek_proxy_cfg", &BaseConfig::VEKProxyCfg, json::kOmitEmpty));
};

// The three predicates on a base configuration that the service acts on:
// DNS filtering is on when asked for with a device id and at least one
// resolver; URL filtering when asked for with a PAC URL; the hosted-website
// proxy is configured when it lists at least one site.
bool dnsFilterOn(const BaseConfig& cfg);
bool urlFilterOn(const BaseConfig& cfg);
bool vekProxyConfigured(const BaseConfig& cfg);
// The URL-filter PAC URL when URL filtering is switched on, else empty: the
// hosted-website proxy's upstream.
std::string urlFilterPACURL(const BaseConfig& cfg);

struct TunnelStatusResponse {
  std::string Status;  // "Configured" or "NotConfigured"
  std::string ServiceTunnelID;

  bool operator==(const TunnelStatusResponse&) const = default;
  static constexpr auto kFields =
      std::make_tuple(json::Field("status", &TunnelStatusResponse::Status),
                      json::Field("service_tunnel_id", &TunnelStatusResponse::ServiceTunnelID));
};

struct BaseConfigStatusResponse {
  bool VEKProxyConfigured = false;
  bool ITPConfigured = false;
  bool IsOrgNameAvailable = false;

  bool operator==(const BaseConfigStatusResponse&) const = default;
  static constexpr auto kFields =
      std::make_tuple(json::Field("vek_proxy_configured", &BaseConfigStatusResponse::VEKProxyConfigured),
                      json::Field("itp_configured", &BaseConfigStatusResponse::ITPConfigured),
                      json::Field("is_org_name_available", &BaseConfigStatusResponse::IsOrgNameAvailable));
};

struct ContinuousPingConfig {
  uint8_t Interval = 0;  // seconds; 0 = off. Decoding refuses anything outside 0..255.

  bool operator==(const ContinuousPingConfig&) const = default;
  static constexpr auto kFields = std::make_tuple(json::Field("interval", &ContinuousPingConfig::Interval));
};

struct WebTunnelConfig {
  bool Enable = false;

  bool operator==(const WebTunnelConfig&) const = default;
  static constexpr auto kFields = std::make_tuple(json::Field("enable", &WebTunnelConfig::Enable));
};

struct URLFilterExcDomains {
  TextList GlobalExcludeDomains;
  TextList OrgExcludeDomains;

  bool operator==(const URLFilterExcDomains&) const = default;
  static constexpr auto kFields =
      std::make_tuple(json::Field("global_exclude_domains", &URLFilterExcDomains::GlobalExcludeDomains),
                      json::Field("org_exclude_domains", &URLFilterExcDomains::OrgExcludeDomains));
};

// Body of POST /vantor/list: the vantors' host names.
struct VantorAddressList {
  TextList VantorAddress;

  bool operator==(const VantorAddressList&) const = default;
  static constexpr auto kFields = std::make_tuple(json::Field("vantor_address", &VantorAddressList::VantorAddress));
};

// Body of POST /discovery/filter. Data holds the raw bytes; on the wire they
// are standard base64 text (null decodes to no bytes). Use the two functions
// below, not the generic record helpers.
struct DomainFilterDetail {
  std::string Data;

  bool operator==(const DomainFilterDetail&) const = default;
};
json::Value ToValue(const DomainFilterDetail& d);
// A value that is not an object, or a "data" that is neither null nor base64
// text, is refused: "json: cannot unmarshal ... into field data ..." or
// "illegal base64 data at input byte N".
errors::Error FromValue(const json::Value& v, DomainFilterDetail& out);

// The bodies of POST /tun/config and POST /tun/baseconfig, decoded by the
// record's fields and strictly in the integers whose use is narrower than
// the record keeps them: a vantor's "udp_port_number" and "keepalive", the
// tunnel's "mtu" and the hosted-website proxy's "proxy_listen_port" are
// 0..65535, anything else is refused ("json: cannot unmarshal number
// 4294967301 into field vantors.keepalive of type uint16") rather than cut.
errors::Error FromValue(const json::Value& v, servicetunnel::EndUserServiceTunnelConfig& out);
errors::Error FromValue(const json::Value& v, BaseConfig& out);

struct DomainDetail {
  std::string Domain;
  int64_t Timestamp = 0;  // Unix time in nanoseconds

  bool operator==(const DomainDetail&) const = default;
  static constexpr auto kFields = std::make_tuple(json::Field("domain", &DomainDetail::Domain),
                                                  json::Field("timestamp", &DomainDetail::Timestamp));
};

struct DiscoveryDomains {
  std::optional<std::vector<DomainDetail>> Data;  // null when empty

  bool operator==(const DiscoveryDomains&) const = default;
  static constexpr auto kFields = std::make_tuple(json::Field("data", &DiscoveryDomains::Data));
};

// Reply of /tun/vekproxystatus.
struct VEKProxyStatus {
  bool VEKProxyEnabled = false;

  bool operator==(const VEKProxyStatus&) const = default;
  static constexpr auto kFields = std::make_tuple(json::Field("vekProxyEnabled", &VEKProxyStatus::VEKProxyEnabled));
};

// The host DNS settings as the DNS manager keeps them (saved configuration).
struct DnsConfig {
  TextList Nameservers;
  TextList SearchDomains;
  TextList Domains;
  std::string IfaceID;
  std::string Ifname;

  bool operator==(const DnsConfig&) const = default;
  static constexpr auto kFields = std::make_tuple(
      json::Field("nameservers", &DnsConfig::Nameservers), json::Field("search_domains", &DnsConfig::SearchDomains),
      json::Field("domains", &DnsConfig::Domains), json::Field("iface_id", &DnsConfig::IfaceID),
      json::Field("ifname", &DnsConfig::Ifname));
};

// The desktop's automatic-proxy setting as found before the hosted-website
// proxy replaced it (saved configuration).
// Where a remembered desktop proxy setting came from: "autoproxyurl" or
// "autodiscovery".
using ProxyConfigName = std::string;

struct ProxyConfig {
  bool Enabled = false;
  std::string URL;
  ProxyConfigName ConfigName;

  bool operator==(const ProxyConfig&) const = default;
  static constexpr auto kFields =
      std::make_tuple(json::Field("enabled", &ProxyConfig::Enabled), json::Field("url", &ProxyConfig::URL),
                      json::Field("config_name", &ProxyConfig::ConfigName));
};

}  // namespace vek::wgs
