/*
 * Sends DNS queries either to the filtering resolvers, tagged with the device's id, or to the
 * host's local name servers, depending on what a background probe last found. The factory checks
 * its input, builds the per-protocol server map and starts one loop thread. That thread alone
 * writes the connected flag, the active protocol and the portal flag, which Handle reads. mu_
 * guards this state, and network exchanges work on copies taken under it. Server updates store the
 * new list first and then wake the loop through a one-slot channel; closing that channel ends the
 * loop.
 */
#include "common/dnsfilter/dnsfilter.h"

#include <openssl/ssl.h>

#include <fmt/format.h>

#include "base/context/context.h"
#include "cmd/common/constant/fixed_hosts.h"
#include "common/dns/protocols.h"
#include "common/dns/upstream.h"
#include "common/utils/panic.h"

namespace vek::dnsfilter {
namespace {

std::string listText(const std::vector<std::string>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) s += (i ? " " : "") + v[i];
  return s + "]";
}

// Renders the OPT record for the debug log, each option as its code and hex data, such as
// "udp=1232 options=[65012:33221100...]" for a tagged query.
std::string optText(const dns::Message& m) {
  std::string s = fmt::format("udp={} options=[", m.EdnsUdpSize());
  bool first = true;
  for (const auto& o : m.EdnsOptions()) {
    s += fmt::format("{}{}:", first ? "" : " ", o.Code);
    for (auto b : o.Data) s += fmt::format("{:02x}", b);
    first = false;
  }
  return s + "]";
}

std::string answerText(const dns::Message& m) {
  std::string s = "[";
  bool first = true;
  for (const auto& r : m.Answer()) {
    s += (first ? "" : "; ") + r.String();
    first = false;
  }
  return s + "]";
}

// Whether the system's trusted roots load.
errors::Error loadSystemRoots() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return errors::New("cannot make a TLS context");
  // Only the return value matters here; the context is freed before the test so that both outcomes
  // release it.
  int ok = SSL_CTX_set_default_verify_paths(ctx);
  SSL_CTX_free(ctx);
  if (ok != 1) return errors::New("cannot load the system's trusted root certificates");
  return {};
}

}  // namespace

// CPortalOptions gives probeHost no default of its own, so it would stay empty if the body did not
// set it.
FilterOptions::FilterOptions()
    : probeName(constant::kHealthProbeName),
      probeAddress(constant::kHealthProbeAddress),
      tlsServerName(constant::kFilterTLSServerName) {
  cportal.probeHost = constant::kCaptivePortalProbeHost;
}

// Goes through the protocols one by one and builds each server list afresh from the same input, so
// an entry can serve all of them while only DNS over TLS changes its port.
ProtocolMap getDNSProtocolInfo(textlog::Logger& log, const std::vector<std::string>& filterNameServers,
                               const FilterOptions& opts) {
  ProtocolMap out;
  for (std::string_view proto : dns::DnsFilterProtocols) {
    bool tls = proto == "tcp-tls";
    // Roots passed in by the caller make the system's store irrelevant, so the check is skipped
    // for them.
    if (tls && opts.rootCAsPEM.empty()) {
      if (auto err = loadSystemRoots()) {
        // DNS over TLS is left out; plain UDP and TCP still work.
        log.Warn("error while loading system root certificates, skipping %s: %s", std::string(proto), err.Message());
        continue;
      }
    }
    std::vector<std::string> servers;
    for (const auto& s : filterNameServers) {
      auto hp = dns::SplitHostPort(s);
      if (!hp || hp->first.empty()) {
        // One bad entry must not take the good ones with it.
        log.Warn("error while converting dns filter name servers %s, skipping %s: %s", listText(filterNameServers), s,
                 hp ? std::string("empty host") : hp.error().Message());
        continue;
      }
      if (!tls) {
        servers.push_back(s);
        continue;
      }
      bool v6 = hp->first.find(':') != std::string::npos;
      servers.push_back((v6 ? "[" + hp->first + "]" : hp->first) + ":853");
    }
    if (servers.empty()) continue;
    dnsFilterProtocolInfo info;
    info.nameServers = std::move(servers);
    info.dnsClient.Net = std::string(proto);
    info.dnsClient.UDPSize = 1232;
    info.dnsClient.DialTimeout = info.dnsClient.ReadTimeout = info.dnsClient.WriteTimeout = opts.clientTimeout;
    if (tls) info.dnsClient.TLSConfig = dns::TlsConfig{opts.tlsServerName, opts.rootCAsPEM};
    out.emplace(std::string(proto), std::move(info));
  }
  return out;
}

