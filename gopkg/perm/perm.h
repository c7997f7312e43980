// File permission helper shared by the tunnel service and the per-service proxy.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/errors/error.h"

namespace vek::perm {

// Sets the permission bits of path to mode unless its whole mode word already
// equals mode. The file-type bits take part in the comparison, so only a
// regular file can match: a directory is chmod-ed every time. A path that
// cannot be looked up is returned as the error and nothing is changed.
errors::Error EnsureFilePermissions(const std::string& path, mode_t mode);

}  // namespace vek::perm
