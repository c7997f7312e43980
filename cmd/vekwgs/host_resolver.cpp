/*
 * Reads and changes the DNS settings of the host's interfaces by running command line tools and
 * parsing what they print. Changes from SetDns, SetDnsByIface and ResetDns all pass through
 * linuxAddDomain, which checks every value before it picks resolvectl or systemd-resolve. Reading
 * goes the other way: a tool or a lease file supplies text, and separate parse functions, which
 * run nothing themselves, turn it into servers and domains. Nothing is kept between calls, so each
 * one looks at the host afresh.
 */
#include "cmd/vekwgs/host_resolver.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <fmt/printf.h>

#include "base/context/context.h"
#include "base/exec/exec.h"
#include "base/fileutil/fileutil.h"
#include "base/strings/strings.h"
#include "base/textlog/textlog.h"
#include "cmd/vekwgs/netcmd.h"

namespace vek::wgs {

namespace {

using strings::Fields;
using strings::TrimSpace;

// The limit holds for one run, not for a whole operation: ResetDns over 4 interfaces with two
// resolvectl runs each may take about 4 * 2 * 10 = 80 seconds.
constexpr std::chrono::seconds kToolTimeout{10};

// A tool run: the line that the log shows, the captured output and the
// failure (start or non-zero exit).
struct ToolRun {
  std::string line;
  std::string out;
  errors::Error err;
};

std::string commandLine(const std::string& program, const std::vector<std::string>& args) {
  std::string line = program;
  for (const auto& a : args) line += " " + a;
  return line;
}

// Runs one tool and always hands back a ToolRun, so that callers test err and can still show the
// output. A tool that is not found is run under its bare name, which turns the failed start into
// an ordinary error. The joined line serves the log only; exec::Run gets the program and its
// arguments separately.
ToolRun runTool(const std::string& name, const std::vector<std::string>& args, bool combined) {
  auto path = exec::LookPath(name);
  ToolRun t;
  std::string program = path ? *path : name;
  t.line = commandLine(program, args);
  exec::Options opts;
  opts.timeout = kToolTimeout;
  opts.combined_output = combined;
  auto r = exec::Run(context::Background(), program, args, opts);
  if (r) {
    t.out = std::move(r->stdout_data);
    return t;
  }
  t.err = r.error();
  // A tool that exits with an error usually says why in its output, so that text is taken out of
  // the error for the caller's message.
  if (auto* re = t.err.As<exec::RunError>()) t.out = re->output.stdout_data;
  return t;
}

// Keeps a text on one log line: a quote or backslash gets a backslash in front, and a byte below
// 0x20 becomes hex, so a tab (0x09) shows as \x09. Bytes from 0x80 up pass unchanged, which leaves
// UTF-8 readable.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) < 0x20) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
      continue;
    }
    out += c;
  }
  return out + "\"";
}

// A list as "%q" shows it: ["a" "b"].
std::string quoteList(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + quote(v[i]);
  return out + "]";
}

// The command line in double quotes, as "%q" shows a text.
std::string quotedLine(const ToolRun& t) { return quote(t.line); }

const std::string& msg(const errors::Error& e) { return e.Message(); }

// ErrInvalidValue goes along as the cause, so a caller can tell a refused value from a tool that
// failed.
errors::Error refuse(std::string_view what, std::string_view value) {
  return errors::WithCause(fmt::format("invalid {} \"{}\"", what, value), ErrInvalidValue);
}

bool allEmpty(const std::vector<std::string>& v) {
  return std::all_of(v.begin(), v.end(), [](const std::string& s) { return s.empty(); });
}

// Unset and empty lists look the same after this; textList goes the other way and turns an empty
// list into an unset one.
std::vector<std::string> list(const TextList& l) { return l ? *l : std::vector<std::string>{}; }

TextList textList(std::vector<std::string> v) {
  if (v.empty()) return std::nullopt;
  return v;
}

