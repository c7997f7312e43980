// The device identity: the serial number chosen once from a fixed order of
// sources (remembered as "snFallback" in the administration settings), the
// host's descriptive facts and the certificate common name for the
// organisation. The host facts are loaded once and kept for the life of the
// process.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "base/json/json.h"
#include "base/singleflight/singleflight.h"
#include "cmd/vek-admind/cmdexec/device/device.h"
#include "cmd/vek-admind/config/admin_config.h"
#include "cmd/vek-admind/config/hardware_id.h"
#include "cmd/vek-admind/config/token_manager.h"

namespace vek::config {

// The answer of Get; every key is always written.
struct DeviceConfig {
  std::string serialNumber;
  std::string previousSerialNumber;
  std::string alternateSerialNumber;
  std::string systemVersion;
  std::string computerName;
  std::string model;
  std::string architecture;  // always "x64"
  std::string platform;      // always "linux"
  std::string commonName;

  bool operator==(const DeviceConfig&) const = default;
  static constexpr auto kFields = std::make_tuple(
      json::Field("serialNumber", &DeviceConfig::serialNumber),
      json::Field("previousSerialNumber", &DeviceConfig::previousSerialNumber),
      json::Field("alternateSerialNumber", &DeviceConfig::alternateSerialNumber),
      json::Field("systemVersion", &DeviceConfig::systemVersion),
      json::Field("computerName", &DeviceConfig::computerName), json::Field("model", &DeviceConfig::model),
      json::Field("architecture", &DeviceConfig::architecture), json::Field("platform", &DeviceConfig::platform),
      json::Field("commonName", &DeviceConfig::commonName));
};

// The cached host facts, with the serial number the fetch method gave.
struct DeviceConfigInternal {
  std::string serialNumber;
  std::string alternateSerialNumber;
  std::string systemVersion;
  std::string computerName;
  std::string model;

  bool operator==(const DeviceConfigInternal&) const = default;
  static constexpr auto kFields =
      std::make_tuple(json::Field("serialNumber", &DeviceConfigInternal::serialNumber),
                      json::Field("alternateSerialNumber", &DeviceConfigInternal::alternateSerialNumber),
                      json::Field("systemVersion", &DeviceConfigInternal::systemVersion),
                      json::Field("computerName", &DeviceConfigInternal::computerName),
                      json::Field("model", &DeviceConfigInternal::model));
};

class DeviceConfigManager {
 public:
  virtual ~DeviceConfigManager() = default;
  // The device identity for the organisation orgName (it only changes
  // commonName), built anew at every call from the cache; runs Load first
  // while nothing complete is cached. Failure: "error while loading config,
  // error: <cause>".
  virtual Result<DeviceConfig> Get(const context::Context& ctx, const std::string& orgName) = 0;
  // Loads the host facts and applies (choosing it first when none is stored)
  // the serial-number source; at most one load runs at a time, and callers
  // that arrive meanwhile share its result. Failure: "error while loading
  // device config, error: <cause>".
  virtual errors::Error Load(const context::Context& ctx) = 0;
};

// Whether text can serve as a serial number (also used on SMBIOS UUIDs and
// machine identifiers): at least 5 bytes, not "default string", not holding
// "serial number", "serialnumber" or "to be filled" (ignoring ASCII case),
// and from 8 bytes on not made only of its first byte and hyphens.
bool IsValidSerialNumber(std::string_view text);

// "ManagedDevice-VLM-" and orgName with its first blank removed, cut to at
// most 64 bytes; the cut never splits a UTF-8 character.
std::string CommonName(std::string_view orgName);

// serial with every character removed that is not an ASCII letter or digit,
// one of áéíóúñüÁÉÍÓÚÑÜ, a blank, ".", ",", "_" or "-", then trimmed.
std::string PreviousSerialNumber(std::string_view serial);

class deviceConfigManager final : public DeviceConfigManager {
 public:
  deviceConfigManager(std::shared_ptr<TokenManager> tokenManager,
                      std::shared_ptr<HardwareIDConfigManager> hardwareIDConfigManager,
                      std::shared_ptr<AdminConfigManager> adminConfigManager,
                      std::shared_ptr<cmdexec::device::Manager> deviceManager);

  Result<DeviceConfig> Get(const context::Context& ctx, const std::string& orgName) override;
  errors::Error Load(const context::Context& ctx) override;

 private:
  // One whole initialisation; publishes the cache only when it succeeds.
  errors::Error initialize(const context::Context& ctx);
  Result<FetchMethod> chooseFetchMethod(const context::Context& ctx, DeviceConfigInternal& internal);
  errors::Error applyFetchMethod(const context::Context& ctx, FetchMethod method, DeviceConfigInternal& internal);
  Result<std::string> machineID(const context::Context& ctx);
  errors::Error storeFetchMethod(FetchMethod method);

  std::mutex mu_;  // guards internal_ and fetchMethod_
  std::optional<DeviceConfigInternal> internal_;
  FetchMethod fetchMethod_ = kFetchMethodNotChosen;
  singleflight::Group<void> group_;

  std::shared_ptr<TokenManager> tokenManager_;
  std::shared_ptr<HardwareIDConfigManager> hardwareIDConfigManager_;
  std::shared_ptr<AdminConfigManager> adminConfigManager_;
  std::shared_ptr<cmdexec::device::Manager> deviceManager_;
};

std::shared_ptr<DeviceConfigManager> NewDeviceConfigManager(
    std::shared_ptr<TokenManager> tokenManager, std::shared_ptr<HardwareIDConfigManager> hardwareIDConfigManager,
    std::shared_ptr<AdminConfigManager> adminConfigManager, std::shared_ptr<cmdexec::device::Manager> deviceManager);

}  // namespace vek::config
