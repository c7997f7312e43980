/*
 * Keeps the settings record in memory under a shared mutex and lets a change reach the file before
 * the cached copy follows. Setters of stored values prepare a complete new record and hand it to
 * lockedWrite, which asks the load guard, writes the file and only then replaces the cache, so a
 * failed write leaves readers with the old record. Getters take the lock shared; Load, Reset and
 * the setters take it exclusively.
 */
#include "cmd/vek-admind/config/admin_config.h"

#include <mutex>

#include "cmd/vek-admind/logger/logger.h"

namespace vek::config {

adminConfigManager::adminConfigManager(std::string path, std::shared_ptr<system::Service> platform)
    : store_(std::move(path), store::kSettingsFileMode), platform_(std::move(platform)) {}

AdminConfig adminConfigManager::Get() {
  std::shared_lock lock(mu_);
  return cfg_;
}

errors::Error adminConfigManager::Load() {
  // The lock is held across the read so that a concurrent setter's write is
  // never replaced by an older copy of the file.
  std::unique_lock lock(mu_);
  auto rec = store::ReadOrEmpty(store_);
  // The guard is told of either outcome, because lockedWrite and Reset ask it before they touch
  // the file.
  if (!rec) return loadGuard_.Failed(store_.path(), errors::Wrap("read config", rec.error()));
  loadGuard_.Loaded();
  cfg_ = std::move(*rec);
  return {};
}

std::string adminConfigManager::RegistrationTrustProviderURL() {
  std::shared_lock lock(mu_);
  return registrationTrustProviderURL_;
}

std::string adminConfigManager::ResourceBin() {
  std::shared_lock lock(mu_);
  return resourceBin_;
}

errors::Error adminConfigManager::lockedWrite(AdminConfig next) {
  if (auto err = loadGuard_.CheckWrite(store_.path())) return err;
  if (auto err = store_.Write(next)) return err;
  cfg_ = std::move(next);
  return {};
}

errors::Error adminConfigManager::SetConfig(AdminConfig cfg) {
  std::unique_lock lock(mu_);
  // Both fields are carried over before the comparison, so a caller that left them blank or stale
  // neither erases them nor causes a write: a cfg that differs from cfg_ only in version compares
  // equal and returns.
  cfg.urlFilteringCertificates = cfg_.urlFilteringCertificates;
  cfg.version = cfg_.version;
  if (cfg == cfg_) return {};
  return errors::Wrap("write config", lockedWrite(std::move(cfg)));
}

void adminConfigManager::SetProxy(const context::Context& ctx, const std::string& proxy) {
  std::unique_lock lock(mu_);
  if (cfg_.proxy == proxy) return;
  AdminConfig next = cfg_;
  next.proxy = proxy;
  if (auto err = lockedWrite(std::move(next))) {
    logger::ServerLogger()->Error(ctx, "error updating proxy", {logger::Error(err)});
  }
}

void adminConfigManager::SetRegistrationTrustProviderURL(const std::string& url) {
  std::unique_lock lock(mu_);
  registrationTrustProviderURL_ = url;
}

void adminConfigManager::SetResourceBin(const std::string& path) {
  std::unique_lock lock(mu_);
  resourceBin_ = path;
}

errors::Error adminConfigManager::SetSnFallback(FetchMethod method) {
  std::unique_lock lock(mu_);
  AdminConfig next = cfg_;
  next.snFallback = method;
  return errors::Wrap("write snFallback", lockedWrite(std::move(next)));
}

errors::Error adminConfigManager::SetURLFilteringCertificates(std::vector<CertificateConfig> certs) {
  std::unique_lock lock(mu_);
  AdminConfig next = cfg_;
  next.urlFilteringCertificates = std::move(certs);
  return errors::Wrap("write certificates", lockedWrite(std::move(next)));
}

errors::Error adminConfigManager::SetVersion(const std::string& version) {
  std::unique_lock lock(mu_);
  AdminConfig next = cfg_;
  next.version = version;
  return errors::Wrap("write version", lockedWrite(std::move(next)));
}

errors::Error adminConfigManager::Reset() {
  std::unique_lock lock(mu_);
  if (auto err = loadGuard_.CheckWrite(store_.path())) return errors::Wrap("remove config", err);
  if (auto err = store_.Delete(); err && !err.Is(store::ErrNotExist)) return errors::Wrap("remove config", err);
  AdminConfig next;
  // Moving out of cfg_ comes after the last step that can return an error, so a failed Reset
  // leaves it whole. The two kept values are then in memory only, until the next successful write
  // puts them back in a file.
  next.urlFilteringCertificates = std::move(cfg_.urlFilteringCertificates);
  next.version = std::move(cfg_.version);
  cfg_ = std::move(next);
  return {};
}

std::shared_ptr<AdminConfigManager> NewAdminConfigManager(std::string path, std::shared_ptr<system::Service> platform) {
  return std::make_shared<adminConfigManager>(std::move(path), std::move(platform));
}

}  // namespace vek::config