// The checked values of one set.
struct Checked {
  std::string iface;
  std::vector<std::string> servers;  // the tool's arguments; {""} clears
  std::vector<std::string> domains;  // with "~" for routing domains; {""} clears; empty: no domain step
};

Result<Checked> check(const std::vector<std::string>& routing, const std::vector<std::string>& servers,
                      const std::vector<std::string>& search, const std::string& iface) {
  Checked c;
  auto i = CanonicalIfaceName(iface);
  if (!i) return Fail(i.error());
  c.iface = *i;
  for (const auto& s : servers) {
    if (s.empty()) continue;
    auto v = CanonicalNameserver(s);
    if (!v) return Fail(v.error());
    c.servers.push_back(*v);
  }
  // Without a server the setting is cleared: "resolvectl dns IF" with no
  // further argument would only print the servers.
  if (c.servers.empty()) c.servers = {""};
  for (const auto& d : routing) {
    if (d.empty()) continue;
    auto v = CanonicalDomain(d);
    if (!v) return Fail(v.error());
    // The prefix marks a routing domain for systemd-resolved. The root "." becomes "~.", which
    // sends lookups for all names without a better match to this interface.
    c.domains.push_back("~" + *v);
  }
  for (const auto& d : search) {
    if (d.empty()) continue;
    auto v = CanonicalDomain(d);
    if (!v) return Fail(v.error());
    // CanonicalDomain lets "." through for the routing list, so the search list has to refuse it
    // here.
    if (*v == ".") return Fail(refuse("search domain", d));
    c.domains.push_back(*v);
  }
  // Only empty texts: clear the domains with one empty argument ("~" alone
  // is refused as a search domain and would clear nothing).
  if (c.domains.empty() && (!routing.empty() || !search.empty())) c.domains = {""};
  return c;
}

// Sets the servers and then the domains in two separate runs. When the second fails, the servers
// of the first stay set and the caller gets the error.
errors::Error linuxAddDomainByResolveCtl(const Checked& c) {
  std::vector<std::string> args = {"dns", c.iface};
  args.insert(args.end(), c.servers.begin(), c.servers.end());
  // The probe is never run. It only builds the command line with the same lookup as runTool, so
  // that the line is in the log before the tool starts.
  ToolRun probe;
  probe.line = commandLine(exec::LookPath("resolvectl").value_or("resolvectl"), args);
  textlog::Info("configure DNS server, %s", quotedLine(probe));
  auto r = runTool("resolvectl", args, true);
  if (r.err) {
    textlog::Error("DNS server configuration failed, err: %s output: %s", msg(r.err), r.out);
    return errors::WithCause(fmt::format("DNS server configuration failed, err: {} output: {}", msg(r.err), r.out),
                             r.err);
  }
  // Empty means that the caller passed no domain lists at all, so the domains the interface
  // already has stay. A request to clear them arrives as {""} and goes on to the second run.
  if (c.domains.empty()) {
    textlog::Info("no DNS domains to configure");
    return {};
  }
  args = {"domain", c.iface};
  args.insert(args.end(), c.domains.begin(), c.domains.end());
  probe.line = commandLine(exec::LookPath("resolvectl").value_or("resolvectl"), args);
  textlog::Info("configure DNS domains, %s", quotedLine(probe));
  r = runTool("resolvectl", args, true);
  if (r.err) {
    textlog::Error("DNS domains configuration failed, err: %s output: %s", msg(r.err), r.out);
    return errors::WithCause(fmt::format("DNS domains configuration failed, err: {} output: {}", msg(r.err), r.out),
                             r.err);
  }
  return {};
}

