/*
 * Changes and reads the host's links, addresses and routes by running ip and nmcli, and keeps a
 * record on disk of route changes so that they can be undone. Values bound for a command are made
 * canonical or refused, makeCommand builds the argument vector, run executes it under a time
 * limit, and parsers read the output. Routes laid here carry the protocol tag kRouteProto, by
 * which deletion tells them from the host's own. RouteJournal records a change, then makes it, and
 * UndoAll walks the record backwards. Load must come first to undo what an earlier run left.
 */
#include "cmd/vekwgs/netcmd.h"

#include "base/strings/strings.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>

#include <fmt/format.h>
#include <fmt/printf.h>

#include "base/context/context.h"
#include "base/fileutil/fileutil.h"
#include "base/exec/exec.h"
#include "base/textlog/textlog.h"
#include "cmd/vekwgs/uapi.h"

namespace vek::wgs {

// The cause carried by refusals, by which a caller can tell a value that was refused from a
// command that ran and failed.
const errors::Error ErrInvalidValue = errors::New("invalid value");

namespace {

// The limit holds for one command, so a function that runs two, such as configureAddress with its
// flush and its add, can take up to 20 seconds.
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

// A program that is not found keeps its bare name, so the failure shows up when run tries to start
// it and callers have one place to handle errors. The line is for the log and is not executed, so
// blanks inside an argument do no harm there.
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

// Gives back output even when the command failed, because callers put it into their error text.
// Parsers of JSON or tables pass combined = false, so that a warning on standard error cannot get
// between the data.
Ran run(const Command& c, bool combined = true) {
  exec::Options opts;
  opts.timeout = kCommandTimeout;
  opts.combined_output = combined;
  auto r = exec::Run(context::Background(), c.program, c.args, opts);
  if (r) return {r->stdout_data, {}};
  Ran out{{}, r.error()};
  // An error of another kind carries no output, and out stays empty then.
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

// Takes a plain address and refuses a CIDR, unlike destination, because "via" names one next hop.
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

// Tries IPv4 before IPv6 and fills a in network byte order: 4 bytes for IPv4, 16 for IPv6. The
// text is copied because inet_pton needs a terminating zero, which a string_view does not promise.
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
    // The IPv4 address sits in bytes 12 to 15 and moves to the front. The bytes after the first 4
    // keep their old content, so code that reads an AF_INET address must stop at byte 4.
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
  // The prefix length has to fill the rest of the text: "24x" stops early at the x and is refused.
  if (ec != std::errc() || p != bits_text.data() + bits_text.size() || !parseAddr(network.substr(0, slash), net))
    return false;
  // Both sides are unmapped before the families are compared, so a mapped server can match an IPv4
  // network. The length is checked against the family after that step: a mapped network written
  // with /120 is over 32 and matches nothing.
  unmap(net);
  unmap(server);
  if (net.family != server.family || bits < 0 || bits > (net.family == AF_INET ? 32 : 128)) return false;
  for (int i = 0; i < bits; ++i) {
    // Bits are counted from the most significant one: i = 10 is byte 1, bit 5. A length of 0 skips
    // the loop and contains every address of the family.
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

// Whether a line of "ip route show" is a route of this service.
bool isOwnRoute(std::string_view line) {
  // Looks for the two neighbouring fields "proto" and kRouteProto, so the tag's text in another
  // place, such as a device name, does not count.
  auto f = Fields(line);
  for (size_t i = 0; i + 1 < f.size(); ++i)
    if (f[i] == "proto" && f[i + 1] == kRouteProto) return true;
  return false;
}

// Written by osSpecificInit and read from other functions under mu. Until then the skip set is
// empty and resolvectl is taken to exist.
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

// The limit of 15 is the kernel's: its name buffer has 16 bytes with the terminating zero. A
// leading '-' is refused because ip would take such a name for an option.
Result<std::string> CanonicalIfaceName(std::string_view name) {
  bool ok = !name.empty() && name.size() <= 15 && name.front() != '-' && name != "." && name != "..";
  for (char c : name) {
    if (!ok) break;
    ok = std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
  }
  if (!ok) return Fail(invalid("interface name", name));
  return std::string(name);
}

// Text goes to bytes and back, so different spellings of one address come out the same and can be
// compared as strings, as the journal does.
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

// The number is printed anew, so "01500" becomes "1500". Parsing into an unsigned value refuses a
// sign, and the upper bound 65535 is why five characters are enough.
Result<std::string> CanonicalMTU(std::string_view mtu) {
  unsigned v = 0;
  auto [p, ec] = std::from_chars(mtu.data(), mtu.data() + mtu.size(), v);
  if (mtu.empty() || mtu.size() > 5 || ec != std::errc() || p != mtu.data() + mtu.size() || v < 68 || v > 65535)
    return Fail(invalid("MTU", mtu));
  return std::to_string(v);
}

// An empty error means that the command was found, so a caller tests for it with "!", as
// osSpecificInit does.
errors::Error commandExists(const std::string& name) {
  auto path = exec::LookPath(name);
  if (path) return {};
  textlog::Info("Command does not exist, cmd: %s, output: %s, err: %s", name, std::string(), msg(path.error()));
  return path.error();
}

// Runs the same command as ifaceUp but returns the command's own error, without adding the device
// and the output to its text.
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

// Returns the failure as well as logging it, because configureAddress must not go on after it.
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
  // The old addresses go first, so the interface ends up with this one address rather than with
  // one more. When the flush fails nothing is added.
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
  // "replace" succeeds whether or not a route with the same destination and metric exists, so a
  // repeated call does no harm. It also takes the place of a host route with that key, which is
  // why RouteJournal::AddDeviceRoute looks for one beforehand.
  auto c = makeCommand("ip", {"route", "replace", *t, "dev", *d, "proto", kRouteProto});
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
  // Naming the protocol restricts the match: a host route to the same destination through the same
  // device has another protocol and stays.
  auto c = makeCommand("ip", {"route", "delete", *t, "dev", *d, "proto", kRouteProto});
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
  // "add" fails where "replace" would overwrite, so a route that already exists with this
  // destination and metric is kept and the caller gets the error.
  auto c = makeCommand("ip", {"route", "add", *t, "via", *g, "proto", kRouteProto});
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
  // Neither the gateway nor the device is named, so this takes a route to the destination by its
  // protocol tag, whichever gateway it was added with.
  auto c = makeCommand("ip", {"route", "delete", *t, "proto", kRouteProto});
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
  // "replace" switches the gateway in one step, with no moment in which the destination has no
  // route.
  auto c = makeCommand("ip", {"route", "replace", *t, "via", *g, "proto", kRouteProto});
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
  // With no "via" the destination is reached directly on the link. A plain address is passed on
  // without a prefix length, which ip reads as a host route.
  auto c = makeCommand("ip", {"route", "add", *t, "dev", *d, "proto", kRouteProto});
  textlog::Info("add local route, cmd:%s", c.line);
  auto r = run(c);
  if (r.err)
    return failure(r.err, fmt::sprintf("change gateway for host specific route failed, err:%s, output:%s", msg(r.err),
                                       r.out));
  return {};
}

Result<DefaultRoute> parseDefaultRoute(std::string_view output) {
  std::string_view line = output.substr(0, output.find('\n'));
  // The tunnel's own default route (include 0.0.0.0/0) is no gateway of
  // the host's: the next line decides.
  while (isOwnRoute(line) && line.size() < output.size()) {
    // The size check in the loop condition proves that a newline follows the line, so removing one
    // character more stays within the text.
    output.remove_prefix(line.size() + 1);
    line = output.substr(0, output.find('\n'));
  }
  if (output.empty() || isOwnRoute(line) || line.find("default") == std::string_view::npos)
    return Fail(errors::New("could not find default gateway"));
  DefaultRoute out;
  auto f = Fields(line);
  // Stops one field early so that f[i + 1] exists. The line "default via G dev eth0 metric 100"
  // gives gateway G and device eth0. A route without "via", as on a point-to-point link, leaves
  // the gateway empty and is still a success.
  for (size_t i = 0; i + 1 < f.size(); ++i) {
    if (f[i] == "via") out.gateway = std::string(f[i + 1]);
    if (f[i] == "dev") out.device = std::string(f[i + 1]);
  }
  return out;
}

Result<DefaultRoute> defaultRoute() {
  auto c = makeCommand("ip", {"route", "show", "default"});
  auto r = run(c);
  // Logged before the error is looked at, so the output is in the log for a failed run too.
  textlog::Info("get default primary interface:%s out:%s", c.line, r.out);
  if (r.err)
    return Fail(failure(r.err, fmt::sprintf("get default primary interface failed, err:%s, out:%s", msg(r.err), r.out)));
  return parseDefaultRoute(r.out);
}

// Reads the NAME and DEVICE table by its last column: for eth0 the row "Wired connection 1  eth0"
// gives "Wired connection 1". The first line is dropped as the heading, so a list with a heading
// alone ends in the "could not find" error.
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
    // Two fields are needed at least, or a row that holds just the device would give an empty
    // name.
    if (f.size() < 2 || f.back() != device) continue;
    // The name is everything before the device column; it may itself
    // contain blanks or the device name ("ethernet-enp0s3").
    std::string_view rest = TrimSpace(line);
    // The trimmed row ends exactly with the device field, so cutting that many characters removes
    // the column and leaves blanks inside the name as they were.
    rest.remove_suffix(f.back().size());
    return std::string(TrimSpace(rest));
  }
  return Fail(errors::New("could not find connection name"));
}

Result<std::string> getConnectionName(const std::string& device) {
  // The device is not an argument here. It is just compared with the output, so it needs no check
  // before the command runs.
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

// Asks the kernel directly instead of running ip; index 0 means that no interface has the name.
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
      // The flags belong to the interface and are the same in each of its entries, so the first
      // one decides.
      up = (i->ifa_flags & IFF_UP) != 0;
      break;
    }
  }
  freeifaddrs(list);
  return up;
}

