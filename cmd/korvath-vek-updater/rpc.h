// The updater's RPC socket: a unix stream socket published through a pointer
// symlink, one JSON request a line, each signed with the shared request key,
// one JSON reply a line.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "base/io/fd.h"
#include "cmd/korvath-vek-updater/updater.h"

namespace vek::updater {

inline constexpr const char* kSocketPrefix = "/etc/korvathvek/tmp/korvath-vek-app-updater.";
inline constexpr const char* kPointerPath = "/etc/korvathvek/tmp/korvath-vek-app-updater";

// Line framing: the read buffer starts at kLineBufferStart and grows up to
// kMaxLineBuffer; a line must fit in it together with its line feed.
inline constexpr size_t kLineBufferStart = size_t{64} << 10;
inline constexpr size_t kMaxLineBuffer = size_t{2} << 20;

// A request's time stamp may lie this many seconds from the clock either way.
inline constexpr int64_t kSignatureWindow = 300;

// ---- requests and replies ----

// Parses one request line. Fails when the line is not a JSON object (null
// counts as an object with no members), or when a member has the wrong type:
// "id", "method" and "mac" must be strings, "ts" an integer that fits 64
// bits (null leaves a member empty). Keys match exactly or without regard to
// ASCII case, the last one winning. "params" keeps the exact bytes of its
// value, from its first to its last character.
Result<rpcRequest> parseRequest(std::string_view line);

// "<ts>\n<method>\n<params>": the text that a request's mac signs.
std::string signedText(const rpcRequest& req);

// Standard base64 (padded) of HMAC-SHA-256(key, text).
std::string computeMAC(std::string_view key, std::string_view text);

// The shared request key that verifyMAC checks with; set once at start.
void setRequestKey(std::string key);

// Checks the time stamp against the clock (±kSignatureWindow, both bounds
// inclusive; a stale one is logged) and the mac against the request key, in
// constant time.
bool verifyMAC(const rpcRequest& req);
// verifyMAC with an explicit key and time.
bool verifyMACAt(const rpcRequest& req, std::string_view key, int64_t now);

// The compact JSON of a reply; members left out when empty.
std::string encodeReply(const rpcResponse& resp);

// ---- the socket ----

// A listening unix stream socket. Close() may be called from any thread and
// more than once: it wakes serve, which then stops accepting, and removes the
// socket file. The descriptor itself is closed when the object goes.
class Listener {
 public:
  Listener(io::Fd fd, io::Fd wake, std::string path);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int Fd() const { return fd_.get(); }
  // Readable once Close() was called.
  int WakeFd() const { return wake_.get(); }
  const std::string& Path() const { return path_; }
  bool Closed() const { return closed_.load(); }
  void Close();

  // Runs the pointer watcher on a thread that the listener joins when it
  // goes (after stopping it).
  errors::Error StartWatcher(std::function<void(const context::Context&)> watch);

 private:
  io::Fd fd_;
  io::Fd wake_;
  std::string path_;
  std::atomic<bool> closed_{false};
  std::pair<context::Context, std::function<void()>> watcherCtx_;
  std::thread watcher_;
};

// Removes whatever lies at path and listens there; the socket file's mode is
// then set to 0777 (a failure of that is ignored). Errors: "listen <path>:
// <cause>".
Result<std::unique_ptr<Listener>> listenUnix(const std::string& path);

// The state directory (0755), the socket of this process, the pointer, and
// the watcher task.
Result<std::unique_ptr<Listener>> listenIPC();

// Points pointer at target through "<pointer>.new" and a rename over the
// pointer. target must lie in the state directory.
errors::Error publishPointerSymlink(const std::string& pointer, const std::string& target);

// Whether pointer names target: a symbolic link whose target, or a regular
// file whose content (white space trimmed), equals target once both are
// cleaned. A missing pointer gives false without an error.
Result<bool> pointerPointsTo(const std::string& pointer, const std::string& target);

struct WatcherOptions {
  std::chrono::milliseconds period{300};
  int misses = 5;
  // Called once the pointer has missed `misses` times in a row; the default
  // gives way to the newer instance and ends the process.
  std::function<void()> giveWay;
};

// Asks pointerPointsTo every period until the misses run out (then calls
// giveWay) or stop is done.
void startPointerWatcherUnix(const std::string& pointer, const std::string& target, const context::Context& stop,
                             const WatcherOptions& opts = {});

// The default giveWay: logs, writes status "stopping" with "Lost current IPC
// pointer; exiting in favor of newer instance" to the status file and stops
// writing it, waits 200 ms and ends the process with status 0.
[[noreturn]] void giveWayToNewerInstance();

struct ServeOptions {
  // Descriptors that connections leave free for the rest of the process
  // (status file, lock file, log rotation). A connection accepted with fewer
  // left is closed at once.
  size_t descriptorHeadroom = 16;
  // Wait after an accept that failed, doubling from min to max.
  std::chrono::milliseconds minBackoff{5};
  std::chrono::milliseconds maxBackoff{1000};
};

// Accepts connections, each on a task of its own running handleConn, until
// the listener is closed; then shuts the open connections down, waits for
// their tasks and returns.
void serve(Listener& l, const ServeOptions& opts = {});

// Reads request lines from the connection and writes a reply line to each,
// until the input ends, reading fails or a line is too long. Does not close
// fd (the caller does).
void handleConn(int fd);

// Ends the process with status after flushing the log, without running the
// destructors that other threads may still be using.
[[noreturn]] void endProcess(int status);

}  // namespace vek::updater
