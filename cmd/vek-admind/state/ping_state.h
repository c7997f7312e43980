// The presence state: when the desktop application last showed itself, so
// that work meant for an unattended device can tell whether a user is there.
// Kept in memory only.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>

#include "cmd/common/timeutil/timeutil.h"

namespace vek::state {

class PingState {
 public:
  virtual ~PingState() = default;
  // True when more than the time-to-live has passed since the last MarkPing,
  // and before the first one.
  virtual bool Expired() = 0;
  // Records a sign of the application now.
  virtual void MarkPing() = 0;
};

// The clock of the presence state; it keeps counting while the machine sleeps.
using PingClock = std::function<timeutil::BootClock::time_point()>;

class pingState final : public PingState {
 public:
  pingState(std::chrono::nanoseconds ttl, PingClock now);
  bool Expired() override;
  void MarkPing() override;

 private:
  std::shared_mutex mu_;
  std::optional<timeutil::BootClock::time_point> lastPing_;
  const std::chrono::nanoseconds ttl_;
  const PingClock now_;
};

// now replaces the boot-time clock (tests).
std::shared_ptr<PingState> NewPingState(std::chrono::nanoseconds ttl, PingClock now = {});

}  // namespace vek::state
