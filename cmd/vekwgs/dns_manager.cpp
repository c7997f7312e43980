/*
 * Remembers how the host's links resolve, points them at the local proxy and later gives the
 * remembered settings back. Readings of the links pass through rememberLinks into ifaceDnsConfig_;
 * the primary settings are picked from that map, with the DHCP lease as fallback. A background
 * thread sleeps in an inotify watcher, lets a change settle, then posts the DHCP settings, or an
 * empty config when a link bypasses the proxy, on dnsCh_. Functions with the locked prefix expect
 * the caller to hold mu_. InitHostDnsDetails belongs before a take-over, because a link that
 * already points at the proxy no longer shows its old settings.
 */
#include "cmd/vekwgs/dns_manager.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "base/episode/episode.h"
#include "base/textlog/textlog.h"
#include "cmd/vekwgs/domain_cache.h"
#include "cmd/vekwgs/host_resolver.h"
#include "cmd/vekwgs/kill_point.h"
#include "cmd/vekwgs/netcmd.h"
#include "cmd/vekwgs/panic_crash.h"
#include "common/dns/client.h"

namespace vek::wgs {

namespace {

std::string str(const DnsConfig& c) { return fmt::format("{}", c); }

// An unset list reads as an empty one, so the callers below need no null check and treat the two
// alike.
std::vector<std::string> list(const TextList& l) { return l ? *l : std::vector<std::string>{}; }

std::vector<std::string> withPort(const TextList& servers) {
  return dns::JoinHostPorts(list(servers), 53);
}

// Joins the names of the known bits in table order: IN_MODIFY with IN_CLOSE_WRITE gives
// "WRITE|CLOSE_WRITE". Unknown bits are dropped when a known one is set; a mask without known bits
// is printed in hex.
std::string describeMask(uint32_t m) {
  static const std::pair<uint32_t, const char*> names[] = {
      {IN_MODIFY, "WRITE"},        {IN_CLOSE_WRITE, "CLOSE_WRITE"}, {IN_ATTRIB, "CHMOD"},
      {IN_MOVE_SELF, "RENAME"},    {IN_DELETE_SELF, "REMOVE"},      {IN_Q_OVERFLOW, "OVERFLOW"},
  };
  std::string out;
  for (const auto& [bit, text] : names) {
    if (!(m & bit)) continue;
    if (!out.empty()) out += "|";
    out += text;
  }
  return out.empty() ? fmt::format("0x{:x}", m) : out;
}

}  // namespace

std::vector<std::string> defaultResolverFiles() {
  return {"/run/systemd/resolve/stub-resolv.conf", "/run/systemd/resolve/resolv.conf", "/etc/resolv.conf"};
}

// ---- The file-change watcher ----

Result<std::shared_ptr<fileWatcher>> fileWatcher::New() {
  int ino = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (ino < 0) return Fail(errors::Errorf("inotify_init1: {}", std::strerror(errno)));
  // Gives poll a second descriptor to wait on, so that Close can wake a thread that sleeps in
  // Next.
  int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    // close may overwrite errno, so the eventfd failure is kept first.
    int e = errno;
    ::close(ino);
    return Fail(errors::Errorf("eventfd: {}", std::strerror(e)));
  }
  return std::shared_ptr<fileWatcher>(new fileWatcher(ino, wake));
}

fileWatcher::~fileWatcher() {
  ::close(ino_);
  ::close(wake_);
}

errors::Error fileWatcher::Add(const std::string& path) {
  // inotify follows the file found now, not the path. A file later replaced by a rename needs a
  // new Add to be followed, which is why watchTask adds the paths again each round.
  int wd = inotify_add_watch(ino_, path.c_str(), IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF);
  if (wd < 0) return errors::New(std::strerror(errno));
  // Two paths that lead to the same file get the same descriptor, and the later path wins: with
  // /etc/resolv.conf as a symlink to the stub file, events are reported under /etc/resolv.conf.
  watches_[wd] = path;
  return {};
}

void fileWatcher::RemoveAll() {
  // Events queued before the removal can still be read afterwards. Their descriptor is no longer
  // in the map, so Next reports them with the path "?".
  for (const auto& [wd, path] : watches_) (void)inotify_rm_watch(ino_, wd);
  watches_.clear();
}

void fileWatcher::Close() {
  // Only the first call writes to the eventfd. The descriptors stay open until the destructor, so
  // a thread still polling them never uses a number that was closed and reused.
  if (closed_.exchange(true)) return;
  // An eventfd takes writes of 8 bytes. Next never reads the counter back, so it stays readable
  // and any later poll returns at once too.
  uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
}

