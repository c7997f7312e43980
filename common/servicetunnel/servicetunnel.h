// The service-tunnel configuration that the desktop application posts to the
// tunnel service (POST /tun/config), that GET /tun/config answers and that
// the saved configuration keeps (with the private key redacted).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json/json.h"

namespace vek::servicetunnel {

// Lists kept as std::optional so that null and [] survive a round trip.
using TextList = std::optional<std::vector<std::string>>;

struct NameResolutionInfo {
  std::vector<std::string> NameServers;
  std::vector<std::string> DNSSearchDomains;

  bool operator==(const NameResolutionInfo&) const = default;
  static constexpr auto kFields =
      std::make_tuple(json::Field("name_servers", &NameResolutionInfo::NameServers, json::kOmitEmpty),
                      json::Field("dns_search_domains", &NameResolutionInfo::DNSSearchDomains, json::kOmitEmpty));
};

struct EndUserClientConfig {
  std::string WireguardPrivateKey;  // base64; never written out as it is
  std::string LocalIPAddress;
  std::optional<NameResolutionInfo> NameResolution;

  bool operator==(const EndUserClientConfig&) const = default;
  static constexpr auto kFields =
      std::make_tuple(json::Field("wireguard_private_key", &EndUserClientConfig::WireguardPrivateKey),
                      json::Field("local_ip_address", &EndUserClientConfig::LocalIPAddress),
                      json::Field("name_resolution", &EndUserClientConfig::NameResolution, json::kOmitEmpty));
};

struct IncludeExclude {
  TextList Include;
  TextList Exclude;

  bool operator==(const IncludeExclude&) const = default;
  static constexpr auto kFields = std::make_tuple(json::Field("include", &IncludeExclude::Include),
                                                  json::Field("exclude", &IncludeExclude::Exclude));
};

struct EnduserFacingVantorInfo {
  std::string ID;
  std::string OrgID;
  std::string VantorID;
  std::string DNSSearchDomains;
  int64_t UDPPortNumber = 0;
  std::string TunnelIPAddress;
  TextList CIDRs;
  std::string WireguardPublicKey;
  int64_t Keepalive = 0;  // seconds; 0 means 5
  TextList Domains;
  bool DNSEnabled = false;
  std::string CName;
  std::string SiteName;
  std::optional<IncludeExclude> PublicCIDRs;
  std::optional<IncludeExclude> PublicDomains;

  bool operator==(const EnduserFacingVantorInfo&) const = default;
  static constexpr auto kFields = std::make_tuple(
      json::Field("id", &EnduserFacingVantorInfo::ID), json::Field("org_id", &EnduserFacingVantorInfo::OrgID),
      json::Field("vantor_id", &EnduserFacingVantorInfo::VantorID),
      json::Field("dns_search_domains", &EnduserFacingVantorInfo::DNSSearchDomains),
      json::Field("udp_port_number", &EnduserFacingVantorInfo::UDPPortNumber),
      json::Field("tunnel_ip_address", &EnduserFacingVantorInfo::TunnelIPAddress),
      json::Field("cidrs", &EnduserFacingVantorInfo::CIDRs),
      json::Field("wireguard_public_key", &EnduserFacingVantorInfo::WireguardPublicKey),
      json::Field("keepalive", &EnduserFacingVantorInfo::Keepalive),
      json::Field("domains", &EnduserFacingVantorInfo::Domains),
      json::Field("dns_enabled", &EnduserFacingVantorInfo::DNSEnabled),
      json::Field("cname", &EnduserFacingVantorInfo::CName),
      json::Field("site_name", &EnduserFacingVantorInfo::SiteName),
      json::Field("public_cidrs", &EnduserFacingVantorInfo::PublicCIDRs, json::kOmitEmpty),
      json::Field("public_domains", &EnduserFacingVantorInfo::PublicDomains, json::kOmitEmpty));
};

struct EndUserServiceTunnelConfig {
  EndUserClientConfig EnduserConfig;
  std::optional<std::vector<EnduserFacingVantorInfo>> Vantors;  // null when none
  std::string ServiceTunnelID;
  int64_t ExpiresOn = 0;  // carried, not acted on
  int64_t MTU = 0;

  bool operator==(const EndUserServiceTunnelConfig&) const = default;
  static constexpr auto kFields =
      std::make_tuple(json::Field("enduser_config", &EndUserServiceTunnelConfig::EnduserConfig),
                      json::Field("vantors", &EndUserServiceTunnelConfig::Vantors),
                      json::Field("service_tunnel_id", &EndUserServiceTunnelConfig::ServiceTunnelID),
                      json::Field("expires_on", &EndUserServiceTunnelConfig::ExpiresOn),
                      json::Field("mtu", &EndUserServiceTunnelConfig::MTU, json::kOmitEmpty));
};

// The vantor routes public domains (include or exclude entries).
inline bool HasPublicDomains(const EnduserFacingVantorInfo& v) {
  return v.PublicDomains && ((v.PublicDomains->Include && !v.PublicDomains->Include->empty()) ||
                             (v.PublicDomains->Exclude && !v.PublicDomains->Exclude->empty()));
}

// The vantor has exclude entries (of its public CIDRs or public domains).
inline bool HasExcludeEntries(const EnduserFacingVantorInfo& v) {
  return (v.PublicCIDRs && v.PublicCIDRs->Exclude && !v.PublicCIDRs->Exclude->empty()) ||
         (v.PublicDomains && v.PublicDomains->Exclude && !v.PublicDomains->Exclude->empty());
}

// The tunnel names DNS servers of its own.
inline bool NamesDNSServers(const EndUserServiceTunnelConfig& cfg) {
  return cfg.EnduserConfig.NameResolution && !cfg.EnduserConfig.NameResolution->NameServers.empty();
}

// What stands in for the private key in the reply of GET /tun/config and in
// the saved configuration file.
inline constexpr const char* kRedactedReply = "[Redacted]";
inline constexpr const char* kRedactedFile = "REDACTED";

// A copy of cfg whose private key reads marker.
inline EndUserServiceTunnelConfig Redacted(EndUserServiceTunnelConfig cfg, const char* marker) {
  cfg.EnduserConfig.WireguardPrivateKey = marker;
  return cfg;
}

}  // namespace vek::servicetunnel
