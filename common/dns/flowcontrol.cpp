/*
 * Keeps a count for each name and type and tells the caller when a key has reached the threshold.
 * AddFQDN or AddFQDNAndCheck makes the entry, RemoveFQDN drops it, and a background thread erases
 * expired ones. mu_ guards the table and the settings, stopMu_ the sweeper's waiting. The sweeper
 * takes mu_ while it holds stopMu_, so nothing may take stopMu_ while holding mu_.
 */
#include "common/dns/flowcontrol.h"

#include <functional>

namespace vek::dns {

std::shared_ptr<DuplicateRequestFlowControl> NewDuplicateRequestFlowControl() {
  // The constructor is private, so std::make_shared cannot call it; this function is a friend.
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
  // stopMu_ is released by now: the sweeper needs it to see stopped_, so joining under it would
  // deadlock. A thread cannot join itself, hence the detach.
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
      // Sweeping without stopMu_ lets Stop set its flag meanwhile. The first sweep comes at once,
      // before any pause.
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

size_t DuplicateRequestFlowControl::EntryHash::operator()(const Probe& p) const {
  // Names are hashed and compared byte for byte, so two spellings that differ in letter case are
  // two keys.
  return std::hash<std::string_view>{}(p.fqdn) ^ (size_t{p.qtype} * 0x9e3779b97f4a7c15ull);
}

std::shared_ptr<DuplicateRequestFlowControl> DuplicateRequestFlowControl::WithThreshold(int threshold) {
  std::lock_guard l(mu_);
  threshold_ = threshold;
  return shared_from_this();
}
std::shared_ptr<DuplicateRequestFlowControl> DuplicateRequestFlowControl::WithExpirationPeriod(Duration d) {
  std::lock_guard l(mu_);
  expirationPeriod_ = d;
  return shared_from_this();
}
std::shared_ptr<DuplicateRequestFlowControl> DuplicateRequestFlowControl::WithCheckInterval(Duration d) {
  {
    std::lock_guard l(mu_);
    checkInterval_ = d;
  }
  {
    // Taking the lock for a moment means the sweeper is either already waiting or has yet to test
    // the interval, so the notification cannot fall in between. It ends only the wait for a first
    // setting; a timed pause runs out before the new interval counts.
    std::lock_guard l(stopMu_);
  }
  stopCv_.notify_all();
  return shared_from_this();
}
std::shared_ptr<DuplicateRequestFlowControl> DuplicateRequestFlowControl::WithLimit(int limit) {
  std::lock_guard l(mu_);
  limit_ = limit;
  return shared_from_this();
}
std::shared_ptr<DuplicateRequestFlowControl> DuplicateRequestFlowControl::WithCountFailuresOnly(bool on) {
  std::lock_guard l(mu_);
  failuresOnly_ = on;
  return shared_from_this();
}
std::shared_ptr<DuplicateRequestFlowControl> DuplicateRequestFlowControl::WithClock(
    std::function<Clock::time_point()> now) {
  std::lock_guard l(mu_);
  now_ = std::move(now);
  return shared_from_this();
}

int DuplicateRequestFlowControl::Threshold() const {
  std::lock_guard l(mu_);
  return threshold_;
}
DuplicateRequestFlowControl::Duration DuplicateRequestFlowControl::ExpirationPeriod() const {
  std::lock_guard l(mu_);
  return expirationPeriod_;
}
DuplicateRequestFlowControl::Duration DuplicateRequestFlowControl::CheckInterval() const {
  std::lock_guard l(mu_);
  return checkInterval_;
}
int DuplicateRequestFlowControl::Limit() const {
  std::lock_guard l(mu_);
  return limit_;
}

void DuplicateRequestFlowControl::AddFQDN(std::string_view fqdn, uint16_t qtype) {
  std::lock_guard l(mu_);
  if (auto it = keys_.find(Probe{fqdn, qtype}); it != keys_.end()) {
    if (!failuresOnly_) ++it->key.hits;
    return;
  }
  // At the limit a new name goes uncounted, while names already present still count. A negative
  // limit acts as zero.
  if (keys_.size() >= static_cast<size_t>(limit_ < 0 ? 0 : limit_)) return;
  insert(fqdn, qtype);
}

DuplicateRequestFlowControl::Entries::iterator DuplicateRequestFlowControl::insert(std::string_view fqdn,
                                                                                   uint16_t qtype) {
  // The expiry is fixed here and later hits do not extend it. Blocking is judged by threshold_,
  // not by this copy, so WithThreshold also affects existing entries.
  DuplicateRequestFlowControlKey key{{}, failuresOnly_ ? 0 : 1, threshold_, now() + expirationPeriod_};
  if (spare_.empty()) {
    key.fqdn.assign(fqdn);
    return keys_.insert(Entry{std::move(key), qtype}).first;
  }
  auto node = std::move(spare_.back());
  spare_.pop_back();
  auto& e = node.value();
  // The name goes into the text the entry already holds.
  e.key.fqdn.assign(fqdn);
  e.key.hits = key.hits;
  e.key.threshold = key.threshold;
  e.key.expiresAt = key.expiresAt;
  e.qtype = qtype;
  return keys_.insert(std::move(node)).position;
}

void DuplicateRequestFlowControl::FailFQDN(std::string_view fqdn, uint16_t qtype) {
  std::lock_guard l(mu_);
  if (!failuresOnly_) return;
  if (auto it = keys_.find(Probe{fqdn, qtype}); it != keys_.end()) ++it->key.hits;
}

void DuplicateRequestFlowControl::RemoveFQDN(std::string_view fqdn, uint16_t qtype) {
  std::lock_guard l(mu_);
  auto it = keys_.find(Probe{fqdn, qtype});
  if (it == keys_.end()) return;
  // Extracting keeps the node's memory for insert; beyond kSpareEntries it is freed on return.
  auto node = keys_.extract(it);
  if (spare_.size() < kSpareEntries) spare_.push_back(std::move(node));
}

bool DuplicateRequestFlowControl::IsFQDNBlocking(std::string_view fqdn, uint16_t qtype) const {
  std::lock_guard l(mu_);
  auto it = keys_.find(Probe{fqdn, qtype});
  if (it == keys_.end()) return false;
  // Counting failures only, the query asking now counts as the next one, so
  // that a name that keeps failing blocks at the same query as before.
  return (failuresOnly_ ? it->key.hits + 1 : it->key.hits) >= threshold_;
}

bool DuplicateRequestFlowControl::AddFQDNAndCheck(std::string_view fqdn, uint16_t qtype) {
  std::lock_guard l(mu_);
  auto it = keys_.find(Probe{fqdn, qtype});
  if (it != keys_.end()) {
    if (!failuresOnly_) ++it->key.hits;
  } else {
    if (keys_.size() >= static_cast<size_t>(limit_ < 0 ? 0 : limit_)) return false;
    it = insert(fqdn, qtype);
  }
  // With a threshold of 3, counting every query, the third one gives 3 >= 3 and blocks. Counting
  // failures, two failures give 2 + 1 >= 3, so again the third blocks.
  return (failuresOnly_ ? it->key.hits + 1 : it->key.hits) >= threshold_;
}

void DuplicateRequestFlowControl::sweep() {
  std::lock_guard l(mu_);
  auto t = now();
  // An expired entry goes on blocking until this runs, since the lookups do not test expiry.
  std::erase_if(keys_, [&](const Entry& e) { return e.key.expiresAt < t; });
}

size_t DuplicateRequestFlowControl::size() const {
  std::lock_guard l(mu_);
  return keys_.size();
}

}  // namespace vek::dns
