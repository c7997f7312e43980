// The host firewall: ufw's configuration file on the Debian family, the
// firewalld unit elsewhere.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "cmd/common/system/system.h"
#include "cmd/vek-admind/cmdexec/cmdexec.h"
#include "cmd/vek-admind/cmdexec/preference/preference.h"

namespace vek::cmdexec::firewall {

inline constexpr const char* kUfwConfigPath = "/etc/ufw/ufw.conf";

// True when a trimmed line of ufw.conf begins with "ENABLED=yes".
bool UfwEnabled(std::string_view config);
// True when a trimmed line of `systemctl status firewalld` begins with
// "active: active", ignoring case.
bool FirewalldActive(std::string_view status);

class Manager {
 public:
  virtual ~Manager() = default;
  // Never fails: what cannot be read answers false.
  virtual bool IsEnabled(const context::Context& ctx) = 0;
};

class firewallManager final : public Manager {
 public:
  firewallManager(std::shared_ptr<const CommandExecutor> executor, std::shared_ptr<system::Service> systemService,
                  std::shared_ptr<preference::Manager> preferenceManager, std::string ufwConfigPath);
  bool IsEnabled(const context::Context& ctx) override;

 private:
  std::shared_ptr<const CommandExecutor> executor;
  std::shared_ptr<system::Service> systemService;
  std::shared_ptr<preference::Manager> preferenceManager;
  std::string ufwConfigPath;
};

}  // namespace vek::cmdexec::firewall
