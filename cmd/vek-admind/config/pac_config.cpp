/*
 * Mirrors one PAC file in memory: Load fills the text, Set and Delete change the file first and
 * the text only once that worked, and Get reads memory alone.
 */
#include "cmd/vek-admind/config/pac_config.h"

#include <mutex>

namespace vek::config {

pacConfigManager::pacConfigManager(std::string path) : store_(std::move(path), store::kPACFileMode) {}

errors::Error pacConfigManager::Delete() {
  std::unique_lock lock(mu_);
  // The guard is asked before the file is touched, so its refusal leaves both the file and the
  // cached text as they were.
  if (auto err = loadGuard_.CheckWrite(store_.path())) return errors::Errorf("delete pac file: {}", err);
  if (auto err = store_.Delete(); err && !err.Is(store::ErrNotExist)) return errors::Errorf("delete pac file: {}", err);
  pac_.clear();
  return {};
}

std::string pacConfigManager::Get() {
  std::shared_lock lock(mu_);
  return pac_;
}

errors::Error pacConfigManager::Load() {
  std::unique_lock lock(mu_);
  auto pac = store::ReadOrEmpty(store_);
  if (!pac) return loadGuard_.Failed(store_.path(), errors::Errorf("read pac file: {}", pac.error()));
  // Reached only after a good read, so a failed one leaves pac_ untouched.
  loadGuard_.Loaded();
  pac_ = std::move(*pac);
  return {};
}

errors::Error pacConfigManager::Set(const std::string& pac) {
  std::unique_lock lock(mu_);
  if (auto err = loadGuard_.CheckWrite(store_.path())) return errors::Errorf("write pac file: {}", err);
  if (auto err = store_.Write(pac)) return errors::Errorf("write pac file: {}", err);
  pac_ = pac;
  return {};
}

std::shared_ptr<PACConfigManager> NewPACConfigManager(std::string path) {
  return std::make_shared<pacConfigManager>(std::move(path));
}

}  // namespace vek::config