// Neither builds the protocol map nor starts the loop; NewDNSFilterHandler does both afterwards,
// which is why readers of the map pointer allow for null.
dnsFilterHandler::dnsFilterHandler(textlog::Logger& dlog, std::string deviceUUID, DeviceTag tag, bool enabled,
                                   std::vector<std::string> localNameServers, FilterOptions opts)
    : dlog_(dlog),
      dnsFilterEnabled_(enabled),
      deviceUUID_(std::move(deviceUUID)),
      deviceUUIDBytes_(tag),
      localNameServers_(std::move(localNameServers)),
      opts_(std::move(opts)) {}

// The loop thread uses this object through a raw pointer, so it must end before the members go. A
// probe already running finishes first, so the join can take as long as its exchanges. A handler
// whose loop was never started has nothing to join.
dnsFilterHandler::~dnsFilterHandler() {
  Stop();
  if (loop_.joinable()) loop_.join();
}

// Closing the channel wakes the loop from its wait, and nothing here waits for the loop to end.
// The destructor calls this again after the proxy has, so it must bear a second call.
void dnsFilterHandler::Stop() { pingCh_.Close(); }

bool dnsFilterHandler::connected() {
  std::shared_lock l(mu_);
  return dnsFilterConnected_;
}

std::string dnsFilterHandler::protocol() {
  std::shared_lock l(mu_);
  return protocol_;
}

// The names come in the map's sorted order ("tcp", "tcp-tls", "udp"), not in probe order.
std::vector<std::string> dnsFilterHandler::protocolNames() {
  std::shared_lock l(mu_);
  std::vector<std::string> out;
  if (dnsFilterProtocolInfo_)
    for (const auto& [k, v] : *dnsFilterProtocolInfo_) out.push_back(k);
  return out;
}

// Takes one consistent snapshot of the state and then follows one path: the filter while
// connected, else the local name servers, else an empty result. A failure of the filter path is
// returned as it is; the switch to the local servers comes only from the health loop.
dnsproxy::HandleResult dnsFilterHandler::Handle(dns::Message& query, const dns::Client& client) {
  dnsproxy::HandleResult out;
  utils::PanicCrash([&] {
    std::shared_ptr<const ProtocolMap> protocols;
    bool isConnected;
    std::string active;
    std::vector<std::string> local;
    {
      // A copy, so that no upstream exchange runs under the lock.
      std::shared_lock l(mu_);
      // The map behind this pointer is never changed, only replaced as a whole, so the shared
      // pointer keeps the old servers alive for this query even if UpdateNameServers swaps in new
      // ones meanwhile.
      protocols = dnsFilterProtocolInfo_;
      isConnected = dnsFilterConnected_;
      active = protocol_;
      local = localNameServers_;
    }
    size_t records = protocols ? protocols->size() : 0;
    // The count is also 0 when servers were given but none of their entries could be used.
    if (!dnsFilterEnabled_ || records == 0) {
      out.Err = errors::New(fmt::format("dns filter is not enabled, number of dns filter name servers: {}", records));
      return;
    }
    const uint16_t id = query.Id();
    if (isConnected) {
      auto tagged = tagQuery(query, deviceUUIDBytes_, client.UDPSize);
      if (tagged.strippedCopies > 0 || tagged.strayOptRecords > 0)
        dlog_.Warn("dropped %d device tag option(s) and %d stray OPT record(s) sent by the client, requestID:%d",
                   tagged.strippedCopies, tagged.strayOptRecords, id);
      dlog_.Info("dnsfilter added for requestID:%d", id);
      dlog_.Debug("requestID:%d, EDNS0 OPT: +%s, deviceUUID: %s", id, optText(query), deviceUUID_);
      auto it = protocols->find(active);
      // UpdateNameServers replaces the map before the loop clears the connected flag, so for a
      // moment the active protocol may have no record in the new map.
      if (it == protocols->end()) {
        dlog_.Error("failed to query any DNS servers, missing active protocol info");
        out.Err = errors::New("failed to query any DNS servers, missing active protocol info");
        return;
      }
      out = dns::QueryUpstreamInParallel(dlog_, query, it->second.nameServers, it->second.dnsClient, false);
      // A query that came over TCP expects the whole answer: a reply cut
      // short on the UDP path is asked for again over TCP.
      if (client.Net != "udp" && it->second.dnsClient.Net == "udp" && out.Reply && out.Reply->Truncated()) {
        // The query already carries the tag and goes out again unchanged. If there is no TCP
        // record, or the second try brings no reply, the truncated reply stands.
        auto tcp = protocols->find("tcp");
        if (tcp != protocols->end()) {
          dlog_.Info("truncated reply over udp for a query that came over tcp, asking again over tcp, requestID:%d",
                     id);
          auto again = dns::QueryUpstreamInParallel(dlog_, query, tcp->second.nameServers, tcp->second.dnsClient, false);
          if (again.Reply) out = std::move(again);
        }
      }
      return;
    }
    if (!local.empty()) {
      // Uses the client of the path the query came in on, not one of the filter's, so neither the
      // filter's protocol nor its TLS settings apply to the local servers.
      out = dns::QueryUpstreamInParallel(dlog_, query, local, client, false);
      return;
    }
    // Leaves out with neither reply nor error, which the proxy answers with an empty reply.
    auto q = query.FirstQuestion();
    dlog_.Warn("local name servers not initialised, not able to resolve requestID:%d, dns question:%s", id,
               q ? fmt::format("{{{} {} {}}}", q->Name, q->Type, q->Class) : std::string("{}"));
  });
  return out;
}