fileWatcher::Next_t fileWatcher::Next() {
  for (;;) {
    // Checked before the pending events, so nothing read earlier is reported once Close was
    // called.
    if (closed_.load()) return Closed{};
    // Report what was read already, one event at a time.
    while (pending_.size() >= sizeof(inotify_event)) {
      inotify_event ev;
      // The bytes in the string need not be aligned for the struct, hence a copy instead of a
      // cast.
      std::memcpy(&ev, pending_.data(), sizeof ev);
      // Records vary in length: the 16-byte header is followed by ev.len bytes of name. Three
      // events without a name fill 48 bytes and are handed out by three calls of Next.
      const size_t len = sizeof ev + ev.len;
      if (pending_.size() < len) break;
      pending_.erase(0, len);
      // Removing a watch queues IN_IGNORED: that is no change of a file.
      if (ev.mask & IN_IGNORED) continue;
      std::string path = "?";
      if (auto it = watches_.find(ev.wd); it != watches_.end()) path = it->second;
      // An overflow belongs to no watch (its descriptor is -1), so the lookup above cannot name
      // it.
      if (ev.mask & IN_Q_OVERFLOW) path = "(queue)";
      return fmt::format("\"{}\": {}", path, describeMask(ev.mask));
    }
    pollfd fds[2] = {{ino_, POLLIN, 0}, {wake_, POLLIN, 0}};
    // No timeout: the wait ends with an inotify event, a Close or a signal.
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Errorf("poll: {}", std::strerror(errno));
    }
    if (closed_.load() || (fds[1].revents & POLLIN)) return Closed{};
    if (fds[0].revents & POLLIN) {
      alignas(inotify_event) char buf[4096];
      ssize_t got = ::read(ino_, buf, sizeof buf);
      if (got < 0) {
        // Nothing to read after all, or a signal came in between: poll again instead of reporting
        // an error.
        if (errno == EAGAIN || errno == EINTR) continue;
        return errors::Errorf("read inotify: {}", std::strerror(errno));
      }
      // The loop's next pass takes the records apart; nothing is reported from here directly.
      pending_.append(buf, static_cast<size_t>(got));
    } else if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
      return errors::New("inotify descriptor failed");
    }
  }
}

// ---- The manager ----

dnsManager::dnsManager(std::shared_ptr<DnsChangeQueue> dnsCh, DnsManagerOptions opts)
    : opts_(std::move(opts)), dnsCh_(std::move(dnsCh)), excludeDomains_(newExcludeDomainStore(opts_.excDomainsPath)) {
  // A failed restore is logged only, and construction goes on.
  if (auto err = excludeDomains_->RestoreExcDomains()) {
    textlog::Error("failed to restore exclude domains, err:%s", err.Message());
  }
}

dnsManager::~dnsManager() {
  {
    // mu_ is released before the join below: a task that is ending takes mu_ itself, and joining
    // with it held would block both for good.
    std::unique_lock l(mu_);
    if (primaryDnsWatcher_) lockedStopPrimaryDnsWatcher();
  }
  std::lock_guard t(tasksMu_);
  // The threads use this object through a captured this, so they have to end before its members
  // are destroyed.
  for (auto& k : tasks_) k.thread.join();
  tasks_.clear();
}

std::shared_ptr<DnsManager> newDnsManager(std::shared_ptr<DnsChangeQueue> dnsCh, DnsManagerOptions opts) {
  return std::make_shared<dnsManager>(std::move(dnsCh), std::move(opts));
}
std::shared_ptr<DnsManager> newDnsManager(std::shared_ptr<DnsChangeQueue> dnsCh) {
  return newDnsManager(std::move(dnsCh), DnsManagerOptions{});
}

bool dnsManager::lockedSetPrimDnsCfg(const DnsConfig& candidate) {
  std::vector<std::string> kept;
  for (const auto& ns : list(candidate.Nameservers))
    if (ns != kLocalDnsProxyAddr && ns != "0.0.0.0") kept.push_back(ns);
  if (kept.empty()) {
    textlog::Info("Primary DNS was not set, %s", str(candidate));
    return false;
  }
  primaryDnsConfig_ = candidate;
  primaryDnsConfig_.Nameservers = std::move(kept);
  textlog::Info("Primary DNS set, %s", str(primaryDnsConfig_));
  return true;
}

