// The service tunnel: set-up, tear-down, health, the pings and the web-tunnel
// switch. Everything here runs under the provider's lock for writing.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <ctime>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/encoding/encoding.h"
#include "cmd/vekwgs/logging.h"
#include "cmd/vekwgs/netcmd.h"
#include "cmd/vekwgs/panic_crash.h"
#include "cmd/vekwgs/pinger.h"
#include "cmd/vekwgs/provider_impl.h"

namespace vek::wgs {

namespace {

using servicetunnel::EnduserFacingVantorInfo;

// Works byte by byte on its own copy. The unsigned char parameter matters: tolower is undefined
// for a negative char, which a byte above 127 can be.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// An absent list stays absent rather than becoming an empty one, so the comparison of two
// configurations in SetupTunnels still tells the two apart.
void lowerAll(TextList& list) {
  if (!list) return;
  for (auto& d : *list) d = lower(d);
}

using servicetunnel::HasPublicDomains;
using servicetunnel::NamesDNSServers;

// Lets callers loop without a check for a missing list. The reference points into cfg or to the
// static empty list, so it must not outlive cfg.
const std::vector<EnduserFacingVantorInfo>& vantorsOf(const EndUserServiceTunnelConfig& cfg) {
  static const std::vector<EnduserFacingVantorInfo> none;
  return cfg.Vantors ? *cfg.Vantors : none;
}

// The configuration as logs may show it.
std::string redacted(const EndUserServiceTunnelConfig& cfg) {
  return describe(servicetunnel::Redacted(cfg, servicetunnel::kRedactedFile));
}

std::string joined(const std::vector<std::string>& v, const char* sep) { return fmt::format("{}", fmt::join(v, sep)); }

// Checks first and changes later: the domains are put in lower case after the last check, so a
// rejected configuration comes back as it went in. SetupTunnels runs this twice on the same copy;
// the second pass finds the text already in lower case and leaves it, but picks up a DNS filter
// that was switched on in between.
errors::Error validateTunnelConfig(EndUserServiceTunnelConfig* cfg, bool dnsFilterOn) {
  if (!cfg) {
    textlog::Error("tunnel config is nil");
    return errors::New("tunnel config is nil");
  }
  if (!cfg->Vantors || cfg->Vantors->empty()) {
    textlog::Info("missing vantor configs");
    return errors::New("missing vantor configs");
  }
  if (dnsFilterOn && NamesDNSServers(*cfg)) {
    textlog::Error("org has dns filter enabled, dns server cannot be configured");
    return errors::New("org has dns filter enabled, dns server cannot be configured");
  }
  for (const auto& v : *cfg->Vantors) {
    if (v.SiteName.empty()) {
      textlog::Info("vantor sitename not specified");
      return errors::New("vantor sitename not specified");
    }
    if (v.CName.empty()) {
      textlog::Info("vantor cname not specified");
      return errors::New("vantor cname not specified");
    }
  }
  for (auto& v : *cfg->Vantors) {
    lowerAll(v.Domains);
    if (v.PublicDomains) {
      lowerAll(v.PublicDomains->Include);
      lowerAll(v.PublicDomains->Exclude);
    }
  }
  return {};
}

// A value from 1 to 1379 is used as it is; anything else gives 1380.
std::string wgMTU(int64_t mtu) {
  // The cast turns negative values into large ones, so one range check covers both ends: -1
  // becomes 4294967295 and gives 1380, 0 gives 1380, 1280 stays 1280 and 1400 gives 1380.
  auto v = static_cast<uint32_t>(mtu);
  if (v >= 1 && v < static_cast<uint32_t>(kTunnelMTU)) return std::to_string(v);
  return std::to_string(kTunnelMTU);
}

// A failure is logged and goes no further: the set-up carries on with the MTU the device already
// has.
void setWgMTU(const std::string& device, int64_t mtu) {
  if (auto err = setMTU(device, wgMTU(mtu))) textlog::Error("%s", err.Message());
}

bool isIPAddress(const std::string& s) {
  // 16 bytes hold an IPv6 address, the larger of the two forms; the parsed bytes themselves are
  // not used.
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// The results of the vantors' name look-ups: the endpoints and the canonical
// names. Each look-up posts into its own slot, so one that finishes after
// the deadline never waits for anybody.
struct ResolveState {
  // Guards both lists below. The look-up threads and the waiting set-up share this object through
  // a shared_ptr, so a thread that ends after the deadline still has somewhere to write.
  std::mutex mu;
  std::condition_variable cv;
  struct Result {
    std::string cname;
    std::string endpoint;  // "ip:port"
    std::string ip;
    errors::Error err;
  };
  // Filled in the order the look-ups end, not in the order of the vantors, so entries are matched
  // by cname. Failures are entered too: the waiter counts entries to know when everything has
  // answered.
  std::vector<Result> results;
  struct Canonical {
    std::string host;
    std::string name;  // with its final dot; empty on failure
    std::string err;
  };
  std::vector<Canonical> canonical;
};

// Runs on a detached thread, hence the arguments by value: the caller may be gone before the
// resolver answers. Both outcomes post one Result, since a look-up that posted nothing would keep
// resolveVantorNames waiting until its deadline.
void resolveVantorUDPAddr(std::shared_ptr<ResolveState> st, std::string cname, int64_t port) {
  ResolveState::Result r;
  r.cname = cname;
  addrinfo hints{};
  // IPv4 only. The cast to sockaddr_in and the INET_ADDRSTRLEN buffer below depend on it.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int rc = getaddrinfo(cname.c_str(), service.c_str(), &hints, &res);
  // The port is checked here as well because it goes into the endpoint text as a number: 70000 is
  // refused even if the resolver lets it through.
  if (rc != 0 || !res || port < 0 || port > 65535) {
    textlog::Error("failed to resolve vantor name:%s", cname);
    r.err = errors::Errorf("lookup {}: {}", cname, rc != 0 ? gai_strerror(rc) : "invalid port");
  } else {
    char buf[INET_ADDRSTRLEN] = {};
    auto* sin = reinterpret_cast<sockaddr_in*>(res->ai_addr);
    inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf);
    r.ip = buf;
    r.endpoint = fmt::format("{}:{}", buf, port);
  }
  // Reached on both paths: a bad port can end in the error branch although the resolver returned a
  // list that has to be freed.
  if (res) freeaddrinfo(res);
  // Taken after the blocking look-up, so a slow name holds up neither the other look-ups nor the
  // waiter.
  std::lock_guard l(st->mu);
  st->results.push_back(std::move(r));
  st->cv.notify_all();
}

// The canonical name of host from the system resolver.
void lookupCNAME(std::shared_ptr<ResolveState> st, std::string host) {
  ResolveState::Canonical c;
  c.host = host;
  addrinfo hints{};
  // The resolver puts the canonical name on the first entry of the list, which is the one read
  // below.
  hints.ai_flags = AI_CANONNAME;
  hints.ai_family = AF_UNSPEC;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0 || !res) {
    c.err = rc != 0 ? gai_strerror(rc) : "no answer";
  } else {
    c.name = res->ai_canonname ? res->ai_canonname : "";
    // Gives names one form whether or not the resolver ends them with a dot: "a.example.net"
    // becomes "a.example.net.", and a name that already has the dot is kept.
    if (!c.name.empty() && c.name.back() != '.') c.name += ".";
  }
  if (res) freeaddrinfo(res);
  std::lock_guard l(st->mu);
  st->canonical.push_back(std::move(c));
  st->cv.notify_all();
}

}  // namespace

