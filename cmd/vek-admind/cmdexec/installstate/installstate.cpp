#include "cmd/vek-admind/cmdexec/installstate/installstate.h"

namespace vek::cmdexec::installstate {

bool manager::IsTrustedOwner(const struct stat& info) {
  if (!S_ISREG(info.st_mode)) return false;
  if (info.st_uid != 0) return false;
  // A key that another user could have replaced is not the installer's.
  return (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::shared_ptr<Manager> NewManager() { return std::make_shared<manager>(); }

}  // namespace vek::cmdexec::installstate
