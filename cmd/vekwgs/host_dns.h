// The host DNS side the provider uses until the split-DNS manager and the
// local DNS proxy are part of the service.
//
// hostDnsReader reads what the host resolves with: the name servers and
// search domains of /etc/resolv.conf on the interface of the default route;
// a move to another network shows as a change of those settings. It points
// nothing at a local DNS proxy and sets no link DNS: asked to do so, it
// answers that split DNS is not available, so that nothing is reported as
// done that was not done. The idle DNS proxy refuses every start that would
// need it to answer queries.
#pragma once

#include <memory>
#include <string>

#include "cmd/vekwgs/provider.h"

namespace vek::wgs {

// The primary DNS settings read from a resolver file and the default route.
DnsConfig readPrimaryDnsConfig(const std::string& resolvConf = "/etc/resolv.conf");

std::shared_ptr<DnsManager> newHostDnsReader(std::string resolvConf = "/etc/resolv.conf");
std::shared_ptr<DnsProxyService> newIdleDnsProxy();

}  // namespace vek::wgs
