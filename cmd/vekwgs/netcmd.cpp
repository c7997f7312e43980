#include "cmd/vekwgs/netcmd.h"

#include "base/strings/strings.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>

#include <fmt/format.h>
#include <fmt/printf.h>

#include "base/context/context.h"
#include "base/exec/exec.h"
#include "base/textlog/textlog.h"
#include "cmd/vekwgs/uapi.h"

namespace vek::wgs {

const errors::Error ErrInvalidValue = errors::New("invalid value");

namespace {

constexpr std::chrono::seconds kCommandTimeout{10};
constexpr size_t kMaxConnectionLine = 64 << 10;

errors::Error invalid(std::string_view what, std::string_view value) {
  return errors::WithCause(fmt::format("invalid {} \"{}\"", what, value), ErrInvalidValue);
}

// A command ready to run, with the line that the log shows (the resolved
// program path and the arguments).
struct Command {
  std::string program;
  std::vector<std::string> args;
  std::string line;
};

Command makeCommand(const std::string& name, std::vector<std::string> args) {
  auto path = exec::LookPath(name);
  Command c{path ? *path : name, std::move(args), {}};
  c.line = c.program;
  for (const auto& a : c.args) c.line += " " + a;
  return c;
}

struct Ran {
  std::string out;  // combined output, or standard output alone
  errors::Error err;
};

Ran run(const Command& c, bool combined = true) {
  exec::Options opts;
  opts.timeout = kCommandTimeout;
  opts.combined_output = combined;
  auto r = exec::Run(context::Background(), c.program, c.args, opts);
  if (r) return {r->stdout_data, {}};
  Ran out{{}, r.error()};
  if (auto* re = out.err.As<exec::RunError>()) out.out = re->output.stdout_data;
  return out;
}

// A failure whose text is given; the command's error stays its cause.
errors::Error failure(const errors::Error& cause, std::string message) {
  return errors::WithCause(std::move(message), cause);
}

const std::string& msg(const errors::Error& e) { return e.Message(); }

using strings::Fields;
using strings::TrimSpace;

// The canonical destination (address or CIDR) or the refusal.
Result<std::string> destination(std::string_view dst) {
  auto d = CanonicalIPOrCIDR(dst);
  if (!d) return Fail(invalid("route destination", dst));
  return d;
}

Result<std::string> gatewayAddr(std::string_view gw) {
  auto g = CanonicalIP(gw);
  if (!g) return Fail(invalid("gateway", gw));
  return g;
}

// A parsed address: family and bytes.
struct Addr {
  int family = 0;
  unsigned char bytes[16] = {};
};

bool parseAddr(std::string_view text, Addr& a) {
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return false;
  std::string s(text);
  if (inet_pton(AF_INET, s.c_str(), a.bytes) == 1) {
    a.family = AF_INET;
    return true;
  }
  if (inet_pton(AF_INET6, s.c_str(), a.bytes) == 1) {
    a.family = AF_INET6;
    return true;
  }
  return false;
}

// IPv4-mapped IPv6 addresses count as IPv4.
void unmap(Addr& a) {
  static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (a.family == AF_INET6 && std::memcmp(a.bytes, prefix, 12) == 0) {
    std::memmove(a.bytes, a.bytes + 12, 4);
    a.family = AF_INET;
  }
}

bool isLoopback(Addr a) {
  unmap(a);
  if (a.family == AF_INET) return a.bytes[0] == 127;
  static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(a.bytes, one, 16) == 0;
}

// Whether the network "addr/len" contains server.
bool contains(std::string_view network, Addr server) {
  size_t slash = network.find('/');
  if (slash == std::string_view::npos) return false;
  Addr net;
  int bits = -1;
  auto bits_text = network.substr(slash + 1);
  auto [p, ec] = std::from_chars(bits_text.data(), bits_text.data() + bits_text.size(), bits);
  if (ec != std::errc() || p != bits_text.data() + bits_text.size() || !parseAddr(network.substr(0, slash), net))
    return false;
  unmap(net);
  unmap(server);
  if (net.family != server.family || bits < 0 || bits > (net.family == AF_INET ? 32 : 128)) return false;
  for (int i = 0; i < bits; ++i) {
    int byte = i / 8, bit = 7 - i % 8;
    if (((net.bytes[byte] >> bit) & 1) != ((server.bytes[byte] >> bit) & 1)) return false;
  }
  return true;
}

// The host route of a server: "/32" for IPv4, "/128" for IPv6.
std::string hostRoute(const std::string& server) {
  Addr a;
  if (parseAddr(server, a) && a.family == AF_INET6) return server + "/128";
  return server + "/32";
}

struct StartupValues {
  std::mutex mu;
  std::set<std::string> skip;
  bool resolvectl = true;
};

StartupValues& startup() {
  static StartupValues v;
  return v;
}

}  // namespace

Result<std::string> CanonicalIfaceName(std::string_view name) {
  bool ok = !name.empty() && name.size() <= 15 && name.front() != '-' && name != "." && name != "..";
  for (char c : name) {
    if (!ok) break;
    ok = std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
  }
  if (!ok) return Fail(invalid("interface name", name));
  return std::string(name);
}

Result<std::string> CanonicalIP(std::string_view addr) {
  Addr a;
  if (!parseAddr(addr, a)) return Fail(invalid("address", addr));
  char text[INET6_ADDRSTRLEN];
  inet_ntop(a.family, a.bytes, text, sizeof text);
  return std::string(text);
}

Result<std::string> CanonicalIPOrCIDR(std::string_view value) {
  if (value.find('/') == std::string_view::npos) return CanonicalIP(value);
  auto c = CanonicalCIDR(value);
  if (!c) return Fail(invalid("CIDR", value));
  return c;
}

Result<std::string> CanonicalMTU(std::string_view mtu) {
  unsigned v = 0;
  auto [p, ec] = std::from_chars(mtu.data(), mtu.data() + mtu.size(), v);
  if (mtu.empty() || mtu.size() > 5 || ec != std::errc() || p != mtu.data() + mtu.size() || v < 68 || v > 65535)
    return Fail(invalid("MTU", mtu));
  return std::to_string(v);
}

errors::Error commandExists(const std::string& name) {
  auto path = exec::LookPath(name);
  if (path) return {};
  textlog::Info("Command does not exist, cmd: %s, output: %s, err: %s", name, std::string(), msg(path.error()));
  return path.error();
}

errors::Error deviceUP(const std::string& device) {
  auto d = CanonicalIfaceName(device);
  if (!d) return d.error();
  // The service runs as root: ip runs directly.
  auto r = run(makeCommand("ip", {"link", "set", "dev", *d, "up"}));
  if (r.err) return r.err;
  textlog::Info("Interface %s status UP", *d);
  return {};
}

errors::Error ifaceUp(const std::string& device) {
  auto d = CanonicalIfaceName(device);
  if (!d) return d.error();
  auto c = makeCommand("ip", {"link", "set", "dev", *d, "up"});
  textlog::Info("set the interface status to up, device:%s cmd:%s", *d, c.line);
  auto r = run(c);
  if (r.err)
    return failure(r.err, fmt::sprintf("failed to set interface:%s status to up, err:%s, output:%s", *d, msg(r.err),
                                       r.out));
  return {};
}

errors::Error ifaceDown(const std::string& device) {
  auto d = CanonicalIfaceName(device);
  if (!d) return d.error();
  auto c = makeCommand("ip", {"link", "set", "dev", *d, "down"});
  textlog::Info("set the interface status to down, device:%s cmd:%s", *d, c.line);
  auto r = run(c);
  if (r.err)
    return failure(r.err,
                   fmt::sprintf("failed to set interface:%s status to down, err:%s, out:%s", *d, msg(r.err), r.out));
  return {};
}

errors::Error setMTU(const std::string& device, const std::string& mtu) {
  auto d = CanonicalIfaceName(device);
  if (!d) return d.error();
  auto m = CanonicalMTU(mtu);
  if (!m) return m.error();
  auto c = makeCommand("ip", {"link", "set", "dev", *d, "mtu", *m});
  textlog::Info("set the interface mtu to %s, device:%s cmd:%s", *m, *d, c.line);
  auto r = run(c);
  if (r.err)
    return failure(r.err, fmt::sprintf("failed to set interface:%s mtu:%s, err:%s, out:%s", *d, *m, msg(r.err), r.out));
  return {};
}

errors::Error flushAddress(const std::string& device) {
  auto d = CanonicalIfaceName(device);
  if (!d) return d.error();
  auto c = makeCommand("ip", {"addr", "flush", "dev", *d});
  textlog::Info("flush address: %s", c.line);
  auto r = run(c);
  if (r.err) textlog::Info("flush address failed, err: %s", msg(r.err));
  return r.err;
}

errors::Error configureAddress(const std::string& address, const std::string& device) {
  auto d = CanonicalIfaceName(device);
  if (!d) return d.error();
  auto a = CanonicalIPOrCIDR(address);
  if (!a) return invalid("address", address);
  if (auto err = flushAddress(*d)) return err;
  auto c = makeCommand("ip", {"addr", "add", *a, "dev", *d});
  textlog::Info("configure address: %s", c.line);
  auto r = run(c);
  if (r.err) {
    textlog::Error("configure ip address failed, err: %s, output: %s", msg(r.err), r.out);
    return r.err;
  }
  textlog::Info("config address %s", r.out);
  return {};
}

errors::Error addRoute(const std::string& dst, const std::string& device) {
  auto t = destination(dst);
  if (!t) return t.error();
  auto d = CanonicalIfaceName(device);
  if (!d) return d.error();
  auto c = makeCommand("ip", {"route", "replace", *t, "dev", *d});
  textlog::Info("add route: %s", c.line);
  auto r = run(c);
  if (r.err) textlog::Error("add route failed, err: %s, out: %s", msg(r.err), r.out);
  return r.err;
}

errors::Error delRoute(const std::string& dst, const std::string& device) {
  auto t = destination(dst);
  if (!t) return t.error();
  auto d = CanonicalIfaceName(device);
  if (!d) return d.error();
  auto c = makeCommand("ip", {"route", "delete", *t, "dev", *d});
  textlog::Info("del route %s", c.line);
  auto r = run(c);
  if (r.err) textlog::Warn("failed to delete route, err: %s, output: %s", msg(r.err), r.out);
  return r.err;
}

errors::Error addRouteViaGW(const std::string& dst, const std::string& gateway) {
  auto t = destination(dst);
  if (!t) return t.error();
  auto g = gatewayAddr(gateway);
  if (!g) return g.error();
  auto c = makeCommand("ip", {"route", "add", *t, "via", *g});
  textlog::Info("add route via gateway, %s", c.line);
  auto r = run(c);
  if (r.err)
    return failure(r.err, fmt::sprintf("add route via gateway failed for dst:%s, gateway:%s, err:%s, output:%s", *t,
                                       *g, msg(r.err), r.out));
  return {};
}

errors::Error delRouteViaGW(const std::string& dst) {
  auto t = destination(dst);
  if (!t) return t.error();
  auto c = makeCommand("ip", {"route", "delete", *t});
  textlog::Info("delete route via gateway, %s", c.line);
  auto r = run(c);
  if (r.err)
    return failure(r.err, fmt::sprintf("failed to delete route via gateway for dst:%s, err:%s, output:%s", *t,
                                       msg(r.err), r.out));
  return {};
}

errors::Error updateRouteViaGW(const std::string& dst, const std::string& gateway) {
  auto t = destination(dst);
  if (!t) return t.error();
  auto g = gatewayAddr(gateway);
  if (!g) return g.error();
  auto c = makeCommand("ip", {"route", "replace", *t, "via", *g});
  textlog::Info("change routes via gateway,  %s", c.line);
  auto r = run(c);
  if (r.err)
    return failure(r.err, fmt::sprintf("failed to replace gateway for route, err:%s, dst:%s, gateway:%s, output:%s",
                                       msg(r.err), *t, *g, r.out));
  return {};
}

errors::Error addLocalRoute(const std::string& address, const std::string& iface) {
  auto t = destination(address);
  if (!t) return t.error();
  auto d = CanonicalIfaceName(iface);
  if (!d) return d.error();
  auto c = makeCommand("ip", {"route", "add", *t, "dev", *d});
  textlog::Info("add local route, cmd:%s", c.line);
  auto r = run(c);
  if (r.err)
    return failure(r.err, fmt::sprintf("change gateway for host specific route failed, err:%s, output:%s", msg(r.err),
                                       r.out));
  return {};
}

Result<DefaultRoute> parseDefaultRoute(std::string_view output) {
  std::string_view line = output.substr(0, output.find('\n'));
  if (output.empty() || line.find("default") == std::string_view::npos)
    return Fail(errors::New("could not find default gateway"));
  DefaultRoute out;
  auto f = Fields(line);
  for (size_t i = 0; i + 1 < f.size(); ++i) {
    if (f[i] == "via") out.gateway = std::string(f[i + 1]);
    if (f[i] == "dev") out.device = std::string(f[i + 1]);
  }
  return out;
}

Result<DefaultRoute> defaultRoute() {
  auto c = makeCommand("ip", {"route", "show", "default"});
  auto r = run(c);
  textlog::Info("get default primary interface:%s out:%s", c.line, r.out);
  if (r.err)
    return Fail(failure(r.err, fmt::sprintf("get default primary interface failed, err:%s, out:%s", msg(r.err), r.out)));
  return parseDefaultRoute(r.out);
}

Result<std::string> parseConnectionName(std::string_view output, const std::string& device) {
  if (output.empty()) return Fail(errors::New("empty output"));
  bool header = true;
  while (!output.empty()) {
    size_t nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    output.remove_prefix(nl == std::string_view::npos ? output.size() : nl + 1);
    if (line.size() > kMaxConnectionLine) return Fail(errors::New("connection list: line too long"));
    if (header) {
      header = false;
      continue;
    }
    auto f = Fields(line);
    if (f.size() < 2 || f.back() != device) continue;
    // The name is everything before the device column; it may itself
    // contain blanks or the device name ("ethernet-enp0s3").
    std::string_view rest = TrimSpace(line);
    rest.remove_suffix(f.back().size());
    return std::string(TrimSpace(rest));
  }
  return Fail(errors::New("could not find connection name"));
}

Result<std::string> getConnectionName(const std::string& device) {
  auto c = makeCommand("nmcli", {"--field", "NAME,DEVICE", "connection", "show", "--active"});
  auto r = run(c, false);
  // The text is what nmcli wrote; the run's own error when it wrote nothing
  // (it could not be started, say).
  if (r.err) return Fail(failure(r.err, r.out.empty() ? msg(r.err) : r.out));
  return parseConnectionName(r.out, device);
}

errors::Error deleteLink(const std::string& device) {
  auto d = CanonicalIfaceName(device);
  if (!d) return d.error();
  auto r = run(makeCommand("ip", {"link", "del", "dev", *d}));
  if (r.err) return failure(r.err, fmt::sprintf("failed to delete interface:%s, err:%s, out:%s", *d, msg(r.err), r.out));
  return {};
}

bool linkExists(const std::string& name) { return if_nametoindex(name.c_str()) != 0; }

bool isIfaceUp(const std::string& name) {
  if (if_nametoindex(name.c_str()) == 0) {
    textlog::Warn("failed to find interface %s: %s", name, std::string(std::strerror(errno)));
    return false;
  }
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    textlog::Warn("failed to find interface %s: %s", name, std::string(std::strerror(errno)));
    return false;
  }
  bool up = false;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_name != nullptr && name == i->ifa_name) {
      up = (i->ifa_flags & IFF_UP) != 0;
      break;
    }
  }
  freeifaddrs(list);
  return up;
}

