// What a configuration manager does with its file when loading it fails for
// any reason but a missing file (unreadable, not JSON, not decryptable): the
// manager goes on with empty values in memory, and the file is moved aside
// (store::KeepAside) so that no later write replaces what it held. While a
// file that failed to load is still in place, because it could not be moved,
// the manager writes nothing over it.
#pragma once

#include <string>

#include "base/errors/error.h"

namespace vek::config {

class LoadGuard {
 public:
  // From Load, with the load's error, which is returned unchanged. Logs the
  // failure with the name the file was kept under.
  errors::Error Failed(const std::string& path, errors::Error err);
  // From Load, after it succeeded.
  void Loaded() { inPlace_ = false; }
  // Before each write or delete: an error while the file that failed to load
  // is still in place.
  errors::Error CheckWrite(const std::string& path) const;

 private:
  bool inPlace_ = false;
};

}  // namespace vek::config
