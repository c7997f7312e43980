// The hardware identity: a small file of per-installation secrets and
// identifiers read by several programs. On disk every value is standard
// base64 (padded); the manager hands them out decoded, the key as lower-case
// hexadecimal text.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <tuple>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "base/json/json.h"
#include "cmd/vek-admind/store/store.h"

namespace vek::config {

// The file's record (all five keys always written). As returned by Get the
// values are decoded: ID, UpdaterID, UtilityID and UserAgentID as text, Key as
// the hex of the 32 key bytes.
struct HardwareIDConfig {
  std::string ID;           // machine identifier; empty until one is assigned
  std::string Key;          // AES-256 key of the token file
  std::string UpdaterID;    // UUID text
  std::string UtilityID;    // UUID text, the session utility link's signing key
  std::string UserAgentID;  // UUID text

  bool operator==(const HardwareIDConfig&) const = default;
  static constexpr auto kFields = std::make_tuple(
      json::Field("id", &HardwareIDConfig::ID), json::Field("key", &HardwareIDConfig::Key),
      json::Field("updaterId", &HardwareIDConfig::UpdaterID), json::Field("utilityId", &HardwareIDConfig::UtilityID),
      json::Field("userAgentId", &HardwareIDConfig::UserAgentID));
};

class HardwareIDConfigManager {
 public:
  virtual ~HardwareIDConfigManager() = default;
  // Reads and decodes the file; a missing file gives an empty record, an
  // empty one fails like one that is not JSON.
  virtual Result<HardwareIDConfig> Get(const context::Context& ctx) = 0;
  // Creates the file when it is missing (a new key and identifiers, no
  // machine identifier), or gives an existing one the identifiers it lacks;
  // the key and the machine identifier of an existing file are never made
  // or changed. A file that does not read (not JSON, or empty) is left as
  // it is and the failure returned.
  virtual errors::Error Load() = 0;
  // Sets the machine identifier once (a new UUID text when value is empty);
  // an identifier already set is kept.
  virtual errors::Error SetMachineID(const context::Context& ctx, const std::string& value) = 0;
};

class hardwareIDConfigManager final : public HardwareIDConfigManager {
 public:
  explicit hardwareIDConfigManager(std::string path);

  Result<HardwareIDConfig> Get(const context::Context& ctx) override;
  errors::Error Load() override;
  errors::Error SetMachineID(const context::Context& ctx, const std::string& value) override;

 private:
  // The record as stored; a missing file gives the empty record, an empty
  // file fails.
  Result<HardwareIDConfig> lockedRead();
  errors::Error lockedCreate();
  errors::Error lockedComplete();

  std::mutex mu_;
  store::JSONFileStore<HardwareIDConfig> store_;
};

// The manager of the identity file at path (mode 0600 after every write).
std::shared_ptr<HardwareIDConfigManager> NewHardwareIDConfigManager(std::string path);

}  // namespace vek::config
