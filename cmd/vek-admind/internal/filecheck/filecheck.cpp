#include "cmd/vek-admind/internal/filecheck/filecheck.h"

namespace vek::filecheck {

namespace {

class standInService final : public Service {
 public:
  Result<std::vector<cache::FileCheck>> CheckFiles(const context::Context&,
                                                   const std::vector<cache::FileCheckResponse>&) override {
    return std::vector<cache::FileCheck>{};
  }
};

}  // namespace

std::shared_ptr<Service> NewStandInService() { return std::make_shared<standInService>(); }

}  // namespace vek::filecheck
