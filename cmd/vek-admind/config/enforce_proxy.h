// The user's switch-off mark for the hosted-website proxy, kept in
// enforce-proxy.json.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <tuple>

#include "base/errors/error.h"
#include "base/json/json.h"
#include "cmd/vek-admind/config/load_guard.h"
#include "cmd/vek-admind/store/store.h"

namespace vek::config {

struct enforceProxyConfig {
  bool isDisabledByUser = false;

  bool operator==(const enforceProxyConfig&) const = default;
  static constexpr auto kFields = std::make_tuple(json::Field("isDisabledByUser", &enforceProxyConfig::isDisabledByUser));
};

class EnforceProxyConfigManager {
 public:
  virtual ~EnforceProxyConfigManager() = default;
  // True while the user has switched the hosted-website proxy off.
  virtual bool IsDisabledByUser() = 0;
  // Reads the file; a missing file gives false. Failure:
  // "error reading enforce proxy config, err: %w", cache kept.
  virtual errors::Error Load() = 0;
  // Writes the file, also when the value is unchanged, then caches the value.
  // Failure: "error writing enforce proxy config, err: %w", cache kept.
  virtual errors::Error SetIsDisabledByUser(bool disabled) = 0;
};

class enforceProxyConfigManager final : public EnforceProxyConfigManager {
 public:
  explicit enforceProxyConfigManager(std::string path);

  bool IsDisabledByUser() override;
  errors::Error Load() override;
  errors::Error SetIsDisabledByUser(bool disabled) override;

 private:
  std::shared_mutex mu_;
  enforceProxyConfig cfg_;
  store::JSONFileStore<enforceProxyConfig> store_;
  LoadGuard loadGuard_;  // under mu_
};

// The manager of the enforce-proxy file at path (mode 0755 when new). The
// caller runs Load.
std::shared_ptr<EnforceProxyConfigManager> NewEnforceProxyConfigManager(std::string path);

}  // namespace vek::config
