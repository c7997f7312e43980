/*
 * Holds the boot-clock time of the last ping and compares its age with the ttl.
 */
#include "cmd/vek-admind/state/ping_state.h"

#include <mutex>

namespace vek::state {

pingState::pingState(std::chrono::nanoseconds ttl, PingClock now)
    : ttl_(ttl), now_(now ? std::move(now) : PingClock(&timeutil::BootClock::now)) {}

bool pingState::Expired() {
  std::shared_lock lock(mu_);
  if (!lastPing_) return true;
  // Reading the clock under the lock keeps it from preceding the stored ping.
  return now_() - *lastPing_ > ttl_;
}

void pingState::MarkPing() {
  auto t = now_();
  std::unique_lock lock(mu_);
  lastPing_ = t;
}

std::shared_ptr<PingState> NewPingState(std::chrono::nanoseconds ttl, PingClock now) {
  return std::make_shared<pingState>(ttl, std::move(now));
}

}  // namespace vek::state
