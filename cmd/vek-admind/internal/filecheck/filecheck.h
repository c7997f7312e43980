// The file-check service: the SHA-256 of the files that the cloud names.
#pragma once

#include <memory>
#include <vector>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "cmd/vek-admind/cache/types.h"

namespace vek::filecheck {

class Service {
 public:
  virtual ~Service() = default;
  // One result per checked file.
  virtual Result<std::vector<cache::FileCheck>> CheckFiles(const context::Context& ctx,
                                                           const std::vector<cache::FileCheckResponse>& files) = 0;
};

// Stands in for the posture collectors until they exist: an empty list, no
// error.
std::shared_ptr<Service> NewStandInService();

}  // namespace vek::filecheck
