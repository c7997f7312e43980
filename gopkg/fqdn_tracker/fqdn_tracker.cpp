/*
 * Keeps the set of IP addresses that a list of FQDNs resolves to, and tells whether another host
 * shares one of them. A new list arrives through FQDNHandler or from the store file. It stops the
 * running task, is saved, and is split into literal addresses, which count at once, and names,
 * which one background thread looks up. Results are filed under the same lock that installs lists,
 * so a stopped task can't add to a newer list's state. Matching reads that state under a shared
 * lock after its own look-up.
 */
#include "gopkg/fqdn_tracker/fqdn_tracker.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "base/fileutil/fileutil.h"

namespace vek::fqdn_tracker {

namespace {

// A list as "%q" shows it (["a" "b"]) or, unquoted, as "%+v" does ([a b]).
template <class C>
std::string joined(const C& items, bool quote) {
  std::string out = "[";
  bool first = true;
  for (const auto& s : items) {
    if (!first) out += ' ';
    first = false;
    if (quote) json::AppendQuoted(out, s);
    else out += s;
  }
  return out + "]";
}
template <class C>
std::string quoted(const C& items) { return joined(items, true); }
template <class C>
std::string plain(const C& items) { return joined(items, false); }

std::string describe(const FQDNData& d) {
  // Doubled braces print as single ones. The time is cut to whole seconds so that %S shows no
  // fraction.
  return fmt::format("{{IPs:{} Updated:{:%Y-%m-%d %H:%M:%S}}}", plain(d.IPs),
                     std::chrono::time_point_cast<std::chrono::seconds>(d.Updated));
}

// The stop queue of one resolution task: closing it tells the task to end at
// its next check. Closed only under the tracker's write lock.
struct StopQueue {
  // Atomic because the worker polls it between look-ups without holding the tracker's lock.
  std::atomic<bool> closed{false};
  bool Closed() const { return closed.load(std::memory_order_acquire); }
  void Close() { closed.store(true, std::memory_order_release); }
};

// A first resolution carries its names because they have no entries in fqdnData_ yet. An update
// carries none and reads them from the tracker's state when it runs.
struct Job {
  bool initial = false;             // first resolution (with names) or update resolution
  std::vector<std::string> names;  // first resolution only
  std::shared_ptr<StopQueue> stop;
};

class resolveFQDNStore final : public Tracker {
 public:
  explicit resolveFQDNStore(Options opts) : opts_(std::move(opts)) {
    // Empty callbacks get defaults here, so the other methods call them without checking.
    if (!opts_.lookup) opts_.lookup = LookupHost;
    if (!opts_.now) opts_.now = [] { return std::chrono::system_clock::now(); };
    if (!opts_.guard) opts_.guard = [](const std::function<void()>& fn) { fn(); };
  }

  // Closing the stop queue first lets a running task end at its next check instead of working
  // through its whole list. The join still waits for a look-up in progress. quit_ is set under
  // workerMu_ so that the worker can't miss it between testing its condition and going to sleep.
  ~resolveFQDNStore() override {
    {
      std::unique_lock l(mu_);
      if (stopChan_) stopChan_->Close();
    }
    {
      std::lock_guard w(workerMu_);
      quit_ = true;
      pending_.reset();
    }
    workerCv_.notify_all();
    if (worker_.joinable()) worker_.join();
  }

  void FQDNHandler(const std::optional<std::vector<std::string>>& fqdns) override {
    std::unique_lock l(mu_);
    lockedFQDNHandler(fqdns);
  }

  bool MatchFQDNWithResolvedFQDNIPs(const std::string& host) override {
    // Looked up before the lock is taken, so a slow resolver doesn't hold up list changes or
    // filing. Addresses are compared as text, so both sides need the same spelling.
    auto ips = opts_.lookup(host);
    if (!ips) {
      log().Error("failed to resolve FQDN:%s to match", host);
      return false;
    }
    log().Info("match FQDN:%s with ips:%s to current resolved ips", host, plain(*ips));
    std::shared_lock l(mu_);
    for (const auto& ip : *ips) {
      if (resolvedIPs_.contains(ip)) {
        log().Info("FQDN:%s matched to fqdn resolved ip:%s", host, ip);
        return true;
      }
      if (vntIPs_.contains(ip)) {
        log().Info("FQDN:%s matched to vantor ip:%s", host, ip);
        return true;
      }
    }
    return false;
  }

