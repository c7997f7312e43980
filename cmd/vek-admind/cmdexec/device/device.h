// Device identity facts of the host, read from hostnamectl and dmidecode.
#pragma once

#include <memory>
#include <string>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "cmd/vek-admind/cmdexec/cmdexec.h"

namespace vek::cmdexec::device {

// Host facts. GetDeviceInfo fills SerialNumber (the machine id that
// hostnamectl prints), SystemVersion, ComputerName and Model (the icon name);
// AlternateSerialNumber and SMBiosUUID stay empty.
struct Internal {
  std::string SerialNumber;
  std::string AlternateSerialNumber;
  std::string SystemVersion;
  std::string ComputerName;
  std::string Model;
  std::string SMBiosUUID;
};

class Manager {
 public:
  virtual ~Manager() = default;
  // Runs hostnamectl; failure: "unable to get system info, error: <cause>".
  virtual Result<Internal> GetDeviceInfo(const context::Context& ctx) = 0;
  // Runs dmidecode -s system-uuid and returns its output trimmed; failure:
  // "failed to read smbios uuid, error: <cause>".
  virtual Result<std::string> GetSMBiosInfo(const context::Context& ctx) = 0;
};

// Holds only the runner; every call starts its tool again. Safe for
// concurrent use.
class deviceManager : public Manager {
 public:
  explicit deviceManager(std::shared_ptr<const CommandExecutor> executor);
  Result<Internal> GetDeviceInfo(const context::Context& ctx) override;
  Result<std::string> GetSMBiosInfo(const context::Context& ctx) override;

 private:
  std::shared_ptr<const CommandExecutor> executor;
};

}  // namespace vek::cmdexec::device
