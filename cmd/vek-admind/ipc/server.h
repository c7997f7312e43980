// The IPC server through which the desktop application reaches the service.
//
// An application instance connects to the server's socket (mode 0666) and
// sends "admin.connect" with the path of its own socket; the server answers
// "ok", dials that socket back and serves every method request on the dialled
// connection, each request on one of a few worker threads. Only processes whose
// executable is the desktop application are served. The socket named for the
// dial-back is checked before it is dialled: a socket itself (no link),
// owned by the user of the process that asked for it, and none of this
// system's own; its listening process must pass the same check as a
// connecting one. The dialled connections also carry the events that the
// service pushes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "base/json/json.h"
#include "cmd/common/system/system.h"
#include "cmd/vek-admind/ipc/ipc.h"
#include "cmd/vek-admind/state/ping_state.h"

namespace vek::ipc {

// The desktop application's executable; only it may use the IPC socket.
inline constexpr std::string_view kDesktopAppExecutable = "/opt/Korvath Vekarion/korvath-vek";

// The server's address as the service fills it in: <tmp dir>/vek.vekadmind.
inline constexpr std::string_view kServerID = "vekadmind";
inline constexpr std::string_view kAppSpace = "vek.";
// How the sockets of this system's other programs in the same directory are
// named, and their pointer links: korvath-vek-utilities.<pid>,
// korvath-vek-app-updater.<pid>. The dial-back never dials one.
inline constexpr std::string_view kSystemSocketPrefix = "korvath-vek-";

// Handles one method request; the context carries the request id, the IPC
// client id (ctxutil) and the peer's user id (PeerUID).
using Handler = std::function<HandlerResponse(const context::Context& ctx, const Request& req)>;

class Server {
 public:
  virtual ~Server() = default;
  // Writes {"type": event, "data": message} to every connected instance.
  virtual void Broadcast(const context::Context& ctx, const std::string& event, const json::Value& message) = 0;
  // Registers (or replaces) the handler of a method; call before Start.
  virtual void RegisterHandler(const InstanceEvent& name, Handler handler) = 0;
  // Writes the event to the instance connection with that id. Failures:
  // "client not found", "write to client failed: <cause>".
  virtual errors::Error Send(const context::Context& ctx, const std::string& id, const std::string& event,
                             const json::Value& message) = 0;
  // Serves until ctx ends (then success), or returns the set-up error:
  // "create socket dir: ...", "remove stale socket: ...",
  // "error listening to addr <path>: ...", "chmod socket: ...".
  virtual errors::Error Start(const context::Context& ctx) = 0;
};

// Threads that run method requests, and requests that may wait for one.
inline constexpr size_t kRequestWorkers = 8;
inline constexpr size_t kRequestQueue = 256;
// Connections of one user whose peers are checked at once; more of them
// wait, at most kMaxPeerChecksWaitingPerUser of one user and
// kMaxPeerChecksWaiting in all. A connection past either is closed
// unanswered.
inline constexpr size_t kMaxPeerChecksPerUser = 4;
inline constexpr size_t kMaxPeerChecksWaitingPerUser = 64;
inline constexpr size_t kMaxPeerChecksWaiting = 1024;
// The reply to a request that finds every worker busy and the queue full.
inline constexpr std::string_view kServerBusy = "server busy";

struct ServerOptions {
  // The executable a connecting process must run.
  std::string desktop_app_path = std::string(kDesktopAppExecutable);
  std::chrono::milliseconds dial_timeout = kDialTimeout;
  // Requests run on at most request_workers threads, started as the load
  // needs them; at most request_queue more wait, and a request beyond that
  // is answered {"error":"server busy"} at once.
  size_t request_workers = kRequestWorkers;
  size_t request_queue = kRequestQueue;
  // A connection whose peer takes longer than write_timeout to take one
  // frame, or leaves more than max_queued_bytes waiting, is dropped.
  std::chrono::milliseconds write_timeout = kWriteTimeout;
  size_t max_queued_bytes = kMaxQueuedBytes;
  // Pauses of the accept loop while the process or the system is out of
  // descriptors or memory: the first one, doubled up to the longest.
  std::chrono::milliseconds accept_backoff_min{5};
  std::chrono::milliseconds accept_backoff_max{1000};
};

// ping (may be null) is marked at every dial-back.
std::shared_ptr<Server> NewServer(Config config, std::shared_ptr<state::PingState> ping,
                                  std::shared_ptr<system::Service> platform, ServerOptions options = {});

// The user id of the application process whose request ctx belongs to.
context::Context WithPeerUID(const context::Context& ctx, uid_t uid);
std::optional<uid_t> PeerUID(const context::Context& ctx);

}  // namespace vek::ipc
