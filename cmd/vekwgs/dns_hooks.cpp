/*
 * Chooses the servers that resolve a DNS name, decides whether IPv6 answers are allowed for it,
 * and passes the IPv4 addresses found in replies to the provider. The name hooks take a fresh copy
 * of the tunnel configuration per call and test the name against the vantors' domain lists, so the
 * order of those tests is the routing policy. Replies take the opposite path: extractFQDNAndIP
 * reduces a message to a name and addresses, and postDnsHandler delivers them at once or as a
 * deferred step. The hooks share the weak provider pointer and the DNS manager through
 * dnsHookBase, and a missing provider or manager yields empty or false values.
 */
#include "cmd/vekwgs/dns_hooks.h"

#include <ldns/ldns.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "cmd/vekwgs/domain_cache.h"
#include "common/dns/client.h"

namespace vek::wgs {

namespace {

using servicetunnel::EnduserFacingVantorInfo;
using servicetunnel::TextList;

constexpr uint16_t kDnsPort = 53;
constexpr uint16_t kSvcParamIpv4Hint = 4;

// An unset list reads as empty. The result refers into the caller's list or to the static empty
// one, so the object that holds the list must outlive its use.
const std::vector<std::string>& items(const TextList& l) {
  static const std::vector<std::string> none;
  return l ? *l : none;
}

const std::vector<std::string>& includeDomains(const EnduserFacingVantorInfo& v) {
  static const std::vector<std::string> none;
  return v.PublicDomains ? items(v.PublicDomains->Include) : none;
}

const std::vector<std::string>& excludeDomains(const EnduserFacingVantorInfo& v) {
  static const std::vector<std::string> none;
  return v.PublicDomains ? items(v.PublicDomains->Exclude) : none;
}

// The reference points into cfg. Callers therefore keep the configuration in a local variable;
// looping over vantors(tunnelConfig()) directly could leave the loop reading a destroyed
// temporary.
const std::vector<EnduserFacingVantorInfo>& vantors(const EndUserServiceTunnelConfig& cfg) {
  static const std::vector<EnduserFacingVantorInfo> none;
  return cfg.Vantors ? *cfg.Vantors : none;
}

std::vector<std::string> withDnsPort(const std::vector<std::string>& hosts) {
  return dns::JoinHostPorts(hosts, kDnsPort);
}

// A list as the logs show it unquoted: [a b].
std::string plainList(const std::vector<std::string>& l) {
  std::string out = "[";
  for (size_t i = 0; i < l.size(); ++i) {
    if (i > 0) out += ' ';
    out += l[i];
  }
  return out + "]";
}

// A short text form of a reply for the log: header, questions and answers.
std::string describe(const dns::Message& m) {
  std::string out = "{id:" + std::to_string(m.Id()) + " rcode:" + dns::RcodeName(m.Rcode()) + " question:[";
  bool first = true;
  for (const auto& q : m.Questions()) {
    if (!first) out += ' ';
    first = false;
    out += q.Name + " " + std::to_string(q.Type);
  }
  out += "] answer:[";
  // The records in place, each in its text form without the line feed.
  const ldns_rr_list* answers = ldns_pkt_answer(m.raw());
  for (size_t i = 0; answers && i < ldns_rr_list_rr_count(answers); ++i) {
    if (i > 0) out += "; ";
    // ldns allocates this text and the caller must free it. A record that cannot be converted is
    // left out of the log line.
    char* text = ldns_rr2str(ldns_rr_list_rr(answers, i));
    if (!text) continue;
    std::string_view t(text);
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.remove_suffix(1);
    // t is a view into text, so the copy has to happen before the free.
    out += t;
    free(text);
  }
  return out + "]}";
}

std::string dotted(const uint8_t* p) {
  return std::to_string(p[0]) + "." + std::to_string(p[1]) + "." + std::to_string(p[2]) + "." + std::to_string(p[3]);
}

// The ipv4hint addresses of an HTTPS record. Its service parameters are a
// sequence of key (2 bytes), length (2 bytes) and value; an ipv4hint value
// is one or more 4-byte addresses. A parameter list that runs past its end
// stops the walk, and a hint whose length is no multiple of 4 adds nothing.
void appendIpv4Hints(const ldns_rr* rr, std::vector<std::string>& out) {
  for (size_t i = 0; i < ldns_rr_rd_count(rr); ++i) {
    const ldns_rdf* f = ldns_rr_rdf(rr, i);
    if (f == nullptr || ldns_rdf_get_type(f) != LDNS_RDF_TYPE_SVCPARAMS) continue;
    const uint8_t* p = ldns_rdf_data(f);
    size_t left = ldns_rdf_size(f);
    // Fewer than four bytes cannot hold a key and a length, so a short tail ends the walk.
    while (left >= 4) {
      // Both numbers are big-endian. For example 00 04 00 08 announces an ipv4hint of 8 bytes,
      // which adds two addresses.
      const uint16_t key = static_cast<uint16_t>(p[0] << 8 | p[1]);
      const size_t len = static_cast<size_t>(p[2] << 8 | p[3]);
      p += 4;
      left -= 4;
      // Keeps the reads below inside the record data. Addresses already added from earlier
      // parameters stay in the list.
      if (len > left) break;
      if (key == kSvcParamIpv4Hint && len > 0 && len % 4 == 0) {
        for (size_t off = 0; off < len; off += 4) out.push_back(dotted(p + off));
      }
      // Parameters with other keys are stepped over by their length too, so a hint is found
      // wherever it stands in the list.
      p += len;
      left -= len;
    }
  }
}

}  // namespace

FqdnAndIPs extractFQDNAndIP(const dns::Message* reply) {
  FqdnAndIPs out;
  if (reply == nullptr || reply->QuestionCount() != 1) return out;
  const auto q = reply->FirstQuestion();
  if (!q || (q->Type != dns::TypeA && q->Type != dns::TypeHTTPS)) return out;
  if (reply->IsTsig() || reply->Count(dns::Section::Answer) == 0) return out;

  std::string name = q->Name;
  // Folds ASCII letters only, independent of the locale.
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  if (!name.empty() && name.back() == '.') name.pop_back();
  // Set before the answers are read, so a result can carry a name with no addresses; answered()
  // checks for both.
  out.fqdn = std::move(name);

  const ldns_rr_list* answers = ldns_pkt_answer(reply->raw());
  for (size_t i = 0; answers && i < ldns_rr_list_rr_count(answers); ++i) {
    const ldns_rr* r = ldns_rr_list_rr(answers, i);
    // Skips the CNAME records of an alias chain. Addresses at the end of the chain are still
    // credited to the name in the question, not to the alias target.
    if (ldns_rr_get_class(r) != dns::ClassINET || ldns_rr_get_type(r) != q->Type) continue;
    if (q->Type == dns::TypeA) {
      const ldns_rdf* f = ldns_rr_rd_count(r) > 0 ? ldns_rr_rdf(r, 0) : nullptr;
      if (f != nullptr && ldns_rdf_size(f) == 4) out.ips.push_back(dotted(ldns_rdf_data(f)));
    } else {
      appendIpv4Hints(r, out.ips);
    }
  }
  std::sort(out.ips.begin(), out.ips.end());
  return out;
}

// ---- What the hooks read ----

EndUserServiceTunnelConfig dnsHookBase::tunnelConfig() const {
  // The locked pointer keeps the provider alive until the configuration has been copied out.
  auto pr = pr_.lock();
  return pr ? pr->GetServiceTunnelConfig() : EndUserServiceTunnelConfig{};
}

std::vector<std::string> dnsHookBase::primaryNameServers() const {
  if (!dnsManager_) return {};
  return withDnsPort(items(dnsManager_->GetPrimaryDnsConfig().Nameservers));
}

bool dnsHookBase::dnsFilterEnabled() const {
  auto pr = pr_.lock();
  return pr && pr->IsDnsFilterEnabled();
}

bool dnsHookBase::dnsServerConfigured() const {
  auto pr = pr_.lock();
  return pr && pr->IsDnsServerConfigured();
}

std::shared_ptr<textlog::Logger> dnsHookBase::log() {
  if (auto l = dnsActivityLogger()) return l;
  // The global logger is never destroyed: a handle that owns nothing.
  return std::shared_ptr<textlog::Logger>(std::shared_ptr<void>(), &textlog::Global());
}

// ---- ipv6Handler ----

bool ipv6Handler::IsEnabled(const std::string& domain) {
  auto l = log();
  // Without a provider dnsFilterEnabled() is false, so this branch also refuses IPv6 once the
  // provider is gone.
  if (!dnsFilterEnabled() || dnsServerConfigured()) {
    l->Info("ipv6 resolution disabled, dns-filter not enabled OR service tunnel dns server is configured");
    return false;
  }
  const auto cfg = tunnelConfig();
  for (const auto& v : vantors(cfg)) {
    // The post-resolve hook extracts IPv4 addresses only, so an IPv6 answer for such a name would
    // not reach the provider through it.
    if (isSubDomain(includeDomains(v), domain, l.get())) {
      l->Info("matches include domain no ipv6");
      return false;
    }
  }
  return true;
}

// ---- vantorNameResolver ----

Result<dnsproxy::ServerList> vantorNameResolver::ConnectorAddresses(const std::string& /*clientHost*/,
                                                                    const std::string& domain) {
  auto l = log();
  const auto primary = primaryNameServers();
  const auto cfg = tunnelConfig();
  // Exclusions of all vantors are tested before anything else. A name that the second vantor
  // excludes goes to the host's servers even if the first vantor includes it.
  for (const auto& v : vantors(cfg)) {
    if (!isSubDomain(excludeDomains(v), domain, l.get())) continue;
    if (!primary.empty()) {
      l->Info("matching exclude domain nameservers:%s for domain:%s", quotedList(primary), domain);
      return primary;
    }
    l->Warn("primary domain nameservers not configured, received request for exclude domain:%s", domain);
    // Returns an empty list instead of falling through, because the steps below could send the
    // excluded name into the tunnel.
    return dnsproxy::ServerList{};
  }
  // This test has to precede the dereference of NameResolution. Standing before the vantor loop,
  // it also gives the tunnel's own servers precedence over a vantor's private and include domains.
  if (servicetunnel::NamesDNSServers(cfg)) return withDnsPort(cfg.EnduserConfig.NameResolution->NameServers);
  // The first matching vantor in configuration order wins. Private and include matches give the
  // same address and differ only in the log text.
  for (const auto& v : vantors(cfg)) {
    if (isSubDomain(items(v.Domains), domain, l.get())) {
      l->Info("matching vantor IP:%s for private domain:%s", quotedList({v.TunnelIPAddress}), domain);
      return dnsproxy::ServerList{dns::JoinHostPort(v.TunnelIPAddress, kDnsPort)};
    }
    if (isSubDomain(includeDomains(v), domain, l.get())) {
      l->Info("matching vantor IP:%s for include domain:%s", quotedList({v.TunnelIPAddress}), domain);
      return dnsproxy::ServerList{dns::JoinHostPort(v.TunnelIPAddress, kDnsPort)};
    }
  }
  if (!primary.empty()) {
    l->Info("forwarding to local domain nameservers:%s as domain:%s does not match configs", quotedList(primary),
           domain);
    return primary;
  }
  l->Warn("primary local domain nameservers not configured, received dns request not matching configs:%s", domain);
  return dnsproxy::ServerList{};
}

// ---- preDnsFilterNameServerHandler ----

Result<dnsproxy::ServerList> preDnsFilterNameServerHandler::GetNameServersToSkipDnsFilter(const std::string& domain) {
  auto l = log();
  const auto cfg = tunnelConfig();
  // Stops at the first vantor that includes the name; an empty list means no vantor does.
  for (const auto& v : vantors(cfg)) {
    if (isSubDomain(includeDomains(v), domain, l.get())) {
      l->Info("matching vantor IP:%s for domain:%s", quotedList({v.TunnelIPAddress}), domain);
      return dnsproxy::ServerList{dns::JoinHostPort(v.TunnelIPAddress, kDnsPort)};
    }
  }
  return dnsproxy::ServerList{};
}

Result<dnsproxy::ServerList> preDnsFilterNameServerHandler::GetLocalNameServers(const std::string& domain) {
  auto l = log();
  if (dnsManager_) {
    auto local = dnsManager_->GetLocalNameServerForFqdn(domain);
    // The DNS manager's answer takes precedence over the vantors' private domains and is returned
    // as it came, with no port added here.
    if (!local.empty()) {
      l->Info("local nameservers:%s for fqdn:%s", plainList(local), domain);
      return local;
    }
  }
  return checkPlatformSpecificDomains(domain);
}

dnsproxy::ServerList preDnsFilterNameServerHandler::checkPlatformSpecificDomains(const std::string& domain) const {
  auto l = log();
  dnsproxy::ServerList out;
  const auto cfg = tunnelConfig();
  for (const auto& v : vantors(cfg)) {
    // An exclusion here rules out just the vantor that lists it, unlike in ConnectorAddresses. If
    // two vantors share a private domain and the first excludes the name, the result holds the
    // second one's address alone.
    if (isSubDomain(excludeDomains(v), domain, l.get())) {
      l->Info("matching vantor exclude domains, skipping tunnel nameservers for domain:%s", domain);
      continue;
    }
    if (isSubDomain(items(v.Domains), domain, l.get())) out.push_back(dns::JoinHostPort(v.TunnelIPAddress, kDnsPort));
  }
  if (!out.empty()) l->Info("matching nameservers:%s for private fqdn:%s", plainList(out), domain);
  return out;
}

// ---- postDnsHandler ----

FqdnAndIPs postDnsHandler::answered(const dns::Message& reply) const {
  auto l = log();
  // Tested once up front, since describe() and quotedList() build text that would be wasted when
  // INFO is off.
  const bool info = l->Enabled(textlog::Level::INFO);
  if (info) l->Info("process dns response:%s", describe(reply));
  auto found = extractFQDNAndIP(reply);
  if (info) l->Info("fqdns and ips in the dns response, fqdn:%s, ips:%s", found.fqdn, quotedList(found.ips));
  if (found.fqdn.empty() || found.ips.empty()) {
    if (info)
      l->Info("missing fqdn or ip, skip post dns resolve configuration; fqdn:%s, ips:%s", found.fqdn,
              quotedList(found.ips));
    // Clears a name that came without addresses, so callers need to test fqdn alone.
    return {};
  }
  return found;
}

void postDnsHandler::PostDnsResolveHandler(const dns::Message& reply) {
  auto found = answered(reply);
  if (found.fqdn.empty()) return;
  // May wait for the provider's lock, so this variant belongs on a thread that is allowed to
  // block.
  if (auto pr = pr_.lock()) pr->ProcessNewFqdnIPList(found.fqdn, found.ips);
}

dnsproxy::DeferredStep postDnsHandler::PostDnsResolveWithoutWait(const dns::Message& reply) {
  auto found = answered(reply);
  if (found.fqdn.empty()) return {};
  auto pr = pr_.lock();
  // A true result means the provider finished the work without its lock. The empty step tells the
  // caller that nothing is left to run.
  if (!pr || pr->ProcessNewFqdnIPListWithoutLock(found.fqdn, found.ips)) return {};
  // The provider looks again once it has the lock: the tunnel may have
  // changed in between.
  return [weak = pr_, found = std::move(found)] {
    // The step owns its name and addresses, as the reply may be gone by the time it runs. The weak
    // pointer lets a pending step outlive the provider and then do nothing.
    if (auto pr = weak.lock()) pr->ProcessNewFqdnIPList(found.fqdn, found.ips);
  };
}

DnsHooks newDnsHooks(std::weak_ptr<Provider> pr, std::shared_ptr<DnsManager> dnsManager) {
  // The initializers follow the field order of DnsHooks. The pointers are copied, not moved,
  // because all four hooks need them.
  return DnsHooks{
      std::make_shared<ipv6Handler>(pr, dnsManager),
      std::make_shared<vantorNameResolver>(pr, dnsManager),
      std::make_shared<preDnsFilterNameServerHandler>(pr, dnsManager),
      std::make_shared<postDnsHandler>(pr, dnsManager),
  };
}

}  // namespace vek::wgs