errors::Error linuxAddDomainBySystemdResolve(const Checked& c) {
  std::vector<std::string> args = {"-i", c.iface};
  for (const auto& s : c.servers) {
    args.push_back("--set-dns");
    args.push_back(s);
  }
  for (const auto& d : c.domains) {
    args.push_back("--set-domain");
    args.push_back(d);
  }
  ToolRun probe;
  probe.line = commandLine(exec::LookPath("systemd-resolve").value_or("systemd-resolve"), args);
  textlog::Info("add Domain, %s", quotedLine(probe));
  auto r = runTool("systemd-resolve", args, true);
  if (r.err) {
    textlog::Error("add dns failed, err: %s, output:%s", msg(r.err), r.out);
    return errors::WithCause(fmt::format("add dns failed, err: {}, output:{}", msg(r.err), r.out), r.err);
  }
  textlog::Info("add domain out %s", r.out);
  return {};
}

// Revert drops all DNS settings of the link, not just the values that linuxAddDomain put there.
errors::Error linuxDelDomainByResolveCtl(const std::string& iface) {
  auto r = runTool("resolvectl", {"revert", iface}, true);
  if (r.err) {
    textlog::Error("delete DNS domain/server failed, err: %s, output:%s", msg(r.err), r.out);
    return errors::WithCause(fmt::format("delete DNS domain/server failed, err: {}, output:{}", msg(r.err), r.out),
                             r.err);
  }
  textlog::Info("deleted DNS domain/server for interface %s", iface);
  return {};
}

void linuxFlushDnsCacheByResolveCtl() {
  // One lookup decides both the tool and its argument, because the two programs spell the flush
  // differently. A failed flush is only logged; the callers get no sign of it.
  bool ctl = resolvectlExists();
  std::string tool = ctl ? "resolvectl" : "systemd-resolve";
  std::vector<std::string> args = {ctl ? "flush-caches" : "--flush-caches"};
  textlog::Info("cmd:%s", commandLine(exec::LookPath(tool).value_or(tool), args));
  auto r = runTool(tool, args, true);
  if (r.err) textlog::Error("flush dns cache failed, err: %s, out:%s", msg(r.err), r.out);
}

// Splits at newlines, trims each line and drops the blank ones: "a\n\n b" gives {"a", "b"}. A last
// line without a newline counts too, since substr and remove_prefix then take the whole rest.
std::vector<std::string> nonEmptyLines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    auto t = TrimSpace(line);
    if (!t.empty()) lines.emplace_back(t);
  }
  return lines;
}

// The cast matters: std::isalnum is undefined for negative values, which a plain char can hold for
// bytes from 0x80 up. The underscore is allowed for service names such as _ldap._tcp.
bool isLabelChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; }

}  // namespace

// Accepts IPv4 only: a canonical address with a colon is IPv6 and is refused like a malformed one.
// The canonical form, not the given text, becomes the tool's argument.
Result<std::string> CanonicalNameserver(std::string_view server) {
  auto ip = CanonicalIP(server);
  if (!ip || ip->find(':') != std::string::npos) return Fail(refuse("name server", server));
  return ip;
}

// Checks the name but returns it as given, with its case and a final dot kept. One trailing dot is
// set aside first, so "a.example." passes, while "a..example" and ".." fail on an empty label.
// Since a label may not begin with "-", a name cannot pass for an option on the tool's command
// line. A "~" is refused as well, so callers must strip it first.
Result<std::string> CanonicalDomain(std::string_view domain) {
  if (domain == ".") return std::string(domain);
  std::string_view d = domain;
  if (!d.empty() && d.back() == '.') d.remove_suffix(1);
  if (d.empty() || d.size() > 253) return Fail(refuse("domain", domain));
  while (true) {
    size_t dot = d.find('.');
    std::string_view label = d.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-' ||
        !std::all_of(label.begin(), label.end(), isLabelChar))
      return Fail(refuse("domain", domain));
    // No dot is left, so the label just checked was the last one.
    if (dot == std::string_view::npos) break;
    d.remove_prefix(dot + 1);
  }
  return std::string(domain);
}