namespace {

// The entries with a name and a name server other than the local proxy,
// keyed by interface name.
std::map<std::string, DnsConfig> interfaceMap(const std::vector<DnsConfig>& configs) {
  std::map<std::string, DnsConfig> out;
  for (const auto& c : configs) {
    if (c.Ifname.empty() || !c.Nameservers || c.Nameservers->empty()) continue;
    DnsConfig kept = c;
    kept.Nameservers->erase(std::remove(kept.Nameservers->begin(), kept.Nameservers->end(), kLocalDnsProxyAddr),
                            kept.Nameservers->end());
    // When an interface is listed twice, the later usable entry replaces the earlier one.
    if (!kept.Nameservers->empty()) out[c.Ifname] = std::move(kept);
  }
  return out;
}

}  // namespace

namespace {

// The link's name servers other than the local proxy.
std::vector<std::string> ownServers(const DnsConfig& c) {
  std::vector<std::string> out;
  for (const auto& ns : list(c.Nameservers))
    if (ns != kLocalDnsProxyAddr) out.push_back(ns);
  return out;
}

bool pointsOnlyAtProxy(const DnsConfig& c) { return !list(c.Nameservers).empty() && ownServers(c).empty(); }

// In systemd-resolved "~." routes queries for every name to the link.
bool hasRootDomain(const DnsConfig& c) {
  const auto d = list(c.Domains);
  return std::find(d.begin(), d.end(), "~.") != d.end();
}

// Servers and domains alike (the interface names aside).
bool sameSettings(const DnsConfig& a, const DnsConfig& b) {
  // Unset and empty lists compare equal, but order counts: the same servers in another order are a
  // different setting.
  return list(a.Nameservers) == list(b.Nameservers) && list(a.Domains) == list(b.Domains) &&
         list(a.SearchDomains) == list(b.SearchDomains);
}

std::string describeLinks(const std::map<std::string, DnsConfig>& links) {
  std::vector<std::string> parts;
  for (const auto& [name, cfg] : links) parts.push_back(name + ":" + str(cfg));
  return fmt::format("map[{}]", fmt::join(parts, " "));
}

}  // namespace

bool keepsOwnDns(const DnsConfig& link, const std::string& primaryIfname) {
  // The primary link is never exempt, and neither is a link with search domains, whatever its
  // routing domains are.
  if (link.Ifname.empty() || link.Ifname == primaryIfname || !list(link.SearchDomains).empty()) return false;
  const auto domains = list(link.Domains);
  // all_of is true for an empty list, so a link without domains has to be turned away here.
  if (domains.empty()) return false;
  // With the checks above passed, {"~corp.example"} qualifies. {"~corp.example", "~."} does not,
  // as it would take every query, and {"corp.example"} lacks the routing mark.
  return std::all_of(domains.begin(), domains.end(),
                     [](const std::string& d) { return d.size() > 1 && d.starts_with("~") && d != "~."; });
}

// Pure function of its arguments: it runs no host command and takes no lock. Each live link is
// sorted by the servers it shows, and the new map is built from scratch, so a remembered link
// survives only where a branch copies it over.
LinkReading rememberLinks(const std::map<std::string, DnsConfig>& remembered, const std::vector<DnsConfig>& live,
                          bool takenOver, const std::string& primaryIfname) {
  // Links that point only at the proxy tell a take-over that an earlier run
  // left behind.
  const bool held = takenOver || std::any_of(live.begin(), live.end(), [](const DnsConfig& c) {
                      return !c.Ifname.empty() && pointsOnlyAtProxy(c);
                    });
  LinkReading r;
  // Holds the links seen with name servers, including those that show only the proxy. A live link
  // without servers is left out and is treated below like one that was not read.
  std::set<std::string> read;
  for (const auto& c : live) {
    if (c.Ifname.empty() || list(c.Nameservers).empty()) continue;
    read.insert(c.Ifname);
    const auto before = remembered.find(c.Ifname);
    auto own = ownServers(c);
    if (own.empty()) {
      // A proxied link with nothing remembered gets no entry: its earlier settings are unknown,
      // and the proxy address must not be given back as if it were one.
      if (before != remembered.end()) r.remembered[c.Ifname] = before->second;
      continue;
    }
    DnsConfig now = c;
    now.Nameservers = std::move(own);
    // The root domain is what the take-over gave the primary: its own
    // domains are the ones remembered.
    if (held && hasRootDomain(c) && before != remembered.end()) {
      now.Domains = before->second.Domains;
      now.SearchDomains = before->second.SearchDomains;
    }
    // Judged on the domains the link shows now, not on the corrected ones in now. The list is
    // filled whether or not the host is taken over; lockedSaveAllInterfaceDns weighs that.
    if (!keepsOwnDns(c, primaryIfname)) r.diverted.push_back(c.Ifname);
    r.remembered[c.Ifname] = std::move(now);
  }
  if (held)
    for (const auto& [name, cfg] : remembered)
      if (!read.contains(name)) r.remembered.emplace(name, cfg);
  return r;
}

