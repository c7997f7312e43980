/*
 * Answers two yes-or-no questions from a cached record, which Load replaces whole under the
 * exclusive lock, so a reader under the shared lock sees the old record or the new one.
 */
#include "cmd/vek-admind/config/wgs_config.h"

#include <mutex>

namespace vek::config {

// The tunnel service creates the file with 0744; this reader never writes it.
wgsConfigManager::wgsConfigManager(std::string path) : store_(std::move(path), 0744) {}

bool wgsConfigManager::IsDNSFilterEnabled() {
  std::shared_lock lock(mu_);
  return cfg_.bconfig.is_dnsfilter_enabled;
}

bool wgsConfigManager::IsURLFilterEnabled() {
  std::shared_lock lock(mu_);
  // An absent url_filter_cfg counts as disabled; testing it first keeps the optional from being
  // dereferenced empty.
  return cfg_.bconfig.url_filter_cfg && cfg_.bconfig.url_filter_cfg->is_url_filter_enabled;
}

errors::Error wgsConfigManager::Load() {
  std::unique_lock lock(mu_);
  auto cfg = store::ReadOrEmpty(store_);
  if (!cfg) return errors::Errorf("error reading wgs config, err: {}", cfg.error());
  cfg_ = std::move(*cfg);
  return {};
}

std::shared_ptr<WGSConfigManager> NewWGSConfigManager(std::string path) {
  return std::make_shared<wgsConfigManager>(std::move(path));
}

}  // namespace vek::config
