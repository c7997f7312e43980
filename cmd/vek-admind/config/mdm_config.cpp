/*
 * Answers from settings held in memory, which Load replaces as a whole under the exclusive lock,
 * so a reader never sees a mix of old and new values.
 */
#include "cmd/vek-admind/config/mdm_config.h"

#include <mutex>

namespace vek::config {

mdmConfigManager::mdmConfigManager(std::string path) : store_(std::move(path), store::kSettingsFileMode) {}

mdmConfig mdmConfigManager::Get() {
  std::shared_lock lock(mu_);
  return cfg_;
}

int64_t mdmConfigManager::GetReportingIntervalMinutes() {
  std::shared_lock lock(mu_);
  int64_t minutes = cfg_.mdm_reporting_interval;
  // The initial 0 falls below the range and gives 60, as do 14 and 360; 15 and 359 are returned
  // unchanged.
  if (minutes < 15 || minutes >= 360) return kDefaultReportingIntervalMinutes;
  return minutes;
}

errors::Error mdmConfigManager::Load() {
  std::unique_lock lock(mu_);
  auto cfg = store::ReadOrEmpty(store_);
  if (!cfg) return errors::Errorf("error reading mdm config, err: {}", cfg.error());
  cfg_ = std::move(*cfg);
  return {};
}

std::shared_ptr<MDMConfigManager> NewMDMConfigManager(std::string path) {
  return std::make_shared<mdmConfigManager>(std::move(path));
}

}  // namespace vek::config