// Needs mu_ held exclusively. An empty reading clears the map when host DNS is not taken over, but
// keeps all of it during a take-over.
void dnsManager::lockedSaveAllInterfaceDns(const std::vector<DnsConfig>& live) {
  if (live.empty()) textlog::Info("no interface dns configurations found");
  auto reading = rememberLinks(ifaceDnsConfig_, live, takenOver_, primaryDnsConfig_.Ifname);
  bool anyOwn = false;
  for (const auto& [name, cfg] : reading.remembered) {
    auto it = ifaceDnsConfig_.find(name);
    // Only new or changed links are logged, so repeated readings of an unchanged host stay quiet.
    if (it == ifaceDnsConfig_.end() || !sameSettings(it->second, cfg)) {
      textlog::Info("interface dns configuration remembered, %s:%s", name, str(cfg));
    }
  }
  for (const auto& c : live) anyOwn = anyOwn || !ownServers(c).empty();
  // Every link points only at the local proxy, as after the take-over:
  // what was remembered before it stays.
  if (!live.empty() && !anyOwn) textlog::Info("primary dns configuration was not updated");
  // Outside a take-over, links with servers of their own are the normal state and no diversion.
  diverted_ = takenOver_ && !reading.diverted.empty();
  if (diverted_) {
    textlog::Warn("interfaces no longer point at the local dns proxy: %s",
                  fmt::format("[{}]", fmt::join(reading.diverted, " ")));
  }
  // Replaced last, because the loop above compares the new map with the old one.
  ifaceDnsConfig_ = std::move(reading.remembered);
}

void dnsManager::saveAllInterfaceDns() {
  auto live = GetAllInterfaceDns();
  std::unique_lock l(mu_);
  lockedSaveAllInterfaceDns(live);
}

bool dnsManager::detectPrimaryDnsConfig() {
  // The static primary: the remembered settings of the default route's
  // interface.
  auto iface = GetPrimaryInterface();
  {
    std::unique_lock l(mu_);
    // Stays empty when the default route's interface is unknown or not remembered.
    // lockedSetPrimDnsCfg then refuses it, and the DHCP lease is tried next.
    DnsConfig staticCfg;
    if (!iface) {
      textlog::Info("failed to get host primary interface, %s, err:%s", "", iface.error().Message());
    } else if (auto it = ifaceDnsConfig_.find(*iface); it != ifaceDnsConfig_.end()) {
      staticCfg = it->second;
      textlog::Info("primary interface has static dns config:%s", str(staticCfg));
    }
    if (lockedSetPrimDnsCfg(staticCfg)) {
      textlog::Info("host static primary dns config was updated, config:%s", str(staticCfg));
      return true;
    }
  }
  // Read with mu_ released; only the result is applied under the lock.
  auto dhcp = GetDns(opts_.leaseFile);
  if (!dhcp) {
    textlog::Info("failed to detect dhcp assigned primary dns config, err:%s", dhcp.error().Message());
    return false;
  }
  std::unique_lock l(mu_);
  if (!lockedSetPrimDnsCfg(*dhcp)) return false;
  textlog::Info("host dhcp primary dns config was updated, config:%s", str(*dhcp));
  return true;
}

void dnsManager::InitHostDnsDetails(const std::optional<std::vector<DnsConfig>>& savedInterfaces,
                                    const std::optional<DnsConfig>& savedPrimary) {
  std::lock_guard c(cmdMu_);
  {
    std::unique_lock l(mu_);
    lockedSetPrimDnsCfg(savedPrimary.value_or(DnsConfig{}));
    if (savedInterfaces && !savedInterfaces->empty()) ifaceDnsConfig_ = interfaceMap(*savedInterfaces);
  }
  // Must run before the detection, which looks the default route's interface up in the map filled
  // here.
  saveAllInterfaceDns();
  if (detectPrimaryDnsConfig()) textlog::Info("Successfully updated primary DNS configuration");
}

bool dnsManager::VerifyPrimaryDnsUpdate() {
  std::lock_guard c(cmdMu_);
  // Copied before the reading, as detection also returns true when it stores the same settings
  // again; only the comparison with this copy shows a real change. The getter takes mu_ itself, so
  // it cannot be called with mu_ held.
  const DnsConfig previous = GetPrimaryDnsConfig();
  saveAllInterfaceDns();
  // Settings read again as they were are no change: the provider re-applies
  // the network's routes and rules only for a real one.
  bool updated = detectPrimaryDnsConfig() && !(GetPrimaryDnsConfig() == previous);
  if (updated) textlog::Info("successfully updated primary dns configuration");
  return updated;
}

