// The path record of the administration service and the resolution of
// home-relative paths.
#pragma once

#include <memory>
#include <string>

#include "cmd/common/system/system.h"

namespace vek::path {

// Every file and directory the administration service uses, computed once.
struct Paths {
  std::string VekAdmindLog;
  std::string FeaturesLog;
  std::string APILog;
  std::string NetworkDiagnosticsLog;
  std::string VekAdmindConfig;
  std::string HardwareIdentityConfig;
  std::string TokenConfig;
  std::string MDMConfig;
  std::string WGSConfig;
  std::string EnforceProxyConfig;
  std::string PACConfig;
  std::string ITPOrgConfig;
  std::string UnixSocketPath;
  std::string WinPointerFile;
  std::string TMPDir;
  std::string InstallStateFile;
  std::string UtilityPath;
  std::string UtilityLockPath;
  std::string GlobalConfigDir;
  std::string StagedCaDir;
  std::string StagedConfig;
  std::string StagedP12;
  std::string V2StagedConfig;
  std::string CertificateFolder;
};

Paths NewPaths(system::Service& platform);

// /etc/korvathvek, or ./local_vek_admind/korvathvek in development mode.
std::string globalConfigDir(system::Service& platform);
// /opt/Korvath Vekarion, or the session utility's source directory in development mode.
std::string getInstallDir(system::Service& platform);
// The installation directory joined with resources/bin/korvath-vek-utilities.
std::string getUtilityPath(system::Service& platform);

// Resolution of paths relative to the user's home ("~" or "$home").
class Service {
 public:
  virtual ~Service() = default;
  virtual std::string BaseDir(const std::string& prefix) = 0;
  virtual std::string ResolvePath(const std::string& prefix, const std::string& relative) = 0;
};

class service final : public Service {
 public:
  service(std::string home, std::shared_ptr<system::Service> platform)
      : home_(std::move(home)), platform_(std::move(platform)) {}
  std::string BaseDir(const std::string& prefix) override;
  std::string ResolvePath(const std::string& prefix, const std::string& relative) override;

 private:
  const std::string home_;
  std::shared_ptr<system::Service> platform_;
};

std::shared_ptr<Service> NewService(std::string home, std::shared_ptr<system::Service> platform);

}  // namespace vek::path