errors::Error linuxAddDomain(const std::vector<std::string>& routingDomains, const std::vector<std::string>& nameservers,
                             const std::vector<std::string>& searchDomains, const std::string& iface) {
  auto c = check(routingDomains, nameservers, searchDomains, iface);
  if (!c) {
    // The interface name may be the very value that was refused, so it is quoted before it goes
    // into the log.
    textlog::Error("refused DNS settings for interface %s, err:%s", quote(iface), msg(c.error()));
    return c.error();
  }
  return resolvectlExists() ? linuxAddDomainByResolveCtl(*c) : linuxAddDomainBySystemdResolve(*c);
}

errors::Error linuxDelDomain(const std::string& iface) {
  auto i = CanonicalIfaceName(iface);
  if (!i) return i.error();
  if (resolvectlExists()) return linuxDelDomainByResolveCtl(*i);
  textlog::Info("del Domain, %s", *i);
  auto r = runTool("systemd-resolve", {"-i", *i, "--revert"}, true);
  if (r.err) {
    textlog::Error("del Domain failed, err: %s", fmt::format("{} {}", msg(r.err), r.out));
    return errors::WithCause(fmt::format("del Domain failed, err: {}, output:{}", msg(r.err), r.out), r.err);
  }
  textlog::Info("del domain out %s", r.out);
  return {};
}

void flushDnsCache() { linuxFlushDnsCacheByResolveCtl(); }

// Applies the take-over settings to each listed interface outside leaveAlone. Only the primary one
// gets the routing domain ".", so names without a better match go to its servers. A failure does
// not stop the loop: the remaining interfaces are still set, and the last error is returned. With
// no search domains in the take-over, the interfaces other than the primary keep the domains they
// had.
errors::Error SetDns(const DnsConfig& takeover, const DnsConfig& primary, const std::set<std::string>& leaveAlone) {
  auto ifaces = ListNetworkServices();
  if (!ifaces) return ifaces.error();
  errors::Error last;
  for (const auto& iface : *ifaces) {
    if (leaveAlone.contains(iface)) {
      textlog::Info("interface %s keeps its own dns settings", iface);
      continue;
    }
    std::vector<std::string> routing;
    if (iface == primary.Ifname) routing = {"."};
    if (auto err = linuxAddDomain(routing, list(takeover.Nameservers), list(takeover.SearchDomains), iface))
      last = errors::WithCause(fmt::format("set dns configuration failed on:{}, config:{}, err:{}", iface,
                                           fmt::format("{}", takeover), msg(err)),
                               err);
  }
  return last;
}

errors::Error SetDnsByIface(const std::string& iface, const DnsConfig& given) {
  DnsConfig cfg = given;
  // Without servers the settings mean "clear": a list holding one empty text makes check pass {""}
  // to the tool, which empties servers and domains alike.
  if (list(cfg.Nameservers).empty()) {
    cfg.Nameservers = std::vector<std::string>{""};
    cfg.SearchDomains = std::vector<std::string>{""};
    cfg.Domains = std::vector<std::string>{""};
  }
  textlog::Info("set dns by interface:%s, config:%s", iface, fmt::format("{}", cfg));
  std::vector<std::string> routing;
  // check puts the "~" back, so it is stripped here: "~corp.example" becomes "corp.example" and
  // reaches the tool as "~corp.example" again. An entry that came without the prefix is set as a
  // routing domain too.
  for (const auto& d : list(cfg.Domains)) routing.push_back(d.starts_with("~") ? d.substr(1) : d);
  std::vector<std::string> search = list(cfg.SearchDomains);
  // Settings without domains put back no domains: what the take-over set
  // ("~.") must not stay.
  if (routing.empty() && search.empty()) search = {""};
  return linuxAddDomain(routing, list(cfg.Nameservers), search, iface);
}

errors::Error ResetDns() {
  auto ifaces = ListNetworkServices();
  if (!ifaces) return ifaces.error();
  errors::Error last;
  for (const auto& iface : *ifaces) {
    // Each list holds one empty text instead of being empty. With empty domain lists check would
    // leave out the domain step, and the old domains would stay. As in SetDns, the loop goes on
    // after a failure and the last error is returned.
    if (auto err = linuxAddDomain({""}, {""}, {""}, iface))
      last = errors::WithCause(fmt::format("set dns configuration failed on:{}, err:{}", iface, msg(err)), err);
  }
  return last;
}

