/*
 * Keeps one switch in memory and on disk: queries read the cached value under a shared lock, while
 * loading and setting hold the lock exclusively across the file access and the cache update.
 */
#include "cmd/vek-admind/config/enforce_proxy.h"

#include <mutex>

namespace vek::config {

enforceProxyConfigManager::enforceProxyConfigManager(std::string path)
    : store_(std::move(path), store::kSettingsFileMode) {}

bool enforceProxyConfigManager::IsDisabledByUser() {
  std::shared_lock lock(mu_);
  return cfg_.isDisabledByUser;
}

errors::Error enforceProxyConfigManager::Load() {
  std::unique_lock lock(mu_);
  auto cfg = store::ReadOrEmpty(store_);
  if (!cfg)
    return loadGuard_.Failed(store_.path(), errors::Errorf("error reading enforce proxy config, err: {}", cfg.error()));
  loadGuard_.Loaded();
  cfg_ = *cfg;
  return {};
}

errors::Error enforceProxyConfigManager::SetIsDisabledByUser(bool disabled) {
  std::unique_lock lock(mu_);
  enforceProxyConfig next{disabled};
  // Comes before the write because a file that failed to load and could not be moved aside would
  // otherwise be overwritten.
  if (auto err = loadGuard_.CheckWrite(store_.path()))
    return errors::Errorf("error writing enforce proxy config, err: {}", err);
  if (auto err = store_.Write(next)) return errors::Errorf("error writing enforce proxy config, err: {}", err);
  // Reached only once the write has succeeded, so after a failure readers still get the old value.
  cfg_ = next;
  return {};
}

std::shared_ptr<EnforceProxyConfigManager> NewEnforceProxyConfigManager(std::string path) {
  return std::make_shared<enforceProxyConfigManager>(std::move(path));
}

}  // namespace vek::config
