// Automatic-update settings of the host: APT's periodic settings on the
// Debian family, yum-cron and dnf-automatic elsewhere.
#pragma once

#include <memory>
#include <string_view>

#include "base/context/context.h"
#include "cmd/common/system/system.h"
#include "cmd/vek-admind/cmdexec/cmdexec.h"
#include "cmd/vek-admind/cmdexec/preference/preference.h"

namespace vek::cmdexec::autoupdate {

struct Details {
  bool AutoInstall = false;
  bool AutomaticCheckEnabled = false;
  bool AutomaticDownload = false;
  bool ConfigDataInstall = false;
  bool CriticalUpdateInstall = false;

  bool operator==(const Details&) const = default;
};

class Manager {
 public:
  virtual ~Manager() = default;
  // Never fails: a file that cannot be read counts as nothing enabled.
  virtual Details Get(const context::Context& ctx) = 0;
};

// The APT keys of the joined 10periodic and 20auto-upgrades texts.
Details ParseAPTConfig(std::string_view text);
// One yum-cron or dnf-automatic file that could be read.
Details ParseRHELConfig(std::string_view text);

class autoUpdateManager final : public Manager {
 public:
  autoUpdateManager(std::shared_ptr<const CommandExecutor> executor, std::shared_ptr<system::Service> systemService,
                    std::shared_ptr<preference::Manager> preferenceManager);
  Details Get(const context::Context& ctx) override;

 private:
  Details getDebian(const context::Context& ctx);
  Details getRHEL(const context::Context& ctx);
  Details readRHELFile(const context::Context& ctx, const std::string& path);

  std::shared_ptr<const CommandExecutor> executor;
  std::shared_ptr<system::Service> systemService;
  std::shared_ptr<preference::Manager> preferenceManager;
};

}  // namespace vek::cmdexec::autoupdate