// Gives the IPv4 addresses as "address/length" and leaves out loopback and real IPv6 ones. An
// interface that exists without such an address gives an empty list, not an error.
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
    // getifaddrs also lists entries without an address or netmask, and the reads below would
    // dereference null for them.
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
    // The first 96 bits of a mapped address are the fixed prefix, so /120 becomes /24. A length of
    // 96 or less covers no IPv4 bit and becomes 0.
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
  // The second field, ifIndex, holds the device's name and not a number, and the route functions
  // take it as their device. A default route without a device does not get here, because no
  // interface has an empty name.
  return GWInfo{dr->gateway, dr->device, std::move(*addrs)};
}

Result<std::string> GetPrimaryInterface() {
  auto dr = defaultRoute();
  if (!dr) return Fail(dr.error());
  if (dr->device.empty()) return Fail(errors::New("no primary interface found"));
  return dr->device;
}

// False for loopback and also for text that is no address, so callers can parse a server that
// passed without checking again.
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
  // Compared as text and before the subnets: the gateway usually lies in one of them and would
  // otherwise come out as kRouteLocal.
  if (server == gwAddress) {
    textlog::Info("gateway and dns server are same:%s", server);
    return kRouteGw;
  }
  Addr a;
  // The result can be ignored, since isRouteForDnsServerRequired has already parsed the same text.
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