// The two fields differ once the web tunnel is on: endpoint is then the local relay's address,
// while ip stays the vantor's resolved address, which the route pins, the metadata and the relay's
// target need.
struct Endpoint {
  std::string ip;
  std::string endpoint;  // what the peer is given
};

// What the look-ups of one set-up found.
struct VantorNames {
  // Starts as an error, so an empty vantor list, for which no look-up is started, comes back as a
  // failure without further code.
  Result<std::map<std::string, Endpoint>> endpoints = Fail(errors::New("no service tunnel vantors"));
  std::map<std::string, std::string> canonical;  // host name -> canonical name, "" when none
};

namespace {

// Resolves every vantor's host name for UDP over IPv4 and looks up its
// canonical name, all at once, within one deadline. Waits only on the
// resolver: the caller holds no lock that a reply may need.
VantorNames resolveVantorNames(const std::vector<EnduserFacingVantorInfo>& vantors, std::chrono::milliseconds deadline) {
  VantorNames out;
  if (vantors.empty()) return out;
  auto st = std::make_shared<ResolveState>();
  std::set<std::string> hosts;
  for (const auto& v : vantors) {
    // Detached because getaddrinfo cannot be cancelled; joining would make the deadline useless.
    // One thread is started per vantor, even when two share a name, and the wait below counts on
    // that.
    std::thread(resolveVantorUDPAddr, st, v.CName, v.UDPPortNumber).detach();
    // An address has no alias to look up; lockedSetupTunnels shows the SiteName for it instead.
    // The set makes a name shared by several vantors one look-up.
    if (!isIPAddress(v.CName)) hosts.insert(v.CName);
  }
  for (const auto& h : hosts) std::thread(lookupCNAME, st, h).detach();
  std::unique_lock l(st->mu);
  st->cv.wait_for(l, deadline,
                  [&] { return st->results.size() >= vantors.size() && st->canonical.size() >= hosts.size(); });
  std::map<std::string, Endpoint> table;
  errors::Error last;
  for (const auto& r : st->results) {
    // The table is keyed by name, so vantors that share a CName share one entry. A failed look-up
    // leaves its error here, which counts only if the table stays empty.
    if (r.err) last = r.err;
    else table[r.cname] = {r.ip, r.endpoint};
  }
  // Taken while the lock is held: a late look-up may still append to the shared lists after the
  // unlock, so nothing below reads them directly.
  size_t got = st->results.size();
  auto canonical = st->canonical;
  l.unlock();
  std::vector<std::string> shown;
  for (const auto& [name, ep] : table) shown.push_back(name + ":" + ep.endpoint);
  textlog::Info("service tunnel endpoints are %s", fmt::format("map[{}]", fmt::join(shown, " ")));
  for (const auto& h : hosts) {
    auto it = std::find_if(canonical.begin(), canonical.end(), [&](const auto& c) { return c.host == h; });
    if (it == canonical.end()) {
      textlog::Warn("Failed to resolve CNAME for %s: %s", h, fmt::format("no answer within {} ms", deadline.count()));
      out.canonical[h] = "";
    } else if (!it->err.empty()) {
      textlog::Warn("Failed to resolve CNAME for %s: %s", h, it->err);
      out.canonical[h] = "";
    } else {
      textlog::Info("Resolved CNAME for %s → %s", h, it->name);
      out.canonical[h] = it->name;
    }
  }
  // One resolved vantor is enough for success: with two of three resolved, the set-up goes on with
  // two peers. An error comes back only when none resolved, with the resolver's own message if
  // there was one.
  if (!table.empty()) out.endpoints = std::move(table);
  else if (last) out.endpoints = Fail(last);
  else
    // No look-up answered in time: nothing to build a peer from.
    out.endpoints = Fail(errors::Errorf("no vantor endpoint resolved within {} ms ({} of {} look-ups answered)",
                                        deadline.count(), got, vantors.size()));
  return out;
}

// The peer is built aside and appended at the very end, so an error on the way leaves wg.peers as
// it was.
errors::Error addVantorToConfig(DeviceConfig& wg, const Endpoint* ep, const EnduserFacingVantorInfo& v) {
  if (!ep) return errors::Errorf("endpoint is nil for vantor:{}", v.CName);
  // Used as a check only: the hex form is dropped and the peer gets the key text as it was
  // received.
  if (auto key = KeyToHex(v.WireguardPublicKey); !key) return key.error();
  textlog::Info("peer public key: %s", v.WireguardPublicKey);
  PeerConfig peer;
  peer.public_key = v.WireguardPublicKey;
  peer.endpoint = ep->endpoint;
  // Zero counts as "not set" and gives 5 seconds, because WireGuard itself would take 0 as
  // keepalive off; 25 stays 25.
  peer.persistent_keepalive = static_cast<int>(v.Keepalive == 0 ? 5 : v.Keepalive);
  // The device then takes this peer's list as the complete one instead of adding it to what it
  // held for the same key.
  peer.replace_allowed_ips = true;
  auto tunnelCIDR = CanonicalCIDR(v.TunnelIPAddress + "/32");
  if (!tunnelCIDR) return tunnelCIDR.error();
  peer.allowed_ips.push_back(*tunnelCIDR);
  textlog::Info("start allowed IPs: %s", joined(peer.allowed_ips, ","));
  // Stops at the first entry that does not parse, and that one entry then fails the whole set-up:
  // lockedSetupTunnels treats the error as final and does not merely skip the vantor.
  auto addAll = [&](const TextList& list) -> errors::Error {
    if (!list) return {};
    for (const auto& c : *list) {
      auto canon = CanonicalCIDR(c);
      if (!canon) return canon.error();
      peer.allowed_ips.push_back(*canon);
    }
    return {};
  };
  if (auto err = addAll(v.CIDRs)) return err;
  // Exclude ranges have no place among the allowed IPs; addAllTunnelNWConfigs sends them through
  // the gateway instead.
  if (v.PublicCIDRs) {
    if (auto err = addAll(v.PublicCIDRs->Include)) return err;
  }
  textlog::Info("allowed IPs: %s", joined(peer.allowed_ips, ","));
  wg.peers.push_back(std::move(peer));
  return {};
}

// Time of the last handshake as the status shows it.
std::string handshakeText(std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::system_clock::to_time_t(t);
  // The part below the second, padded to nine digits when printed: 5 ms past the second shows as
  // ".005000000".
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() % 1000000000;
  struct tm tm {};
  // The _r form writes to a local struct; plain localtime shares one static buffer among threads.
  localtime_r(&secs, &tm);
  char date[64], zone[16], abbr[16];
  strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  strftime(zone, sizeof zone, "%z", &tm);
  strftime(abbr, sizeof abbr, "%Z", &tm);
  return fmt::format("{}.{:09d} {} {}", date, nanos, zone, abbr);
}

// Pings every vantor at once, each until its first reply or the time-out.
void PingAllVantors(const std::vector<std::string>& ips, const ProviderTimings& t) {
  std::vector<std::thread> tasks;
  for (const auto& ip : ips) {
    tasks.emplace_back([ip, t] {
      panicCrash([&] {
        textlog::Info("start ping for vantor, ip:%s", ip);
        PingerOptions o;
        o.count = t.pingCount;
        o.interval = t.pingInterval;
        o.timeout = t.pingTimeout;
        // The callback has to stop a pinger that does not exist yet when the options are filled
        // in, so it goes through this pointer, which is set once New has succeeded.
        Pinger* self = nullptr;
        o.onRecv = [&](size_t bytes, int seq, std::chrono::nanoseconds rtt) {
          textlog::Info("ping: {\"ip\":\"%s\",\"bytes\":%d,\"icmp_seq\":%d,\"round_trip_time\":\"%s\"}", ip,
                        static_cast<int>(bytes), seq,
                        fmt::format("{:.3f}ms", std::chrono::duration<double, std::milli>(rtt).count()));
          if (self) self->Stop();
          textlog::Info("successful ping for vantor, ip:%s", ip);
        };
        auto p = Pinger::New(ip, o);
        if (!p) {
          textlog::Error("failed to create new pinger for %s: %s", ip, p.error().Message());
        } else {
          self = p->get();
          if (auto err = (*p)->Run(context::Background())) textlog::Error("ping failed to %s: %s", ip, err.Message());
        }
        textlog::Info("Done ping for vantor, ip:%s", ip);
      });
    });
  }
  // The threads are joined before returning, so the slowest vantor sets how long the call takes.
  // The set-up relies on the traffic being over by then: it reads the tunnel's health right after.
  for (auto& t2 : tasks) t2.join();
  textlog::Info("ping all vantors done");
}

// Set once the stop of a continuous ping has returned, that is once every
// callback it ran (the pinger's wake-ups among them) has ended.
struct StopReturned {
  // A latch: done stays true, so a Wait that begins after Set returns at once, and one Set
  // releases the threads of several vantors.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  void Set() {
    std::lock_guard l(mu);
    done = true;
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return done; });
  }
};