Result<std::vector<std::string>> getInterfaceAddr(const std::string& name) {
  if (if_nametoindex(name.c_str()) == 0) {
    auto err = errors::Errorf("no such network interface \"{}\"", name);
    textlog::Warn("failed to find interface %s: %s", name, msg(err));
    return Fail(err);
  }
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    auto err = errors::Errorf("getifaddrs: {}", std::strerror(errno));
    textlog::Warn("failed to get the address of interface %s: %s", name, msg(err));
    return Fail(err);
  }
  std::vector<std::string> out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_name == nullptr || name != i->ifa_name || i->ifa_addr == nullptr || i->ifa_netmask == nullptr) continue;
    Addr a, m;
    if (i->ifa_addr->sa_family == AF_INET) {
      a.family = m.family = AF_INET;
      std::memcpy(a.bytes, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
      std::memcpy(m.bytes, &reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr, 4);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      a.family = m.family = AF_INET6;
      std::memcpy(a.bytes, &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, 16);
      std::memcpy(m.bytes, &reinterpret_cast<sockaddr_in6*>(i->ifa_netmask)->sin6_addr, 16);
    } else {
      continue;
    }
    int bits = 0;
    for (int b = 0; b < (a.family == AF_INET ? 4 : 16); ++b) bits += __builtin_popcount(m.bytes[b]);
    bool mapped = a.family == AF_INET6;
    unmap(a);
    if (a.family != AF_INET || isLoopback(a)) continue;
    if (mapped) bits = bits > 96 ? bits - 96 : 0;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, a.bytes, text, sizeof text);
    out.push_back(fmt::format("{}/{}", text, bits));
  }
  freeifaddrs(list);
  return out;
}