// With a journal the route is recorded and UndoAll can remove it; with null the plain command runs
// and no record is left. Failures are logged and not returned, so callers cannot tell whether the
// route is there. kRouteSkip does nothing.
void configureRouteToDnsServer(const std::string& server, const GWInfo& gw, RouteJournal* journal) {
  textlog::Info("configure route for remote dns server, %s", server);
  RouteAction action = deriveRouteActionToDnsServer(server, gw.ifAddrs, gw.ip);
  if (action == kRouteLocal) {
    if (auto err = journal ? journal->AddLocal(server, gw.ifIndex, "dns") : addLocalRoute(server, gw.ifIndex)) {
      textlog::Error("failed to configure local route for dns server:%s, gateway:%s,  err:%s", server,
                     fmt::format("{}", gw), msg(err));
      return;
    }
    textlog::Info("configure local route for dns server, %s", server);
  } else if (action == kRouteGw) {
    if (auto err = journal ? journal->AddViaGateway(hostRoute(server), gw.ip, "dns") : addRouteViaGW(hostRoute(server), gw.ip)) {
      textlog::Error("failed to configure route via gateway for dns server:%s, gateway:%s, err:%s", server,
                     fmt::format("{}", gw), msg(err));
      return;
    }
    textlog::Info("configure route through gateway for remote dns server, %s", server);
  }
}

// Makes the same check as the adding side, so no deletion is tried for a server that was given no
// route. The journal is asked by the /32 or /128 form, the form in which it records destinations.
void deleteRouteToDnsServer(const std::string& server, RouteJournal* journal) {
  if (!isRouteForDnsServerRequired(server)) {
    textlog::Info("skip route deletion to dns server on loopback interface");
    return;
  }
  if (auto err = journal ? journal->RemoveAdded(hostRoute(server)) : delRouteViaGW(hostRoute(server)))
    textlog::Error("failed to delete exclude route for primary dns server:%s, err:%s", server, msg(err));
}

// Gathers the servers and domains of all vantors into one setting for the device and hands it to
// linuxAddDomain. That callback takes device, servers, routing domains, search domains, in this
// order, while the function of the same name in host_resolver.h starts with the routing domains
// and ends with the interface. An empty callback is reported as an error.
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
        // Excluded names become routing domains just like the included ones, so questions for
        // either kind go to the servers set here.
        append(routing, v.PublicDomains->Exclude);
      }
      // One vantor with public domains is enough to replace the whole server list below, including
      // the addresses of vantors that have none.
      public_domains = public_domains || servicetunnel::HasPublicDomains(v);
    }
  }
  // Public domains go through the local DNS proxy, which then answers for
  // every vantor.
  if (public_domains) servers = {"127.0.0.5"};
  if (cfg.EnduserConfig.NameResolution) search = cfg.EnduserConfig.NameResolution->DNSSearchDomains;
  errors::Error err = linuxAddDomain ? linuxAddDomain(device, servers, routing, search)
                                     : errors::New("no DNS configurator");
  if (err) textlog::Error("failed in DNS configuration, err:%s", msg(err));
  return err;
}

errors::Error osSpecificInit(const std::string& device) {
  // Searched for before the lock is taken, so readers of the start-up values do not wait for it.
  bool found = !commandExists("resolvectl");
  auto& v = startup();
  std::lock_guard lock(v.mu);
  // Assigned as a whole, so a later call with another device drops the earlier one from the set.
  v.skip = {device, "lo"};
  v.resolvectl = found;
  return {};
}

std::set<std::string> skipInterfaces() {
  auto& v = startup();
  std::lock_guard lock(v.mu);
  // Returns a copy, which the caller can walk without the lock.
  return v.skip;
}

bool resolvectlExists() {
  auto& v = startup();
  std::lock_guard lock(v.mu);
  return v.resolvectl;
}


// ---- Routes of the main table, as ip(8) lists them ----

namespace {

// The metric that the kernel gives an IPv6 route when none is named, and that ip then lists. IPv4
// routes without a metric are listed with none.
constexpr const char* kIPv6DefaultMetric = "1024";

// Looks at the part before the slash, so it takes addresses and CIDRs alike. Text that is no
// address, "default" included, gives 0.
int familyOf(const std::string& cidr) {
  Addr a;
  return parseAddr(cidr.substr(0, cidr.find('/')), a) ? a.family : 0;
}

// A destination as a CIDR: a plain address gets its full prefix length.
Result<std::string> asCIDR(std::string_view dst, int family) {
  // "default" does not tell its family, so the caller's decides; anything but AF_INET6 gives the
  // IPv4 form.
  if (dst == "default") return std::string(family == AF_INET6 ? "::/0" : "0.0.0.0/0");
  auto d = destination(dst);
  if (!d) return d;
  if (d->find('/') == std::string::npos) return hostRoute(*d);
  return d;
}

// A word of ip's tables (protocol, scope): a name of letters, digits, '_'
// and '-' that starts with a letter, or a number 0-255.
bool tableWord(std::string_view w) {
  if (w.empty() || w.size() > 32) return false;
  if (std::isdigit(static_cast<unsigned char>(w[0]))) {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
    return ec == std::errc() && p == w.data() + w.size() && v <= 255;
  }
  if (!std::isalpha(static_cast<unsigned char>(w[0]))) return false;
  for (char c : w)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
  return true;
}

bool knownType(std::string_view t) {
  return t.empty() || t == "blackhole" || t == "unreachable" || t == "prohibit" || t == "throw";
}

errors::Error badRoute(std::string_view what, std::string_view value) {
  return errors::WithCause(fmt::format("route: invalid {} \"{}\"", what, value), ErrInvalidValue);
}

// The listing of one family for dst.
std::vector<std::string> familyArgs(int family, std::vector<std::string> rest) {
  // The family is an option of ip itself and has to stand before "route". A family of 0 is listed
  // as IPv4.
  rest.insert(rest.begin(), family == AF_INET6 ? "-6" : "-4");
  return rest;
}

}  // namespace