// One vantor's continuous ping, until stop is done. The "sent" line is
// logged at most once per logEvery.
void continuousPingVantor(const context::Context& stop, const std::shared_ptr<StopReturned>& stopReturned,
                          const std::string& ip, uint8_t interval, std::chrono::seconds logEvery) {
  textlog::Info("start continuous ping for vantor, ip:%s, interval:%d", ip, static_cast<int>(interval));
  PingerOptions o;
  o.count = 0;
  o.interval = std::chrono::seconds(interval);
  o.timeout = std::chrono::milliseconds(0);
  // One generator per vantor thread, so no lock is needed and the vantors do not pause in step.
  std::mt19937 rng(std::random_device{}());
  std::optional<std::chrono::steady_clock::time_point> lastLogged;
  int sent = 0;
  o.onSend = [&](int) {
    ++sent;
    // A random pause of 0 to 1999 ms spreads the vantors' pings. It waits on the stop context
    // instead of sleeping, so that a cancel need not sit out the pause.
    stop.WaitFor(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 1999)(rng)));
    auto now = std::chrono::steady_clock::now();
    // The first send is logged because lastLogged is still empty. The count shown is the total
    // since the start, not since the previous line.
    if (!lastLogged || now - *lastLogged >= logEvery) {
      lastLogged = now;
      textlog::Info("continuous ping sent for, ip:%s count:%d", ip, sent);
    }
  };
  auto p = Pinger::New(ip, o);
  if (!p) {
    textlog::Error("failed to create new pinger for %s: %s", ip, p.error().Message());
    return;
  }
  auto& pinger = **p;
  // Cancelling stops the pinger from the cancelling thread, which ends a Run in progress. The
  // registration is declared after the pinger and so is released before it.
  auto reg = stop.OnDone([&] { pinger.Stop(); });
  // A run that ends without a stop is started again. An error that arrives together with the stop
  // is not reported, because being interrupted is how the last run is expected to end.
  while (!stop.Done()) {
    auto err = pinger.Run(stop);
    if (stop.Done()) break;
    if (err) {
      textlog::Warn("continuous ping failed to %s: %s", ip, err.Message());
      // A failing run is tried again one interval later, not at once.
      stop.WaitFor(std::chrono::seconds(std::max<int>(1, interval)));
    }
  }
  textlog::Info("context canceled, stopping continuous ping for ip:%s", ip);
  textlog::Info("done continuous ping for vantor, ip:%s", ip);
  // The stop may still be inside the pinger's wake-up callback on another
  // thread: the pinger goes only once it has returned.
  stopReturned->Wait();
}

}  // namespace

// ---- Set-up ----

JsonErrResponse provider::SetupTunnels(const EndUserServiceTunnelConfig& in) {
  // A working copy, because the validation rewrites domains in lower case. The request is checked
  // and compared under the lock, the names are resolved without it, and then the check and the
  // comparison are repeated under the lock before the old tunnel is taken down and the new one
  // built.
  EndUserServiceTunnelConfig cfg = in;
  // Reads provider state, so it must be called with the lock held. It has to run after the
  // validation: the recorded configuration is in lower case too, so a request that differs only in
  // the case of its domains counts as the same.
  auto unchanged = [&] {
    if (!c_->tunnelConfig || !(*c_->tunnelConfig == cfg)) return false;
    textlog::Info("received same tunnel configuration, skip updating..., %s", redacted(cfg));
    return true;
  };
  {
    // Turns away a bad or repeated request before it costs any look-ups.
    std::unique_lock l(c_->mu);
    if (auto err = validateTunnelConfig(&cfg, lockedDnsFilterOn())) return bldJSONError(kErrInvalidContent, err.Message());
    if (unchanged()) return {};
  }
  // The look-ups may come back through the local DNS proxy, whose hooks
  // read the provider: they run without the lock, within their deadline,
  // and other requests are served meanwhile.
  VantorNames names;
  {
    // The guard covers exactly the look-ups; it ends with this block, before the lock is taken
    // again.
    peersResolving resolving(c_->tunnelPeersResolving);
    names = resolveVantorNames(vantorsOf(cfg), c_->timings.resolveDeadline);
  }

  // Held from here until the return, through the tear-down and the build, so no other request sees
  // the state in between.
  std::unique_lock l(c_->mu);
  // What another request changed meanwhile counts.
  if (auto err = validateTunnelConfig(&cfg, lockedDnsFilterOn())) return bldJSONError(kErrInvalidContent, err.Message());
  if (unchanged()) return {};
  textlog::Info("Cleanup existing configurations");
  // The previous tunnel starts to go here and is not restored: whichever return is taken below,
  // failures and the trusted network included, it does not come back.
  lockedStopRelaysAndPing();
  (void)lockedDelAllVantorConfigs();

  if (lockedTrustedRuleConfigured()) {
    // Stored before the network is examined, so the configuration is kept even when the code below
    // returns without building a tunnel.
    if (auto err = storeAlwaysONTunnelConfig(&cfg)) textlog::Error("%s", err.Message());
    c_->savedAlwaysONTunnelConfig = std::make_shared<const EndUserServiceTunnelConfig>(cfg);
    auto gw = getGWInfo();
    if (!gw) {
      textlog::Error("skip tunnel configuration, failed to determine gateway details, err:%s", gw.error().Message());
      return bldJSONError(kErrTunnelSetup, gw.error().Message());
    }
    // Compares with the gateway recorded earlier, so it must come before the assignment below. An
    // empty ifIndex means that none was recorded yet and counts as a change.
    if (lockedDnsFilterOn() && (c_->gw.ifIndex.empty() || c_->gw.ifIndex != gw->ifIndex || c_->gw.ip != gw->ip)) {
      c_->dnsManager->SetDnsEventSkipped(true);
    }
    c_->gw = *gw;
    auto trusted = checkGWHWAddrIsTrusted();
    if (!trusted) {
      auto text = fmt::format("failed while checking for trusted network for service tunnel {}", trusted.error().Message());
      textlog::Error("%s", text);
      return bldJSONError(kErrTrustedNetworkCheck, text);
    }
    // Not a fault, but still answered with an error code, so that the caller can tell "no tunnel
    // wanted here" from a tunnel that was built.
    if (*trusted) {
      textlog::Info("detected trusted network, skip tunnel configuration");
      return bldJSONError(kErrTrustedNetwork, "detected trusted network, skip tunnel configuration");
    }
  } else {
    // Without a trusted-network rule, neither the copy in memory nor the one on file is left from
    // an earlier request.
    c_->savedAlwaysONTunnelConfig = nullptr;
    deleteAlwaysONTunnelConfig();
  }
  // Passes the names found above, so nothing is resolved again while the lock is held.
  return lockedSetupTunnels(cfg, &names);
}

