// The peer check of the IPC server: only the desktop application, running
// as installed and under nobody else's control, may use the IPC socket.
//
// A process passes when
//   - it runs in the service's own user namespace;
//   - its executable is the file at the fixed path (same device and inode),
//     and that file is a regular file owned by root and writable by neither
//     group nor others. The process stays the application for as long as it
//     runs that file, also once an upgrade has put a new version at the path;
//   - every file it can run code from is such a root-owned file, unchanged
//     since it was mapped: no library of a user's (a preloaded one included,
//     whatever its environment says now), no memfd, no code page written to
//     from outside (through /proc/<pid>/mem) or from inside. Memory that no
//     file backs may hold code: the kernel's own pages, and what a runtime's
//     compiler writes there as it runs (a JavaScript engine, a regular
//     expression JIT). This rests on what the kernel keeps of the process
//     (its mappings and the files behind them), which the process cannot
//     rewrite;
//   - what its dynamic-loader variables (LD_PRELOAD, LD_LIBRARY_PATH,
//     LD_AUDIT) name is under root's sole control, as the system's own
//     folders are; the environment is the process's own memory, so this only
//     turns away an honest override early, with a clear reason;
//   - no thread of it is being traced;
//   - it holds its end of the connection, no other process of its user does,
//     and every descriptor of it is close-on-exec: a descriptor without the
//     flag may have come through an exec, written to by the program the
//     process ran before it became the application;
// and it is still alive once all this has been read (it is pinned by a
// pidfd, so its process id cannot pass to another process meanwhile).
//
// The connection is then served through GuardConnection: the kernel labels
// every piece of data with the process that wrote it, and only data written
// by the checked process, which still passes the checks that can change while
// it runs (Recheck), gets through. Data from any other process, also from one
// that got hold of the socket after the check (a child that inherited it,
// a copy passed over another socket, a duplicate taken through a pidfd), ends
// the connection.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "base/io/fd.h"

namespace vek::ipc {

struct PeerCheckOptions {
  // The desktop application's executable.
  std::string executable;
  // How long the process at the other end of a dialled socket may take to
  // accept the connection (its end does not exist before).
  std::chrono::milliseconds accept_wait{5000};
  // When set and true, the check gives up at its next step (the service
  // is stopping).
  std::function<bool()> stopped;
};

// A process that passed the check, pinned by a pidfd.
class CheckedPeer {
 public:
  virtual ~CheckedPeer() = default;
  virtual pid_t pid() const = 0;
  virtual uid_t uid() const = 0;
  // Checks again what can change while the process lives: it is still alive,
  // runs the executable it was checked with in the same user namespace, runs
  // code from no file but unchanged root-owned ones, its loader variables
  // name nothing of a user's, and no thread of it is traced. The reason when
  // not.
  virtual errors::Error Recheck() const = 0;
};

// Makes every connection accepted on the listening socket label the data
// its peer sends with the sending process (SO_PASSCRED), from the first byte
// on, also for data sent before the accept.
errors::Error PreparePeerCheck(int listener);

// Checks the process at the other end of the connected unix socket fd (the
// connecting process for an accepted socket, the listening one for a dialled
// socket). The error is the reason for a refusal.
Result<std::shared_ptr<CheckedPeer>> CheckPeer(int fd, const PeerCheckOptions& options);

// Serves the connection fd from here on through the returned descriptor (the
// other end of a local socket pair, relayed by a thread of its own): data
// goes to the peer unchanged, and data comes from the peer only while each
// piece was written by the checked process and Recheck passes. Otherwise, and
// when either side ends, both are closed; also when the peer takes none of
// the data waiting for it within stall (the server's own write time limit,
// which the relay's buffers would otherwise hide). Call it before reading
// anything from fd.
Result<io::Fd> GuardConnection(io::Fd fd, std::shared_ptr<CheckedPeer> peer, std::chrono::milliseconds stall);

// Each "admin.connect" that is answered makes one instance connection, served
// by a thread of its own (and a relay) for as long as it lives. At most
// kMaxInstanceConnections of them exist at once in the process: a slot is
// taken before answering and given back when the returned handle goes;
// nullptr when every slot is taken.
inline constexpr size_t kMaxInstanceConnections = 64;
std::shared_ptr<void> TakeInstanceSlot();

// One mapping of /proc/<pid>/smaps that code can run from.
struct CodeMapping {
  std::string range;  // "start-end" in hex without leading zeros, as /proc/<pid>/map_files names it
  std::string perms;  // "r-xp"
  unsigned devMajor = 0, devMinor = 0;  // the device of the file
  unsigned long inode = 0;
  std::string name;    // the path or the kernel's "[vdso]"; empty when anonymous
  long anonymousKB = 0;  // pages no longer those of the file (written to)
};

// The executable mappings of an smaps text; an error for a text that does
// not read as smaps.
Result<std::vector<CodeMapping>> ParseCodeMappings(std::string_view smaps);

}  // namespace vek::ipc
