#include "cmd/vekwgs/records.h"

#include "base/encoding/encoding.h"

namespace vek::wgs {
namespace {

// The text form of DomainFilterDetail, so that type errors read the same as
// every other field's.
struct domainFilterWire {
  std::optional<std::string> Data;
  static constexpr auto kFields = std::make_tuple(json::Field("data", &domainFilterWire::Data));
};

// The integer fields that the service uses as 16-bit values, as they must
// stand on the wire. Decoded beside the record itself, by the same key
// matching, so that a value out of range is refused with the decoder's text.
struct vantorWire {
  uint16_t UDPPortNumber = 0;
  uint16_t Keepalive = 0;
  static constexpr auto kFields = std::make_tuple(json::Field("udp_port_number", &vantorWire::UDPPortNumber),
                                                  json::Field("keepalive", &vantorWire::Keepalive));
};

struct tunnelWire {
  std::optional<std::vector<vantorWire>> Vantors;
  uint16_t MTU = 0;
  static constexpr auto kFields =
      std::make_tuple(json::Field("vantors", &tunnelWire::Vantors), json::Field("mtu", &tunnelWire::MTU));
};

struct proxyWire {
  uint16_t ProxyListenPort = 0;
  static constexpr auto kFields = std::make_tuple(json::Field("proxy_listen_port", &proxyWire::ProxyListenPort));
};

struct baseWire {
  std::optional<proxyWire> VEKProxyCfg;
  static constexpr auto kFields = std::make_tuple(json::Field("vek_proxy_cfg", &baseWire::VEKProxyCfg));
};

// The record first, so that its own errors come as they always did.
template <class Record, class Wire>
errors::Error decodeStrict(const json::Value& v, Record& out) {
  if (auto err = json::FromValue(v, out)) return err;
  Wire wire;
  return json::FromValue(v, wire);
}

}  // namespace

errors::Error FromValue(const json::Value& v, servicetunnel::EndUserServiceTunnelConfig& out) {
  return decodeStrict<servicetunnel::EndUserServiceTunnelConfig, tunnelWire>(v, out);
}

errors::Error FromValue(const json::Value& v, BaseConfig& out) { return decodeStrict<BaseConfig, baseWire>(v, out); }

json::Value ToValue(const DomainFilterDetail& d) {
  json::Value obj = json::Value::object();
  obj["data"] = encoding::EncodeBase64(d.Data);
  return obj;
}

errors::Error FromValue(const json::Value& v, DomainFilterDetail& out) {
  domainFilterWire wire;
  if (auto err = json::FromValue(v, wire)) return err;
  if (!wire.Data) {
    out.Data.clear();
    return {};
  }
  auto bytes = encoding::DecodeBase64(*wire.Data);
  if (!bytes) return bytes.error();
  out.Data = std::move(*bytes);
  return {};
}

bool dnsFilterOn(const BaseConfig& cfg) {
  return cfg.IsDNSFilterEnabled && !cfg.ExternalDeviceID.empty() && cfg.Nameservers && !cfg.Nameservers->empty();
}

std::string urlFilterPACURL(const BaseConfig& cfg) {
  return cfg.URLFilterCfg && cfg.URLFilterCfg->IsURLFilterEnabled ? cfg.URLFilterCfg->URLForPAC : std::string();
}

bool urlFilterOn(const BaseConfig& cfg) {
  return cfg.URLFilterCfg && cfg.URLFilterCfg->IsURLFilterEnabled && !cfg.URLFilterCfg->URLForPAC.empty();
}

bool vekProxyConfigured(const BaseConfig& cfg) {
  return cfg.VEKProxyCfg && cfg.VEKProxyCfg->HostedWebSites && !cfg.VEKProxyCfg->HostedWebSites->empty();
}

}  // namespace vek::wgs