Result<std::vector<std::string>> ListNetworkServices() {
  // The deleter frees the array on every way out; the names are copied into found before that.
  std::unique_ptr<struct if_nameindex, decltype(&if_freenameindex)> all(if_nameindex(), &if_freenameindex);
  if (!all) return Fail(fileutil::SysError("list interfaces", "", errno));
  std::vector<std::pair<unsigned, std::string>> found;
  // The array has no length: it ends with an entry whose index is 0 and whose name is null.
  for (auto* p = all.get(); p->if_index != 0 || p->if_name != nullptr; ++p) found.emplace_back(p->if_index, p->if_name);
  // Pairs sort by index first, so the result follows the kernel's interface numbers and not the
  // names.
  std::sort(found.begin(), found.end());
  auto skip = skipInterfaces();
  std::vector<std::string> names;
  for (auto& [index, name] : found)
    if (!skip.contains(name)) names.push_back(std::move(name));
  return names;
}

namespace {

// The servers of the interface's line, without a log line.
std::optional<std::vector<std::string>> ifaceServersIn(const std::vector<std::string>& lines, const std::string& iface) {
  const std::string marker = "(" + iface + ")";
  for (const auto& line : lines)
    if (line.find(marker) != std::string::npos) return extractIPv4Addrs(line);
  return std::nullopt;
}

// The domains of the interface's line, without a log line.
std::optional<std::vector<std::string>> ifaceDomainsIn(const std::vector<std::string>& lines, const std::string& iface) {
  const std::string marker = "(" + iface + ")";
  for (const auto& line : lines) {
    // Only a line with exactly one colon counts, so that everything after it is the domain list. A
    // line with a second colon is passed over and the search goes on.
    if (line.find(marker) == std::string::npos || std::count(line.begin(), line.end(), ':') != 1) continue;
    std::vector<std::string> domains;
    const std::string value = getValue(line);
    for (auto f : Fields(value)) domains.emplace_back(f);
    return domains;
  }
  return std::nullopt;
}

// One interface's settings from its servers and domains as resolvectl
// shows them: a domain with "~" is a routing domain, any other a search
// domain.
DnsConfig ifaceConfig(const std::string& iface, const std::vector<std::string>& servers,
                      const std::vector<std::string>& domains) {
  DnsConfig cfg;
  // Without servers the whole config stays empty, Ifname included, even if domains were given.
  if (servers.empty()) return cfg;
  cfg.Nameservers = servers;
  cfg.Ifname = iface;
  std::vector<std::string> routing, search;
  for (const auto& d : domains) (d.starts_with("~") ? routing : search).push_back(d);
  cfg.Domains = textList(std::move(routing));
  cfg.SearchDomains = textList(std::move(search));
  return cfg;
}

}  // namespace

// An interface that has a line but no servers is a success with an empty list; only a missing line
// is an error.
Result<std::vector<std::string>> parseGetIfaceDnsServers(std::string_view output, const std::string& iface) {
  auto servers = ifaceServersIn(nonEmptyLines(output), iface);
  if (!servers) return Fail(errors::New(fmt::format("dns configuration not set for interface:{}", iface)));
  textlog::Info("dns information for interface:%s, nameserver ip:%s", iface, quoteList(*servers));
  return *servers;
}

Result<std::vector<std::string>> parseGetIfaceDomains(std::string_view output, const std::string& iface) {
  auto domains = ifaceDomainsIn(nonEmptyLines(output), iface);
  if (!domains) return Fail(errors::New(fmt::format("domains not set for interface:{}", iface)));
  textlog::Info("dns domains for interface:%s, domains ip:%s", iface, quoteList(*domains));
  return *domains;
}

