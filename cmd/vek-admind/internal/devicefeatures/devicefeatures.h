// The device-features service: the operating-system details and the yes/no
// posture settings (updates, firewall, disk encryption) that the features
// report sends.
#pragma once

#include <memory>
#include <string>

#include "base/context/context.h"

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

// Stands in for the posture collectors until they exist: empty
// operating-system texts and "false" for every yes/no value, the answer of a
// check that cannot run.
std::shared_ptr<Service> NewStandInService();

}  // namespace vek::devicefeatures
