// Whether the deploy-key file that an installer leaves behind can be trusted.
#pragma once

#include <sys/stat.h>

#include <memory>

namespace vek::cmdexec::installstate {

class Manager {
 public:
  virtual ~Manager() = default;
  // True only for a regular file owned by user id 0 that neither its group
  // nor others may write. info must come from lstat or from fstat on a
  // descriptor opened with O_NOFOLLOW, so that a link is judged as a link.
  virtual bool IsTrustedOwner(const struct stat& info) = 0;
};

// Holds no state.
class manager final : public Manager {
 public:
  bool IsTrustedOwner(const struct stat& info) override;
};

std::shared_ptr<Manager> NewManager();

}  // namespace vek::cmdexec::installstate
