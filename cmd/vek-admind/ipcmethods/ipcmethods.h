// The methods the desktop application calls over the IPC: one handler per
// method name, each parsing the request's data, calling the managers and
// services it was given and answering with a success or error envelope.
//
//   ipcmethods::RegisterHandlers(*server, deps);   // before server->Start
//
// The handlers keep no state of their own, except the settings' debug flag
// read once when the table is built ("settings.disableDebugLogging" restores
// the level that belongs to it).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cmd/vek-admind/cache/cache.h"
#include "cmd/vek-admind/config/admin_config.h"
#include "cmd/vek-admind/config/enforce_proxy.h"
#include "cmd/vek-admind/config/hardware_id.h"
#include "cmd/vek-admind/config/token_manager.h"
#include "cmd/vek-admind/internal/certificate/certificate.h"
#include "cmd/vek-admind/internal/device/device.h"
#include "cmd/vek-admind/internal/features/features.h"
#include "cmd/vek-admind/internal/itp/itp.h"
#include "cmd/vek-admind/internal/transfer/transfer.h"
#include "cmd/vek-admind/internal/utilityclient/utilityclient.h"
#include "cmd/vek-admind/internal/wireguard/wireguard.h"
#include "cmd/vek-admind/ipc/server.h"
#include "cmd/vek-admind/state/auth_state.h"
#include "cmd/vek-admind/state/ping_state.h"

namespace vek::ipcmethods {

using ipc::Handler;
using ipc::Server;

// Everything the handlers call. Every pointer must be set.
struct Deps {
  std::shared_ptr<config::AdminConfigManager> adminConfig;
  std::shared_ptr<config::HardwareIDConfigManager> hardwareID;
  std::shared_ptr<config::TokenManager> tokens;
  std::shared_ptr<config::EnforceProxyConfigManager> enforceProxy;
  std::shared_ptr<state::AuthState> authState;
  std::shared_ptr<state::PingState> pingState;
  cache::AppCache appCache;
  std::shared_ptr<device::Service> device;
  std::shared_ptr<certificate::Service> certificate;
  std::shared_ptr<itp::Service> itp;
  std::shared_ptr<wireguard::Service> wireguard;
  std::shared_ptr<features::Service> features;
  std::shared_ptr<transfer::Service> transfer;
  std::shared_ptr<utilityclient::Service> utilityClient;
  // The product directory, where the login-certificate links go.
  std::string globalConfigDir;
};

// The proxy for the cloud requests ("ping", "features.send").
struct ProxyRequest {
  std::string proxy;
  static constexpr auto kFields = std::make_tuple(json::Field("proxy", &ProxyRequest::proxy));
};

struct DeviceInfoRequest {
  std::string orgName;
  std::string email;  // read and not used
  static constexpr auto kFields = std::make_tuple(json::Field("orgName", &DeviceInfoRequest::orgName),
                                                  json::Field("email", &DeviceInfoRequest::email));
};

struct SystemCertificateProps {
  std::string hdUrl;
  std::string orgId;
  std::string proxy;
  static constexpr auto kFields = std::make_tuple(json::Field("hdUrl", &SystemCertificateProps::hdUrl),
                                                  json::Field("orgId", &SystemCertificateProps::orgId),
                                                  json::Field("proxy", &SystemCertificateProps::proxy));
};

struct DisableITPRequest {
  std::string userCode;
  static constexpr auto kFields = std::make_tuple(json::Field("userCode", &DisableITPRequest::userCode));
};

// The longest tunnel name forwarded to the session utility, in bytes. A
// tunnel's name is a label for people (a site or host name: a DNS name has at
// most 253 bytes, an interface name 15); 255 characters of any script take
// at most 1020 bytes of UTF-8. A longer one is refused, so that every request
// line stays far below the utility's limit on a line.
inline constexpr size_t kMaxTunnelNameBytes = 1024;

struct SignalRequest {
  std::string tunnelName;
  static constexpr auto kFields = std::make_tuple(json::Field("tunnelName", &SignalRequest::tunnelName));
};

// The names of the login-certificate files that may be linked into the
// product directory.
inline constexpr std::string_view kLoginCertFiles[] = {"login-cert.pem", "login-key.pem", "login-cacert.pem"};

// Every method and its handler. Reads the settings' debug flag once.
std::vector<std::pair<std::string, Handler>> NewHandlers(const Deps& deps);

// Registers every handler of NewHandlers with server.
void RegisterHandlers(Server& server, const Deps& deps);

}  // namespace vek::ipcmethods
