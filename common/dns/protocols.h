// The networks over which the DNS filter reaches its resolvers, in the order
// in which its health probe tries them: DNS over TLS first, so that a
// working TLS path is taken back as soon as it works again.
#pragma once

#include <array>
#include <string_view>

namespace vek::dns {

inline constexpr std::array<std::string_view, 3> DnsFilterProtocols = {"tcp-tls", "udp", "tcp"};

}  // namespace vek::dns