// Guards what putRouteBack and deleteOwnRoute hand to ip, since a RouteSpec may come from the
// record on disk. Addresses must already be in canonical form, not merely parse, because the
// journal compares destinations as text. Empty fields and an mtu of 0 mean "not set" and pass, but
// the destination is required.
errors::Error validateRouteSpec(const RouteSpec& r) {
  if (!knownType(r.type)) return badRoute("type", r.type);
  auto d = CanonicalCIDR(r.dst);
  if (!d || *d != r.dst) return badRoute("destination", r.dst);
  if (!r.gateway.empty()) {
    auto g = CanonicalIP(r.gateway);
    if (!g || *g != r.gateway) return badRoute("gateway", r.gateway);
  }
  if (!r.dev.empty() && !CanonicalIfaceName(r.dev)) return badRoute("device", r.dev);
  if (!r.protocol.empty() && !tableWord(r.protocol)) return badRoute("protocol", r.protocol);
  if (!r.scope.empty() && !tableWord(r.scope)) return badRoute("scope", r.scope);
  if (!r.prefsrc.empty()) {
    auto a = CanonicalIP(r.prefsrc);
    if (!a || *a != r.prefsrc) return badRoute("source", r.prefsrc);
  }
  if (!r.pref.empty() && r.pref != "low" && r.pref != "medium" && r.pref != "high") return badRoute("pref", r.pref);
  if (r.mtu != 0 && (r.mtu < 68 || r.mtu > 65535)) return badRoute("mtu", std::to_string(r.mtu));
  return {};
}

// Turns ip's JSON listing into RouteSpecs. Malformed values fail the whole list, while an
// attribute that a RouteSpec cannot hold sets partial on its route and reading goes on.
// AddDeviceRoute refuses to replace a partial route, because it could not be put back as it was.
Result<std::vector<RouteSpec>> parseRouteList(std::string_view output, int family) {
  std::vector<RouteSpec> out;
  // Without any route ip may print nothing at all, which is an empty list and not a parse error.
  if (TrimSpace(output).empty()) return out;
  auto doc = json::Parse(output);
  if (!doc) return Fail(errors::Errorf("route list: {}", doc.error()));
  if (!doc->is_array()) return Fail(errors::New("route list: not a list"));
  auto text = [](const json::Value& v, std::string_view key) -> Result<std::string> {
    if (!v.is_string()) return Fail(badRoute(key, v.dump()));
    return v.get<std::string>();
  };
  for (const auto& item : *doc) {
    if (!item.is_object()) return Fail(errors::New("route list: an entry is not an object"));
    RouteSpec r;
    for (const auto& [key, v] : item.items()) {
      if (key == "type" || key == "dst" || key == "gateway" || key == "dev" || key == "protocol" || key == "scope" ||
          key == "prefsrc" || key == "pref") {
        auto t = text(v, key);
        if (!t) return Fail(t.error());
        if (key == "type") {
          // "unicast" is the default type and is stored as empty, so routeArgs writes no type for
          // it. Other words outside knownType, such as "local", are accepted but mark the route
          // partial.
          r.type = *t == "unicast" ? "" : *t;
          if (!knownType(r.type)) r.partial = true;
          if (!tableWord(*t)) return Fail(badRoute("type", *t));
        } else if (key == "dst") {
          auto d = asCIDR(*t, family);
          if (!d) return Fail(badRoute("destination", *t));
          r.dst = *d;
        } else if (key == "gateway" || key == "prefsrc") {
          auto a = CanonicalIP(*t);
          if (!a) return Fail(badRoute(key, *t));
          (key == "gateway" ? r.gateway : r.prefsrc) = *a;
        } else if (key == "dev") {
          auto d = CanonicalIfaceName(*t);
          if (!d) return Fail(badRoute("device", *t));
          r.dev = *d;
        } else if (key == "protocol" || key == "scope") {
          if (!tableWord(*t)) return Fail(badRoute(key, *t));
          // "boot" is the protocol that ip sets when none is named, so it is stored as empty and
          // the route gets it again when it is put back.
          if (key == "scope") r.scope = *t;
          else r.protocol = *t == "boot" ? "" : *t;
        } else if (*t == "low" || *t == "medium" || *t == "high") {
          r.pref = *t;
        } else {
          r.partial = true;  // a preference ip prints as a number
        }
      } else if (key == "metric") {
        // The range is checked on 64 bits before the cast; a larger value would otherwise wrap to
        // another metric.
        if (!v.is_number_integer() || v.get<int64_t>() < 0 || v.get<int64_t>() > int64_t{UINT32_MAX})
          return Fail(badRoute("metric", v.dump()));
        r.metric = static_cast<uint32_t>(v.get<int64_t>());
      } else if (key == "flags") {
        if (!v.is_array()) return Fail(badRoute("flags", v.dump()));
        for (const auto& f : v) {
          if (!f.is_string()) return Fail(badRoute("flags", v.dump()));
          // The others ("linkdown", "offload", ...) tell a state, not
          // something to give back.
          if (f.get<std::string>() == "onlink") r.onlink = true;
        }
      } else if (key == "metrics") {
        if (!v.is_array()) return Fail(badRoute("metrics", v.dump()));
        for (const auto& m : v) {
          if (!m.is_object()) return Fail(badRoute("metrics", v.dump()));
          for (const auto& [mk, mv] : m.items()) {
            // An mtu outside 68 to 65535 counts as an attribute that cannot be given back, just
            // like the other metrics.
            if (mk == "mtu" && mv.is_number_integer() && mv.get<int64_t>() >= 68 && mv.get<int64_t>() <= 65535)
              r.mtu = static_cast<uint32_t>(mv.get<int64_t>());
            else r.partial = true;
          }
        }
      } else if (key == "table" || key == "uid" || key == "cache" || key == "expires") {
        // Listed for information (the listing is of the main table).
      } else {
        // Several next hops, a next-hop object, a source prefix, a TOS, an
        // encapsulation: more than these fields give back.
        r.partial = true;
      }
    }
    if (r.dst.empty()) return Fail(errors::New("route list: an entry has no destination"));
    // A gateway of the other family needs "via inet6", while routeArgs writes a plain "via".
    if (!r.gateway.empty() && familyOf(r.gateway) != familyOf(r.dst)) r.partial = true;
    out.push_back(std::move(r));
  }
  return out;
}