  errors::Error RestoreFQDNsFromFile() override {
    // A missing or empty file counts as success and leaves the current list alone. A restored list
    // takes the same path as a new one, so it is also written back to the file.
    std::unique_lock l(mu_);
    auto data = fileutil::ReadFile(opts_.storeToFile);
    if (!data) {
      if (fileutil::IsNotExist(data.error())) {
        textlog::Info("config file not present");
        return {};
      }
      return errors::WithCause(fmt::format("failed to read config file {}", data.error().Message()), data.error());
    }
    if (data->empty()) {
      log().Info("no configs in the file");
      return {};
    }
    auto store = ParseFQDNStore(*data);
    if (!store) {
      log().Error("failed to unmarshal fqdn configurations %s", store.error().Message());
      return store.error();
    }
    log().Info("retrieved fqdns from file, fqdns:%s",
               store->FQDNs ? plain(*store->FQDNs) : std::string("[]"));
    lockedFQDNHandler(store->FQDNs);
    return {};
  }

  TrackerState Snapshot() override {
    // One lock spans all four copies, so they describe the same moment.
    std::shared_lock l(mu_);
    return TrackerState{fqdnData_, unresolved_, resolvedIPs_, vntIPs_};
  }

  bool WaitIdle(std::chrono::milliseconds timeout) override {
    std::unique_lock w(workerMu_);
    // The worker clears pending_ and sets busy_ in one locked section, so a job being picked up is
    // never mistaken for idleness. False means the timeout passed first.
    return idleCv_.wait_for(w, timeout, [&] { return !pending_ && !busy_; });
  }

 private:
  textlog::Logger& log() { return opts_.flog ? *opts_.flog : textlog::Global(); }

  void lockedFQDNHandler(const std::optional<std::vector<std::string>>& fqdns) {
    static const std::vector<std::string> kNone;
    const auto& list = fqdns ? *fqdns : kNone;
    log().Info("FQDNs in the configuration :%s", quoted(list));
    // The old task is stopped before any state changes. Since the write lock is held throughout,
    // that task has either filed its result already or will find its queue closed.
    if (stopChan_) {
      stopChan_->Close();
      stopChan_.reset();
    }
    auto stop = std::make_shared<StopQueue>();
    stopChan_ = stop;

    // A failed save is only logged: the list still takes effect in memory.
    if (auto err = saveFQDNsToFile(fqdns, opts_.storeToFile)) {
      log().Error("failed to save the fqdns to file, err:%s", err.Message());
    }

    // Literal addresses count in their canonical form, so that a vantor
    // address written in upper case or with leading zero groups still
    // matches what a look-up yields.
    std::set<std::string> ips;
    std::vector<std::string> names;
    for (const auto& entry : list) {
      if (auto ip = CanonicalIP(entry)) ips.insert(*ip);
      else names.push_back(entry);
    }
    vntIPs_ = std::move(ips);

    // The choice depends on what has been filed, not on whether a list came before. If list [a b]
    // is replaced before a is filed, fqdnData_ is still empty and the new list starts as a first
    // resolution. If a was filed, the new list is an update, and b, if still listed, is added as a
    // new name.
    if (!fqdnData_.empty()) {
      lockedFQDNUpdate(names, stop);
      log().Info("Done with FQDNHandler config updation");
    } else {
      schedule(Job{true, std::move(names), stop});
      log().Info("Done with FQDNHandler initial config");
    }
  }

  void lockedFQDNUpdate(const std::vector<std::string>& names, const std::shared_ptr<StopQueue>& stop) {
    // Afterwards the set holds just the names new to this list. A kept name that failed earlier
    // still has an entry, so the update's second pass tries it again.
    unresolved_.clear();
    std::set<std::string> wanted(names.begin(), names.end());
    for (const auto& n : names) {
      if (!fqdnData_.contains(n)) {
        fqdnData_[n] = FQDNData{};
        unresolved_.insert(n);
      }
    }
    bool removed = false;
    for (auto it = fqdnData_.begin(); it != fqdnData_.end();) {
      if (!wanted.contains(it->first)) {
        unresolved_.erase(it->first);
        it = fqdnData_.erase(it);
        removed = true;
      } else {
        ++it;
      }
    }
    // Rebuilt rather than subtracted, because names can share addresses. With a at {x y} and b at
    // {y}, dropping a must leave y in place.
    if (removed) {
      resolvedIPs_.clear();
      for (const auto& [_, d] : fqdnData_) resolvedIPs_.insert(d.IPs.begin(), d.IPs.end());
      log().Info("created new set of resolved IPs list: %s", plain(resolvedIPs_));
    }
    schedule(Job{false, {}, stop});
  }

