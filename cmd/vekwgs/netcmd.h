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

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <tuple>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/errors/error.h"
#include "base/json/json.h"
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

// Every route this service adds carries this routing-protocol number, and
// every route it removes is named with it, so that a removal never takes a
// route of the host's that has the same destination.
inline constexpr const char* kRouteProto = "73";

// Where the routes that the service tunnel changed are recorded (root only,
// replaced atomically), so that a later start can undo them after a crash.
inline constexpr const char* kRouteJournalPath = "/etc/korvathvek/vekwgs/tunnel_routes";

// One route of the main table as "ip -j route show" lists it and as ip(8)
// takes it again. Every text is in canonical form.
struct RouteSpec {
  std::string type;      // empty for unicast; "blackhole", "unreachable", "prohibit", "throw"
  std::string dst;       // a CIDR: "0.0.0.0/0", "198.18.3.0/24", "::/0", "198.18.1.2/32"
  std::string gateway;   // empty when none
  std::string dev;       // empty when none
  std::string protocol;  // empty for "boot"
  std::string scope;     // empty when the kernel chooses
  std::string prefsrc;   // empty when none
  std::optional<uint32_t> metric;
  bool onlink = false;
  std::string pref;      // IPv6 router preference
  uint32_t mtu = 0;      // 0 when none
  // Set by the parser when the route holds what ip(8) could not be given
  // back from these fields (several next hops, a next-hop object, other
  // metrics). Not recorded.
  bool partial = false;

  bool operator==(const RouteSpec&) const = default;
  static constexpr auto kFields = std::make_tuple(
      json::Field("type", &RouteSpec::type, json::kOmitEmpty), json::Field("dst", &RouteSpec::dst),
      json::Field("gateway", &RouteSpec::gateway, json::kOmitEmpty),
      json::Field("dev", &RouteSpec::dev, json::kOmitEmpty),
      json::Field("protocol", &RouteSpec::protocol, json::kOmitEmpty),
      json::Field("scope", &RouteSpec::scope, json::kOmitEmpty),
      json::Field("prefsrc", &RouteSpec::prefsrc, json::kOmitEmpty),
      json::Field("metric", &RouteSpec::metric, json::kOmitEmpty),
      json::Field("onlink", &RouteSpec::onlink, json::kOmitEmpty),
      json::Field("pref", &RouteSpec::pref, json::kOmitEmpty), json::Field("mtu", &RouteSpec::mtu, json::kOmitEmpty));
};

// Reads the output of "ip -j [-6] route show" (or "route get"); family is
// AF_INET or AF_INET6 and names what "default" stands for. Every value is
// parsed strictly; a route with a value that does not parse is an error.
Result<std::vector<RouteSpec>> parseRouteList(std::string_view output, int family);
// Checks every field of a recorded route as parseRouteList does.
errors::Error validateRouteSpec(const RouteSpec& r);
// The arguments that follow "ip route replace" to make r again.
std::vector<std::string> routeArgs(const RouteSpec& r);
// The routes of the main table whose destination is exactly dst (a CIDR).
Result<std::vector<RouteSpec>> listRoutes(const std::string& dst);
// The route the kernel now takes to addr: its gateway and device.
Result<RouteSpec> routeGet(const std::string& addr);
// ip route replace <r>.
errors::Error putRouteBack(const RouteSpec& r);
// Removes the route of this service that r describes (proto-qualified).
errors::Error deleteOwnRoute(const RouteSpec& r);
// Whether the network (a CIDR) contains the address.
bool networkContains(const std::string& network, const std::string& addr);

// What each change of the record is for, as the file holds it: a route
// into the tunnel, an exclude route, the route to a name server, to a
// vantor endpoint, to a block page of the DNS filter.
inline constexpr std::string_view kRouteRoles[] = {"tunnel", "exclude", "dns", "endpoint", "block page"};

// One change of the main table made by the service tunnel.
struct RouteChange {
  std::string role;                // one of kRouteRoles
  RouteSpec route;                 // the route the service added (proto kRouteProto)
  std::optional<RouteSpec> replaced;  // the host's route that it took the place of