JsonErrResponse provider::lockedSetupTunnels(const EndUserServiceTunnelConfig& cfg) { return lockedSetupTunnels(cfg, nullptr); }

// Expects the lock held and the old tunnel gone. The recording of the configuration splits it in
// two: before it, failEarly undoes the address, the peers and the interface by hand; after it,
// fail runs the full tear-down. A step added here must use the handler of its own half. A null
// resolved means that the names are looked up here.
JsonErrResponse provider::lockedSetupTunnels(const EndUserServiceTunnelConfig& cfg, const VantorNames* resolved) {
  const std::string& dev = c_->deviceName;
  textlog::Info("Start tunnel configurations, %s, org:%s", redacted(cfg), c_->bConfig.OrgName);
  (void)ifaceUp(dev);
  textlog::Info("Check WireGuard device status, is it up?%s", isIfaceUp(dev) ? "true" : "false");
  setWgMTU(dev, cfg.MTU);
  if (auto err = setClient(cfg.EnduserConfig)) return bldJSONError(kErrTunnelSetup, err.Message());
  // A failure before the tunnel is recorded takes the client's address off
  // the device again, so that no half-built tunnel stays behind.
  auto failEarly = [&](JsonErrResponse r) {
    textlog::Info("Cleanup configuration on tunnel setup failure, err:%s", r.error_description);
    c_->wireguardConfig.peers.clear();
    (void)flushAddress(dev);
    (void)ifaceDown(dev);
    return r;
  };

  const auto& vantors = vantorsOf(cfg);
  // Callers that hold the lock already (the web-tunnel switch, the
  // trusted-network rule) resolve here, within the same deadline.
  std::optional<VantorNames> own;
  if (!resolved) {
    peersResolving resolving(c_->tunnelPeersResolving);
    own = resolveVantorNames(vantors, c_->timings.resolveDeadline);
    resolved = &*own;
  }
  if (!resolved->endpoints) return failEarly(bldJSONError(kErrTunnelSetup, resolved->endpoints.error().Message()));
  // A copy, because the web tunnel overwrites the endpoints below while the caller's result is
  // const.
  auto endpoints = resolved->endpoints;

  MetadataPayload meta;
  for (const auto& v : vantors) {
    std::string name;
    if (isIPAddress(v.CName)) {
      textlog::Info("No CNAME, using SiteName %s for %s", v.SiteName, v.CName);
      name = v.SiteName;
    } else if (auto it = resolved->canonical.find(v.CName); it != resolved->canonical.end()) {
      // Can be empty, when the canonical look-up failed; the address is reported all the same.
      name = it->second;
    }
    if (auto it = endpoints->find(v.CName); it != endpoints->end()) {
      meta.IPToResolvedCNAMEArray.push_back({it->second.ip, name});
    }
  }

  textlog::Info("web tunnel configuration, %s", describe(c_->webTunnel));
  // Reserved before the peers are built, because a peer's endpoint has to be its relay's port. The
  // sockets stay in this map, which keeps the ports taken, until DoWebTunnel receives them.
  std::map<std::string, ReservedUdpSocket> relaySockets;
  if (c_->webTunnel.Enable) {
    if (c_->bConfig.OrgName.empty()) {
      textlog::Error("failed to setup webtunnel connection, missing org name");
      return failEarly(bldJSONError(kErrTunnelSetup, "failed to setup webtunnel connection, missing org name"));
    }
    for (auto& [cname, ep] : *endpoints) {
      // A vantor without a port is passed over and later gets no peer; the set-up fails only when
      // no port at all could be reserved.
      auto sock = TunToWebReserveUdpPort();
      if (!sock) continue;
      ep.endpoint = sock->localAddr;
      relaySockets.emplace(cname, std::move(*sock));
    }
    if (relaySockets.empty()) {
      return failEarly(
          bldJSONError(kErrTunnelSetup, "failed to setup webtunnel connection, no local relay port could be reserved"));
    }
  }

  c_->wireguardConfig.peers.clear();
  for (const auto& v : vantors) {
    auto it = endpoints->find(v.CName);
    // With the web tunnel on, a vantor without a relay is left out, because its entry still holds
    // the direct address and a peer built from it would go round the web tunnel.
    if (it == endpoints->end() || (c_->webTunnel.Enable && !relaySockets.count(v.CName))) {
      textlog::Error("failed to find the vantor tunnel endpoint for vantor:%s", v.CName);
      continue;
    }
    if (auto err = addVantorToConfig(c_->wireguardConfig, &it->second, v)) {
      textlog::Error("failed to add vantor config, vantor:%s, err:%s", describe(v), err.Message());
      return failEarly(bldJSONError(kErrTunnelSetup, err.Message()));
    }
  }

  // From here on a failure removes whatever was built.
  auto fail = [&](JsonErrResponse r) {
    textlog::Info("Cleanup configuration on tunnel setup failure, err:%s", r.error_description);
    lockedDeleteTunnels();
    return r;
  };
  // Has to come before anything that can end in fail: the tear-down reads the vantors from the
  // recorded configuration and returns at once when there is none.
  lockedSetTunnelConfig(std::make_shared<const EndUserServiceTunnelConfig>(cfg));
  if (auto err = saveConfigToFile()) {
    textlog::Error("Failed to save the config to file, err:%s", err.Message());
    return fail(bldJSONError(kErrTunnelSetup, err.Message()));
  }
  if (auto err = c_->wgClient.ConfigureDevice(dev, c_->wireguardConfig)) {
    textlog::Error("Failed to configure WireGuard device %s, err: %s", dev, err.Message());
    return fail(bldJSONError(kErrTunnelSetup, err.Message()));
  }

  if (c_->webTunnel.Enable) {
    // The relays hand their traffic to WireGuard on the loopback address, so they need the port
    // the device listens on, read back after the device has been configured.
    auto device = c_->wgClient.GetDevice(dev);
    if (!device) {
      textlog::Error("[webtunnel] Failed to get the device %s and its port", dev);
      return fail(bldJSONError(kErrTunnelSetup, device.error().Message()));
    }
    textlog::Info("[webtunnel] Got the device %s and port %d", dev, static_cast<int>(device->listen_port));
    auto [done, cancel] = context::WithCancel(context::Background());
    // Recorded before the first relay starts. If a later relay fails, the tear-down calls it and
    // so stops those already running.
    c_->webTunnelDoneCh = cancel;
    const std::string serverName = "webtunnel." + c_->bConfig.OrgName + ".vek-internal";
    const std::string wgAddr = fmt::format("127.0.0.1:{}", device->listen_port);
    // One TLS context and one I/O thread for every relay of the tunnel.
    auto shared = webTunnelContext(c_->webTunnelOptions, serverName);
    if (!shared) {
      textlog::Error("[webtunnel] Failed to start webtunnel err:%s", shared.error().Message());
      return fail(bldJSONError(kErrTunnelSetup, shared.error().Message()));
    }
    for (const auto& v : vantors) {
      auto sock = relaySockets.find(v.CName);
      auto ep = endpoints->find(v.CName);
      if (sock == relaySockets.end()) {
        textlog::Error("[webtunnel] Failed to find the local endpoint for vnt:%s", v.CName);
        continue;
      }
      if (ep == endpoints->end()) {
        textlog::Error("[webtunnel] Failed to find the vantor tunnel endpoint ipaddress for vnt:%s", v.CName);
        continue;
      }
      if (auto err = DoWebTunnel(webTunnelAddr(ep->second.ip), std::move(sock->second), wgAddr, serverName, done,
                                 c_->webTunnelOptions, c_->relays, *shared)) {
        textlog::Error("[webtunnel] Failed to start webtunnel err:%s", err.Message());
        return fail(bldJSONError(kErrTunnelSetup, err.Message()));
      }
    }
  }

  // The resolved addresses, not the peers' endpoints: with the web tunnel on those are local relay
  // ports, and the routes must keep the real vantors outside the tunnel.
  std::vector<std::string> endpointIPs;
  for (const auto& [cname, ep] : *endpoints) endpointIPs.push_back(ep.ip);
  auto nw = addAllTunnelNWConfigs(cfg, endpointIPs);
  if (nw.error_code > 0) return fail(nw);

  std::vector<std::string> data;
  // Lists what the peers were given, without repeats; with the web tunnel on these are local relay
  // addresses.
  for (const auto& peer : c_->wireguardConfig.peers) {
    if (peer.endpoint && std::find(data.begin(), data.end(), *peer.endpoint) == data.end()) {
      data.push_back(*peer.endpoint);
    }
  }
  textlog::Info("Vantor endpoints, %s", fmt::format("[{}]", fmt::join(data, " ")));
  JsonErrResponse reply;
  reply.data = json::ToValue(data);
  reply.metadata = meta;

  // Must follow addAllTunnelNWConfigs: a vantor counts as healthy once bytes have gone both ways,
  // and the pings joined there are what produces them on a fresh tunnel.
  auto health = lockedGetServiceTunnelHealthStatus();
  if (!health) {
    textlog::Error("Failed to get tunnel status, err:%s", health.error().Message());
    reply.error_code = kErrTunnelHealth;
    reply.error_description = health.error().Message();
    return fail(reply);
  }
  // One healthy vantor out of three is enough to keep the tunnel; with none, everything built so
  // far is removed again.
  if (health->health != "Healthy" && health->health != "PartiallyHealthy") {
    textlog::Warn("Tunnel status is DOWN %s", health->health);
    reply.error_code = kErrTunnelDown;
    reply.error_description = "Tunnel status is DOWN";
    return fail(reply);
  }
  lockedAddDefaultExcRoutes();
  // Interval 0 means off. This is also where an interval that was set while no tunnel existed
  // takes effect.
  if (c_->continuousPingInterval != 0) lockedStartContinuousPing();
  return reply;
}

