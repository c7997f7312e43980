// Client of the WireGuard configuration socket (/var/run/wireguard/<dev>.sock):
// the line protocol "get=1" / "set=1" with keys in hex. Every reply ends with
// "errno=N" and a blank line; N other than 0 is a failure.
//
// Callers give and get keys in base64 (the form wg(8) shows); they are sent in
// hex. The private key is never logged and never part of an error message.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"

namespace vek::wgs {

inline constexpr const char* kWireGuardSocketDir = "/var/run/wireguard";

// The payload of a reply whose errno is not 0: "configuration socket: errno=N".
struct UapiErrno : errors::Payload {
  explicit UapiErrno(int err) : err(err) {}
  std::string Message() const override;
  int err;
};

struct PeerConfig {
  std::string public_key;  // base64
  bool remove = false;     // remove the peer; every other field is ignored
  std::optional<std::string> endpoint;         // "192.0.2.1:51820" or "[2001:db8::1]:51820"
  std::optional<int> persistent_keepalive;     // seconds, 0 turns it off
  bool replace_allowed_ips = false;            // drop the peer's allowed IPs before adding these
  std::vector<std::string> allowed_ips;        // CIDRs, "10.0.0.0/8"
};

struct DeviceConfig {
  std::optional<std::string> private_key;  // base64; "" removes the key
  std::optional<uint16_t> listen_port;
  bool replace_peers = false;  // drop every peer not listed below
  std::vector<PeerConfig> peers;
};

struct Peer {
  std::string public_key;  // base64
  std::string endpoint;    // empty when none is known
  std::vector<std::string> allowed_ips;
  int persistent_keepalive = 0;
  // The epoch when no handshake took place yet.
  std::chrono::system_clock::time_point last_handshake{};
  int64_t rx_bytes = 0;
  int64_t tx_bytes = 0;
};

struct Device {
  bool has_private_key = false;
  uint16_t listen_port = 0;
  uint32_t fwmark = 0;
  std::vector<Peer> peers;
};

// A base64 key of 32 bytes as 64 lower-case hex digits; anything else fails
// with "invalid key" (the key itself is not quoted).
Result<std::string> KeyToHex(std::string_view base64_key);
// "10.1.2.0/24" in canonical form; fails on anything that is not an address
// with a prefix length in range.
Result<std::string> CanonicalCIDR(std::string_view cidr);
// A numeric endpoint "ip:port" / "[ipv6]:port" in canonical form.
Result<std::string> CanonicalEndpoint(std::string_view endpoint);

// The "set=1" request for cfg, ending with the blank line.
Result<std::string> EncodeSet(const DeviceConfig& cfg);
// A whole "get=1" reply (up to and including the blank line).
Result<Device> ParseGet(std::string_view reply);
// A whole "set=1" reply: only "errno=N" and the blank line.
errors::Error ParseSet(std::string_view reply);

// One exchange over a connected stream socket: writes request and reads up to
// the reply's blank line (at most 1 MiB). The descriptor stays open.
Result<std::string> Exchange(int fd, std::string_view request,
                             std::chrono::milliseconds timeout = std::chrono::seconds(10));
Result<Device> GetDevice(int fd);
errors::Error ConfigureDevice(int fd, const DeviceConfig& cfg);

// Reaches devices by name through <socket_dir>/<name>.sock, one connection a
// request.
class UapiClient {
 public:
  explicit UapiClient(std::string socket_dir = kWireGuardSocketDir) : socket_dir_(std::move(socket_dir)) {}

  std::string SocketPath(const std::string& name) const;
  Result<Device> GetDevice(const std::string& name) const;
  errors::Error ConfigureDevice(const std::string& name, const DeviceConfig& cfg) const;

 private:
  Result<int> Dial(const std::string& name) const;
  std::string socket_dir_;
};

}  // namespace vek::wgs