void dnsFilterHandler::signalProbe() {
  // Never waits: callers hold the provider's lock, and the loop may be in a
  // probe whose look-ups come back through the local proxy. A signal still
  // queued means a probe is due already and will see the new servers; after
  // Stop the queue is closed and the signal is dropped.
  (void)pingCh_.TrySend(true);
}

errors::Error dnsFilterHandler::UpdateLocalNameServers(const dnsproxy::ServerList& servers) {
  dlog_.Info("local name servers to update: %s", listText(servers));
  if (servers.empty()) return errors::New("invalid localNameServers parameter value");
  {
    // The list is stored before the signal is sent; the other way round, the loop could probe with
    // the old servers and have no signal left for the new ones.
    std::unique_lock l(mu_);
    localNameServers_ = servers;
  }
  dlog_.Info("Initiate ping to dns servers");
  signalProbe();
  return {};
}

errors::Error dnsFilterHandler::UpdateNameServers(const dnsproxy::ServerList& servers) {
  dlog_.Info("name servers has been updated to: %s", listText(servers));
  if (servers.empty()) return errors::New("invalid nameServers parameter value");
  // Built before the lock is taken, because loading the system roots may be slow and would hold up
  // every query.
  auto rebuilt = std::make_shared<const ProtocolMap>(getDNSProtocolInfo(dlog_, servers, opts_));
  {
    std::unique_lock l(mu_);
    dnsFilterProtocolInfo_ = std::move(rebuilt);
  }
  dlog_.Info("Initiate ping to dns servers");
  signalProbe();
  return {};
}

// The caller must hold mu_ exclusively. An empty protocol, as a failed probe reports it, keeps the
// last one that worked; Handle does not use it while connected is false.
void dnsFilterHandler::updateFilterSettingsLocked(const std::string& protocol, bool connected, bool probeCPortal) {
  dlog_.Info("updating dns filter settings, protocol:%s, dnsFilter connected:%s, dot is enabled?:%s", protocol,
             connected ? "true" : "false", protocol == "tcp-tls" ? "true" : "false");
  if (!protocol.empty()) protocol_ = protocol;
  dnsFilterConnected_ = connected;
  probeCPortal_ = probeCPortal;
}

std::pair<std::string, bool> dnsFilterHandler::checkProtocolConnection() {
  auto probe = PingDnsMessage(opts_.probeName, deviceUUIDBytes_);
  std::shared_ptr<const ProtocolMap> protocols;
  {
    std::shared_lock l(mu_);
    protocols = dnsFilterProtocolInfo_;
  }
  if (!protocols) return {"", false};
  // Follows the fixed probe order rather than the map, which is sorted by name and would try "tcp"
  // first.
  for (std::string_view p : dns::DnsFilterProtocols) {
    std::string proto(p);
    auto it = protocols->find(proto);
    if (it == protocols->end()) continue;
    const auto& servers = it->second.nameServers;
    dlog_.Info("trying to connect servers: %s  using protocol: %s", listText(servers), proto);
    auto r = dns::QueryUpstreamInParallel(dlog_, probe, servers, it->second.dnsClient, true);
    if (r.Err) {
      dlog_.Warn("Failed to query %s DNS server using %s protocol, error: %s", listText(servers), proto,
                 r.Err.Message());
      continue;
    }
    if (!r.Reply) continue;
    for (const auto& rr : r.Reply->Answer()) {
      auto ip = dns::FindIP(rr.String());
      // Records without an address, such as a CNAME, are passed over; a wrong address is logged
      // and the search goes on to the next record.
      if (!ip) continue;
      if (*ip == opts_.probeAddress) {
        // The right address under a failing response code does not count, and the next protocol is
        // tried.
        if (r.Reply->Rcode() != dns::RcodeSuccess) break;
        dlog_.Info("Successfully connected to %s DNS server using %s protocol\n answer: %s", listText(servers), proto,
                   answerText(*r.Reply));
        return {proto, true};
      }
      dlog_.Warn("unexpected ip in dns probe response answer:%s", rr.String());
    }
    dlog_.Warn("Failed to query %s DNS server using %s protocol\n answer: %s", listText(servers), proto,
               answerText(*r.Reply));
  }
  return {"", false};
}