errors::Error provider::setClient(const servicetunnel::EndUserClientConfig& client) {
  textlog::Info("Client config handler, private key:%s, local IP:%s ", "[Redacted]", client.LocalIPAddress);
  // Checked before the address is touched, so a bad key changes nothing on the device.
  if (auto key = KeyToHex(client.WireguardPrivateKey); !key) {
    textlog::Error("Failed to parse client private key, err: %s", key.error().Message());
    return key.error();
  }
  if (auto err = configureAddress(client.LocalIPAddress, c_->deviceName)) {
    textlog::Error("Failed to configure client ipaddress %s, err: %s", client.LocalIPAddress, err.Message());
    return err;
  }
  c_->wireguardConfig.private_key = client.WireguardPrivateKey;
  // The device's peer list then becomes exactly the one in wireguardConfig; peers of an earlier
  // tunnel do not linger.
  c_->wireguardConfig.replace_peers = true;
  return {};
}

errors::Error provider::RefreshClientPrivateKey(const servicetunnel::EndUserClientConfig& client) {
  std::unique_lock l(c_->mu);
  if (auto err = setClient(client)) {
    textlog::Error("failed to refresh client keys, err: %s", err.Message());
    return err;
  }
  // Pushes the whole stored configuration, peers included. Since replace_peers is set, sending the
  // key without the peers would empty the running tunnel.
  auto err = c_->wgClient.ConfigureDevice(c_->deviceName, c_->wireguardConfig);
  if (err) textlog::Error("failed to configure wireguard device %s, err: %s", c_->deviceName, err.Message());
  return err;
}