// Matches the two outputs by interface name and keeps the order of ifaces. An interface without
// servers is left out, and one without a domain line gets no domains.
std::vector<DnsConfig> parseAllInterfaceDns(std::string_view dnsOutput, std::string_view domainOutput,
                                            const std::vector<std::string>& ifaces) {
  const auto dnsLines = nonEmptyLines(dnsOutput);
  const auto domainLines = nonEmptyLines(domainOutput);
  std::vector<DnsConfig> out;
  for (const auto& iface : ifaces) {
    auto servers = ifaceServersIn(dnsLines, iface);
    if (!servers || servers->empty()) continue;
    out.push_back(ifaceConfig(iface, *servers, ifaceDomainsIn(domainLines, iface).value_or(std::vector<std::string>{})));
  }
  return out;
}

std::vector<std::string> extractIPv4Addrs(std::string_view line) {
  std::vector<std::string> out;
  for (auto f : Fields(line)) {
    std::string text(f);
    // Sixteen bytes hold an IPv6 address; an IPv4 one fills only the first four.
    unsigned char b[16];
    if (inet_pton(AF_INET, text.c_str(), b) == 1) {
      char s[INET_ADDRSTRLEN];
      out.emplace_back(inet_ntop(AF_INET, b, s, sizeof s));
      continue;
    }
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (inet_pton(AF_INET6, text.c_str(), b) == 1 && std::equal(mapped, mapped + 12, b)) {
      char s[INET_ADDRSTRLEN];
      out.emplace_back(inet_ntop(AF_INET, b + 12, s, sizeof s));
    }
  }
  return out;
}

std::string getValue(std::string_view line) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return {};
  return std::string(TrimSpace(line.substr(colon + 1)));
}

// Reading knows no systemd-resolve variant: on a host without resolvectl the run fails and the
// caller gets that error. The same holds for linuxGetIfaceDomains.
Result<std::vector<std::string>> linuxGetIfaceDnsServers(const std::string& iface) {
  auto i = CanonicalIfaceName(iface);
  if (!i) return Fail(i.error());
  std::vector<std::string> args = {"dns", *i};
  textlog::Info("cmd:%s", commandLine(exec::LookPath("resolvectl").value_or("resolvectl"), args));
  auto r = runTool("resolvectl", args, true);
  if (r.err)
    return Fail(errors::WithCause(fmt::format("get dns server failed, err:{}, output:{}", msg(r.err), r.out), r.err));
  return parseGetIfaceDnsServers(r.out, *i);
}

Result<std::vector<std::string>> linuxGetIfaceDomains(const std::string& iface) {
  auto i = CanonicalIfaceName(iface);
  if (!i) return Fail(i.error());
  std::vector<std::string> args = {"domain", *i};
  textlog::Info("cmd:%s", commandLine(exec::LookPath("resolvectl").value_or("resolvectl"), args));
  auto r = runTool("resolvectl", args, true);
  if (r.err)
    return Fail(errors::WithCause(
        fmt::format("get dns server failed for interface:{}, err:{}, output:{}", *i, msg(r.err), r.out), r.err));
  return parseGetIfaceDomains(r.out, *i);
}

Result<DnsConfig> getIfaceDnsCfg(const std::string& iface) {
  auto servers = linuxGetIfaceDnsServers(iface);
  if (!servers) return Fail(servers.error());
  // No servers means nothing to report, so the second tool run for the domains is saved.
  if (servers->empty()) return DnsConfig{};
  auto domains = linuxGetIfaceDomains(iface);
  // Servers are worth having without their domains, so this failure is logged and the config is
  // returned with servers only. A failure to read the servers is an error.
  if (!domains) {
    textlog::Error("%s", msg(domains.error()));
    return ifaceConfig(iface, *servers, {});
  }
  DnsConfig cfg = ifaceConfig(iface, *servers, *domains);
  textlog::Info("interface dns configuration %s", fmt::format("{}", cfg));
  return cfg;
}

