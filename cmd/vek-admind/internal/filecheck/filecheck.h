// The file-check service: the SHA-256 of the files that the cloud names.
#pragma once

#include <memory>
#include <vector>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "cmd/common/path/path.h"
#include "cmd/vek-admind/cache/types.h"

namespace vek::filecheck {

class Service {
 public:
  virtual ~Service() = default;
  // One result per checked file, in order: its id and the SHA-256 of the
  // file (64 lower-case hexadecimal characters), or an empty value when the
  // file cannot be hashed (missing, unreadable, not a regular file). Never
  // fails.
  virtual Result<std::vector<cache::FileCheck>> CheckFiles(const context::Context& ctx,
                                                           const std::vector<cache::FileCheckResponse>& files) = 0;
};

// Resolves each path through pathService (under the user's home for "~" and
// "$home") before hashing it.
std::shared_ptr<Service> NewService(std::shared_ptr<path::Service> pathService);

}  // namespace vek::filecheck