Result<GWInfo> getGWInfo() {
  auto dr = defaultRoute();
  if (!dr) return Fail(dr.error());
  auto addrs = getInterfaceAddr(dr->device);
  if (!addrs) return Fail(addrs.error());
  return GWInfo{dr->gateway, dr->device, std::move(*addrs)};
}

Result<std::string> GetPrimaryInterface() {
  auto dr = defaultRoute();
  if (!dr) return Fail(dr.error());
  if (dr->device.empty()) return Fail(errors::New("no primary interface found"));
  return dr->device;
}

bool isRouteForDnsServerRequired(const std::string& server) {
  Addr a;
  if (!parseAddr(server, a)) return false;
  if (isLoopback(a)) {
    textlog::Info("dns server is loopback ip:%s", server);
    return false;
  }
  return true;
}

RouteAction deriveRouteActionToDnsServer(const std::string& server, const std::vector<std::string>& gwNetworks,
                                         const std::string& gwAddress) {
  if (!isRouteForDnsServerRequired(server)) {
    textlog::Info("skip the route for dns server:%s", server);
    return kRouteSkip;
  }
  if (server == gwAddress) {
    textlog::Info("gateway and dns server are same:%s", server);
    return kRouteGw;
  }
  Addr a;
  parseAddr(server, a);
  for (const auto& network : gwNetworks) {
    if (contains(network, a)) {
      textlog::Info("dns server:%s is in the same subnet as the primary interface:%s", server,
                    network.substr(0, network.find('/')));
      return kRouteLocal;
    }
  }
  return kRouteGw;
}