errors::Error dnsManager::SetDnsConfig(const EndUserServiceTunnelConfig& cfg, const std::string& device) {
  // A tunnel without domains of its own leaves the link without DNS: its
  // vantors as link servers without a routing domain would take every
  // query of the host.
  bool needs = cfg.EnduserConfig.NameResolution && !cfg.EnduserConfig.NameResolution->DNSSearchDomains.empty();
  // A single vantor with domains, private or public, is enough to give the link DNS.
  if (cfg.Vantors)
    for (const auto& v : *cfg.Vantors)
      if ((v.Domains && !v.Domains->empty()) || servicetunnel::HasPublicDomains(v)) needs = true;
  // Returns without an error, leaving link and cache as they are.
  if (!needs) return {};
  // The callback only reorders the arguments: it receives device, servers, routing and search
  // domains, while linuxAddDomain wants routing domains first and the device last.
  auto err = addDomainSpecificDNS(cfg, device,
                                  [](const std::string& dev, const std::vector<std::string>& servers,
                                     const std::vector<std::string>& routing, const std::vector<std::string>& search) {
                                    return linuxAddDomain(routing, servers, search, dev);
                                  });
  // Flushed even after a failure.
  flushDnsCache();
  return err;
}

errors::Error dnsManager::DelDnsConfig(const std::string& device) {
  auto err = linuxDelDomain(device);
  flushDnsCache();
  return err;
}

errors::Error dnsManager::ReconfigureHostDns() {
  std::lock_guard c(cmdMu_);
  textlog::Info("reconfigure host dns");
  DnsConfig primary;
  // Links with split DNS of their own, passed to SetDns by name as exceptions to the take-over.
  std::set<std::string> leaveAlone;
  {
    // Copies are taken so that mu_ is free again before SetDns runs.
    std::shared_lock l(mu_);
    primary = primaryDnsConfig_;
    for (const auto& [name, cfg] : ifaceDnsConfig_)
      if (keepsOwnDns(cfg, primary.Ifname)) leaveAlone.insert(name);
  }
  DnsConfig takeover;
  takeover.Nameservers = std::vector<std::string>{kLocalDnsProxyAddr};
  auto err = SetDns(takeover, primary, leaveAlone);
  if (err) textlog::Error("error while host dns take over, err:%s", err.Message());
  // Answers cached while a link resolved elsewhere are not given again.
  flushDnsCache();
  std::unique_lock l(mu_);
  // Set even when SetDns failed, as some links may already point at the proxy. From here on,
  // readings keep remembered links that are not seen, and the watcher looks for links around the
  // proxy.
  takenOver_ = true;
  diverted_ = false;
  // A repeated take-over keeps the watcher that already runs.
  if (!primaryDnsWatcher_) lockedStartPrimaryDnsWatcher();
  return err;
}

errors::Error dnsManager::ResetHostDns() {
  std::lock_guard c(cmdMu_);
  // What the links show now: a link changed since the last reading is given
  // back as it was changed, and one that keeps its own settings is left so.
  const auto live = GetAllInterfaceDns();
  std::map<std::string, DnsConfig> saved;
  {
    std::unique_lock l(mu_);
    // Has to run while takenOver_ is still set: that flag keeps links missing from this reading,
    // and helps to recognise "~." as the take-over's domain instead of saving it as the link's
    // own.
    lockedSaveAllInterfaceDns(live);
    textlog::Info("reset host dns, configs:%s", describeLinks(ifaceDnsConfig_));
    // Stopped before any link is written, ahead of the changes the give-back itself makes.
    lockedStopPrimaryDnsWatcher();
    // A copy, so the slow writes below run without mu_.
    saved = ifaceDnsConfig_;
  }
  // Spares links that need no write. A split DNS link left alone matches its saved entry; a
  // primary still showing "~." does not if its saved domains lack it, and is written.
  auto showsAlready = [&](const std::string& iface, const DnsConfig& cfg) {
    return std::any_of(live.begin(), live.end(),
                       [&](const DnsConfig& l) { return l.Ifname == iface && sameSettings(l, cfg); });
  };
  // With something remembered, each listed interface is handled on its own, and a failure on one
  // does not stop the rest. With nothing remembered, ResetDns resets the host as a whole.
  if (!saved.empty()) {
    auto ifaces = ListNetworkServices();
    if (!ifaces) {
      textlog::Error("failed to list the networks on the host, err:%s", ifaces.error().Message());
    } else {
      for (const auto& iface : *ifaces) {
        if (auto it = saved.find(iface); it != saved.end()) {
          if (showsAlready(iface, it->second)) {
            textlog::Info("interface %s keeps its own dns settings", iface);
          } else if (auto err = SetDnsByIface(iface, it->second)) {
            textlog::Error("failed to reset interface static dns configuration, err:%s", err.Message());
          }
        } else if (auto err = SetDnsByIface(iface, DnsConfig{})) {
          textlog::Error("failed to reset interface dns configuration, err:%s", err.Message());
        }
        killPoint(kKillDnsLinkGivenBack);
      }
    }
  } else if (auto err = ResetDns()) {
    textlog::Error("failed to reset host dns configuration, err:%s", err.Message());
  }
  std::unique_lock l(mu_);
  // The remembered state is dropped whether or not the writes worked. Failures are only logged and
  // the caller gets no error, so the next InitHostDnsDetails or reading starts afresh.
  primaryDnsConfig_ = DnsConfig{};
  ifaceDnsConfig_.clear();
  takenOver_ = false;
  diverted_ = false;
  return {};
}

