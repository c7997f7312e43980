// The last applied organisation configuration, kept in org-config.json. The
// record itself (OrgConfigDetails) is the cloud's and lives with the
// application cache.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>

#include "base/errors/error.h"
#include "base/json/json.h"
#include "cmd/vek-admind/cache/types.h"
#include "cmd/vek-admind/config/load_guard.h"
#include "cmd/vek-admind/store/store.h"

namespace vek::config {

using cache::OrgConfigDetails;

class ITpOrgConfigManager {
 public:
  virtual ~ITpOrgConfigManager() = default;
  // A copy of the stored configuration; an empty record when there is none.
  virtual OrgConfigDetails Get() = 0;
  // Reads the file; a missing file leaves an empty record. Failure:
  // "error reading ITP org config, err: %w", cache kept.
  virtual errors::Error Load() = 0;
  // Writes the configuration (two-space indent, mode 0755 when new), always,
  // then caches it. Members of details.original that the record does not know
  // are written too. Failure: "error writing ITP org config, err: %w", cache kept.
  virtual errors::Error Update(const OrgConfigDetails& details) = 0;
};

class itpOrgConfigManager final : public ITpOrgConfigManager {
 public:
  explicit itpOrgConfigManager(std::string path);

  OrgConfigDetails Get() override;
  errors::Error Load() override;
  errors::Error Update(const OrgConfigDetails& details) override;

 private:
  std::shared_mutex mu_;
  OrgConfigDetails cfg_;
  // The whole JSON object, so that unknown members survive a rewrite.
  store::JSONFileStore<json::Value> store_;
  LoadGuard loadGuard_;  // under mu_
};

// The manager of the organisation-configuration file at path. The caller runs Load.
std::shared_ptr<ITpOrgConfigManager> NewITpOrgConfigManager(std::string path);

}  // namespace vek::config
