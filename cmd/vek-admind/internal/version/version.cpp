#include "cmd/vek-admind/internal/version/version.h"

#include "cmd/common/buildinfo/buildinfo.h"

namespace vek::version {

namespace {

class unavailableService final : public Service {
 public:
  std::string Get(const context::Context&) override { return std::string(buildinfo::Version); }
  bool IsNewVersion(const context::Context&) override { return false; }
  void Send(const context::Context&) override {}
  errors::Error Sync(const context::Context&) override { return {}; }
};

}  // namespace

std::shared_ptr<Service> NewUnavailableService() { return std::make_shared<unavailableService>(); }

}  // namespace vek::version
