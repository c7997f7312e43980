// The client side of the link to the session utility: signed request lines
// sent to the utility running in the user's session.
#pragma once

#include <memory>
#include <string>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "base/json/json.h"

namespace vek::utilityclient {

class Service {
 public:
  virtual ~Service() = default;
  // Sends one signed request with method and params. Failure without a
  // connection: "unable send command, not connected to utility".
  virtual errors::Error Send(const context::Context& ctx, const std::string& method, const json::Value& params) = 0;
};

// Returned by the stand-in below.
extern const errors::Error ErrNotAvailable;

// A stand-in until the session utility link exists: Send fails with
// ErrNotAvailable ("utility client is not available yet").
std::shared_ptr<Service> NewUnavailableService();

}  // namespace vek::utilityclient