bool dnsManager::HostDnsDiverted() {
  std::shared_lock l(mu_);
  return diverted_;
}

// Reads the links anew instead of using diverted_, which is only as fresh as the last saved
// reading. It changes no field and does not take cmdMu_, so the watcher's task can ask while a
// command is running.
bool dnsManager::HostDnsThroughProxy() {
  std::string primary;
  {
    std::shared_lock l(mu_);
    if (!takenOver_) return false;
    primary = primaryDnsConfig_.Ifname;
  }
  auto live = ReadAllInterfaceDns();
  // Links that cannot be read: the take-over is all there is to go by.
  if (!live) return true;
  // One link with servers of its own and no split DNS exemption is enough for false; links without
  // servers do not matter.
  return std::none_of(live->begin(), live->end(),
                      [&](const DnsConfig& c) { return !ownServers(c).empty() && !keepsOwnDns(c, primary); });
}

// ---- The resolver-file watcher ----

void dnsManager::StartPrimaryDnsWatcher() {
  // The exclusive lock covers both the check and the start, so two callers cannot start two
  // watchers.
  std::unique_lock l(mu_);
  if (!primaryDnsWatcher_) lockedStartPrimaryDnsWatcher();
}

void dnsManager::StopPrimaryDnsWatcher() {
  std::unique_lock l(mu_);
  if (primaryDnsWatcher_) lockedStopPrimaryDnsWatcher();
}

bool dnsManager::WatcherRunning() {
  std::shared_lock l(mu_);
  return primaryDnsWatcher_ != nullptr;
}

// Needs mu_ held exclusively and no watcher recorded. When the inotify setup fails, nothing is
// recorded and a later call can try again.
void dnsManager::lockedStartPrimaryDnsWatcher() {
  textlog::Info("Start primary DNS Watcher");
  auto w = fileWatcher::New();
  if (!w) {
    textlog::Error("Failed to start DNS Watcher, err:%s", w.error().Message());
    return;
  }
  // Recorded before the lock is released: a second start finds it.
  primaryDnsWatcher_ = *w;
  auto [ctx, cancel] = context::WithCancel(context::Background());
  watcherCancel_ = cancel;
  // Comes before the lock below because reapTasks takes tasksMu_ itself, and std::mutex cannot be
  // taken twice by one thread.
  reapTasks();
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard t(tasksMu_);
  // The thread holds its own reference to the watcher, so the descriptors outlive a stop that
  // drops primaryDnsWatcher_. The flag is set as the last step and tells reapTasks that a join
  // will not wait long.
  tasks_.push_back({std::thread([this, w = *w, ctx = ctx, done] {
                      panicCrash([&] { watchTask(w, ctx); });
                      done->store(true);
                    }),
                    done});
}

// Does not wait for the task: the caller holds mu_, which the task needs to finish. The thread
// stays in tasks_ and is joined by a later start or by the destructor.
void dnsManager::lockedStopPrimaryDnsWatcher() {
  textlog::Info("stop the primary dns watcher");
  if (!primaryDnsWatcher_) return;
  // Close ends a wait in Next; the cancel below ends the settle pause and the wait on the queue.
  primaryDnsWatcher_->Close();
  primaryDnsWatcher_.reset();
  // A task waiting to hand a change to the provider gives up.
  if (watcherCancel_) watcherCancel_();
  watcherCancel_ = nullptr;
}

std::shared_ptr<fileWatcher> dnsManager::GetPrimaryDnsWatcher() {
  std::shared_lock l(mu_);
  return primaryDnsWatcher_;
}