// The type has to stand before the destination; the rest are keyword and value pairs, such as "via
// G dev eth0 metric 100". The metric is an optional, so an explicit 0 is written and a missing one
// is left out. The partial flag has no argument here, so callers must look at it themselves.
std::vector<std::string> routeArgs(const RouteSpec& r) {
  std::vector<std::string> a;
  if (!r.type.empty()) a.push_back(r.type);
  a.push_back(r.dst);
  if (!r.gateway.empty()) a.insert(a.end(), {"via", r.gateway});
  if (!r.dev.empty()) a.insert(a.end(), {"dev", r.dev});
  if (!r.protocol.empty()) a.insert(a.end(), {"proto", r.protocol});
  if (!r.scope.empty()) a.insert(a.end(), {"scope", r.scope});
  if (!r.prefsrc.empty()) a.insert(a.end(), {"src", r.prefsrc});
  if (r.metric) a.insert(a.end(), {"metric", std::to_string(*r.metric)});
  if (r.onlink) a.push_back("onlink");
  if (!r.pref.empty()) a.insert(a.end(), {"pref", r.pref});
  if (r.mtu != 0) a.insert(a.end(), {"mtu", std::to_string(r.mtu)});
  return a;
}

Result<std::vector<RouteSpec>> listRoutes(const std::string& dst) {
  int family = familyOf(dst);
  auto d = asCIDR(dst, family);
  if (!d) return Fail(d.error());
  // "exact" keeps routes to wider and narrower networks out of the answer, so for a /24 neither a
  // /16 around it nor a /32 within it is listed.
  auto r = run(makeCommand("ip", familyArgs(family, {"-j", "route", "show", "table", "main", "exact", *d})), false);
  if (r.err) return Fail(failure(r.err, fmt::sprintf("list routes to %s failed, err:%s, out:%s", *d, msg(r.err), r.out)));
  return parseRouteList(r.out, family);
}

// Asks the kernel which route it would use for the address, so the answer's destination is the
// address itself, as a /32 or /128, and not the network of the route that matched.
Result<RouteSpec> routeGet(const std::string& addr) {
  auto a = CanonicalIP(addr);
  if (!a) return Fail(a.error());
  int family = familyOf(*a);
  auto r = run(makeCommand("ip", familyArgs(family, {"-j", "route", "get", *a})), false);
  if (r.err) return Fail(failure(r.err, fmt::sprintf("get route to %s failed, err:%s, out:%s", *a, msg(r.err), r.out)));
  auto list = parseRouteList(r.out, family);
  if (!list) return Fail(list.error());
  if (list->empty()) return Fail(errors::Errorf("no route to {}", *a));
  return list->front();
}

// "replace" lets the route go back even while another one with the same destination and metric is
// in its place. The route is checked first because it may have been read from the record file.
errors::Error putRouteBack(const RouteSpec& r) {
  if (auto err = validateRouteSpec(r)) return err;
  auto args = routeArgs(r);
  args.insert(args.begin(), {"route", "replace"});
  auto c = makeCommand("ip", std::move(args));
  textlog::Info("put back route: %s", c.line);
  auto res = run(c);
  if (res.err)
    return failure(res.err, fmt::sprintf("failed to put back route %s, err:%s, output:%s", r.dst, msg(res.err), res.out));
  return {};
}

// Names the gateway and device when they are known, to hit just the recorded route. The protocol
// is kRouteProto whatever r.protocol says, so a host route cannot match.
errors::Error deleteOwnRoute(const RouteSpec& r) {
  if (auto err = validateRouteSpec(r)) return err;
  std::vector<std::string> args = {"route", "delete", r.dst};
  if (!r.gateway.empty()) args.insert(args.end(), {"via", r.gateway});
  if (!r.dev.empty()) args.insert(args.end(), {"dev", r.dev});
  args.insert(args.end(), {"proto", kRouteProto});
  auto c = makeCommand("ip", std::move(args));
  textlog::Info("delete route: %s", c.line);
  auto res = run(c);
  if (res.err)
    return failure(res.err, fmt::sprintf("failed to delete route %s, err:%s, output:%s", r.dst, msg(res.err), res.out));
  return {};
}

