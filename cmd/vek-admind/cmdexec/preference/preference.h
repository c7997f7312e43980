// Readers of macOS property lists and the Windows registry; on Linux neither
// exists and both only report that.
#pragma once

#include <memory>
#include <string>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "cmd/vek-admind/cmdexec/cmdexec.h"
#include "cmd/vek-admind/config/admin_config.h"

namespace vek::cmdexec::preference {

class Manager {
 public:
  virtual ~Manager() = default;
  virtual Result<std::string> ReadPlistValue(const context::Context& ctx, const std::string& path,
                                             const std::string& key) = 0;
  virtual Result<std::string> ReadRegistryValue(const context::Context& ctx, const std::string& prefix,
                                                const std::string& path, const std::string& key) = 0;
};

// Both reads fail with ErrNotSupportedPlatform at once, whatever the
// arguments.
class preferenceManager final : public Manager {
 public:
  preferenceManager(std::shared_ptr<const CommandExecutor> executor,
                    std::shared_ptr<config::AdminConfigManager> adminConfigManager);
  Result<std::string> ReadPlistValue(const context::Context& ctx, const std::string& path,
                                     const std::string& key) override;
  Result<std::string> ReadRegistryValue(const context::Context& ctx, const std::string& prefix, const std::string& path,
                                        const std::string& key) override;

 private:
  std::shared_ptr<const CommandExecutor> executor;
  std::shared_ptr<config::AdminConfigManager> adminConfigManager;
};

}  // namespace vek::cmdexec::preference
