// The split-DNS hooks of the tunnel service: what the local DNS proxy asks
// about each name (which upstream servers serve it, whether it bypasses the
// DNS filter, whether AAAA answers may be given) and where answered addresses
// go (the provider, which turns them into routes and allowed IPs).
//
// The rules rest on the vantors of the current service tunnel: a name under a
// vantor's public exclude domains stays off the tunnel (host name servers), a
// name under its private domains or public include domains is resolved by the
// vantor (its tunnel address), and a tunnel that names DNS servers of its own
// takes every other name.
//
// Locking. The hooks run on the proxy's query tasks, many at once, and keep no
// state of their own. They never take the provider's lock: the tunnel
// configuration comes from the provider's lock-free snapshot, the filter
// state from its atomics; the DNS manager guards its own fields. Only the
// provider's ProcessNewFqdnIPList takes the provider's lock (and skips it
// while the vantors' names are being resolved), and only for a resolution
// that changes what the lock guards: the post-resolve hook's part without
// waiting, which the proxy runs on its event loops, never calls it.
//
// Ownership. The provider owns the proxy, which owns the hooks; each hook
// holds the provider weakly. A hook whose provider is gone answers as if no
// tunnel and no filtering were configured.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/textlog/textlog.h"
#include "cmd/vekwgs/provider.h"
#include "common/dns/message.h"
#include "common/dnsproxy/hooks.h"

namespace vek::wgs {

// The question name of a successful one-question A or HTTPS reply (lower
// case, one trailing dot removed) and the IPv4 addresses it answers (A
// records of class IN, or the ipv4hint values of HTTPS records of class IN),
// in ascending text order, duplicates kept. Empty name and list for anything
// else: no reply, not exactly one question, another question type, a
// TSIG-signed reply, no answers.
struct FqdnAndIPs {
  std::string fqdn;
  std::vector<std::string> ips;
  bool operator==(const FqdnAndIPs&) const = default;
};
FqdnAndIPs extractFQDNAndIP(const dns::Message* reply);
inline FqdnAndIPs extractFQDNAndIP(const dns::Message& reply) { return extractFQDNAndIP(&reply); }

// What every hook holds.
class dnsHookBase {
 public:
  dnsHookBase(std::weak_ptr<Provider> pr, std::shared_ptr<DnsManager> dnsManager)
      : pr_(std::move(pr)), dnsManager_(std::move(dnsManager)) {}

 protected:
  // The current tunnel configuration (an empty one without provider).
  EndUserServiceTunnelConfig tunnelConfig() const;
  // The host's primary name servers ("addr:53"), none without DNS manager.
  std::vector<std::string> primaryNameServers() const;
  bool dnsFilterEnabled() const;
  bool dnsServerConfigured() const;
  // The DNS-activity log, or the global log when none was opened.
  static std::shared_ptr<textlog::Logger> log();

  std::weak_ptr<Provider> pr_;
  std::shared_ptr<DnsManager> dnsManager_;
};

// AAAA answers only while DNS filtering is on, the tunnel names no DNS servers
// and the name is under no vantor's public include domains.
class ipv6Handler final : public dnsproxy::Ipv6Service, dnsHookBase {
 public:
  using dnsHookBase::dnsHookBase;
  bool IsEnabled(const std::string& domain) override;
};

// The upstream servers of a name that the DNS filter does not handle.
class vantorNameResolver final : public dnsproxy::ConnectorService, dnsHookBase {
 public:
  using dnsHookBase::dnsHookBase;
  Result<dnsproxy::ServerList> ConnectorAddresses(const std::string& clientHost, const std::string& domain) override;
};

// Names that go past the DNS filter: to a vantor for public include domains
// (answers handed on), to local name servers for host-local names and
// private domains (answers not handed on).
class preDnsFilterNameServerHandler final : public dnsproxy::PreDnsFilterNameServerProvider, dnsHookBase {
 public:
  using dnsHookBase::dnsHookBase;
  Result<dnsproxy::ServerList> GetLocalNameServers(const std::string& domain) override;
  Result<dnsproxy::ServerList> GetNameServersToSkipDnsFilter(const std::string& domain) override;

 private:
  dnsproxy::ServerList checkPlatformSpecificDomains(const std::string& domain) const;
};

// Hands each answered name and its IPv4 addresses to the provider. Without
// waiting, it does what the provider can do without its lock and leaves
// only a resolution that changes routes, allowed IPs or the tunnel's cache
// for a thread that may wait.
class postDnsHandler final : public dnsproxy::PostDnsHandler, dnsHookBase {
 public:
  using dnsHookBase::dnsHookBase;
  void PostDnsResolveHandler(const dns::Message& reply) override;
  dnsproxy::DeferredStep PostDnsResolveWithoutWait(const dns::Message& reply) override;

 private:
  // Logs the reply and what it answers; an empty name when there is
  // nothing to hand on.
  FqdnAndIPs answered(const dns::Message& reply) const;
};

// The four hooks of one DNS proxy, bound to the provider.
struct DnsHooks {
  std::shared_ptr<ipv6Handler> ipv6;
  std::shared_ptr<vantorNameResolver> connector;
  std::shared_ptr<preDnsFilterNameServerHandler> preDnsFilter;
  std::shared_ptr<postDnsHandler> postDns;
};
DnsHooks newDnsHooks(std::weak_ptr<Provider> pr, std::shared_ptr<DnsManager> dnsManager);

}  // namespace vek::wgs