void dnsManager::SetPrimaryDnsWatcher(std::shared_ptr<fileWatcher> w) {
  std::unique_lock l(mu_);
  primaryDnsWatcher_ = std::move(w);
  // Clearing the watcher also cancels its context, so the two never outlive each other here.
  if (!primaryDnsWatcher_ && watcherCancel_) {
    watcherCancel_();
    watcherCancel_ = nullptr;
  }
}

void dnsManager::reapTasks() {
  std::lock_guard t(tasksMu_);
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    // Only finished tasks are joined. The caller holds mu_, and joining one that still needs it
    // would deadlock.
    if (it->done->load()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

void dnsManager::watcherStopStep(const std::shared_ptr<fileWatcher>& w) {
  textlog::Info("DNS Watcher stopped");
  {
    std::unique_lock l(mu_);
    // A stop or a newer start already replaced w. The record then belongs to someone else and must
    // not be cleared.
    if (primaryDnsWatcher_ != w) return;
  }
  SetPrimaryDnsWatcher(nullptr);
  w->Close();
}

void dnsManager::watchTask(std::shared_ptr<fileWatcher> w, context::Context stop) {
  for (;;) {
    // The way out after a stop: each continue below leads back here, and a task whose watcher is
    // no longer the recorded one ends.
    if (GetPrimaryDnsWatcher() != w) {
      textlog::Info("DNS Watcher is nil");
      watcherStopStep(w);
      return;
    }
    // Watches are rebuilt every round, so a resolver file that was replaced, or created since, is
    // followed under its path again.
    w->RemoveAll();
    int added = 0;
    for (const auto& f : opts_.resolverFiles) {
      struct stat st;
      if (::stat(f.c_str(), &st) != 0) {
        textlog::Warn("Failed to start file-change monitoring for file:%s err:%s", f, std::strerror(errno));
        // A missing file is normal on hosts without systemd-resolved; one file that can be watched
        // is enough to go on.
        continue;
      }
      if (auto err = w->Add(f)) {
        textlog::Error("Failed to add file-change monitoring for file:%s err:%s", f, err.Message());
        continue;
      }
      ++added;
    }
    if (added == 0) {
      textlog::Error("DNS change monitoring failed to start");
      // Clears the record, so that a later start is not refused because of a watcher that watches
      // nothing.
      watcherStopStep(w);
      return;
    }
    auto next = w->Next();
    std::string event;
    if (std::holds_alternative<fileWatcher::Closed>(next)) {
      textlog::Info("DNS watcher events channel error");
      watcherStopStep(w);
      return;
    }
    if (auto* e = std::get_if<errors::Error>(&next)) {
      textlog::Warn("err from dns watcher error channel, err:%s", e->Message());
      // An error is handled like a change: the settings are read again, as an event may have been
      // lost.
      event = e->Message();
    } else {
      event = std::get<std::string>(next);
      textlog::Info("Event from DNS watcher event channel, event:%s", event);
    }
    // Let the writer finish (a resolver file is often written in steps),
    // then read what DHCP gave the default route's interface.
    if (stop.WaitFor(opts_.settleDelay)) continue;
    // Without DHCP settings a change is still reported while host DNS is
    // taken over and a link resolves around the local proxy: a link changed
    // by hand or by another program must be found and taken back.
    bool heldOver;
    {
      std::shared_lock l(mu_);
      heldOver = takenOver_;
    }
    // The heldOver test is needed because HostDnsThroughProxy is also false when there is no
    // take-over; without it every change on such a host would be reported.
    auto aroundProxy = [&] { return heldOver && !HostDnsThroughProxy(); };
    // Stays empty when the report is about a link around the proxy; only DHCP settings with name
    // servers fill it.
    DnsConfig report;
    auto cfg = GetDns(opts_.leaseFile);
    if (!cfg) {
      if (!aroundProxy()) {
        textlog::Warn("dns server change event ignored, err:%s", cfg.error().Message());
        continue;
      }
      textlog::Info("a link resolves around the local dns proxy, err:%s, event:%s", cfg.error().Message(), event);
    } else if (!cfg->Nameservers || cfg->Nameservers->empty()) {
      if (!aroundProxy()) {
        textlog::Warn("dns server change event ignored, dns config:%s has no nameservers", str(*cfg));
        continue;
      }
      textlog::Info("a link resolves around the local dns proxy, dns config:%s, event:%s", str(*cfg), event);
    } else {
      textlog::Info("new primary nameserver %s, event:%s", fmt::format("{}", fmt::join(*cfg->Nameservers, " ")),
                    event);
      report = *cfg;
    }
    // Without a queue the changes are only logged.
    if (!dnsCh_) continue;
    // Waits until the provider's loop takes it; a stop ends the wait.
    if (!dnsCh_->Send(report, stop)) continue;
  }
}

// ---- Questions of the DNS proxy ----

DnsConfig dnsManager::GetPrimaryDnsConfig() {
  std::shared_lock l(mu_);
  return primaryDnsConfig_;
}

std::optional<std::vector<DnsConfig>> dnsManager::GetHostInterfacesDnsConfig() {
  std::shared_lock l(mu_);
  // Nothing remembered is told as nullopt, not as an empty list. Otherwise the entries come in
  // order of interface name, in the form InitHostDnsDetails accepts as saved interfaces.
  if (ifaceDnsConfig_.empty()) return std::nullopt;
  std::vector<DnsConfig> out;
  std::vector<std::string> parts;
  for (const auto& [name, cfg] : ifaceDnsConfig_) {
    out.push_back(cfg);
    parts.push_back(str(cfg));
  }
  textlog::Info("host interface configurations are %s", fmt::format("{}", fmt::join(parts, " ")));
  return out;
}

// Every query asks while the host has no primary name server: one line for
// the whole stretch, and the count of the repeats once it ends.
namespace {
episode::Episode& missingPrimaryNameservers() {
  // One instance for the process, shared by all managers, so a stretch is counted across them.
  static episode::Episode e(std::chrono::minutes(1));
  return e;
}
}  // namespace

// An empty result means the name is not to be resolved locally. Without primary servers it is
// empty for every name; otherwise a match with the primary's search domains or, failing that, the
// exclude domains gives the primary servers with port 53.
std::vector<std::string> dnsManager::GetLocalNameServerForFqdn(const std::string& name) {
  std::shared_lock l(mu_);
  textlog::Debug("primary dns server details %s", str(primaryDnsConfig_));
  if (!primaryDnsConfig_.Nameservers || primaryDnsConfig_.Nameservers->empty()) {
    if (auto hit = missingPrimaryNameservers().Occur(); hit.begins)
      textlog::Warn("local primary nameserver details missing, config:%s%s", str(primaryDnsConfig_),
                    episode::RepeatNote(hit.previousRepeats));
    return {};
  }
  if (auto repeats = missingPrimaryNameservers().End(); repeats && *repeats > 0)
    textlog::Info("local primary nameserver details were missing for %d more queries", *repeats);
  const auto search = list(primaryDnsConfig_.SearchDomains);
  if (search.empty()) {
    textlog::Debug("local primary dns search domains are not available");
  } else if (isSubDomain(search, name, &textlog::Global())) {
    textlog::Info("matched local domain:%s for fqdn:%s", fmt::format("[{}]", fmt::join(search, " ")), name);
    return withPort(primaryDnsConfig_.Nameservers);
  }
  // Uses the locked variant because mu_ is already held for reading; taking a shared_mutex again
  // on the same thread is undefined.
  if (lockedMatchExcDomains(name, false)) return withPort(primaryDnsConfig_.Nameservers);
  return {};
}

// Looks at the search domains alone: neither the exclude domains nor missing name servers affect
// the answer.
bool dnsManager::MatchFQDNWithSearchDomains(const std::string& name) {
  std::shared_lock l(mu_);
  if (!isSubDomain(list(primaryDnsConfig_.SearchDomains), name, &textlog::Global())) return false;
  textlog::Info("matched local domain for fqdn:%s", name);
  return true;
}

void dnsManager::SetDnsEventSkipped(bool skipped) {
  std::unique_lock l(mu_);
  // Only stored for callers to ask about; watchTask posts changes whatever the flag says.
  dnsEventSkipped_ = skipped;
}

bool dnsManager::DnsEventSkipped() {
  std::shared_lock l(mu_);
  return dnsEventSkipped_;
}

void dnsManager::UpdateExcDomains(const URLFilterExcDomains& domains) {
  // Exclusive although no pointer changes, so no match under the shared lock runs during the
  // update.
  std::unique_lock l(mu_);
  if (!excludeDomains_) {
    textlog::Error("exclude domain store not initialised");
    return;
  }
  (void)excludeDomains_->AddExcDomains(domains);
}

// Needs mu_ held, shared is enough. Without a store no name matches.
bool dnsManager::lockedMatchExcDomains(const std::string& name, bool forURLFiltering) {
  if (!excludeDomains_) {
    textlog::Error("exclude domain store not initialised");
    return false;
  }
  return excludeDomains_->MatchFQDNWithExcDomains(name, forURLFiltering);
}

bool dnsManager::MatchExcDomains(const std::string& name, bool forURLFiltering) {
  std::shared_lock l(mu_);
  return lockedMatchExcDomains(name, forURLFiltering);
}

}  // namespace vek::wgs
