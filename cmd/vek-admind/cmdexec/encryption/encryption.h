// Disk encryption of the system mounts, read from lsblk's device tree.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "cmd/vek-admind/cmdexec/cmdexec.h"

namespace vek::cmdexec::encryption {

// One device of `lsblk --json -o NAME,FSTYPE,MOUNTPOINT`; null reads as "".
struct lsblkDevice {
  std::string Name;
  std::string Fstype;
  std::string Mountpoint;
  std::vector<lsblkDevice> Children;
};

struct lsblkOutput {
  std::vector<lsblkDevice> BlockDevices;
};

// Devices nested deeper than this are refused as unparsable (real trees are
// a few levels deep).
inline constexpr int kMaxLsblkDepth = 64;

// The lsblk JSON. A member of the wrong type, or nesting past kMaxLsblkDepth,
// fails.
Result<lsblkOutput> ParseLsblk(std::string_view text);
// True when "/" or "/home" is mounted from a device that is, or lies below,
// one whose file-system type contains "crypt"; loop devices and everything
// below them are skipped.
bool HasEncryptedSystemMount(const lsblkOutput& out);

class Manager {
 public:
  virtual ~Manager() = default;
  // Never fails: a failing or unparsable lsblk answers false.
  virtual bool IsDiskEncrypted(const context::Context& ctx) = 0;
};

class encryptionManager final : public Manager {
 public:
  explicit encryptionManager(std::shared_ptr<const CommandExecutor> executor);
  bool IsDiskEncrypted(const context::Context& ctx) override;

 private:
  std::shared_ptr<const CommandExecutor> executor;
};

}  // namespace vek::cmdexec::encryption
