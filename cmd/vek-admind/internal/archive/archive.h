// The diagnostic archive: the product directory packed into a ZIP file under
// archives/ (secrets left out) and uploaded to a URL that the cloud gives.
#pragma once

#include <memory>
#include <string>

#include "base/context/context.h"
#include "base/errors/error.h"

namespace vek::archive {

class Service {
 public:
  virtual ~Service() = default;
  // Builds a new archive and uploads it to url, or, when url is empty, to the
  // URL that the cloud's log-URL endpoint gives. Failures: "no reporting
  // token", "create archive: %w", "get log url: %w", "read archive: %w",
  // "upload archive: %w".
  virtual errors::Error Upload(const context::Context& ctx, const std::string& url) = 0;
};

}  // namespace vek::archive
