// The host's resolver, per network interface: systemd-resolved through
// resolvectl (or the older systemd-resolve where resolvectl is missing) for
// setting and reading a link's name servers and domains, NetworkManager
// (nmcli) and the ISC DHCP client's lease file for what DHCP handed out.
// /etc/resolv.conf is never written.
//
// Every command runs directly (argument vector, no shell, a time limit).
// Interface names, name servers and domains are checked before anything
// runs; a value that does not parse is refused with cause ErrInvalidValue,
// so that no text from the cloud can reach a tool as an option.
//
// Callers hold the DNS manager's lock (or the provider's); nothing here keeps
// state besides the start-up values of osSpecificInit (netcmd.h).
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "cmd/vekwgs/records.h"

namespace vek::wgs {

// Where the ISC DHCP client keeps its leases.
inline constexpr const char* kDhclientLeaseFile = "/var/lib/dhcp/dhclient.leases";

// Sets the interface's name servers, then (when there is at least one
// domain) its routing domains ("~" is put in front of each) and search
// domains. A list that holds only empty texts clears that setting: one empty
// argument goes to the tool. No name servers at all also clears them (the
// tool would otherwise only print them).
errors::Error linuxAddDomain(const std::vector<std::string>& routingDomains, const std::vector<std::string>& nameservers,
                             const std::vector<std::string>& searchDomains, const std::string& iface);
// Reverts everything systemd-resolved was told about the interface.
errors::Error linuxDelDomain(const std::string& iface);
// Flushes systemd-resolved's caches; a failure is only logged.
void flushDnsCache();

// Points every interface at takeover's name servers; the primary interface
// (primary.Ifname) also gets the root routing domain. Interfaces named in
// leaveAlone keep their own settings. The error is the last interface's
// failure.
errors::Error SetDns(const DnsConfig& takeover, const DnsConfig& primary,
                     const std::set<std::string>& leaveAlone = {});
// Puts remembered settings back on one interface exactly as they were
// (routing domains carry the "~" with which they were read); settings
// without name servers clear it.
errors::Error SetDnsByIface(const std::string& iface, const DnsConfig& cfg);
// Clears the servers and domains of every interface.
errors::Error ResetDns();

// Every interface of the host, up or down, in index order, less the skip set.
Result<std::vector<std::string>> ListNetworkServices();
// The settings of every interface that has name servers, in interface order.
std::vector<DnsConfig> GetAllInterfaceDns();
// The same as GetAllInterfaceDns from one "resolvectl dns" and one
// "resolvectl domain" run over all links, without a log line per link: for
// questions asked often. An error when either command fails.
Result<std::vector<DnsConfig>> ReadAllInterfaceDns();
// One interface's settings as systemd-resolved holds them.
Result<DnsConfig> getIfaceDnsCfg(const std::string& iface);
Result<std::vector<std::string>> linuxGetIfaceDnsServers(const std::string& iface);
Result<std::vector<std::string>> linuxGetIfaceDomains(const std::string& iface);
// The DHCP settings of the default route's interface: NetworkManager first,
// then the lease file; an empty configuration when neither has any.
Result<DnsConfig> GetDns(const std::string& leaseFile = kDhclientLeaseFile);

struct DhcpDns {
  std::vector<std::string> servers;
  std::vector<std::string> domains;

  bool operator==(const DhcpDns&) const = default;
};
Result<DhcpDns> nmcliGetDnsServers(const std::string& iface);
Result<DhcpDns> dhclientGetDnsServers(const std::string& iface, const std::string& gateway,
                                      const std::string& leaseFile = kDhclientLeaseFile);

// The parsers behind the readers, for text that other programs wrote.
// "resolvectl dns IF" output: the IPv4 servers of the interface's line.
Result<std::vector<std::string>> parseGetIfaceDnsServers(std::string_view output, const std::string& iface);
// "resolvectl domain IF" output: the domains of the interface's line.
Result<std::vector<std::string>> parseGetIfaceDomains(std::string_view output, const std::string& iface);
// The outputs of "resolvectl dns" and "resolvectl domain" (one link a line)
// read for each of ifaces: the settings of every one that has name servers.
std::vector<DnsConfig> parseAllInterfaceDns(std::string_view dnsOutput, std::string_view domainOutput,
                                            const std::vector<std::string>& ifaces);
// "nmcli dev show IF" output.
Result<DhcpDns> parseNmcliDevShow(std::string_view output, const std::string& iface);
// The lease file's text: servers and domains of every lease that names the
// interface and the gateway, each once.
Result<DhcpDns> parseDhclientLeases(std::string_view text, const std::string& iface, const std::string& gateway);
// The fields of a line that parse as IPv4 addresses (also IPv4-mapped IPv6),
// dotted, in order.
std::vector<std::string> extractIPv4Addrs(std::string_view line);
// The text after the first ":", trimmed; empty without ":".
std::string getValue(std::string_view line);

// Checks of what may reach the tools: a name server (an IPv4 address, given
// back dotted) and a domain name (labels of letters, digits, '-' and '_', no
// label starting or ending with '-', at most 253 characters, an optional
// final "."; "." alone is the root). Refusals carry ErrInvalidValue.
Result<std::string> CanonicalNameserver(std::string_view server);
Result<std::string> CanonicalDomain(std::string_view domain);

}  // namespace vek::wgs

// "{Nameservers:[a b] SearchDomains:[] Domains:[~x] IfaceID: Ifname:eth0}".
template <>
struct fmt::formatter<vek::wgs::DnsConfig> : fmt::formatter<std::string_view> {
  fmt::format_context::iterator format(const vek::wgs::DnsConfig& c, fmt::format_context& ctx) const;
};
