// Captive-portal checks of the DNS filter: an HTTP GET of the probe host's
// /connecttest.txt tells an open network (2xx) from a portal (3xx), and a
// host look-up forced onto UDP or TCP finds the probe host when the usual
// look-up does not work.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "base/textlog/textlog.h"

namespace vek::dnsfilter {

using Duration = std::chrono::steady_clock::duration;

// "failed to get any response from captive portal"
extern const errors::Error ErrorNoResponseFromCPortal;

struct CPortalOptions {
  std::string probeHost;                          // constant::kCaptivePortalProbeHost
  Duration probeTimeout = std::chrono::seconds(2);  // one HTTP GET
  Duration resolveTimeout = std::chrono::seconds(3);
  std::string resolvConf = "/etc/resolv.conf";  // the host's resolver configuration
  std::string rootCAsPEM;                       // for https; empty: the system's roots
};

// One GET of url ("http://host[:port]/path" or "https://..."), redirects not
// followed: true for a 3xx (portal), false for a 2xx (open); any other
// status is an error; no response at all is ErrorNoResponseFromCPortal.
Result<bool> sendCPortalProbe(textlog::Logger& log, const std::string& url, Duration timeout,
                              const std::string& rootCAsPEM = {});

// The addresses of name (A, then AAAA) from the name servers of the host's
// resolver configuration, every exchange made over network ("udp" or "tcp"),
// all within timeout; none on failure (logged).
std::vector<std::string> resolveDnsRequestByProto(const std::string& name, const std::string& network,
                                                  Duration timeout, const std::string& resolvConf);

// The name servers ("addr:53") of a resolver configuration file.
std::vector<std::string> resolvConfNameServers(const std::string& path);

// The check: the probe host by name, then, when that got no response at all,
// through a forced UDP/TCP look-up and by address, then over https.
// localNameServers are only logged.
Result<bool> checkForCPortal(textlog::Logger& log, const CPortalOptions& opts,
                             const std::vector<std::string>& localNameServers);

}  // namespace vek::dnsfilter