// Routes first, then DNS, then the pings. A route that cannot be set is logged and passed over; a
// missing gateway, a DNS proxy that does not start or a failed DNS set-up is returned, and the
// caller then removes the tunnel.
JsonErrResponse provider::addAllTunnelNWConfigs(const EndUserServiceTunnelConfig& cfg,
                                                const std::vector<std::string>& endpointIPs) {
  const std::string& dev = c_->deviceName;
  // The gateway is read before the tunnel's routes go in: one of them may
  // take the place of the default route.
  auto gw = getGWInfo();
  if (!gw) {
    textlog::Warn("Skip tunnel configuration, failed to determine gateway details, err:%s", gw.error().Message());
    return bldJSONError(kErrTunnelSetup, gw.error().Message());
  }
  c_->gw = *gw;
  bool publicDomains = false, excludes = false;
  std::vector<std::string> routes;
  for (const auto& v : vantorsOf(cfg)) {
    publicDomains = publicDomains || HasPublicDomains(v);
    excludes = excludes || servicetunnel::HasExcludeEntries(v);
    routes.push_back(v.TunnelIPAddress);
    if (v.CIDRs) routes.insert(routes.end(), v.CIDRs->begin(), v.CIDRs->end());
    if (v.PublicCIDRs && v.PublicCIDRs->Include)
      routes.insert(routes.end(), v.PublicCIDRs->Include->begin(), v.PublicCIDRs->Include->end());
  }
  // Runs before the loop below, while the routing table still gives the way to these addresses
  // without the new tunnel.
  std::vector<std::string> pinned = lockedPinOutsideTunnel(endpointIPs, routes);
  for (const auto& dst : routes) {
    auto cidr = CanonicalIPOrCIDR(dst);
    if (cidr && std::find(pinned.begin(), pinned.end(), cidr->find('/') == std::string::npos ? *cidr + "/32" : *cidr) !=
                    pinned.end()) {
      textlog::Error("route %s into the tunnel skipped: it would capture a vantor endpoint or the gateway", dst);
      continue;
    }
    if (auto err = c_->routes->AddDeviceRoute(dst, dev)) textlog::Error("%s", err.Message());
  }
  if (excludes) {
    for (const auto& v : vantorsOf(cfg)) {
      if (!v.PublicCIDRs || !v.PublicCIDRs->Exclude) continue;
      for (const auto& c : *v.PublicCIDRs->Exclude) {
        textlog::Info("Trying to configure exclude CIDR routes");
        if (auto err = c_->routes->AddViaGateway(c, c_->gw.ip, "exclude")) textlog::Error("%s", err.Message());
      }
    }
    if (auto err = c_->excRStore->Init()) textlog::Error("%s", err.Message());
  }
  // The host's own DNS details are taken and saved before ReconfigureHostDns below can change
  // them.
  c_->dnsManager->InitHostDnsDetails(std::nullopt, std::nullopt);
  textlog::Info("DNS Details %s", describe(c_->dnsManager->GetPrimaryDnsConfig()));
  if (auto err = saveConfigToFile()) textlog::Error("Failed to save primary DNS configuration to file, err: %s ", err.Message());
  // The cache keeps only this tunnel's domains: a name under a domain of an
  // earlier tunnel must not become a route of this one.
  if (publicDomains) evaluateWgConfigAndFqdnCache(vantorsOf(cfg));
  else c_->fqdnIPCache->PruneFqdnCache(vantorsOf(cfg));

  // With the DNS filter on, this block is skipped. The tear-down tests the same condition and
  // leaves the proxy running in that case.
  if (!lockedDnsFilterOn()) {
    std::optional<dnsproxy::NameResolutionInfo> tunnelServers;
    if (NamesDNSServers(cfg)) {
      tunnelServers.emplace();
      // Reads NameResolution without a check of its own; NamesDNSServers above vouches for it.
      // Each server gets port 53.
      for (const auto& ns : cfg.EnduserConfig.NameResolution->NameServers)
        tunnelServers->NameServers.push_back(dns::JoinHostPort(ns, 53));
    }
    auto hooks = lockedNewDnsHooks();
    hooks.preDnsFilter = nullptr;
    if (auto err = lockedStartDnsProxy(hooks, nullptr, tunnelServers)) {
      textlog::Error("%s", err.Message());
      return bldJSONError(kErrDNSFilter, err.Message());
    }
    // Host DNS is taken over only when the tunnel names servers of its own, and only once the
    // proxy has started.
    if (tunnelServers) {
      if (auto err = c_->dnsManager->ReconfigureHostDns()) {
        return bldJSONError(kErrTunnelSetup, fmt::format("Failed to take over host's DNS, err:{}", err.Message()));
      }
    }
    c_->dnsManager->StartPrimaryDnsWatcher();
  }

  std::vector<std::string> ips;
  for (const auto& v : vantorsOf(cfg)) ips.push_back(v.TunnelIPAddress);
  // Started after the last early return, because destroying a joinable std::thread ends the
  // process; for the same reason the DNS error below is kept in r instead of being returned at
  // once. The thread works on copies and needs no lock.
  std::thread ping([ips, t = c_->timings] { PingAllVantors(ips, t); });
  JsonErrResponse r;
  if (auto err = c_->dnsManager->SetDnsConfig(cfg, dev)) r = bldJSONError(kErrTunnelSetup, err.Message());
  textlog::Info("Waiting for ping to finish");
  ping.join();
  return r;
}

std::vector<std::string> provider::lockedPinOutsideTunnel(const std::vector<std::string>& endpointIPs,
                                                           const std::vector<std::string>& routes) {
  // The gateway first: a route via it needs it reachable.
  std::vector<std::string> addrs;
  if (!c_->gw.ip.empty()) addrs.push_back(c_->gw.ip);
  for (const auto& ip : endpointIPs)
    if (std::find(addrs.begin(), addrs.end(), ip) == addrs.end()) addrs.push_back(ip);
  std::vector<std::string> pinned;
  for (const auto& addr : addrs) {
    bool captured = std::any_of(routes.begin(), routes.end(), [&](const std::string& r) {
      auto c = CanonicalIPOrCIDR(r);
      return c && networkContains(*c, addr);
    });
    if (!captured) continue;
    auto way = routeGet(addr);
    if (!way) {
      textlog::Error("failed to keep %s outside the tunnel, err:%s", addr, way.error().Message());
      continue;
    }
    // Nothing to pin when the present way has a special type, names no device or already leads
    // through the tunnel.
    if (!way->type.empty() || way->dev.empty() || way->dev == c_->deviceName) continue;
    textlog::Info("keep route to %s outside the tunnel, gateway:%s dev:%s", addr, way->gateway, way->dev);
    // A way without a gateway means the address is directly on the link, so the route names the
    // device alone.
    auto err = way->gateway.empty() ? c_->routes->AddLocal(addr, way->dev, "endpoint")
                                    : c_->routes->AddViaGateway(addr + "/32", way->gateway, "endpoint");
    if (err) textlog::Error("%s", err.Message());
    // Kept either way: the host's own host route, when it had one, is as
    // good as ours.
    pinned.push_back(addr + "/32");
  }
  return pinned;
}

void provider::lockedAddDefaultExcRoutes() {
  textlog::Info("Add default exclude routes");
  if (c_->gw.ip.empty()) {
    textlog::Info("Gateway IP was not found, skip adding default exclude routes");
    return;
  }
  auto primary = c_->dnsManager->GetPrimaryDnsConfig();
  if (primary.Nameservers)
    for (const auto& ns : *primary.Nameservers) configureRouteToDnsServer(ns, c_->gw, c_->routes.get());
  lockedAddBlockPageRoutes();
}

