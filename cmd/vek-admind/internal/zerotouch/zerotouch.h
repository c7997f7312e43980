// Zero-touch staging: enrolling the device with an organisation from a deploy
// key, and removing that enrolment again.
#pragma once

#include <string>

#include "base/context/context.h"
#include "base/errors/error.h"

namespace vek::zerotouch {

class Service {
 public:
  virtual ~Service() = default;
  // Removes an earlier staging first (keeping mdm-config.json), then enrols
  // the device with key and writes the staged files, the tokens and the
  // administration settings (userHome = home). Restarts the administration
  // service unit unless skipRestart is set. Errors: "key is required",
  // "invite code is required", the wrapped failure of each step.
  virtual errors::Error Stage(const context::Context& ctx, const std::string& key, const std::string& home,
                              bool skipRestart) = 0;
  // Deletes the staged files and ca/, removes the tunnel service's ITP
  // configuration, clears both tokens and deletes vek-admind.json; with
  // deleteMDMConfig also mdm-config.json. When nothing is staged or
  // registered, only mdm-config.json goes (with the flag). Error:
  // "error removing ITP configuration: %w" (tokens and settings kept).
  virtual errors::Error UnStage(const context::Context& ctx, bool deleteMDMConfig) = 0;
};

}  // namespace vek::zerotouch
