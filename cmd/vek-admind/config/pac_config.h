// The organisation's URL-filtering PAC script, kept in proxy.pac and served
// at /proxy.pac.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>

#include "base/errors/error.h"
#include "cmd/vek-admind/config/load_guard.h"
#include "cmd/vek-admind/store/store.h"

namespace vek::config {

class PACConfigManager {
 public:
  virtual ~PACConfigManager() = default;
  // Removes the file; a missing file counts as success. Failure:
  // "delete pac file: %w", cache kept. On success the cached text is empty.
  virtual errors::Error Delete() = 0;
  // The cached PAC text.
  virtual std::string Get() = 0;
  // Reads the file; a missing file leaves empty text. Failure: "read pac file: %w",
  // cache kept.
  virtual errors::Error Load() = 0;
  // Writes the file (mode 0644 when new) and caches the text. Failure:
  // "write pac file: %w", cache kept.
  virtual errors::Error Set(const std::string& pac) = 0;
};

class pacConfigManager final : public PACConfigManager {
 public:
  explicit pacConfigManager(std::string path);

  errors::Error Delete() override;
  std::string Get() override;
  errors::Error Load() override;
  errors::Error Set(const std::string& pac) override;

 private:
  std::shared_mutex mu_;
  std::string pac_;
  store::TextFileStore store_;
  LoadGuard loadGuard_;  // under mu_
};

// The manager of the PAC file at path. The caller runs Load.
std::shared_ptr<PACConfigManager> NewPACConfigManager(std::string path);

}  // namespace vek::config