// The network may also be a plain address, which then contains itself alone: it is widened to /32
// or /128 before the test.
bool networkContains(const std::string& network, const std::string& addr) {
  Addr a;
  if (!parseAddr(addr, a)) return false;
  if (network.find('/') == std::string::npos) {
    Addr n;
    if (!parseAddr(network, n)) return false;
    return contains(hostRoute(network), a);
  }
  return contains(network, a);
}

// ---- The record of the tunnel's route changes ----

namespace {

// The shape of the record when it is written. Reading goes through RouteJournalEntries instead, so
// that one bad entry does not cost the others.
struct RouteJournalFile {
  std::vector<RouteChange> routes;
  static constexpr auto kFields = std::make_tuple(json::Field("routes", &RouteJournalFile::routes));
};

// Describes a route as the ip commands of this service lay it. Scope and metric stay empty because
// those commands name neither.
RouteSpec ownRoute(const std::string& dst, const std::string& gateway, const std::string& dev) {
  RouteSpec r;
  r.dst = dst;
  r.gateway = gateway;
  r.dev = dev;
  r.protocol = kRouteProto;
  return r;
}

bool knownRole(std::string_view r) {
  return std::find(std::begin(kRouteRoles), std::end(kRouteRoles), r) != std::end(kRouteRoles);
}

// The entries as JSON values, each read on its own.
struct RouteJournalEntries {
  std::vector<json::Value> routes;
  static constexpr auto kFields = std::make_tuple(json::Field("routes", &RouteJournalEntries::routes));
};

// Accepts an entry when its role is known, both routes are valid and both have the same
// destination. Undoing acts on the host with what comes out of here, so a doubtful entry is
// refused with its reason rather than repaired.
Result<RouteChange> decodeRouteChange(const json::Value& v) {
  RouteChange c;
  if (auto err = json::FromValue(v, c)) return Fail(errors::Errorf("route record: {}", err));
  if (!knownRole(c.role)) return Fail(errors::Errorf("route record: unknown role \"{}\"", c.role));
  // The entry's route is going to be deleted, so it must carry this service's own protocol.
  if (c.route.protocol != kRouteProto) return Fail(errors::Errorf("route record: {} is not a route of this service", c.route.dst));
  if (auto err = validateRouteSpec(c.route)) return Fail(err);
  if (c.replaced) {
    if (auto err = validateRouteSpec(*c.replaced)) return Fail(err);
    if (c.replaced->dst != c.route.dst) return Fail(errors::Errorf("route record: {} replaced {}", c.route.dst, c.replaced->dst));
  }
  return c;
}

// Skips the four blank characters that JSON allows. At the end of the text it returns text.size(),
// so callers must check before they read a character.
size_t skipSpace(std::string_view text, size_t i) {
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  return i;
}

// Just past the "[" of the entries, when the text opens as the writer
// writes it: {"routes": [.
std::optional<size_t> entriesStart(std::string_view text) {
  size_t i = skipSpace(text, 0);
  if (i >= text.size() || text[i] != '{') return std::nullopt;
  size_t used = 0;
  auto key = json::DecodeFirst(text.substr(i + 1), &used);
  if (!key || !key->is_string() || key->get<std::string>() != "routes") return std::nullopt;
  // used counts from behind the brace: in {"routes": [ the key takes 8 characters, so i becomes 0
  // + 1 + 8 = 9, the colon. The bracket is then at 11 and the function returns 12.
  i = skipSpace(text, i + 1 + used);
  if (i >= text.size() || text[i] != ':') return std::nullopt;
  i = skipSpace(text, i + 1);
  if (i >= text.size() || text[i] != '[') return std::nullopt;
  return i + 1;
}

// Where the writer starts each entry of the list (one level in, see
// encodeRouteJournal): where reading goes on after a damaged entry.
constexpr std::string_view kEntryOpening = "\n  {";

// The entries that still parse in a text that does not parse as a whole.
void salvageEntries(std::string_view text, size_t i, const std::function<void(const json::Value&)>& entry,
                    std::vector<std::string>& skipped) {
  while (true) {
    i = skipSpace(text, i);
    if (i >= text.size()) {
      skipped.push_back("route record: cut short");
      return;
    }
    if (text[i] == ']') return;  // the damage lies after the list
    size_t used = 0;
    auto v = json::DecodeFirst(text.substr(i), &used);
    if (!v) {
      skipped.push_back(fmt::format("route record: entry at offset {}: {}", i, msg(v.error())));
      // The search starts behind i, so each round moves forward and the loop ends. With no further
      // opening the rest of the text is given up.
      size_t next = text.find(kEntryOpening, i + 1);
      if (next == std::string_view::npos) return;
      // Goes to the blanks after the newline; skipSpace then stops at the brace of the next entry.
      i = next + 1;
      continue;
    }
    entry(*v);
    i = skipSpace(text, i + used);
    // The comma is optional here, so a lost separator does not cost the entry behind it.
    if (i < text.size() && text[i] == ',') ++i;
  }
}

}  // namespace

std::string encodeRouteJournal(const std::vector<RouteChange>& changes) {
  RouteJournalFile f{changes};
  // The indent of one space is part of the format: it puts two spaces before the brace of an
  // entry, and kEntryOpening has to be changed along with it.
  auto text = json::Marshal(f, " ");
  return text ? *text : std::string();
}

