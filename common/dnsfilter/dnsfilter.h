// The DNS filter handler: the DNS proxy's pre-DNS handler while the
// organisation has DNS filtering on.
//
// Every query it handles goes, tagged with the device's external id, to the
// filtering resolvers over the protocol that last proved to work (DNS over
// TLS on 853, else UDP, else TCP). While none works, or a captive portal
// stands in the way, queries go untagged to the host's own name servers. A
// health loop probes the resolvers (every 60 s while they answer, every 6 s
// while they do not) and checks for a captive portal after every change of
// the servers.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/chan/chan.h"
#include "base/errors/error.h"
#include "base/textlog/textlog.h"
#include "common/dns/client.h"
#include "common/dnsfilter/cportal.h"
#include "common/dnsfilter/tag.h"
#include "common/dnsproxy/hooks.h"

namespace vek::dnsfilter {

// The filtering resolvers of one protocol.
struct dnsFilterProtocolInfo {
  std::vector<std::string> nameServers;  // "host:port"
  dns::Client dnsClient;
};

using ProtocolMap = std::map<std::string, dnsFilterProtocolInfo, std::less<>>;

// Settings and intervals; the defaults are the service's, tests shorten them.
struct FilterOptions {
  std::string probeName;       // constant::kHealthProbeName
  std::string probeAddress;    // constant::kHealthProbeAddress
  std::string tlsServerName;   // constant::kFilterTLSServerName
  std::string rootCAsPEM;      // DNS over TLS roots; empty: the system's
  CPortalOptions cportal;      // probe host constant::kCaptivePortalProbeHost
  Duration firstProbe = std::chrono::seconds(6);
  Duration retryInterval = std::chrono::seconds(6);     // after a failed probe or portal check
  Duration healthyInterval = std::chrono::seconds(60);  // after a successful probe
  Duration signalDelay = std::chrono::seconds(1);       // after a server update
  Duration clientTimeout = std::chrono::seconds(5);     // dial, read and write
  FilterOptions();
};

// The filter protocol records for filterNameServers: "tcp-tls" (each host on
// port 853), "udp" and "tcp" (as given). An entry that does not split into
// host and port is skipped with a warning; a protocol left without servers
// gets no record; DNS over TLS gets none when the system's roots cannot be
// loaded.
ProtocolMap getDNSProtocolInfo(textlog::Logger& log, const std::vector<std::string>& filterNameServers,
                               const FilterOptions& opts);


class dnsFilterHandler final : public dnsproxy::PreDnsHandler {
 public:
  dnsFilterHandler(textlog::Logger& dlog, std::string deviceUUID, DeviceTag tag, bool enabled,
                   std::vector<std::string> localNameServers, FilterOptions opts);
  ~dnsFilterHandler() override;  // Stop(), then waits for the health loop

  dnsproxy::HandleResult Handle(dns::Message& query, const dns::Client& client) override;
  bool IsEnabled() override { return dnsFilterEnabled_; }
  void Stop() override;
  errors::Error UpdateLocalNameServers(const dnsproxy::ServerList& servers) override;
  errors::Error UpdateNameServers(const dnsproxy::ServerList& servers) override;

  // For tests and diagnostics.
  bool connected();
  std::string protocol();
  std::vector<std::string> protocolNames();

  // One probe: the first protocol (in probe order) whose servers answer the
  // health-probe name with the expected address.
  std::pair<std::string, bool> checkProtocolConnection();

 private:
  friend Result<std::shared_ptr<dnsproxy::PreDnsHandler>> NewDNSFilterHandler(
      textlog::Logger&, const std::string&, bool, const std::vector<std::string>&, const std::vector<std::string>&,
      FilterOptions);
  void pingDnsServers();
  // Asks the health loop for a probe without waiting for it.
  void signalProbe();
  void updateFilterSettingsLocked(const std::string& protocol, bool connected, bool probeCPortal);

  textlog::Logger& dlog_;
  std::shared_mutex mu_;
  std::shared_ptr<const ProtocolMap> dnsFilterProtocolInfo_;
  const bool dnsFilterEnabled_;
  bool dnsFilterConnected_ = false;
  const std::string deviceUUID_;
  const DeviceTag deviceUUIDBytes_;
  std::vector<std::string> localNameServers_;
  std::string protocol_ = "udp";
  chan::Chan<bool> pingCh_{1};
  bool probeCPortal_ = false;

  const FilterOptions opts_;
  std::thread loop_;
};

// Builds the handler and starts its health loop. Errors: "invalid
// deviceUUID: %s" (empty or longer than 36), "invalid dnsFilterNameServers,
// number of dns filter name servers: 0" (enabled without servers), and the
// UUID conversion's.
Result<std::shared_ptr<dnsproxy::PreDnsHandler>> NewDNSFilterHandler(textlog::Logger& dlog,
                                                                     const std::string& deviceUUID, bool enabled,
                                                                     const std::vector<std::string>& filterNameServers,
                                                                     const std::vector<std::string>& localNameServers,
                                                                     FilterOptions opts = {});

}  // namespace vek::dnsfilter
