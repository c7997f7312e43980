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
#include <optional>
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

// Line framing (lineBuffer below).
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

// Runs the method of a request that passed the signature check (dispatch,
// or a wrapper of it).
using MethodRunner = std::function<rpcResponse(const rpcRequest&)>;

// The reply line, with its line feed, to one request line: 400 "bad json",
// 401 "unauthorized", or what run answers.
std::string replyTo(std::string_view line, const MethodRunner& run);

// Go-style %q of a text: double quotes, escapes for quotes, backslashes and
// control bytes.
std::string goQuoted(std::string_view s);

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

// The read buffer of one connection: line framing over the bytes read so
// far. Its capacity starts at kLineBufferStart and doubles up to
// kMaxLineBuffer; a line must fit in it together with its line feed.
class lineBuffer {
 public:
  lineBuffer() = default;
  lineBuffer(const lineBuffer&) = delete;
  lineBuffer& operator=(const lineBuffer&) = delete;

  size_t Size() const { return size_ - start_; }
  size_t Capacity() const { return cap_; }
  // No room is left and no line feed was found: the line is too long.
  bool Overlong() const { return size_ - start_ >= kMaxLineBuffer; }
  // The capacity the next Grow takes when no room is left; 0 when the
  // buffer is at its largest.
  size_t NextCapacity() const;
  // Moves the unconsumed bytes to the front and sets the capacity to cap
  // (at least what they take).
  void Resize(size_t cap);
  // Where the next read goes, and how much fits.
  char* Spare() { return data_.get() + size_; }
  size_t SpareSize() const { return cap_ - size_; }
  void Commit(size_t n) { size_ += n; }
  // The next complete line without its line feed and a carriage return
  // before it; nothing while no line feed is buffered.
  std::optional<std::string_view> NextLine();
  // Whether a complete line is buffered.
  bool HasLine();
  // What is left at the end of input, a carriage return at its end dropped;
  // the buffer is then empty.
  std::string TakeRest();
  // Drops what is held and the memory that held it.
  void Clear();

 private:
  std::unique_ptr<char[]> data_;
  size_t cap_ = 0;
  size_t start_ = 0;    // the first unconsumed byte
  size_t size_ = 0;     // bytes held, consumed ones included
  size_t scanned_ = 0;  // bytes before it hold no line feed after start_
};

struct ServeOptions {
  // Descriptors that connections leave free for the rest of the process
  // (status file, lock file, log rotation). A connection accepted with fewer
  // left is closed at once.
  size_t descriptorHeadroom = 16;
  // Wait after an accept that failed, doubling from min to max.
  std::chrono::milliseconds minBackoff{5};
  std::chrono::milliseconds maxBackoff{1000};
  // Open connections, in all and of one peer user; a connection past either
  // is closed at once. Of those in all, rootConnections stay for root (uid
  // 0, the signed local client): the other users together hold no more
  // than the rest.
  size_t maxConnections = 320;
  size_t rootConnections = 64;
  size_t maxConnectionsPerUser = 64;
  // The first kLineBufferStart bytes of each buffer are the connection's
  // own (the connection caps bound them); growth beyond them draws on these
  // budgets, in all and for each peer user. Of the budget in all,
  // rootLineMemory stays for root's lines. A connection whose line finds no
  // budget is not read until some is free again (or its line deadline ends
  // it). A connection gives back all it drew when it ends.
  size_t lineMemory = size_t{80} << 20;
  size_t rootLineMemory = size_t{16} << 20;
  size_t lineMemoryPerUser = size_t{16} << 20;
  // Threads that parse and check complete lines; connections are read and
  // written by serve's own thread. A thread that runs a method (a request
  // that passed the signature check) stays with its connection meanwhile
  // and no longer counts among these, so that a slow method holds up no
  // other connection: beyond them, at most one thread a connection.
  size_t workers = 4;
  // Deadlines: a connection whose begun line has not ended, and one whose
  // replies its peer has not taken in full; past it the connection is
  // closed. A connection with nothing begun and nothing to send stays open.
  std::chrono::milliseconds lineTimeout{30'000};
  std::chrono::milliseconds writeTimeout{30'000};
  // Replies waiting for a peer that does not read: past this many bytes no
  // further line of the connection is handled until they are taken.
  size_t maxPendingOutput = size_t{64} << 10;
};

// Accepts connections until the listener is closed, reads request lines
// from all of them and hands complete lines to threads, which handle the
// lines of one connection in order and those of different connections side
// by side; then closes the open connections, waits for lines being handled
// and returns.
void serve(Listener& l, const ServeOptions& opts = {});

// Ends the process with status after flushing the log, without running the
// destructors that other threads may still be using.
[[noreturn]] void endProcess(int status);

}  // namespace vek::updater