void configureRouteToDnsServer(const std::string& server, const GWInfo& gw) {
  textlog::Info("configure route for remote dns server, %s", server);
  RouteAction action = deriveRouteActionToDnsServer(server, gw.ifAddrs, gw.ip);
  if (action == kRouteLocal) {
    if (auto err = addLocalRoute(server, gw.ifIndex)) {
      textlog::Error("failed to configure local route for dns server:%s, gateway:%s,  err:%s", server,
                     fmt::format("{}", gw), msg(err));
      return;
    }
    textlog::Info("configure local route for dns server, %s", server);
  } else if (action == kRouteGw) {
    if (auto err = addRouteViaGW(hostRoute(server), gw.ip)) {
      textlog::Error("failed to configure route via gateway for dns server:%s, gateway:%s, err:%s", server,
                     fmt::format("{}", gw), msg(err));
      return;
    }
    textlog::Info("configure route through gateway for remote dns server, %s", server);
  }
}

void deleteRouteToDnsServer(const std::string& server) {
  if (!isRouteForDnsServerRequired(server)) {
    textlog::Info("skip route deletion to dns server on loopback interface");
    return;
  }
  if (auto err = delRouteViaGW(hostRoute(server)))
    textlog::Error("failed to delete exclude route for primary dns server:%s, err:%s", server, msg(err));
}

