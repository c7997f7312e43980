// The user-space WireGuard device: wireguard-go as a supervised child.
//
// Create spawns "wireguard-go -f <name>" in a session of its own that dies with
// this process, copies its output into the device log, waits until the
// configuration socket answers "get=1", then sets the MTU and raises the link
// with ip. The device is closed when the child exits, for whatever reason
// (killed, its socket or link removed); Stop ends it and removes what it left.
// Children are watched through a pidfd; no SIGCHLD handler is involved.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "base/rotatefile/rotatefile.h"
#include "cmd/vekwgs/uapi.h"

namespace vek::wgs {

inline constexpr int kTunnelMTU = 1380;
// Where the running device records its link and its wireguard-go.
inline constexpr const char* kDeviceRecordDir = "/run/vekwgs";

struct WgDeviceOptions {
  std::string name = "wg0";
  std::string socket_dir = kWireGuardSocketDir;
  std::string log_dir = "/etc/korvathvek/vekwgs";
  std::string program = "wireguard-go";
  int mtu = kTunnelMTU;
  int attempts = 5;                                   // spawns before Create gives up
  std::chrono::milliseconds retry_pause{5000};        // after each failed attempt
  std::chrono::milliseconds socket_wait{10000};       // for "get=1" to answer, each attempt
  std::chrono::milliseconds stop_grace{5000};         // between SIGTERM and SIGKILL
  std::string record_dir = kDeviceRecordDir;
  // How long a recorded wireguard-go of a killed run may take to end.
  std::chrono::milliseconds leftover_wait{2000};
};

class WgDevice {
 public:
  // Removes what a killed run of this service left (RemoveLeftovers), then
  // makes the device (see above). Log lines as the service writes them.
  static Result<std::unique_ptr<WgDevice>> Create(const context::Context& ctx, WgDeviceOptions opts);

  WgDevice(const WgDevice&) = delete;
  WgDevice& operator=(const WgDevice&) = delete;
  ~WgDevice();  // Stop()

  const std::string& Name() const { return opts_.name; }
  std::string SocketPath() const { return opts_.socket_dir + "/" + opts_.name + ".sock"; }
  std::string LogPath() const { return opts_.log_dir + "/" + opts_.name + ".log"; }
  pid_t Pid() const { return pid_; }

  // True once the child has exited.
  bool Closed() const;
  // Waits until the child exits (true) or ctx is done (false).
  bool WaitClosed(const context::Context& ctx) const;
  // The child's wait status once it has exited.
  int ExitStatus() const;

  // SIGTERM to the child, up to stop_grace for it to end, then SIGKILL; then
  // removes the socket file if it is still there and nothing serves it, and
  // the device's record. Safe to call again.
  void Stop();

 private:
  explicit WgDevice(WgDeviceOptions opts) : opts_(std::move(opts)) {}
  errors::Error Spawn();
  errors::Error WaitReady(const context::Context& ctx);
  // Writes the device's record (its link and its wireguard-go).
  errors::Error Record();
  void Supervise(int out_fd, rotatefile::RotatingFile& log);

  WgDeviceOptions opts_;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  std::thread supervisor_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool closed_ = false;
  int status_ = 0;
  bool recorded_ = false;
};

// Removes <socket_dir>/<device>.sock; a file that is not there is no error.
// Success and failure are logged.
errors::Error deleteInterfaceAPISock(const std::string& device, const std::string& socketDir = kWireGuardSocketDir);

// What a device of this service records while it runs.
struct DeviceRecord {
  std::string link;
  int ifindex = 0;
  pid_t pid = 0;
  unsigned long long start = 0;  // the process's start time (/proc/<pid>/stat, field 22)
};
std::string DeviceRecordPath(const std::string& name, const std::string& record_dir = kDeviceRecordDir);
errors::Error WriteDeviceRecord(const DeviceRecord& rec, const std::string& record_dir = kDeviceRecordDir);
// A missing, unreadable or malformed record is none.
std::optional<DeviceRecord> ReadDeviceRecord(const std::string& name, const std::string& record_dir = kDeviceRecordDir);
// The start time of a live (not zombie) process, or none when it is gone.
std::optional<unsigned long long> ProcessStartTime(pid_t pid);

// Whether something accepts connections on the unix socket at path.
bool SocketAnswers(const std::string& path);

// Clears the way for the device name. When the record names a wireguard-go
// that still runs (same pid and start time: the child of a killed run, which
// dies with it), first waits up to opts.leftover_wait for it to end. Then
// checks, touching nothing, that
//   - <socket_dir>/<name>.sock is missing or served by nobody, and
//   - a link <name>, when there is one, is the TUN link that the record
//     names (same index) and that run's wireguard-go has ended;
// otherwise answers an error that names the socket or the link. Then removes
// the socket file, the link and the record that are left.
errors::Error RemoveLeftovers(const WgDeviceOptions& opts);

}  // namespace vek::wgs
