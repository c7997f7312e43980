// The guard every sandbox test program passes first, and a read-only look at
// what the machine outside the sandbox sees.
#pragma once

#include <sys/stat.h>

#include <string>

#include "base/errors/error.h"

namespace sandbox {

// Why this process is not inside vek-sandbox (empty when it is): VEK_SANDBOX
// is not "1", the network namespace is the machine's own, or /etc,
// /etc/korvathvek or /run are not the sandbox's private mounts.
errors::Error CheckSandbox();

// Ends the program with status 2 and a message on standard error unless it
// runs inside vek-sandbox, so that no test can change the real machine. Also
// keeps the descriptor of the machine's mount namespace from reaching the
// commands that tests start.
void RequireSandbox();

// One path as the machine outside the sandbox sees it (the mount namespace
// vek-sandbox was started from); looked at with lstat, never written.
struct HostEntry {
  bool exists = false;
  struct stat st {};
  std::string content;  // regular files: the first 64 KiB
};
Result<HostEntry> InspectOnHost(const std::string& path);

// Puts a private tmpfs over dir (created when missing) that starts with a
// copy of dir's content (modes, owners and links kept), so that tools which
// rebuild a whole directory, such as the trust-store refresh, work on the
// copy. The mount goes with the sandbox.
errors::Error MountPrivateCopy(const std::string& dir);

}  // namespace sandbox
