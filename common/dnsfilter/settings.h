// Fixed names and addresses of the DNS-filtering service.
#pragma once

namespace vek::dnsfilter {

// The name the health probe asks for (absolute) and the IPv4 address the
// filtering service answers it with: the two belong together.
inline constexpr const char* kHealthProbeName = "probe.dnsfilter.korvathvek.com.";
inline constexpr const char* kHealthProbeAddress = "192.0.2.53";

// The name in the filtering resolvers' TLS certificates (DNS over TLS).
inline constexpr const char* kFilterTLSServerName = "dnsfilter.korvathvek.com";

// The host whose /connecttest.txt tells an open network from a captive portal.
inline constexpr const char* kCaptivePortalProbeHost = "connecttest.korvathvek.com";

}  // namespace vek::dnsfilter
