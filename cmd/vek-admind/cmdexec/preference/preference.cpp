/*
 * Keeps the executor and the settings manager it is given but consults neither: a read starts no
 * command and looks at no setting, so callers must treat the failed Result as the normal outcome
 * here.
 */
#include "cmd/vek-admind/cmdexec/preference/preference.h"

#include <utility>

namespace vek::cmdexec::preference {

preferenceManager::preferenceManager(std::shared_ptr<const CommandExecutor> executor,
                                     std::shared_ptr<config::AdminConfigManager> adminConfigManager)
    : executor(std::move(executor)), adminConfigManager(std::move(adminConfigManager)) {}

Result<std::string> preferenceManager::ReadPlistValue(const context::Context&, const std::string&, const std::string&) {
  return Fail(ErrNotSupportedPlatform);
}

Result<std::string> preferenceManager::ReadRegistryValue(const context::Context&, const std::string&,
                                                         const std::string&, const std::string&) {
  return Fail(ErrNotSupportedPlatform);
}

}  // namespace vek::cmdexec::preference