errors::Error addDomainSpecificDNS(const servicetunnel::EndUserServiceTunnelConfig& cfg, const std::string& device,
                                   const LinuxAddDomainFn& linuxAddDomain) {
  std::vector<std::string> servers, routing, search;
  bool public_domains = false;
  auto append = [](std::vector<std::string>& to, const servicetunnel::TextList& from) {
    if (from) to.insert(to.end(), from->begin(), from->end());
  };
  if (cfg.Vantors) {
    for (const auto& v : *cfg.Vantors) {
      servers.push_back(v.TunnelIPAddress);
      append(routing, v.Domains);
      if (v.PublicDomains) {
        append(routing, v.PublicDomains->Include);
        append(routing, v.PublicDomains->Exclude);
      }
      public_domains = public_domains || servicetunnel::HasPublicDomains(v);
    }
  }
  // Public domains go through the local DNS proxy, which then answers for
  // every vantor.
  if (public_domains) servers = {"127.0.0.5"};
  if (cfg.EnduserConfig.NameResolution) search = cfg.EnduserConfig.NameResolution->DNSSearchDomains;
  errors::Error err = linuxAddDomain ? linuxAddDomain(device, servers, routing, search)
                                     : errors::New("split DNS is not available");
  if (err) textlog::Error("failed in DNS configuration, err:%s", msg(err));
  return err;
}

errors::Error osSpecificInit(const std::string& device) {
  bool found = !commandExists("resolvectl");
  auto& v = startup();
  std::lock_guard lock(v.mu);
  v.skip = {device, "lo"};
  v.resolvectl = found;
  return {};
}

std::set<std::string> skipInterfaces() {
  auto& v = startup();
  std::lock_guard lock(v.mu);
  return v.skip;
}

bool resolvectlExists() {
  auto& v = startup();
  std::lock_guard lock(v.mu);
  return v.resolvectl;
}

}  // namespace vek::wgs

fmt::format_context::iterator fmt::formatter<vek::wgs::GWInfo>::format(const vek::wgs::GWInfo& gw,
                                                                       fmt::format_context& ctx) const {
  std::string s = fmt::format("{{ip:{} ifIndex:{} ifAddrs:[{}]}}", gw.ip, gw.ifIndex, fmt::join(gw.ifAddrs, " "));
  return fmt::formatter<std::string_view>::format(s, ctx);
}
