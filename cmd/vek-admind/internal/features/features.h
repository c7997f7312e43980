// The features service: collects the device's posture features, keeps the
// cloud's check lists in the application cache and reports the features to
// the cloud.
#pragma once

#include <memory>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "cmd/vek-admind/cache/cache.h"
#include "cmd/vek-admind/cache/types.h"

namespace vek::api {
class Broadcaster;
}
namespace vek::appdetector {
class Service;
}
namespace vek::config {
class TokenManager;
}
namespace vek::devicefeatures {
class Service;
}
namespace vek::filecheck {
class Service;
}
namespace vek::integrations {
class Service;
}
namespace vek::preference {
class Service;
}
namespace vek::velmora {
class FeaturesAPI;
}

namespace vek::features {

// A cloud input of the features record is not in the cache ("feature inputs
// not cached yet"); callers test for it through the wrapping.
extern const errors::Error ErrFeatureInputsNotCached;

class Service {
 public:
  virtual ~Service() = default;
  // Assembles the record from the cached cloud inputs and fresh device
  // checks; force re-reads the operating-system details. Never calls the cloud.
  virtual Result<cache::Features> Get(const context::Context& ctx, bool force) = 0;
  // Fetches the three cloud inputs, each only when missing or with force.
  virtual errors::Error RefreshCache(const context::Context& ctx, bool force) = 0;
  // Refresh with force, assemble with force, send, record and broadcast.
  // Without a valid reporting token, and after a too-many-requests answer to
  // the report, it succeeds without sending. Failures: "error fetching
  // features, err: %w", "error checking features, err: %w", "error sending
  // features, err: %w".
  virtual errors::Error Sync(const context::Context& ctx) = 0;
};

// The posture services that the record is built from.
struct PostureServices {
  std::shared_ptr<devicefeatures::Service> deviceFeatures;
  std::shared_ptr<appdetector::Service> appDetector;
  std::shared_ptr<filecheck::Service> fileCheck;
  std::shared_ptr<preference::Service> preference;
  std::shared_ptr<integrations::Service> integrations;
};

// The features service over the features binding, the token store, the
// application cache (items API, Factor, Integration, ExtendedFactor and
// PreferredApp) and the broadcast to the desktop application. It keeps no
// state of its own. Every pointer must be set.
std::shared_ptr<Service> NewService(std::shared_ptr<velmora::FeaturesAPI> featuresAPI,
                                    std::shared_ptr<config::TokenManager> tokenManager, cache::AppCache appCache,
                                    std::shared_ptr<api::Broadcaster> broadcaster, PostureServices posture);

}  // namespace vek::features