  bool operator==(const RouteChange&) const = default;
  static constexpr auto kFields =
      std::make_tuple(json::Field("role", &RouteChange::role), json::Field("route", &RouteChange::route),
                      json::Field("replaced", &RouteChange::replaced, json::kOmitEmpty));
};

// The record of what the service tunnel changed in the host's main routing
// table. Every change is written to the file (mode 0600, replaced
// atomically) before the route command runs, so that a crash at any step
// leaves a record that undoes it; undoing a route that was never made is
// harmless, since removals name the service's own protocol number.
// Not thread-safe: the provider's lock guards it.
class RouteJournal {
 public:
  explicit RouteJournal(std::string path = kRouteJournalPath) : path_(std::move(path)) {}

  // Reads the record a previous run left. A missing or empty file is an
  // empty record; an entry that cannot be read back is logged with the
  // reason and left out (it is then not undone), the others are kept.
  void Load();
  const std::vector<RouteChange>& Changes() const { return changes_; }

  // ip route replace <dst> dev <device>: the host's route with the same key
  // that this replaces is recorded first, to be put back by
  // RemoveDeviceRoute. A host route that could not be put back is not
  // replaced: the error says so and nothing changes.
  errors::Error AddDeviceRoute(const std::string& dst, const std::string& device, const std::string& role = "tunnel");
  // ip route delete <dst> dev <device> (ours only), then the host's route
  // that it replaced goes back. The error is the deletion's.
  errors::Error RemoveDeviceRoute(const std::string& dst, const std::string& device);
  // ip route add <dst> via <gateway>, recorded.
  errors::Error AddViaGateway(const std::string& dst, const std::string& gateway, const std::string& role);
  // ip route add <addr> dev <iface>, recorded.
  errors::Error AddLocal(const std::string& addr, const std::string& iface, const std::string& role);
  // Removes a route added by AddViaGateway or AddLocal (ours only; the
  // command runs whether recorded or not) and forgets it.
  errors::Error RemoveAdded(const std::string& dst);
  // Points a route that this service added via a gateway at another
  // gateway. A destination it did not add is left alone (error).
  errors::Error UpdateViaGateway(const std::string& dst, const std::string& gateway);
  // Whether the service added a route to dst.
  bool Added(const std::string& dst) const;
  // Undoes every recorded change, latest first, and removes the file.
  void UndoAll();

 private:
  errors::Error save();
  // Records change, then runs command; forgets the change when it fails.
  errors::Error addRecorded(RouteChange change, const std::function<errors::Error()>& command);
  std::vector<RouteChange>::iterator find(const std::string& dst, const std::string& dev);

  std::string path_;
  std::vector<RouteChange> changes_;
};

// The record's file text, and its reader (for the start-up clean-up). The
// reader is strict about each entry (a known role, a route of this service
// that ip could be given, a replaced route of the same destination) and
// leaves out, with the reason, each one that fails, never the others. Of a
// text that does not parse as a whole (cut short, a damaged entry), the
// entries that still parse are read: those before the damage and, in the
// file as the writer lays it out, those after it.
struct RouteJournalRead {
  std::vector<RouteChange> changes;
  std::vector<std::string> skipped;  // why each entry (or the text) was left out
};
std::string encodeRouteJournal(const std::vector<RouteChange>& changes);
RouteJournalRead decodeRouteJournal(std::string_view text);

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

// Reads the output of "ip route show default": the first line counts, except
// that default routes of this service (proto kRouteProto, the tunnel's own)
// are passed over: they never name the host's gateway.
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
// With a journal, the route is recorded there (and removed from it).
void configureRouteToDnsServer(const std::string& server, const GWInfo& gw, RouteJournal* journal = nullptr);
void deleteRouteToDnsServer(const std::string& server, RouteJournal* journal = nullptr);

// Hands the tunnel link's split-DNS settings to the DNS configurator. Without
// one (a caller fault), fails with "no DNS configurator".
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
