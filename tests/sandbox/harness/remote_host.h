// A further network namespace joined to the sandbox's own by a veth pair: a
// stand-in for a gateway, server or other machine on the network.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "tests/sandbox/harness/command.h"

namespace sandbox {

class RemoteHost {
 public:
  // Creates the namespace `name` (1 to 10 of [a-z0-9-]) with its loopback up
  // and a veth pair: "veth-<name>" in the sandbox's namespace with
  // local_address, "eth0" in the new namespace with remote_address. Both are
  // IPv4 CIDRs inside 198.18.0.0/15, e.g. "198.18.1.1/24" and "198.18.1.2/24".
  static Result<std::unique_ptr<RemoteHost>> Create(const std::string& name, const std::string& local_address,
                                                    const std::string& remote_address);

  RemoteHost(const RemoteHost&) = delete;
  RemoteHost& operator=(const RemoteHost&) = delete;
  // Remove().
  ~RemoteHost();

  const std::string& Name() const { return name_; }
  // The sandbox's end of the veth pair.
  const std::string& LocalInterface() const { return local_interface_; }
  // The addresses without their prefix length.
  const std::string& LocalAddress() const { return local_address_; }
  const std::string& RemoteAddress() const { return remote_address_; }

  // argv run inside the namespace: ip netns exec <name> argv...
  std::vector<std::string> Command(const std::vector<std::string>& argv) const;
  Result<CommandResult> Run(const std::vector<std::string>& argv, const RunOptions& options = {}) const;
  Result<std::string> Check(const std::vector<std::string>& argv, const RunOptions& options = {}) const;

  // Deletes the veth pair, kills what still runs in the namespace and deletes
  // it. Safe to call again.
  errors::Error Remove();

 private:
  explicit RemoteHost(std::string name);

  std::string name_;
  std::string local_interface_;
  std::string local_address_;
  std::string remote_address_;
  bool removed_ = false;
};

// Removes every named network namespace of the sandbox (with its veth pair)
// that a RemoteHost left behind.
errors::Error RemoveAllRemoteHosts();

}  // namespace sandbox