  // ---- The background worker ----
  //
  // One thread runs the resolution tasks one after another. A task that a
  // newer list told to stop ends at its next check, and a task that is still
  // waiting is replaced by the newer one, so however often lists arrive (and
  // however long the resolver hangs) at most one look-up of the tracker is in
  // flight and one task waits.

  void schedule(Job job) {
    // Called with mu_ held, so the lock order is mu_ then workerMu_. The worker never takes mu_
    // while holding workerMu_, which rules out a deadlock. The thread starts with the first job.
    std::lock_guard w(workerMu_);
    if (quit_) return;
    pending_ = std::move(job);
    if (!worker_.joinable()) worker_ = std::thread([this] { workerLoop(); });
    workerCv_.notify_all();
  }

  void workerLoop() {
    for (;;) {
      Job job;
      {
        std::unique_lock w(workerMu_);
        workerCv_.wait(w, [&] { return quit_ || pending_; });
        if (quit_) break;
        job = std::move(*pending_);
        pending_.reset();
        busy_ = true;
      }
      // Runs without workerMu_, so a newer list can queue its job while look-ups are in progress.
      opts_.guard([&] {
        if (job.initial) resolveFQDNs(job.names, job.stop);
        else resolveUpdatedFQDNs(job.stop);
      });
      {
        std::lock_guard w(workerMu_);
        busy_ = false;
      }
      idleCv_.notify_all();
    }
    std::lock_guard w(workerMu_);
    busy_ = false;
    idleCv_.notify_all();
  }

  bool stopped(const StopQueue& stop) {
    if (!stop.Closed()) return false;
    log().Info("stopped on-going vantor FQDN resolution");
    return true;
  }

  // Files a look-up's result unless a newer list has stopped the task: the
  // check and the filing happen under one write lock, so that a name that
  // the newer list dropped never comes back. False when the task must end.
  bool file(const std::string& name, const Result<std::vector<std::string>>& ips, const StopQueue& stop,
            bool initial) {
    std::unique_lock l(mu_);
    if (stopped(stop)) return false;
    // A name that fails in a first resolution still gets an empty entry, which makes later lists
    // take the update path. A failure in an update changes nothing, so addresses found earlier
    // stay valid.
    if (initial) {
      if (!ips) unresolved_.insert(name);
      addFQDNEntry(name, ips ? *ips : std::vector<std::string>{});
    } else if (ips) {
      addFQDNEntry(name, *ips);
      unresolved_.erase(name);
    }
    return true;
  }

  Result<std::vector<std::string>> lookUp(const std::string& name) {
    // Callers don't hold mu_ here, so matching and snapshots go on during a slow look-up.
    auto ips = opts_.lookup(name);
    if (!ips) log().Warn("failed to resolve %s, err:%s", name, ips.error().Message());
    return ips;
  }

  void resolveFQDNs(const std::vector<std::string>& names, const std::shared_ptr<StopQueue>& stop) {
    for (const auto& name : names) {
      // Checked here to avoid starting a needless look-up, and again in file() because a newer
      // list may arrive during it.
      if (stopped(*stop)) return;
      auto ips = lookUp(name);
      if (!file(name, ips, *stop, true)) return;
    }
  }

  void resolveUpdatedFQDNs(const std::shared_ptr<StopQueue>& stop) {
    // New names go first, so they needn't wait for the refresh of all the known ones. The second
    // pass covers every entry, so a name resolved in the first is looked up twice. Both passes
    // work on copies, because the lock is released during look-ups and file() changes the
    // containers.
    std::vector<std::string> names;
    {
      std::shared_lock l(mu_);
      names.assign(unresolved_.begin(), unresolved_.end());
    }
    log().Info("FQDNs unresolved list, %s", quoted(names));
    for (const auto& name : names) {
      if (stopped(*stop)) return;
      auto ips = lookUp(name);
      if (ips && !file(name, ips, *stop, false)) return;
    }
    names.clear();
    {
      std::shared_lock l(mu_);
      for (const auto& [n, _] : fqdnData_) names.push_back(n);
    }
    for (const auto& name : names) {
      if (stopped(*stop)) return;
      auto ips = lookUp(name);
      if (ips && !file(name, ips, *stop, false)) return;
    }
  }

