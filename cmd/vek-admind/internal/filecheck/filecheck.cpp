#include "cmd/vek-admind/internal/filecheck/filecheck.h"

#include <utility>

#include "cmd/common/crypto/crypto.h"
#include "cmd/vek-admind/logger/logger.h"

namespace vek::filecheck {

namespace {

class service final : public Service {
 public:
  explicit service(std::shared_ptr<path::Service> pathService) : pathService(std::move(pathService)) {}

  Result<std::vector<cache::FileCheck>> CheckFiles(const context::Context& ctx,
                                                   const std::vector<cache::FileCheckResponse>& files) override {
    auto log = logger::FeatureLogger();
    log->Debug(ctx, "Checking files from extended factors");
    std::vector<cache::FileCheck> out;
    out.reserve(files.size());
    for (const auto& f : files) {
      std::string resolved = pathService->ResolvePath(f.Prefix, f.Path);
      // Opened without blocking and hashed only when the open descriptor is
      // a regular file, so a FIFO or a device in the path never stalls.
      auto sum = crypto::SHA256OfFile(resolved);
      if (!sum) {
        log->Error(ctx, "error creating SHA for file", {logger::String("path", resolved), logger::Error(sum.error())});
        out.push_back(cache::FileCheck{f.ID, ""});
        continue;
      }
      out.push_back(cache::FileCheck{f.ID, std::move(*sum)});
    }
    return out;
  }

 private:
  std::shared_ptr<path::Service> pathService;
};

}  // namespace

std::shared_ptr<Service> NewService(std::shared_ptr<path::Service> pathService) {
  return std::make_shared<service>(std::move(pathService));
}

}  // namespace vek::filecheck
