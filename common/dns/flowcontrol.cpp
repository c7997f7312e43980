#include "common/dns/flowcontrol.h"

#include <charconv>

namespace vek::dns {

std::shared_ptr<DuplicateRequestFlowControl> NewDuplicateRequestFlowControl() {
  std::shared_ptr<DuplicateRequestFlowControl> fc(new DuplicateRequestFlowControl());
  fc->start();
  return fc;
}

DuplicateRequestFlowControl::~DuplicateRequestFlowControl() { Stop(); }

void DuplicateRequestFlowControl::Stop() {
  {
    std::lock_guard l(stopMu_);
    if (stopped_) return;
    stopped_ = true;
  }
  stopCv_.notify_all();
  if (sweeper_.joinable()) {
    if (sweeper_.get_id() == std::this_thread::get_id())
      sweeper_.detach();
    else
      sweeper_.join();
  }
}

// The sweeper holds no reference to the control: dropping the last owner
// stops it. An interval of zero (not yet set) waits for a setting instead of
// sweeping without a pause.
void DuplicateRequestFlowControl::start() {
  sweeper_ = std::thread([this] {
    std::unique_lock l(stopMu_);
    while (!stopped_) {
      l.unlock();
      sweep();
      Duration interval = CheckInterval();
      l.lock();
      if (interval <= Duration::zero()) {
        stopCv_.wait(l, [&] { return stopped_ || CheckInterval() > Duration::zero(); });
      } else {
        stopCv_.wait_for(l, interval, [&] { return stopped_; });
      }
    }
  });
}

DuplicateRequestFlowControl::Clock::time_point DuplicateRequestFlowControl::now() const {
  return now_ ? now_() : Clock::now();
}

std::string DuplicateRequestFlowControl::key(std::string_view fqdn, uint16_t qtype) {
  // "<fqdn>:<qtype>", made on every query without formatted output.
  char num[8];
  auto end = std::to_chars(num, num + sizeof num, qtype).ptr;
  std::string k;
  k.reserve(fqdn.size() + 1 + static_cast<size_t>(end - num));
  k.append(fqdn);
  k += ':';
  k.append(num, end);
  return k;
}

std::shared_ptr<DuplicateRequestFlowControl> DuplicateRequestFlowControl::WithThreshold(int threshold) {
  std::unique_lock l(mu_);
  threshold_ = threshold;
  return shared_from_this();
}
std::shared_ptr<DuplicateRequestFlowControl> DuplicateRequestFlowControl::WithExpirationPeriod(Duration d) {
  std::unique_lock l(mu_);
  expirationPeriod_ = d;
  return shared_from_this();
}
std::shared_ptr<DuplicateRequestFlowControl> DuplicateRequestFlowControl::WithCheckInterval(Duration d) {
  {
    std::unique_lock l(mu_);
    checkInterval_ = d;
  }
  {
    std::lock_guard l(stopMu_);
  }
  stopCv_.notify_all();
  return shared_from_this();
}
std::shared_ptr<DuplicateRequestFlowControl> DuplicateRequestFlowControl::WithLimit(int limit) {
  std::unique_lock l(mu_);
  limit_ = limit;
  return shared_from_this();
}
std::shared_ptr<DuplicateRequestFlowControl> DuplicateRequestFlowControl::WithCountFailuresOnly(bool on) {
  std::unique_lock l(mu_);
  failuresOnly_ = on;
  return shared_from_this();
}
std::shared_ptr<DuplicateRequestFlowControl> DuplicateRequestFlowControl::WithClock(
    std::function<Clock::time_point()> now) {
  std::unique_lock l(mu_);
  now_ = std::move(now);
  return shared_from_this();
}

int DuplicateRequestFlowControl::Threshold() const {
  std::shared_lock l(mu_);
  return threshold_;
}
DuplicateRequestFlowControl::Duration DuplicateRequestFlowControl::ExpirationPeriod() const {
  std::shared_lock l(mu_);
  return expirationPeriod_;
}
DuplicateRequestFlowControl::Duration DuplicateRequestFlowControl::CheckInterval() const {
  std::shared_lock l(mu_);
  return checkInterval_;
}
int DuplicateRequestFlowControl::Limit() const {
  std::shared_lock l(mu_);
  return limit_;
}

void DuplicateRequestFlowControl::AddFQDN(std::string_view fqdn, uint16_t qtype) {
  std::string k = key(fqdn, qtype);
  std::unique_lock l(mu_);
  if (auto it = keys_.find(k); it != keys_.end()) {
    if (!failuresOnly_) ++it->second.hits;
    return;
  }
  if (keys_.size() >= static_cast<size_t>(limit_ < 0 ? 0 : limit_)) return;
  keys_.emplace(std::move(k), DuplicateRequestFlowControlKey{std::string(fqdn), failuresOnly_ ? 0 : 1, threshold_,
                                                             now() + expirationPeriod_});
}

void DuplicateRequestFlowControl::FailFQDN(std::string_view fqdn, uint16_t qtype) {
  std::string k = key(fqdn, qtype);
  std::unique_lock l(mu_);
  if (!failuresOnly_) return;
  if (auto it = keys_.find(k); it != keys_.end()) ++it->second.hits;
}

void DuplicateRequestFlowControl::RemoveFQDN(std::string_view fqdn, uint16_t qtype) {
  std::string k = key(fqdn, qtype);
  std::unique_lock l(mu_);
  keys_.erase(k);
}

bool DuplicateRequestFlowControl::IsFQDNBlocking(std::string_view fqdn, uint16_t qtype) const {
  std::string k = key(fqdn, qtype);
  std::shared_lock l(mu_);
  auto it = keys_.find(k);
  if (it == keys_.end()) return false;
  // Counting failures only, the query asking now counts as the next one, so
  // that a name that keeps failing blocks at the same query as before.
  return (failuresOnly_ ? it->second.hits + 1 : it->second.hits) >= threshold_;
}

bool DuplicateRequestFlowControl::AddFQDNAndCheck(std::string_view fqdn, uint16_t qtype) {
  std::string k = key(fqdn, qtype);
  std::unique_lock l(mu_);
  auto it = keys_.find(k);
  if (it != keys_.end()) {
    if (!failuresOnly_) ++it->second.hits;
  } else {
    if (keys_.size() >= static_cast<size_t>(limit_ < 0 ? 0 : limit_)) return false;
    it = keys_
             .emplace(std::move(k), DuplicateRequestFlowControlKey{std::string(fqdn), failuresOnly_ ? 0 : 1,
                                                                   threshold_, now() + expirationPeriod_})
             .first;
  }
  return (failuresOnly_ ? it->second.hits + 1 : it->second.hits) >= threshold_;
}

void DuplicateRequestFlowControl::sweep() {
  std::unique_lock l(mu_);
  auto t = now();
  std::erase_if(keys_, [&](const auto& kv) { return kv.second.expiresAt < t; });
}

size_t DuplicateRequestFlowControl::size() const {
  std::shared_lock l(mu_);
  return keys_.size();
}

}  // namespace vek::dns
