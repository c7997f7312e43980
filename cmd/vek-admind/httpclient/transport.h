// The parts of the HTTP transport that decide where a request goes: the proxy
// named by a PAC-style proxy text and the proxy that the environment names.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "cmd/vek-admind/httpclient/httpclient.h"
#include "cmd/vek-admind/httpclient/url.h"

namespace vek::httpclient {

// The transport that a proxy text names, or nullopt when the text names no
// usable proxy (the caller then follows the environment). A proxy address
// that does not parse is logged on the server log.
std::optional<Transport> TransportForProxyText(const context::Context& ctx, const std::string& proxyText);

using Getenv = std::function<const char*(const char*)>;

// The proxy that the standard variables name for a request to target, in the
// form libcurl takes ("http://host:port", "https://...", "socks5h://..."), or
// "" for a direct connection: HTTPS_PROXY / https_proxy for https targets,
// HTTP_PROXY / http_proxy for http ones (the upper-case name first; the
// upper-case HTTP_PROXY is ignored when REQUEST_METHOD is set), NO_PROXY /
// no_proxy ("*", host names that also match their sub-domains, ".domain" for
// sub-domains only, "*.domain", IP addresses and CIDR ranges, each optionally
// with ":port"); localhost and loopback addresses are always reached directly.
// A proxy value without a scheme is taken as http. Fails for a proxy value
// that does not parse or names an unsupported scheme.
Result<std::string> ProxyFromEnvironment(const URL& target, const Getenv& getenv);

}  // namespace vek::httpclient
