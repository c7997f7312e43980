// The system-information service: the operating-system release, with the
// application cache as the fall-back when reading it fails.
#pragma once

#include <memory>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "cmd/vek-admind/cache/cache.h"
#include "cmd/vek-admind/cmdexec/systeminfo/systeminfo.h"

namespace vek::systeminfo {

using Detail = cmdexec::systeminfo::Detail;

class Service {
 public:
  virtual ~Service() = default;
  // The cached entry when it is complete and force is false, else a fresh
  // read (stored in the cache); a failed read falls back to any cached entry.
  // Failure (nothing cached): "failed to fetch system info: <cause>".
  virtual Result<Detail> Get(const context::Context& ctx, bool force) = 0;
};

std::shared_ptr<Service> NewService(cache::AppCache appCache,
                                    std::shared_ptr<cmdexec::systeminfo::Manager> systemInfoManager);

}  // namespace vek::systeminfo
