// The clients of the service's outside peers: the tunnel service's signed
// control API on https://127.0.0.1:8119 and its bindings.
#pragma once

#include <memory>

#include "base/context/context.h"
#include "base/errors/error.h"

namespace vek::httpclient {

// The base-configuration binding of the tunnel service.
class ConfigureAPI {
 public:
  virtual ~ConfigureAPI() = default;
  // Probes GET /tun/baseconfig up to 10 times, 6 s apart, until one reply is
  // a success that parses. Failures: the last attempt's error, or "wait for
  // vekwgs aborted due to context cancellation: %w" when ctx ends first.
  virtual errors::Error WaitUntilReady(const context::Context& ctx) = 0;
};

// Returned by the stand-in below.
extern const errors::Error ErrNotAvailable;

// A stand-in until the tunnel-service client exists: WaitUntilReady fails at
// once with ErrNotAvailable ("tunnel service client is not available yet").
std::shared_ptr<ConfigureAPI> NewUnavailableConfigureAPI();

}  // namespace vek::httpclient