// Each handle is cleared after use, so a second call does nothing. That is needed because the
// set-up calls this itself and a failed set-up reaches it again through lockedDeleteTunnels.
void provider::lockedStopRelaysAndPing() {
  if (c_->webTunnelDoneCh) {
    c_->webTunnelDoneCh();
    c_->webTunnelDoneCh = nullptr;
  }
  lockedStopContinuousPing();
}

// ---- Tear-down ----

void provider::DeleteTunnels() {
  // Also forgets the saved always-on configuration. lockedDeleteTunnels leaves that alone, because
  // failed set-ups and the web-tunnel switch use it too and must not lose it.
  std::unique_lock l(c_->mu);
  lockedDeleteTunnels();
  c_->savedAlwaysONTunnelConfig = nullptr;
  deleteAlwaysONTunnelConfig();
}

void provider::DelTunnelsByConfig(const EndUserServiceTunnelConfig& cfg) {
  std::unique_lock l(c_->mu);
  // Records the given configuration as the current one, so that the normal tear-down finds its
  // vantors and routes; it need not have been set up by this run.
  lockedSetTunnelConfig(std::make_shared<const EndUserServiceTunnelConfig>(cfg));
  (void)lockedDelAllVantorConfigs();
}

void provider::lockedDeleteTunnels() {
  lockedStopRelaysAndPing();
  (void)lockedDelAllVantorConfigs();
  textlog::Info("try to delete tunnel configuration from the file %s", c_->savedConfigPath);
  // Saved after the removal, so that the file reflects the state without the tunnel.
  if (auto err = saveConfigToFile()) textlog::Error("failed to save updated configuration to file, err:%s", err.Message());
}

errors::Error provider::lockedDelAllVantorConfigs() {
  textlog::Info("Delete all Vantor configs");
  // With nothing recorded this succeeds without touching the device or the routes, so it may be
  // called at any time.
  if (!c_->tunnelConfig || vantorsOf(*c_->tunnelConfig).empty()) return {};
  (void)lockedDelAllTunnelNWConfigs();
  (void)flushAddress(c_->deviceName);
  (void)ifaceDown(c_->deviceName);
  lockedDelDefaultExcRoutes();
  // Whatever else the tunnel changed in the routing table (the routes that
  // keep its endpoints outside, name servers that changed meanwhile) goes,
  // and the host's routes it replaced come back.
  c_->routes->UndoAll();
  c_->wireguardConfig.peers.clear();
  // An empty peer list together with replace_peers removes the peers from the device, while the
  // private key stays in place.
  DeviceConfig push;
  push.private_key = c_->wireguardConfig.private_key;
  push.replace_peers = true;
  // On failure the configuration stays recorded, so the next tear-down goes through the steps
  // again instead of returning at the check above.
  if (auto err = c_->wgClient.ConfigureDevice(c_->deviceName, push)) {
    textlog::Error("Failed to configure wireguard device: %s", err.Message());
    return err;
  }
  lockedSetTunnelConfig(nullptr);
  return {};
}

errors::Error provider::lockedDelAllTunnelNWConfigs() {
  // The caller has made sure that a configuration is recorded. The reference is good until
  // lockedSetTunnelConfig replaces it, which happens after this returns.
  const auto& cfg = *c_->tunnelConfig;
  const std::string& dev = c_->deviceName;
  bool publicDomains = false, excludes = false;
  // A failed removal does not stop the rest; the most recent error is what comes back.
  errors::Error last;
  for (const auto& v : vantorsOf(cfg)) {
    publicDomains = publicDomains || HasPublicDomains(v);
    excludes = excludes || servicetunnel::HasExcludeEntries(v);
    if (auto err = c_->routes->RemoveDeviceRoute(v.TunnelIPAddress, dev)) {
      textlog::Info("Route delete failed, ip: %s err: %s", v.TunnelIPAddress, err.Message());
      last = err;
    }
    if (v.CIDRs)
      for (const auto& c : *v.CIDRs) {
        if (auto err = c_->routes->RemoveDeviceRoute(c, dev)) {
          textlog::Info("Route delete failed ip: %s err: %s", v.TunnelIPAddress, err.Message());
          last = err;
        }
      }
    if (v.PublicCIDRs && v.PublicCIDRs->Include)
      for (const auto& c : *v.PublicCIDRs->Include) {
        if (auto err = c_->routes->RemoveDeviceRoute(c, dev)) {
          textlog::Error("Route delete failed for include CIDR: %s, err: %s", c, err.Message());
          last = err;
        }
      }
    // These went in through the gateway, not the tunnel device, so they are removed by destination
    // alone.
    if (v.PublicCIDRs && v.PublicCIDRs->Exclude)
      for (const auto& c : *v.PublicCIDRs->Exclude) {
        if (auto err = c_->routes->RemoveAdded(c)) {
          textlog::Error("Route delete failed for exclude CIDR: %s, err: %s", c, err.Message());
          last = err;
        }
      }
  }
  if (auto err = c_->dnsManager->DelDnsConfig(dev)) textlog::Error("%s", err.Message());
  if ((publicDomains || NamesDNSServers(cfg)) && !lockedDnsFilterOn()) {
    lockedStopDnsProxy();
    if (NamesDNSServers(cfg)) {
      if (auto err = c_->dnsManager->ResetHostDns()) textlog::Error("%s", err.Message());
    }
  }
  // The lists of domain routes come from the FQDN cache, so this has to run before the cache is
  // cleaned up below.
  if (publicDomains || NamesDNSServers(cfg)) {
    textlog::Info("Delete public domain routes");
    lockedDelIncDomainRoutes(c_->fqdnIPCache->GetIncDomainIPList(), dev);
    textlog::Info("Delete exclude domain routes");
    lockedDelExcDomainRoutes(c_->fqdnIPCache->GetExcDomainIPList(), c_->gw.ip);
  }
  if (excludes) c_->excRStore->Close();
  c_->fqdnIPCache->CleanupDnsCacheIfNeccessary();
  return last;
}

void provider::lockedDelDefaultExcRoutes() {
  textlog::Info("delete default exclude routes");
  // Logged only: the routes are still removed, since their removal does not need the gateway.
  if (c_->gw.ip.empty()) textlog::Info("gateway was not set yet, while deleting default exclude routes");
  auto primary = c_->dnsManager->GetPrimaryDnsConfig();
  if (primary.Nameservers)
    for (const auto& ns : *primary.Nameservers) deleteRouteToDnsServer(ns, c_->routes.get());
  lockedDelBlockPageRoutes();
}

// ---- Health ----

