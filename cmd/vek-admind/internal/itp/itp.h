// The ITP service: turns the organisation's ITP configuration and the
// hosted-website proxy settings into the tunnel service's base configuration,
// and switches filtering off and on. Its configuration changes run under a
// lock of its own, so every operation is safe to call concurrently.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "base/json/json.h"
#include "cmd/vek-admind/config/admin_config.h"
#include "cmd/vek-admind/config/enforce_proxy.h"
#include "cmd/vek-admind/config/pac_config.h"
#include "cmd/vek-admind/config/token_manager.h"
#include "cmd/vek-admind/config/wgs_config.h"
#include "cmd/vek-admind/httpclient/velmora/velmora.h"
#include "cmd/vek-admind/httpclient/wgs/wgs.h"
#include "cmd/vek-admind/internal/certificate/certificate.h"
#include "cmd/vek-admind/internal/org/org.h"

namespace vek::itp {

// "Invalid ITP configuration from server": the organisation asks for URL
// filtering without DNS filtering.
extern const errors::Error ErrInvalidITPConfiguration;

// The data of the structured error of a failed Configure: 1000, or the
// tunnel service's own error code.
struct ErrorResponse {
  int64_t errorCode = 0;

  bool operator==(const ErrorResponse&) const = default;
  static constexpr auto kFields = std::make_tuple(json::Field("errorCode", &ErrorResponse::errorCode));
};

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

// The hosted-website proxy settings, as the base configuration holds them.
using VEKProxyConfig = wgs::VEKProxyConfig;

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

// What the service is built from.
struct Deps {
  std::shared_ptr<velmora::ITPAPI> itpAPI;
  std::shared_ptr<certificate::Service> certificateService;
  std::shared_ptr<config::AdminConfigManager> adminConfigManager;
  std::shared_ptr<config::TokenManager> tokenManager;
  std::shared_ptr<org::Service> orgService;
  std::shared_ptr<config::PACConfigManager> pacConfigManager;
  std::shared_ptr<config::EnforceProxyConfigManager> enforceProxyConfigManager;
  std::shared_ptr<config::WGSConfigManager> wgsConfigManager;
  std::shared_ptr<wgs::ConfigureAPI> wgsConfigureAPI;
  std::shared_ptr<velmora::ServicesAPI> servicesAPI;
  // Where the deadline of the user's one-hour ITP switch-off is kept (0600),
  // so that a restart neither loses nor extends it. Empty: nothing is kept
  // or resumed (for short-lived commands that are not the service).
  std::string reenableStatePath;
  // The length of a user's switch-off (one hour; shorter in tests).
  std::chrono::nanoseconds reenableAfter = std::chrono::hours(1);
};

// Built once at start-up. A switch-off whose deadline was stored by an
// earlier run is resumed: re-enabled at once when its deadline has passed,
// else when it comes.
std::shared_ptr<Service> NewService(Deps deps);

}  // namespace vek::itp
