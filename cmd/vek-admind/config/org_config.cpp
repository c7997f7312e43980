/*
 * Holds the organisation settings in memory and mirrors them to a file: Load decodes the file into
 * the cache, Update encodes new settings and writes them before caching them, and Get hands out a
 * copy.
 */
#include "cmd/vek-admind/config/org_config.h"

#include <mutex>

namespace vek::config {

itpOrgConfigManager::itpOrgConfigManager(std::string path) : store_(std::move(path), store::kSettingsFileMode) {}

OrgConfigDetails itpOrgConfigManager::Get() {
  std::shared_lock lock(mu_);
  return cfg_;
}

errors::Error itpOrgConfigManager::Load() {
  std::unique_lock lock(mu_);
  OrgConfigDetails cfg;
  auto v = store_.Read();
  if (!v) {
    // A missing file is no failure: cfg stays as constructed and replaces the cache below.
    if (!v.error().Is(store::ErrNotExist))
      return loadGuard_.Failed(store_.path(), errors::Errorf("error reading ITP org config, err: {}", v.error()));
  } else if (auto err = cache::DecodeOrgConfig(*v, cfg)) {
    // Decoding filled only the local cfg, so a failure halfway leaves the cached settings
    // untouched.
    return loadGuard_.Failed(store_.path(), errors::Errorf("error reading ITP org config, err: {}",
                                                           errors::Errorf("unmarshal json {}: {}", store_.path(), err)));
  }
  loadGuard_.Loaded();
  cfg_ = std::move(cfg);
  return {};
}

errors::Error itpOrgConfigManager::Update(const OrgConfigDetails& details) {
  OrgConfigDetails next = details;
  // Replaces whatever original the caller passed, so the cache holds the same encoded value that
  // is written to the file.
  next.original = cache::EncodeOrgConfig(details);
  std::unique_lock lock(mu_);
  if (auto err = loadGuard_.CheckWrite(store_.path())) return errors::Errorf("error writing ITP org config, err: {}", err);
  if (auto err = store_.Write(next.original)) return errors::Errorf("error writing ITP org config, err: {}", err);
  cfg_ = std::move(next);
  return {};
}

std::shared_ptr<ITpOrgConfigManager> NewITpOrgConfigManager(std::string path) {
  return std::make_shared<itpOrgConfigManager>(std::move(path));
}

}  // namespace vek::config
