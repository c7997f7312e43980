// Host network commands of the tunnel service: every change to the host's
// links, addresses and routes goes through ip(8), run through exec::Run with
// an argument vector and a time limit; the NetworkManager connection name
// comes from nmcli. Values that reach a command are parsed strictly first and
// passed in canonical form; a value that does not parse is refused (cause
// ErrInvalidValue) before anything runs.
//
// The functions hold no state except the two start-up values recorded by
// osSpecificInit. Callers hold the provider's lock (or run at start-up).
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/errors/error.h"
#include "common/servicetunnel/servicetunnel.h"

namespace vek::wgs {

// The cause of every refusal of a value that does not parse (interface name,
// address, CIDR, MTU).
extern const errors::Error ErrInvalidValue;

// The default gateway.
struct GWInfo {
  std::string ip;                    // the gateway's address; empty when the default route names none
  std::string ifIndex;               // the NAME of the default route's interface
  std::vector<std::string> ifAddrs;  // its IPv4 addresses with prefix, "198.18.0.2/24", in order

  bool operator==(const GWInfo&) const = default;
};

using RouteAction = std::string;
inline const RouteAction kRouteSkip = "skip";
inline const RouteAction kRouteLocal = "local";
inline const RouteAction kRouteGw = "gw";

// The device and gateway of the first default route (either may be empty).
struct DefaultRoute {
  std::string device;
  std::string gateway;

  bool operator==(const DefaultRoute&) const = default;
};

// The Linux DNS configurator: sets the link's DNS servers, routing domains and
// search domains.
using LinuxAddDomainFn =
    std::function<errors::Error(const std::string& device, const std::vector<std::string>& servers,
                                const std::vector<std::string>& routingDomains,
                                const std::vector<std::string>& searchDomains)>;

// Strict parsers; each returns the canonical text or an error with cause
// ErrInvalidValue.
// An interface name: 1-15 characters of letters, digits, '_', '-' and '.',
// not starting with '-', not "." or "..".
Result<std::string> CanonicalIfaceName(std::string_view name);
// A plain IPv4 or IPv6 address, "198.18.0.1", "2001:db8::1".
Result<std::string> CanonicalIP(std::string_view addr);
// A plain address or a CIDR (address with prefix length).
Result<std::string> CanonicalIPOrCIDR(std::string_view value);
// A decimal MTU 68..65535.
Result<std::string> CanonicalMTU(std::string_view mtu);

// Looks name up on the tool search path; a missing program is logged
// ("Command does not exist, ...") and its error returned.
errors::Error commandExists(const std::string& name);

errors::Error deviceUP(const std::string& device);
errors::Error ifaceUp(const std::string& device);
errors::Error ifaceDown(const std::string& device);
errors::Error setMTU(const std::string& device, const std::string& mtu);
// Deletes the link (ip link del dev <device>).
errors::Error deleteLink(const std::string& device);
// Whether a link of that name exists (no command runs).
bool linkExists(const std::string& name);
errors::Error flushAddress(const std::string& device);
// Flushes the device's addresses, then adds address (plain or with prefix).
errors::Error configureAddress(const std::string& address, const std::string& device);
// dst: an address or a CIDR.
errors::Error addRoute(const std::string& dst, const std::string& device);
errors::Error delRoute(const std::string& dst, const std::string& device);
errors::Error addRouteViaGW(const std::string& dst, const std::string& gateway);
errors::Error delRouteViaGW(const std::string& dst);
errors::Error updateRouteViaGW(const std::string& dst, const std::string& gateway);
errors::Error addLocalRoute(const std::string& address, const std::string& iface);

// Reads the output of "ip route show default": only the first line counts.
Result<DefaultRoute> parseDefaultRoute(std::string_view output);
Result<DefaultRoute> defaultRoute();

// Reads the output of "nmcli --field NAME,DEVICE connection show --active".
Result<std::string> parseConnectionName(std::string_view output, const std::string& device);
Result<std::string> getConnectionName(const std::string& device);

// The interface's up flag; a missing interface gives false (and a warning).
bool isIfaceUp(const std::string& name);
// The interface's IPv4 addresses with prefix, loopback excluded, in order.
Result<std::vector<std::string>> getInterfaceAddr(const std::string& name);
Result<GWInfo> getGWInfo();
Result<std::string> GetPrimaryInterface();

// DNS-server routes: keep the host's name servers reachable outside the
// tunnel.
bool isRouteForDnsServerRequired(const std::string& server);
RouteAction deriveRouteActionToDnsServer(const std::string& server, const std::vector<std::string>& gwNetworks,
                                         const std::string& gwAddress);
void configureRouteToDnsServer(const std::string& server, const GWInfo& gw);
void deleteRouteToDnsServer(const std::string& server);

// Hands the tunnel link's split-DNS settings to the DNS configurator. Without
// one, fails with "split DNS is not available".
errors::Error addDomainSpecificDNS(const servicetunnel::EndUserServiceTunnelConfig& cfg, const std::string& device,
                                   const LinuxAddDomainFn& linuxAddDomain = {});

// Records the start-up values: the skip set {device, "lo"} and whether
// resolvectl exists. Always succeeds.
errors::Error osSpecificInit(const std::string& device);
// The interfaces the host-DNS code skips; empty before osSpecificInit.
std::set<std::string> skipInterfaces();
// Whether resolvectl was found; true until osSpecificInit finds it missing.
bool resolvectlExists();

}  // namespace vek::wgs

// "{ip:198.18.0.1 ifIndex:eth0 ifAddrs:[198.18.0.2/24]}", the form of "%+v".
template <>
struct fmt::formatter<vek::wgs::GWInfo> : fmt::formatter<std::string_view> {
  fmt::format_context::iterator format(const vek::wgs::GWInfo& gw, fmt::format_context& ctx) const;
};
