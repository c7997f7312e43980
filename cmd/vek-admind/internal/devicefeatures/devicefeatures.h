// The device-features service: the operating-system details and the yes/no
// posture settings (updates, firewall, disk encryption) that the features
// report sends.
#pragma once

#include <memory>
#include <string>

#include "base/context/context.h"
#include "cmd/vek-admind/cmdexec/autoupdate/autoupdate.h"
#include "cmd/vek-admind/cmdexec/encryption/encryption.h"
#include "cmd/vek-admind/cmdexec/firewall/firewall.h"
#include "cmd/vek-admind/internal/systeminfo/systeminfo.h"

namespace vek::devicefeatures {

// The posture strings. The last seven hold exactly "true" or "false".
struct DeviceFeatures {
  std::string OSName;
  std::string OSVersion;
  std::string OSBuild;
  std::string DiskEncryptionEnabled;
  std::string FirewallEnabled;
  std::string UpdatesCheckEnabled;
  std::string UpdatesDownloadEnabled;
  std::string UpdatesInstallEnabled;
  std::string UpdatesInstallSystemEnabled;
  std::string UpdatesInstallCriticalEnabled;

  bool operator==(const DeviceFeatures&) const = default;
};

class Service {
 public:
  virtual ~Service() = default;
  // The posture strings; force re-reads the operating-system details instead
  // of taking their cached entry. Never fails: a check that cannot run
  // answers "false".
  virtual DeviceFeatures Get(const context::Context& ctx, bool force) = 0;
};

// Asks the collectors one after the other: automatic updates, disk
// encryption, firewall, then the system information.
std::shared_ptr<Service> NewService(std::shared_ptr<systeminfo::Service> systeminfoService,
                                    std::shared_ptr<cmdexec::autoupdate::Manager> autoUpdateManager,
                                    std::shared_ptr<cmdexec::encryption::Manager> encryptionManager,
                                    std::shared_ptr<cmdexec::firewall::Manager> firewallManager);

}  // namespace vek::devicefeatures