  // Write lock held.
  void addFQDNEntry(const std::string& name, const std::vector<std::string>& ips) {
    // Addresses accumulate: an entry at {x} whose next look-up yields {y} becomes {x y}. They
    // leave only when the name is dropped from the list. An empty result still creates the entry
    // and sets its time.
    auto& entry = fqdnData_[name];
    for (const auto& ip : ips) {
      entry.IPs.insert(ip);
      resolvedIPs_.insert(ip);
    }
    entry.Updated = opts_.now();
    log().Info("add FQDN entry, fqdn:%s, data:%s", name, describe(entry));
  }

  errors::Error saveFQDNsToFile(const std::optional<std::vector<std::string>>& fqdns, const std::string& path) {
    textlog::Info("storing fqdns to fqdn store");
    // The list is stored as received, literal addresses included. Resolved addresses are not
    // stored, so a restored list is looked up afresh.
    auto text = EncodeFQDNStore(FQDNStore{fqdns});
    if (!text) return errors::WithCause(fmt::format("failed to marshal fqdns, err:{}", text.error().Message()), text.error());
    fileutil::WriteOptions wo;
    wo.mode = kStoreFileMode;
    if (auto err = fileutil::WriteFileAtomic(path, *text, wo)) {
      return errors::WithCause(fmt::format("failed to write fqdns to fqdn store, err:{}", err.Message()), err);
    }
    return {};
  }

  Options opts_;

  // Guards the five fields below. Each name in unresolved_ also has an entry in fqdnData_, and
  // resolvedIPs_ is the union of the entries' IPs.
  std::shared_mutex mu_;
  std::map<std::string, FQDNData> fqdnData_;
  std::set<std::string> unresolved_;
  std::set<std::string> resolvedIPs_;
  std::set<std::string> vntIPs_;
  std::shared_ptr<StopQueue> stopChan_;

  // Guards the job hand-over: pending_, busy_, quit_ and the start of worker_.
  std::mutex workerMu_;
  std::condition_variable workerCv_;
  std::condition_variable idleCv_;
  std::optional<Job> pending_;
  bool busy_ = false;
  bool quit_ = false;
  std::thread worker_;
};

}  // namespace

Result<FQDNStore> ParseFQDNStore(std::string_view text) {
  FQDNStore store;
  if (auto err = json::Unmarshal(text, store)) return Fail(err);
  return store;
}

Result<std::string> EncodeFQDNStore(const FQDNStore& store) { return json::Marshal(store, " "); }

std::optional<std::string> CanonicalIP(const std::string& text) {
  char buf[INET6_ADDRSTRLEN];
  in_addr a4;
  // Parsing and printing again gives one spelling per address: "::00AB" becomes "::ab". Text that
  // is neither IPv4 nor IPv6, such as a name, yields nullopt and is treated as a name to resolve.
  if (inet_pton(AF_INET, text.c_str(), &a4) == 1) return std::string(inet_ntop(AF_INET, &a4, buf, sizeof buf));
  in6_addr a6;
  if (inet_pton(AF_INET6, text.c_str(), &a6) == 1) return std::string(inet_ntop(AF_INET6, &a6, buf, sizeof buf));
  return std::nullopt;
}

Result<std::vector<std::string>> LookupHost(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may return each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = host.empty() ? EAI_NONAME : getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    // For EAI_SYSTEM the real cause is in errno.
    std::string why = rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
    return Fail(errors::New(fmt::format("lookup {}: {}", host, why)));
  }
  std::vector<std::string> out;
  char buf[INET6_ADDRSTRLEN];
  for (auto* ai = res; ai != nullptr; ai = ai->ai_next) {
    const char* s = nullptr;
    if (ai->ai_family == AF_INET) s = inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, buf, sizeof buf);
    else if (ai->ai_family == AF_INET6) s = inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, buf, sizeof buf);
    // Drops repeats while keeping the resolver's order.
    if (s != nullptr && std::find(out.begin(), out.end(), s) == out.end()) out.emplace_back(s);
  }
  freeaddrinfo(res);
  // A successful result therefore holds at least one address.
  if (out.empty()) return Fail(errors::New(fmt::format("lookup {}: no such host", host)));
  return out;
}

std::shared_ptr<Tracker> NewResolveFQDNStore(Options opts) { return std::make_shared<resolveFQDNStore>(std::move(opts)); }

}  // namespace vek::fqdn_tracker
