// The pieces of the peer check, each in a file of its own: what the process
// runs code from (mappings), what its dynamic-loader variables name
// (loader), who holds its end of the connection (holders), and the relay
// that serves the connection once the check passed (relay).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors/error.h"
#include "cmd/vek-admind/ipc/peercheck.h"

namespace vek::ipc::peercheck {

errors::Error Sys(std::string_view what, int err);

// A /proc file read whole (they report no size); at most limit bytes.
Result<std::string> ReadProc(const std::string& path, size_t limit = size_t{8} << 20);

// The number after "<key>:" on its line of a /proc status-like text (the
// first number when the line holds several).
std::optional<long> Field(std::string_view text, std::string_view key, int base = 10);

// A name made of digits only, as /proc names processes and descriptors.
bool Numeric(const char* name);

// Why the process at dir (/proc/<pid>) runs code that is not all the root's,
// or nothing. retry: a mapping went away between reading the list and
// looking at it.
errors::Error CheckCode(const std::string& dir, bool& retry);

// Why the dynamic-loader variables in the environment of the process at dir
// could load code that is not the root's, or nothing. exeDir is the folder
// of its executable ($ORIGIN).
errors::Error CheckLoaderVariables(const std::string& dir, const std::string& exeDir);

// Why path, or anything that may come to be at it, is not under root's sole
// control: every folder on the way to it and the object itself, links
// followed, are owned by root and writable by neither group nor others. A
// part that does not exist is fine, since only root may make it there.
errors::Error RootControlled(const std::string& path);

// The inode of the socket at the other end of the connected unix socket fd;
// 0 while that end has not been accepted yet.
Result<ino_t> PeerInode(int fd);

// Why the process pid does not hold its end (the socket inode ino) of the
// connection alone, made by the process as it runs now: it holds no
// descriptor of it, a descriptor of it is not close-on-exec (it survived an
// exec, so the process may have written to it while it ran another program),
// or another process of its user holds one.
// stopped, when set, ends the scan early with an error.
errors::Error CheckHolders(pid_t pid, uid_t uid, ino_t ino, const std::function<bool()>& stopped);

// Serves the connection conn through local (see GuardConnection).
void Relay(int conn, int local, const CheckedPeer& peer, std::chrono::milliseconds stall);

}  // namespace vek::ipc::peercheck
