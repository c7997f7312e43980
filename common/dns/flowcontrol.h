// Duplicate-request flow control: counts the queries of each name and type
// since the last one that succeeded, and blocks a key once the count reaches
// the threshold, until the entry expires.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/sync/adaptive_mutex.h"

namespace vek::dns {

struct DuplicateRequestFlowControlKey {
  std::string fqdn;
  int hits = 0;
  int threshold = 0;
  std::chrono::steady_clock::time_point expiresAt;
};

class DuplicateRequestFlowControl : public std::enable_shared_from_this<DuplicateRequestFlowControl> {
 public:
  using Clock = std::chrono::steady_clock;
  using Duration = Clock::duration;

  ~DuplicateRequestFlowControl();  // Stop()

  std::shared_ptr<DuplicateRequestFlowControl> WithThreshold(int threshold);
  std::shared_ptr<DuplicateRequestFlowControl> WithExpirationPeriod(Duration d);
  std::shared_ptr<DuplicateRequestFlowControl> WithCheckInterval(Duration d);
  std::shared_ptr<DuplicateRequestFlowControl> WithLimit(int limit);
  // Counting of failures only: AddFQDN then only makes the entry, and the
  // caller reports each query that ended with an error through FailFQDN. A
  // burst of one healthy name (more queries in flight than the threshold)
  // is then never refused.
  std::shared_ptr<DuplicateRequestFlowControl> WithCountFailuresOnly(bool on);
  // The clock of entries and sweeps (for tests); steady clock by default.
  std::shared_ptr<DuplicateRequestFlowControl> WithClock(std::function<Clock::time_point()> now);

  int Threshold() const;
  Duration ExpirationPeriod() const;
  Duration CheckInterval() const;
  int Limit() const;

  void AddFQDN(std::string_view fqdn, uint16_t qtype);
  void RemoveFQDN(std::string_view fqdn, uint16_t qtype);
  // One query of the key ended with an error; counts only with
  // WithCountFailuresOnly(true), and only for a key that exists.
  void FailFQDN(std::string_view fqdn, uint16_t qtype);
  bool IsFQDNBlocking(std::string_view fqdn, uint16_t qtype) const;
  // AddFQDN, then IsFQDNBlocking, under one hold of the lock (the proxy's
  // step for each query).
  bool AddFQDNAndCheck(std::string_view fqdn, uint16_t qtype);

  // Ends the sweeper (the proxy calls it when it stops); safe to call more
  // than once.
  void Stop();
  // One sweep: removes every entry whose expiry lies before now.
  void sweep();
  size_t size() const;

 private:
  friend std::shared_ptr<DuplicateRequestFlowControl> NewDuplicateRequestFlowControl();
  DuplicateRequestFlowControl() = default;
  void start();
  Clock::time_point now() const;

  // One entry per name and type. A query looks its entry up by the name it
  // already holds: no key text is made, and an entry keeps one copy of the
  // name.
  struct Entry {
    // Its count changes in place (under mu_); its name never does, nor
    // qtype: they are what the set hashes.
    mutable DuplicateRequestFlowControlKey key;
    uint16_t qtype = 0;
  };
  struct Probe {
    std::string_view fqdn;
    uint16_t qtype;
  };
  // Not noexcept: the set then keeps each entry's hash, as it does for text
  // keys, instead of hashing the name again on every step of a lookup.
  struct EntryHash {
    using is_transparent = void;
    size_t operator()(const Probe& p) const;
    size_t operator()(const Entry& e) const { return (*this)(Probe{e.key.fqdn, e.qtype}); }
  };
  struct EntryEq {
    using is_transparent = void;
    static Probe probe(const Entry& e) { return Probe{e.key.fqdn, e.qtype}; }
    static Probe probe(const Probe& p) { return p; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const noexcept {
      const Probe x = probe(a), y = probe(b);
      return x.qtype == y.qtype && x.fqdn == y.fqdn;
    }
  };

  // Every query takes it exclusively: a plain mutex.
  mutable AdaptiveMutex mu_;
  int threshold_ = 0;
  Duration expirationPeriod_{};
  Duration checkInterval_{};
  using Entries = std::unordered_set<Entry, EntryHash, EntryEq>;
  Entries keys_;
  // Entries a query has ended, kept for the next new names: each query of a
  // name not met before takes one instead of allocating it and its text.
  static constexpr size_t kSpareEntries = 256;
  std::vector<Entries::node_type> spare_;
  Entries::iterator insert(std::string_view fqdn, uint16_t qtype);
  int limit_ = 1000;
  bool failuresOnly_ = false;
  std::function<Clock::time_point()> now_;

  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stopped_ = false;
  std::thread sweeper_;
};

// A control with threshold 0, no expiry, no pause and a limit of 1000,
// its sweeper started.
std::shared_ptr<DuplicateRequestFlowControl> NewDuplicateRequestFlowControl();

}  // namespace vek::dns