// Body of the loop thread. The wait for a signal doubles as the timer: when it runs out a probe is
// due, and next sets the length of the following wait.
void dnsFilterHandler::pingDnsServers() {
  utils::PanicCrash([&] {
    Duration next = opts_.firstProbe;
    for (;;) {
      auto [timer, cancel] = context::WithTimeout(context::Background(), next);
      auto signal = pingCh_.Recv(timer);
      cancel();
      if (signal) {
        dlog_.Info("dns filter, received signal to ping dns filter servers");
        {
          // Queries go to the local servers from here until a probe succeeds. The portal flag is
          // only ever set together with connected being false, so the retries below need not clear
          // connected again.
          std::unique_lock l(mu_);
          dnsFilterConnected_ = false;
          probeCPortal_ = true;
        }
        // Each signal restarts this short wait, so a burst of updates ends in one probe: with the
        // default of 1 s, signals at 0, 0.4 and 0.8 s lead to a probe at about 1.8 s.
        next = opts_.signalDelay;
        continue;
      }
      // An empty result means either that the time ran out or that the channel was closed; only
      // this test tells them apart.
      if (pingCh_.Closed()) {
        dlog_.Info("dns filter, received stop signal. Exit ping dns filter servers.");
        return;
      }
      bool checkPortal;
      std::vector<std::string> local;
      {
        std::shared_lock l(mu_);
        checkPortal = probeCPortal_;
        local = localNameServers_;
      }
      if (checkPortal) {
        auto portal = checkForCPortal(dlog_, opts_.cportal, local);
        // A check that failed is treated like a portal. The flag stays set, so the check runs
        // again after retryInterval, and the resolvers are not probed until it reports an open
        // network.
        if (!portal || *portal) {
          next = opts_.retryInterval;
          continue;
        }
      }
      auto [proto, ok] = checkProtocolConnection();
      if (ok) {
        dlog_.Info("dns filter, servers are reachable by protocol:%s", proto);
        next = opts_.healthyInterval;
      } else {
        dlog_.Info("dns filter, servers not reachable");
        next = opts_.retryInterval;
      }
      std::unique_lock l(mu_);
      updateFilterSettingsLocked(proto, ok, false);
    }
  });
}

Result<std::shared_ptr<dnsproxy::PreDnsHandler>> NewDNSFilterHandler(textlog::Logger& dlog,
                                                                     const std::string& deviceUUID, bool enabled,
                                                                     const std::vector<std::string>& filterNameServers,
                                                                     const std::vector<std::string>& localNameServers,
                                                                     FilterOptions opts) {
  // Shorter texts pass this test and are refused by the UUID conversion below.
  if (deviceUUID.empty() || deviceUUID.size() > 36) return Fail(errors::New("invalid deviceUUID: " + deviceUUID));
  if (enabled && filterNameServers.empty())
    return Fail(errors::New("invalid dnsFilterNameServers, number of dns filter name servers: 0"));
  auto tag = UUIDv4StringToByteArray(deviceUUID);
  if (!tag) return Fail(tag.error());
  auto h = std::make_shared<dnsFilterHandler>(dlog, deviceUUID, *tag, enabled, localNameServers, opts);
  // Set without the lock, which is sound only because the loop thread does not exist yet.
  h->dnsFilterProtocolInfo_ = std::make_shared<const ProtocolMap>(getDNSProtocolInfo(dlog, filterNameServers, opts));
  // A shared pointer in the lambda would keep the handler alive as long as its own loop, so the
  // destructor that stops the loop would not run.
  h->loop_ = std::thread([raw = h.get()] { raw->pingDnsServers(); });
  return std::shared_ptr<dnsproxy::PreDnsHandler>(std::move(h));
}

}  // namespace vek::dnsfilter