Result<std::vector<provider::VntTunnelStatus>> provider::getAllTunnelStatus() {
  // Starts from the configured vantors and looks up each one's peer on the device, so a vantor
  // without a peer still appears in the result and a peer without a vantor does not.
  auto device = c_->wgClient.GetDevice(c_->deviceName);
  if (!device) return Fail(device.error());
  if (!c_->tunnelConfig) return Fail(errors::New("no end user tunnel config"));
  std::vector<VntTunnelStatus> out;
  for (const auto& v : vantorsOf(*c_->tunnelConfig)) {
    VntTunnelStatus st;
    st.VantorID = v.VantorID;
    st.WireguardPublicKey = v.WireguardPublicKey;
    // Keys are compared as the bytes they stand for, not as text.
    auto want = encoding::DecodeBase64(v.WireguardPublicKey);
    const Peer* found = nullptr;
    // A configured key that does not decode matches no peer.
    if (want) {
      for (const auto& p : device->peers) {
        auto have = encoding::DecodeBase64(p.public_key);
        if (have && *have == *want) {
          found = &p;
          break;
        }
      }
    }
    if (found) {
      // Both directions are needed: 0 bytes received and 148 sent means that the vantor has not
      // answered.
      st.Healthy = found->rx_bytes > 0 && found->tx_bytes > 0;
      st.Endpoint = found->endpoint;
      st.AllowedIPs = joined(found->allowed_ips, ",");
      st.LatestHandshake = handshakeText(found->last_handshake);
      st.Transfer = fmt::format("{} received, {} sent", found->rx_bytes, found->tx_bytes);
      textlog::Info("status of the tunnel:%s endpoint:%s", st.Healthy ? "true" : "false", st.Endpoint);
    } else {
      // No such peer on the device: the configured values stand in, and handshake and transfer are
      // not filled.
      st.Endpoint = v.TunnelIPAddress;
      st.AllowedIPs = v.CIDRs ? joined(*v.CIDRs, ",") : "";
    }
    out.push_back(std::move(st));
  }
  std::vector<std::string> shown;
  for (const auto& s : out) {
    shown.push_back(fmt::format("{{VantorID:{} WireguardPublicKey:{} Endpoint:{} Healthy:{} AllowedIPs:{} "
                                "LatestHandshake:{} Transfer:{}}}",
                                s.VantorID, s.WireguardPublicKey, s.Endpoint, s.Healthy, s.AllowedIPs,
                                s.LatestHandshake, s.Transfer));
  }
  textlog::Info("tunnel stats:%s", fmt::format("[{}]", fmt::join(shown, " ")));
  return out;
}

Result<provider::Health> provider::lockedGetServiceTunnelHealthStatus() {
  auto statuses = getAllTunnelStatus();
  if (!statuses) return Fail(statuses.error());
  size_t healthy = 0;
  for (const auto& s : *statuses) healthy += s.Healthy ? 1 : 0;
  Health h;
  h.serviceTunnelID = c_->tunnelConfig ? c_->tunnelConfig->ServiceTunnelID : "";
  // Three of three is "Healthy", one of three "PartiallyHealthy", none "Unhealthy". The healthy >
  // 0 test matters for an empty list, where 0 == 0 would otherwise read as healthy.
  h.health = healthy == statuses->size() && healthy > 0 ? "Healthy" : healthy > 0 ? "PartiallyHealthy" : "Unhealthy";
  // Moved after the line above has used the size, which would be lost by then.
  h.statuses = std::move(*statuses);
  return h;
}

// ---- Continuous ping ----

ContinuousPingConfig provider::GetContinuousPing() {
  std::unique_lock l(c_->mu);
  return {c_->continuousPingInterval};
}

JsonErrResponse provider::SetContinuousPing(const ContinuousPingConfig& cfg) {
  std::unique_lock l(c_->mu);
  if (cfg.Interval == c_->continuousPingInterval) {
    textlog::Info("no change in continuous ping interval, %d", static_cast<int>(cfg.Interval));
    return {};
  }
  // Takes effect even when the save fails: the error is logged and the caller still gets success.
  c_->continuousPingInterval = cfg.Interval;
  if (auto err = saveConfigToFile()) {
    textlog::Error("failed to save the config to file, ping interval:%d, err:%s", static_cast<int>(cfg.Interval),
                   err.Message());
  }
  // A running ping keeps the interval it was started with, so a new value needs a stop and a fresh
  // start; 0 stops it and starts nothing.
  lockedStopContinuousPing();
  if (cfg.Interval != 0) lockedStartContinuousPing();
  return {};
}

void provider::lockedStopContinuousPing() {
  // Asks the ping threads to end but does not wait for them, so the provider's lock is not held
  // while they finish.
  if (c_->continuousPingCancel) {
    c_->continuousPingCancel();
    c_->continuousPingCancel = nullptr;
  }
}

void provider::lockedStartContinuousPing() {
  if (!c_->tunnelConfig) {
    textlog::Info("continous ping will start when service tunnel connects");
    return;
  }
  lockedStopContinuousPing();
  auto [stop, cancel] = context::WithCancel(context::Background());
  auto stopReturned = std::make_shared<StopReturned>();
  // The order matters: Set comes after cancel has returned. The other way round, a ping thread
  // could destroy its pinger while cancel is still calling Stop on it.
  c_->continuousPingCancel = [cancel = cancel, stopReturned] {
    cancel();
    stopReturned->Set();
  };
  // The addresses, like the interval and the log period, are copied out under the lock, so the
  // threads do not read the provider and the configuration may change while they run.
  std::vector<std::string> ips;
  for (const auto& v : vantorsOf(*c_->tunnelConfig)) ips.push_back(v.TunnelIPAddress);
  const uint8_t interval = c_->continuousPingInterval;
  const auto logEvery = c_->timings.continuousPingLogEvery;
  // Detached so that starting does not block the caller, which holds the lock. The inner threads
  // may refer to this lambda's copies of stop and stopReturned because it joins them before it
  // ends.
  std::thread([stop = stop, stopReturned, ips, interval, logEvery] {
    std::vector<std::thread> tasks;
    for (const auto& ip : ips) {
      tasks.emplace_back([&stop, &stopReturned, ip, interval, logEvery] {
        panicCrash([&] { continuousPingVantor(stop, stopReturned, ip, interval, logEvery); });
      });
    }
    for (auto& t : tasks) t.join();
  }).detach();
}

// ---- Web tunnel switch ----

JsonErrResponse provider::HandleWebTunnel(const WebTunnelConfig& cfg) {
  std::unique_lock l(c_->mu);
  // Only the Enable switch is compared; a request that changes nothing else is answered without
  // touching the tunnel.
  if (cfg.Enable == c_->webTunnel.Enable) {
    textlog::Info("no change in web tunnel configuration %s", describe(cfg));
    return {};
  }
  // Stored before the rebuild, because lockedSetupTunnels reads it to choose between relays and
  // direct endpoints. Without a tunnel it simply waits for the next set-up.
  c_->webTunnel = cfg;
  if (!c_->tunnelConfig) {
    textlog::Info("webtunnel config changed:%s, tunnel not connected, so return", describe(cfg));
    return {};
  }
  // A copy, because lockedDeleteTunnels drops the recorded configuration that the rebuild needs.
  auto current = *c_->tunnelConfig;
  lockedDeleteTunnels();
  auto r = lockedSetupTunnels(current);
  // The switch itself has been made, so a failed rebuild is logged and the reply still reports
  // success; the tunnel then stays down.
  if (r.error_code != 0) textlog::Error("failed to rebuild the service tunnel for the web tunnel: %s", r.error_description);
  return {};
}

}  // namespace vek::wgs
