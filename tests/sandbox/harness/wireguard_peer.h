// A real WireGuard peer: wireguard-go configured with wg and ip.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "tests/sandbox/harness/command.h"
#include "tests/sandbox/harness/remote_host.h"

namespace sandbox {

class WireGuardPeer {
 public:
  // Starts "wireguard-go -f <device>" inside host (nullptr: the sandbox's own
  // namespace), gives the device a new key pair, listen_port (0: one the
  // device picks) and address (CIDR, e.g. "198.19.0.1/24") and brings it up.
  // The configuration socket /var/run/wireguard/<device>.sock is shared by
  // every namespace of the sandbox, so device names must differ across them.
  static Result<std::unique_ptr<WireGuardPeer>> Start(const std::string& device, const std::string& address,
                                                      const RemoteHost* host = nullptr, uint16_t listen_port = 0);

  WireGuardPeer(const WireGuardPeer&) = delete;
  WireGuardPeer& operator=(const WireGuardPeer&) = delete;
  // Stop().
  ~WireGuardPeer();

  const std::string& Device() const { return device_; }
  const std::string& PublicKey() const { return public_key_; }
  uint16_t ListenPort() const { return listen_port_; }

  // wg set <device> peer <public_key> allowed-ips <allowed_ips>
  // [endpoint <endpoint>]; allowed_ips is wg's comma-separated list.
  errors::Error AddPeer(const std::string& public_key, const std::string& allowed_ips,
                        const std::string& endpoint = "");

  // argv run in the device's namespace, e.g. {"wg", "show", Device()}.
  Result<std::string> Check(const std::vector<std::string>& argv, const RunOptions& options = {}) const;

  // What wireguard-go has written so far.
  std::string Log() const { return process_ ? process_->Output() : std::string(); }

  // SIGTERM, up to 5 s, SIGKILL; then removes a socket file that a killed
  // wireguard-go left behind. Safe to call again.
  void Stop();

 private:
  WireGuardPeer(std::string device, std::string netns) : device_(std::move(device)), netns_(std::move(netns)) {}
  std::vector<std::string> Command(const std::vector<std::string>& argv) const;

  std::string device_;
  std::string netns_;  // empty: the sandbox's own namespace
  std::string public_key_;
  uint16_t listen_port_ = 0;
  std::unique_ptr<Process> process_;
};

}  // namespace sandbox
