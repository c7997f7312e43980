/*
 * Asks four collectors one after another on the calling thread and flattens their answers into one
 * record of strings. All the answers are gathered before the record is filled, so a failed
 * system-information read costs only the three operating-system fields. The force flag reaches the
 * system-information service alone; the other collectors are asked the same way whatever its
 * value.
 */
#include "cmd/vek-admind/internal/devicefeatures/devicefeatures.h"

#include <utility>

#include "cmd/vek-admind/logger/logger.h"

namespace vek::devicefeatures {

namespace {

// The record holds strings, so each flag must pass through here: assigning a bool straight to a
// std::string compiles, but stores a single character with code 0 or 1.
std::string Text(bool b) { return b ? "true" : "false"; }

class service final : public Service {
 public:
  service(std::shared_ptr<systeminfo::Service> systeminfoService,
          std::shared_ptr<cmdexec::autoupdate::Manager> autoUpdateManager,
          std::shared_ptr<cmdexec::encryption::Manager> encryptionManager,
          std::shared_ptr<cmdexec::firewall::Manager> firewallManager)
      : systeminfoService(std::move(systeminfoService)),
        autoUpdateManager(std::move(autoUpdateManager)),
        encryptionManager(std::move(encryptionManager)),
        firewallManager(std::move(firewallManager)) {}

  DeviceFeatures Get(const context::Context& ctx, bool force) override {
    auto log = logger::ServerLogger();
    log->Debug(ctx, "Collecting device features", {logger::String("force", force ? "true" : "false")});
    cmdexec::autoupdate::Details updates = autoUpdateManager->Get(ctx);
    bool encrypted = encryptionManager->IsDiskEncrypted(ctx);
    bool firewall = firewallManager->IsEnabled(ctx);
    auto info = systeminfoService->Get(ctx, force);
    // Logged and not returned: the record still goes out with its flags, and OSName, OSVersion and
    // OSBuild stay empty strings.
    if (!info) log->Error(ctx, "error getting system info", {logger::Error(info.error())});

    DeviceFeatures f;
    if (info) {
      f.OSName = info->Name;
      f.OSVersion = info->Version;
      f.OSBuild = info->Build;
    }
    f.DiskEncryptionEnabled = Text(encrypted);
    f.FirewallEnabled = Text(firewall);
    f.UpdatesCheckEnabled = Text(updates.AutomaticCheckEnabled);
    f.UpdatesDownloadEnabled = Text(updates.AutomaticDownload);
    f.UpdatesInstallEnabled = Text(updates.AutoInstall);
    // The names part ways here: ConfigDataInstall feeds the system flag, while AutoInstall has
    // already gone to UpdatesInstallEnabled. Swapping the two would compile without complaint,
    // since both are turned into the same text.
    f.UpdatesInstallSystemEnabled = Text(updates.ConfigDataInstall);
    f.UpdatesInstallCriticalEnabled = Text(updates.CriticalUpdateInstall);
    return f;
  }

 private:
  std::shared_ptr<systeminfo::Service> systeminfoService;
  std::shared_ptr<cmdexec::autoupdate::Manager> autoUpdateManager;
  std::shared_ptr<cmdexec::encryption::Manager> encryptionManager;
  std::shared_ptr<cmdexec::firewall::Manager> firewallManager;
};

}  // namespace

std::shared_ptr<Service> NewService(std::shared_ptr<systeminfo::Service> systeminfoService,
                                    std::shared_ptr<cmdexec::autoupdate::Manager> autoUpdateManager,
                                    std::shared_ptr<cmdexec::encryption::Manager> encryptionManager,
                                    std::shared_ptr<cmdexec::firewall::Manager> firewallManager) {
  return std::make_shared<service>(std::move(systeminfoService), std::move(autoUpdateManager),
                                   std::move(encryptionManager), std::move(firewallManager));
}

}  // namespace vek::devicefeatures
