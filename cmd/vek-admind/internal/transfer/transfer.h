// The one-time migration of an older installation's configuration directory
// into the product directory.
#pragma once

#include <memory>
#include <string>

#include "base/context/context.h"
#include "base/errors/error.h"

namespace vek::transfer {

class Service {
 public:
  virtual ~Service() = default;
  // Migrates once (marked done by a .migrated file); success when there is
  // nothing to migrate.
  virtual errors::Error DoTransfer(const context::Context& ctx) = 0;
};

// The older installation's directory and the product directory.
inline constexpr const char* kSourceDir = "/etc/velmoraapp";
inline constexpr const char* kDestinationDir = "/etc/korvathvek";
// The marker left in the source directory once the copy is complete.
inline constexpr const char* kMarkerName = ".migrated";

// Copies source into destination once (top-level "tmp" and "velmorawgs"
// left out), then writes source/.migrated. Nothing in the destination is
// reached through a symbolic link: a link found where a file or a directory
// would go fails that entry and is left as it is; a link that an earlier run
// copied counts as done. FIFOs, sockets and devices are skipped, never opened.
std::shared_ptr<Service> NewService(std::string source = kSourceDir, std::string destination = kDestinationDir);

}  // namespace vek::transfer