// Reads as much as it can: a text that parses is taken entry by entry, and a damaged one goes
// through salvageEntries if its start is still intact. Whatever is left out has its reason in
// skipped, so the function has no error of its own.
RouteJournalRead decodeRouteJournal(std::string_view text) {
  RouteJournalRead out;
  auto entry = [&](const json::Value& v) {
    auto c = decodeRouteChange(v);
    if (c)
      out.changes.push_back(std::move(*c));
    else
      out.skipped.push_back(msg(c.error()));
  };
  auto whole = json::Parse(text);
  if (!whole) {
    auto start = entriesStart(text);
    if (!start) {
      out.skipped.push_back(fmt::format("route record: {}", msg(whole.error())));
      return out;
    }
    salvageEntries(text, *start, entry, out.skipped);
    return out;
  }
  RouteJournalEntries f;
  if (auto err = json::FromValue(*whole, f)) {
    out.skipped.push_back(fmt::format("route record: {}", msg(err)));
    return out;
  }
  for (const auto& v : f.routes) entry(v);
  return out;
}

// Replaces what is in memory with the file's content. The list is cleared first, so a missing,
// unreadable or blank file leaves an empty journal; a missing one is normal and is not logged.
void RouteJournal::Load() {
  changes_.clear();
  auto data = fileutil::ReadFile(path_);
  if (!data) {
    if (!fileutil::IsNotExist(data.error())) textlog::Error("failed to read the route record %s, err:%s", path_, msg(data.error()));
    return;
  }
  if (TrimSpace(*data).empty()) return;
  auto read = decodeRouteJournal(*data);
  for (const auto& why : read.skipped)
    textlog::Error("left out of the route record %s, not undone: %s", path_, why);
  // Skipped entries are not kept, so the next save writes the file without them.
  changes_ = std::move(read.changes);
}

// An empty list removes the file, so a clean end leaves no record behind, and a file that is
// already gone counts as success. Otherwise the whole list is written atomically, and a crash
// leaves either the old record or the new one.
errors::Error RouteJournal::save() {
  if (changes_.empty()) {
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return fileutil::SysError("remove", path_, errno);
    return {};
  }
  fileutil::WriteOptions opts;
  opts.mode = 0600;
  opts.dir_mode = 0755;
  if (auto err = fileutil::WriteFileAtomic(path_, encodeRouteJournal(changes_), opts)) {
    textlog::Error("failed to write the route record %s, err:%s", path_, msg(err));
    return err;
  }
  return {};
}

// Finds the tunnel's device route by destination and device; routes of other roles or with a
// gateway do not match. The iterator is valid until changes_ grows or shrinks.
std::vector<RouteChange>::iterator RouteJournal::find(const std::string& dst, const std::string& dev) {
  return std::find_if(changes_.begin(), changes_.end(), [&](const RouteChange& c) {
    return c.route.dst == dst && c.route.dev == dev && c.route.gateway.empty() && c.role == "tunnel";
  });
}

// Lays a tunnel route over whatever the host has. The order matters: the host's route is read
// while it still stands, both are recorded, and the change comes last. A crash in between leaves
// at worst a record of a route that was not laid, for which UndoAll's deletion fails and is just
// logged.
errors::Error RouteJournal::AddDeviceRoute(const std::string& dst, const std::string& device, const std::string& role) {
  auto d = CanonicalIfaceName(device);
  if (!d) return d.error();
  int family = familyOf(dst);
  auto cidr = asCIDR(dst, family);
  if (!cidr) return cidr.error();
  std::optional<RouteSpec> host;
  if (auto existing = listRoutes(*cidr)) {
    // The route that "replace" takes the place of: same destination, same
    // (default) metric.
    for (const auto& r : *existing) {
      // For IPv4 the key matches when no metric or 0 is listed, for IPv6 when it is 1024. A host
      // route with metric 100 has another key: it stays beside the new one and need not be
      // recorded.
      bool sameKey = family == AF_INET6 ? r.metric && std::to_string(*r.metric) == kIPv6DefaultMetric
                                        : !r.metric || *r.metric == 0;
      if (sameKey) {
        host = r;
        break;
      }
    }
  } else {
    textlog::Error("%s", msg(existing.error()));
  }
  if (host && host->protocol == kRouteProto) host.reset();  // ours already
  if (host && host->partial) {
    return errors::Errorf("the host's route to {} cannot be put back, left in place", *cidr);
  }
  // A second call for the same route keeps the first record. By then the listing shows the
  // tunnel's own route, and a new entry would have no host route to put back.
  bool recorded = find(*cidr, *d) != changes_.end();
  if (!recorded) {
    changes_.push_back({role, ownRoute(*cidr, "", *d), host});
    // A failed save stops the change just when a host route would be lost by it. With nothing
    // replaced, the route is still laid and the entry stays in memory.
    if (auto err = save(); err && host) {
      changes_.pop_back();
      return errors::Errorf("the host's route to {} is not replaced: it could not be recorded: {}", *cidr, msg(err));
    }
  }
  auto err = addRoute(dst, *d);
  // Drops just an entry that this call pushed, which is still the last one. An older entry stays,
  // since its route may still be in place.
  if (err && !recorded) {
    changes_.pop_back();
    (void)save();
  }
  return err;
}

// Deletes the tunnel's route first and puts the replaced one back after it. The error returned is
// that of the deletion; trouble with the host's route is logged. Without a record this is a plain
// delRoute.
errors::Error RouteJournal::RemoveDeviceRoute(const std::string& dst, const std::string& device) {
  auto err = delRoute(dst, device);
  auto cidr = asCIDR(dst, familyOf(dst));
  if (!cidr) return err;
  auto it = find(*cidr, device);
  if (it == changes_.end()) return err;
  if (it->replaced) {
    // A route that cannot go back yet (its gateway still behind another
    // route of the tunnel) stays recorded: UndoAll puts it back.
    if (auto perr = putRouteBack(*it->replaced)) {
      textlog::Info("%s", msg(perr));
      return err;
    }
  }
  changes_.erase(it);
  (void)save();
  return err;
}