// Asks for all links at once: two tool runs in total, where GetAllInterfaceDns needs up to two for
// each interface. It is all or nothing, since a failure of either run fails the whole reading. The
// output is taken uncombined because it is parsed.
Result<std::vector<DnsConfig>> ReadAllInterfaceDns() {
  auto ifaces = ListNetworkServices();
  if (!ifaces) return Fail(ifaces.error());
  auto dns = runTool("resolvectl", {"dns"}, false);
  if (dns.err) return Fail(dns.err);
  auto domains = runTool("resolvectl", {"domain"}, false);
  if (domains.err) return Fail(domains.err);
  return parseAllInterfaceDns(dns.out, domains.out, *ifaces);
}

// Gives what can be read: an interface that fails is logged and skipped. An empty result can
// therefore also mean that the interfaces could not be listed; ReadAllInterfaceDns returns that as
// an error.
std::vector<DnsConfig> GetAllInterfaceDns() {
  std::vector<DnsConfig> all;
  auto ifaces = ListNetworkServices();
  if (!ifaces) {
    textlog::Error("failed to list interface, err:%s", msg(ifaces.error()));
    return all;
  }
  for (const auto& iface : *ifaces) {
    auto cfg = getIfaceDnsCfg(iface);
    if (!cfg) {
      textlog::Error("%s", msg(cfg.error()));
      continue;
    }
    if (!list(cfg->Nameservers).empty()) all.push_back(std::move(*cfg));
  }
  std::string shown;
  for (const auto& c : all) shown += (shown.empty() ? "" : " ") + fmt::format("{}", c);
  textlog::Info("GetAllInterfaceDns [%s]", shown);
  return all;
}

Result<DhcpDns> parseNmcliDevShow(std::string_view output, const std::string& iface) {
  DhcpDns d;
  for (const auto& line : nonEmptyLines(output)) {
    if (line.find(':') == std::string::npos) continue;
    if (line.starts_with("IP4.DNS"))
      d.servers.push_back(getValue(line));
    else if (line.starts_with("IP4.DOMAIN"))
      d.domains.push_back(getValue(line));
  }
  if (d.servers.empty()) return Fail(errors::New(fmt::format("network manager has no dns server for interface {}", iface)));
  textlog::Info("network manager, dhcp dns servers:%s domains:%s on interface:%s", quoteList(d.servers),
                quoteList(d.domains), iface);
  return d;
}

Result<DhcpDns> nmcliGetDnsServers(const std::string& iface) {
  auto i = CanonicalIfaceName(iface);
  if (!i) return Fail(i.error());
  auto r = runTool("nmcli", {"dev", "show", *i}, false);
  if (r.err) return Fail(r.err);
  return parseNmcliDevShow(r.out, *i);
}

