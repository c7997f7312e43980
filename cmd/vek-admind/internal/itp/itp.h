// The ITP service: turns the organisation's ITP configuration and the
// hosted-website proxy settings into the tunnel service's base configuration,
// and switches filtering off and on. Its configuration changes run under a
// lock of its own, so every operation is safe to call concurrently.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "base/json/json.h"

namespace vek::itp {

// What a configuration run is for.
struct ConfigureRequest {
  bool IsAppUpgrade = false;
  bool IsRegistration = false;

  bool operator==(const ConfigureRequest&) const = default;
  static constexpr auto kFields = std::make_tuple(json::Field("IsAppUpgrade", &ConfigureRequest::IsAppUpgrade),
                                                  json::Field("IsRegistration", &ConfigureRequest::IsRegistration));
};

// errorCode: 0 with DNS filtering on, 1 with it off.
struct ConfigureResponse {
  int64_t errorCode = 0;

  bool operator==(const ConfigureResponse&) const = default;
  static constexpr auto kFields = std::make_tuple(json::Field("errorCode", &ConfigureResponse::errorCode));
};

struct RemoveRequest {
  bool UserRequested = false;
  bool IsUnregister = false;
  std::string UserCode;

  bool operator==(const RemoveRequest&) const = default;
};

// The hosted-website proxy settings; every key is left out when empty.
struct VEKProxyConfig {
  std::vector<std::string> hosted_web_sites;
  std::string upstream_pac;
  std::string proxy_listen_address;
  int64_t proxy_listen_port = 0;

  bool operator==(const VEKProxyConfig&) const = default;
  static constexpr auto kFields =
      std::make_tuple(json::Field("hosted_web_sites", &VEKProxyConfig::hosted_web_sites, json::kOmitEmpty),
                      json::Field("upstream_pac", &VEKProxyConfig::upstream_pac, json::kOmitEmpty),
                      json::Field("proxy_listen_address", &VEKProxyConfig::proxy_listen_address, json::kOmitEmpty),
                      json::Field("proxy_listen_port", &VEKProxyConfig::proxy_listen_port, json::kOmitEmpty));
};

struct VEKProxyStatusResponse {
  bool vekProxyEnabled = false;

  bool operator==(const VEKProxyStatusResponse&) const = default;
  static constexpr auto kFields =
      std::make_tuple(json::Field("vekProxyEnabled", &VEKProxyStatusResponse::vekProxyEnabled));
};

class Service {
 public:
  virtual ~Service() = default;
  // Builds the base configuration from the organisation's ITP configuration
  // and posts it to the tunnel service. Failures: "could not configure WGS,
  // user is not authenticated", "Invalid ITP configuration from server", or a
  // customerror::StructuredError whose Data is {"errorCode": n}.
  virtual Result<ConfigureResponse> Configure(const context::Context& ctx, const ConfigureRequest& req) = 0;
  // Applies the hosted-website proxy settings; answers whether the proxy has sites.
  virtual Result<VEKProxyStatusResponse> ConfigureVEKProxy(const context::Context& ctx, const VEKProxyConfig& cfg) = 0;
  // Clears the user's switch-off of the hosted-website proxy.
  virtual errors::Error EnableVEKProxy(const context::Context& ctx) = 0;
  // With a valid reporting token, forwards the vantors and the exclude
  // domains to the tunnel service; failures are only logged.
  virtual void ForwardVantorsAndExcludeDomains(const context::Context& ctx) = 0;
  // Removes the ITP parts of the base configuration, clears the PAC text and
  // reports ITP off to the cloud.
  virtual errors::Error Remove(const context::Context& ctx, const RemoveRequest& req) = 0;
  // Reports ITP off (with the user code) to the cloud, then switches DNS and
  // URL filtering off for a while. Failure of the report:
  // "error setting ITP status to false: <cause>", nothing changed.
  virtual errors::Error RemoveITP(const context::Context& ctx, const RemoveRequest& req) = 0;
  // Switches the hosted-website proxy off on the user's request.
  virtual errors::Error RemoveVEKProxy(const context::Context& ctx) = 0;
};

// Every failing operation of the stand-in below returns this error.
extern const errors::Error ErrNotAvailable;

// A stand-in until the tunnel orchestration exists: every operation with a
// result fails with ErrNotAvailable ("itp service is not available yet");
// ForwardVantorsAndExcludeDomains does nothing.
std::shared_ptr<Service> NewUnavailableService();

}  // namespace vek::itp