// Records the change before running its command, so that a crash between the two leaves an entry
// for UndoAll. When the command fails, the entry, still the last, is taken out again and the file
// is rewritten.
errors::Error RouteJournal::addRecorded(RouteChange change, const std::function<errors::Error()>& command) {
  changes_.push_back(std::move(change));
  (void)save();
  auto err = command();
  if (err) {
    changes_.pop_back();
    (void)save();
  }
  return err;
}

errors::Error RouteJournal::AddViaGateway(const std::string& dst, const std::string& gateway, const std::string& role) {
  auto cidr = asCIDR(dst, familyOf(dst));
  if (!cidr) return cidr.error();
  auto g = gatewayAddr(gateway);
  if (!g) return g.error();
  // The device is recorded as empty because the command names none; the kernel finds it from the
  // gateway. Nothing is recorded as replaced, since "route add" does not displace a route.
  return addRecorded({role, ownRoute(*cidr, *g, ""), std::nullopt}, [&] { return addRouteViaGW(dst, *g); });
}

errors::Error RouteJournal::AddLocal(const std::string& addr, const std::string& iface, const std::string& role) {
  auto cidr = asCIDR(addr, familyOf(addr));
  if (!cidr) return cidr.error();
  auto d = CanonicalIfaceName(iface);
  if (!d) return d.error();
  return addRecorded({role, ownRoute(*cidr, "", *d), std::nullopt}, [&] { return addLocalRoute(addr, *d); });
}

// Takes back a route of any role but "tunnel"; those belong to RemoveDeviceRoute, which also
// restores what they replaced. With a record the deletion names the recorded gateway or device,
// without one just the destination and the protocol.
errors::Error RouteJournal::RemoveAdded(const std::string& dst) {
  auto cidr = asCIDR(dst, familyOf(dst));
  if (!cidr) return cidr.error();
  auto it = std::find_if(changes_.begin(), changes_.end(),
                         [&](const RouteChange& c) { return c.route.dst == *cidr && c.role != "tunnel"; });
  if (it == changes_.end()) return delRouteViaGW(dst);
  auto err = deleteOwnRoute(it->route);
  changes_.erase(it);
  (void)save();
  return err;
}

// Works only on a recorded route with a gateway, so a route that the host has to the same
// destination is not redirected.
errors::Error RouteJournal::UpdateViaGateway(const std::string& dst, const std::string& gateway) {
  auto cidr = asCIDR(dst, familyOf(dst));
  if (!cidr) return cidr.error();
  auto g = gatewayAddr(gateway);
  if (!g) return g.error();
  auto it = std::find_if(changes_.begin(), changes_.end(),
                         [&](const RouteChange& c) { return c.route.dst == *cidr && !c.route.gateway.empty(); });
  if (it == changes_.end()) return errors::Errorf("the route to {} was not added by this service, left in place", *cidr);
  // Copied because the next line overwrites it and a failed command needs it back. The record gets
  // the new gateway before the command runs, in the same order as for added routes.
  const std::string previous = it->route.gateway;
  it->route.gateway = *g;
  (void)save();
  auto err = updateRouteViaGW(dst, *g);
  if (err) {
    it->route.gateway = previous;
    (void)save();
  }
  return err;
}

// True for a recorded route of any role, the tunnel's included. A destination that does not parse
// gives false.
bool RouteJournal::Added(const std::string& dst) const {
  auto cidr = asCIDR(dst, familyOf(dst));
  return cidr && std::any_of(changes_.begin(), changes_.end(), [&](const RouteChange& c) { return c.route.dst == *cidr; });
}

// Empties the journal from its last entry to its first: the service's route is deleted, then the
// host's is put back. A route that cannot go back yet gets a second try once all of the tunnel's
// routes are gone.
void RouteJournal::UndoAll() {
  // Latest first: a route goes back only once the routes that the tunnel
  // laid over its gateway are gone.
  std::vector<RouteSpec> later;
  while (!changes_.empty()) {
    // Copied because pop_back below destroys the entry while its routes are still in use.
    const RouteChange c = changes_.back();
    // A failure is logged and the loop goes on, since the route may have vanished with its device
    // or may not have been laid before a crash.
    if (auto err = deleteOwnRoute(c.route)) textlog::Info("%s", msg(err));
    if (c.replaced && putRouteBack(*c.replaced)) later.push_back(*c.replaced);
    // Saved after each entry, so a crash in the middle leaves a record of just the entries that
    // are still to be undone.
    changes_.pop_back();
    (void)save();
  }
  for (const auto& r : later) {
    if (auto err = putRouteBack(r)) textlog::Error("%s", msg(err));
  }
  (void)save();
}

}  // namespace vek::wgs

fmt::format_context::iterator fmt::formatter<vek::wgs::GWInfo>::format(const vek::wgs::GWInfo& gw,
                                                                       fmt::format_context& ctx) const {
  // A doubled brace prints as one, so the text reads {ip:G ifIndex:eth0 ifAddrs:[A B]}. It is
  // built as a whole first so that width and alignment apply to all of it.
  std::string s = fmt::format("{{ip:{} ifIndex:{} ifAddrs:[{}]}}", gw.ip, gw.ifIndex, fmt::join(gw.ifAddrs, " "));
  return fmt::formatter<std::string_view>::format(s, ctx);
}
