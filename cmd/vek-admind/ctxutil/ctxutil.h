// Request-scoped values that travel in a context: the request id written on
// every log line of a request, and the id of the IPC client being served.
#pragma once

#include <array>
#include <cstdint>
#include <random>
#include <string>

#include "base/context/context.h"

namespace vek::ctxutil {

// A new request id: 12 random bytes as 24 lower-case hex characters. The
// bytes come from the system's secure random source; should that fail, from
// a fast non-cryptographic generator instead.
std::string GenerateRequestID();

context::Context WithRequestID(const context::Context& ctx, std::string id);
// The request id ctx carries; empty when it carries none.
std::string GetRequestID(const context::Context& ctx);

context::Context WithIPCClientID(const context::Context& ctx, std::string id);
// The IPC client id ctx carries; empty when it carries none.
std::string GetIPCClientID(const context::Context& ctx);

namespace detail {
// The fallback bytes: one 64-bit number in big-endian order, then the upper
// 32 bits of a second one, also big-endian.
std::array<uint8_t, 12> FallbackBytes(std::mt19937_64& rng);
}  // namespace detail

}  // namespace vek::ctxutil