// Walks the lease file line by line and gathers each lease's servers and domains in temporary
// lists. They count only if the same lease names both the interface and the gateway, which is
// known for certain only at its closing brace, as the lines may come in any order. Matching leases
// are merged.
Result<DhcpDns> parseDhclientLeases(std::string_view text, const std::string& iface, const std::string& gateway) {
  const std::string ifaceWord = "interface \"" + iface + "\"";
  const std::string routers = "routers " + gateway;
  bool ifaceSeen = false, gatewaySeen = false;
  std::vector<std::string> servers, domains;
  std::set<std::string> seenServers, seenDomains;
  DhcpDns out;
  // insert reports true only for a value not seen before, so first-seen order is kept: leases with
  // A,B and then B,C give A, B, C.
  auto add = [](std::vector<std::string>& to, std::set<std::string>& seen, const std::vector<std::string>& from) {
    for (const auto& v : from)
      if (seen.insert(v).second) to.push_back(v);
  };
  // The third field of the line split at single blanks, less one ";", split
  // at ",".
  auto value = [](std::string_view line, std::vector<std::string>& into) {
    std::vector<std::string_view> f;
    for (size_t start = 0;;) {
      size_t sp = line.find(' ', start);
      f.push_back(line.substr(start, sp == std::string_view::npos ? std::string_view::npos : sp - start));
      if (sp == std::string_view::npos) break;
      start = sp + 1;
    }
    if (f.size() < 3) return;
    std::string_view v = f[2];
    if (v.ends_with(";")) v.remove_suffix(1);
    into.clear();
    for (size_t start = 0;;) {
      size_t c = v.find(',', start);
      into.emplace_back(v.substr(start, c == std::string_view::npos ? std::string_view::npos : c - start));
      if (c == std::string_view::npos) break;
      start = c + 1;
    }
  };
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = TrimSpace(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.starts_with("lease ") && line.ends_with(" {")) {
      // A new lease starts clean; otherwise values or matches of the lease before would be
      // credited to this one.
      ifaceSeen = gatewaySeen = false;
      servers.clear();
      domains.clear();
    } else if (line.ends_with("}") && ifaceSeen && gatewaySeen) {
      // The flags stay set after the brace; the next "lease {" line resets them.
      add(out.servers, seenServers, servers);
      add(out.domains, seenDomains, domains);
    } else if (line.find(ifaceWord) != std::string_view::npos) {
      ifaceSeen = true;
    } else if (line.find(routers) != std::string_view::npos) {
      gatewaySeen = true;
    } else if (line.find("option domain-name-servers") != std::string_view::npos) {
      // The list is replaced, not extended, so a repeated option within one lease leaves its last
      // value.
      value(line, servers);
    } else if (line.find("option domain-name ") != std::string_view::npos) {
      // The blank that ends the tested text keeps out longer option names that start with
      // "domain-name".
      value(line, domains);
    }
  }
  if (out.servers.empty()) return Fail(errors::New(fmt::format("dhclient has no dns server for interface {}", iface)));
  textlog::Info("dhclient, dhcp dns servers:%s domains:%s on interface:%s", quoteList(out.servers),
                quoteList(out.domains), iface);
  return out;
}

Result<DhcpDns> dhclientGetDnsServers(const std::string& iface, const std::string& gateway,
                                      const std::string& leaseFile) {
  auto text = fileutil::ReadFile(leaseFile);
  if (!text) return Fail(text.error());
  return parseDhclientLeases(*text, iface, gateway);
}

// Finds the servers that DHCP gave for the interface of the default route, asking NetworkManager
// first and the dhclient leases second. Why a source failed is not passed on. When neither has a
// server the result is a success with an empty config, so callers must look at Nameservers; only a
// missing default route is an error.
Result<DnsConfig> GetDns(const std::string& leaseFile) {
  auto route = defaultRoute();
  if (!route)
    return Fail(errors::WithCause(
        fmt::format("failed to get host primary interface {}, err:{}", "", msg(route.error())), route.error()));
  DnsConfig cfg;
  auto fill = [&](const DhcpDns& d) {
    cfg.Nameservers = textList(d.servers);
    // The DHCP domains go into Domains, not SearchDomains, so handing this config to SetDnsByIface
    // sets them as routing domains.
    cfg.Domains = textList(d.domains);
    cfg.Ifname = route->device;
  };
  if (auto nm = nmcliGetDnsServers(route->device)) {
    fill(*nm);
    return cfg;
  }
  if (auto lease = dhclientGetDnsServers(route->device, route->gateway, leaseFile)) {
    fill(*lease);
    return cfg;
  }
  return DnsConfig{};
}

}  // namespace vek::wgs

fmt::format_context::iterator fmt::formatter<vek::wgs::DnsConfig>::format(const vek::wgs::DnsConfig& c,
                                                                          fmt::format_context& ctx) const {
  auto l = [](const vek::wgs::TextList& t) { return t ? fmt::format("{}", fmt::join(*t, " ")) : std::string(); };
  std::string s = fmt::format("{{Nameservers:[{}] SearchDomains:[{}] Domains:[{}] IfaceID:{} Ifname:{}}}",
                              l(c.Nameservers), l(c.SearchDomains), l(c.Domains), c.IfaceID, c.Ifname);
  return fmt::formatter<std::string_view>::format(s, ctx);
}
