// A vantor for tests and benchmarks: a namespace of its own joined by a veth,
// wireguard-go on UDP 51820 with the vantor's tunnel address, the client as
// its one peer, and an address behind it; and the body of POST /tun/config
// that reaches a list of them.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "tests/sandbox/harness/remote_host.h"
#include "tests/sandbox/harness/wireguard_peer.h"

namespace sandbox {

struct Vantor {
  std::unique_ptr<RemoteHost> host;  // "vnt<n>", 198.18.<n>.1/24 here, .2 there
  std::unique_ptr<WireGuardPeer> wg;  // "wgv<n>"
  std::string name;                   // its host name, added to /etc/hosts
  std::string tunnelIP;               // 198.19.<n>.1
  std::string behind;                 // 198.19.<100+n>.1, inside cidr
  std::string cidr;                   // 198.19.<100+n>.0/24
};

// Vantor number n (1..50) for the client with clientPub and clientIP.
Result<Vantor> MakeVantor(int n, const std::string& clientPub, const std::string& clientIP);

// The service-tunnel configuration for the vantors; keys[i], when given and
// not empty, replaces vantor i's public key.
std::string ServiceTunnelBody(const std::string& clientKey, const std::string& clientIP,
                              std::span<const Vantor> vantors, const std::vector<std::string>& keys = {});

// What the tunnel tests stand on: a client key pair, vantors 1..count and a
// default gateway "gw1" (198.18.3.1/24 here, .2 there) that the sandbox's
// default route goes through.
struct TunnelStand {
  std::string clientKey, clientPub;
  std::vector<Vantor> vantors;
  std::unique_ptr<RemoteHost> gateway;
};
Result<TunnelStand> MakeTunnelStand(const std::string& clientIP, int count = 2);

// The whole routing table, both families, every table; without the local
// routes of IPv6 link-local addresses, which come and go as the kernel
// finishes address checks on the links, nor the kernel's own IPv6 link
// routes of tunnelDevice (when given), which appear once it was first up.
std::string RoutingTable(const std::string& tunnelDevice = "");

// A fresh WireGuard key pair (base64).
std::string GenKey();
std::string PubKey(const std::string& priv);

}  // namespace sandbox
