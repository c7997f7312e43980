// The diagnostic archive: the product directory packed into a ZIP file under
// archives/ (secrets left out) and uploaded to a URL that the cloud gives.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/errors/error.h"

namespace vek::config {
class TokenManager;
}  // namespace vek::config

namespace vek::velmora {
class ArchiveAPI;
class LogsAPI;
}  // namespace vek::velmora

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

// Archives kept besides the new one when building.
inline constexpr size_t kKeepArchives = 4;

// The service over archiveDir (the product directory's archives
// sub-directory) and globalConfigDir (the product directory).
std::shared_ptr<Service> NewService(std::string archiveDir, std::string globalConfigDir,
                                    std::shared_ptr<config::TokenManager> tokenManager,
                                    std::shared_ptr<velmora::LogsAPI> logsAPI,
                                    std::shared_ptr<velmora::ArchiveAPI> archiveAPI);

// The pieces of the service, for the tests.
namespace internal {

// The archive's file name for the UTC time t: "2026-12-14T093005.042Z.zip".
std::string ArchiveName(std::chrono::system_clock::time_point t);

// True when the path relative to the product directory ("/" separators) is
// left out of the archive by its name (for a directory: with everything
// below it).
bool IsExcluded(const std::string& rel);

// True when the content holds a PEM private-key block.
bool HoldsPrivateKey(std::string_view content);

// Removes the oldest ".zip" files of dir until `keep` remain.
void PruneOldArchives(const context::Context& ctx, const std::string& dir, size_t keep);

// Builds the archive of globalConfigDir at archiveDir/<name> and returns its
// path. Failures: "create archive directory: %w", "create zip file: %w",
// "walk global config dir: %w".
Result<std::string> Create(const context::Context& ctx, const std::string& archiveDir,
                           const std::string& globalConfigDir, std::chrono::system_clock::time_point now);

}  // namespace internal

}  // namespace vek::archive
