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

}  // namespace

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

bool urlFilterOn(const BaseConfig& cfg) {
  return cfg.URLFilterCfg && cfg.URLFilterCfg->IsURLFilterEnabled && !cfg.URLFilterCfg->URLForPAC.empty();
}

bool vekProxyConfigured(const BaseConfig& cfg) {
  return cfg.VEKProxyCfg && cfg.VEKProxyCfg->HostedWebSites && !cfg.VEKProxyCfg->HostedWebSites->empty();
}

}  // namespace vek::wgs
