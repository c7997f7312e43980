#include "cmd/vek-admind/ctxutil/ctxutil.h"

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "base/random/random.h"

namespace vek::ctxutil {

namespace {

// Context keys: the addresses of these objects, private to this file.
struct ctxKey {
  const char* name;
};
const ctxKey requestIDKey{"request_id"};
const ctxKey ipcClientIDKey{"ipc_client_id"};

bool secureBytes(std::array<uint8_t, 12>& b) {
  auto r = cryptorand::Bytes(b.size());
  if (!r || r->size() != b.size()) return false;
  std::memcpy(b.data(), r->data(), b.size());
  return true;
}

// Two lower-case hex digits a byte, high nibble first.
std::string hexID(const std::array<uint8_t, 12>& b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * b.size());
  for (uint8_t c : b) {
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

std::string valueOf(const context::Context& ctx, const ctxKey& key) {
  const std::string* v = ctx.Value(&key);
  return v ? *v : std::string();
}

}  // namespace

namespace detail {

std::array<uint8_t, 12> FallbackBytes(std::mt19937_64& rng) {
  std::array<uint8_t, 12> b{};
  uint64_t first = rng();
  uint64_t second = rng();
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(first >> (56 - 8 * i));
  auto upper = static_cast<uint32_t>(second >> 32);
  for (int i = 0; i < 4; ++i) b[8 + i] = static_cast<uint8_t>(upper >> (24 - 8 * i));
  return b;
}

}  // namespace detail

std::string GenerateRequestID() {
  std::array<uint8_t, 12> b{};
  if (!secureBytes(b)) {
    // Seeded per thread from the clock and the thread: ids only need to tell
    // requests apart, not to be unguessable.
    thread_local std::mt19937_64 rng(
        static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        std::hash<std::thread::id>{}(std::this_thread::get_id()));
    b = detail::FallbackBytes(rng);
  }
  return hexID(b);
}

context::Context WithRequestID(const context::Context& ctx, std::string id) {
  return context::WithValue(ctx, &requestIDKey, std::move(id));
}

std::string GetRequestID(const context::Context& ctx) { return valueOf(ctx, requestIDKey); }

context::Context WithIPCClientID(const context::Context& ctx, std::string id) {
  return context::WithValue(ctx, &ipcClientIDKey, std::move(id));
}

std::string GetIPCClientID(const context::Context& ctx) { return valueOf(ctx, ipcClientIDKey); }

}  // namespace vek::ctxutil
