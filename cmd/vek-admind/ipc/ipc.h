// The desktop IPC transport: unix stream sockets carrying one JSON record a
// frame, each frame ended by one form feed (0x0C).
//
//   {"type":"ping","data":{"proxy":""}}\f
//
// A reader trims Unicode white space around the JSON text of a frame; a
// writer emits compact JSON with <, > and & escaped. A frame longer than
// kMaxFrameSize ends the connection.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "base/io/fd.h"
#include "base/json/json.h"
#include "cmd/common/system/system.h"

namespace vek::ipc {

// Names accepted on the administration connection.
using AdminEvent = std::string;
// Method names of the instance connection and names of pushed events.
using InstanceEvent = std::string;

inline constexpr std::string_view kAdminConnect = "admin.connect";
inline constexpr std::string_view kAppInstanceConnect = "appInstance.connect";

// How long the server waits for the application's socket to accept.
inline constexpr std::chrono::milliseconds kDialTimeout{5000};
// The longest frame a reader accepts (the JSON text with its white space).
inline constexpr size_t kMaxFrameSize = size_t{16} << 20;
// How long one frame may take to reach a peer that has stopped reading before
// the connection is dropped.
inline constexpr std::chrono::milliseconds kWriteTimeout{10000};
// The most bytes of frames that wait for a slow peer; a write beyond it drops
// the connection.
inline constexpr size_t kMaxQueuedBytes = size_t{16} << 20;

// What the application sends. data is absent when the frame has no "data"
// key; a present null is kept as a null value.
struct Request {
  std::string type;
  std::optional<json::Value> data;
};

// A reply or a pushed event; each member is left out when empty (null).
struct Response {
  std::string type;
  json::Value data;
  json::Value error;
};

// What a method handler gives back; copied into the reply's data.
struct HandlerResponse {
  json::Value data;
};

// {"data": result} (no key for a null result).
HandlerResponse SuccessResponse(json::Value result);
// {"error": reason} (no key for a null reason).
HandlerResponse ErrorResponse(json::Value reason);

// The address of the IPC server: SocketDir joined with AppSpace + ID.
struct Config {
  std::string ID;
  std::string AppSpace;
  std::string SocketDir;
  std::string Address(system::Service& platform) const;
};

using Fd = io::Fd;

// Listens on the unix stream socket at address (the caller removes a stale
// file first). Failure: "failed to listen on unix socket: <cause>".
Result<Fd> ListenIPC(const std::string& address);
// Connects to the unix stream socket at address, giving up after timeout.
// Failure: "failed to dial unix socket: <cause>".
Result<Fd> DialIPC(const std::string& address, std::chrono::milliseconds timeout);
// path without leading and trailing white space.
std::string ResolveIPCAddress(std::string_view path, system::Service& platform);

// Sends data from off on over the stream socket fd as far as it takes
// without waiting (off advances by what went out); never raises SIGPIPE.
errors::Error SendNow(int fd, std::string_view data, size_t& off);
// Sends the rest of data from off on, waiting for the peer until deadline;
// past it fails with "write: i/o timeout", whatever part went out.
errors::Error SendUntil(int fd, std::string_view data, size_t& off, std::chrono::steady_clock::time_point deadline);

// Credentials the kernel recorded for the peer of a connected unix socket:
// the connecting process for an accepted socket, the listening process for a
// dialled one.
struct PeerCred {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};
Result<PeerCred> PeerCredentials(int fd);

// s without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);

// Parses the text of one frame (the closing form feed included or not).
// Keys match "type" and "data" without regard to case; null gives an empty
// request. Failure: "error unmarshaling: <cause>".
Result<Request> ParseRequest(std::string_view frame);
// The frame of one response: compact JSON and 0x0C.
Result<std::string> EncodeResponse(const Response& r);

// Reads frames from a socket through a 4096-byte read buffer; bytes read
// past one frame stay for the next.
class BufferedReader {
 public:
  explicit BufferedReader(int fd, size_t max_frame = kMaxFrameSize) : fd_(fd), max_frame_(max_frame) {}
  // The bytes of the next frame up to and including its 0x0C. Fails with
  // "error reading bytes: EOF" (or the read error) when the stream ends
  // first, and with "error reading bytes: frame too large" past max_frame.
  Result<std::string> ReadFrame();

 private:
  int fd_;
  size_t max_frame_;
  std::string buf_;
};

// Reads and parses one frame.
Result<Request> readRequest(BufferedReader& r);

// One connection's requests, in the order they arrive. Next blocks until a
// request is read; it ends (nullopt) on a read error, a frame that does not
// parse or a done context (checked between frames), and then the connection
// has been closed.
class RequestQueue {
 public:
  virtual ~RequestQueue() = default;
  virtual std::optional<Request> Next() = 0;
};

// A connection that reads and writes frames on one socket.
class Client {
 public:
  virtual ~Client() = default;
  // Closes the socket once; later calls succeed without doing anything.
  // Failure: "error closing connection: <cause>".
  virtual errors::Error Close() = 0;
  // A random (version 4) UUID made with the object.
  virtual const std::string& ID() const = 0;
  // The reader of this connection; call it once.
  virtual std::unique_ptr<RequestQueue> Reader(const context::Context& ctx) = 0;
  // Writes one frame without ever waiting for the peer: what the socket does
  // not take at once waits in the connection's send queue and goes out, in
  // order, on a thread of the connection. Concurrent writers never
  // interleave. Failures: "client is closed", "error marshaling message:
  // <cause>", "error writing to connection: <cause>" (the connection stays
  // open when nothing of the frame went out). The connection is dropped
  // (closed) when the queue would grow beyond its bound ("send queue full"),
  // when a queued frame does not go out within the write time-out, or when a
  // write fails part-way through a frame, since the stream then no longer
  // holds whole frames.
  virtual errors::Error Write(const Response& r) = 0;
};

struct ClientOptions {
  std::chrono::milliseconds write_timeout = kWriteTimeout;
  size_t max_queued_bytes = kMaxQueuedBytes;
  // Called once, on the connection's sending thread, when a queued frame
  // could not be sent and the connection was dropped for it: the
  // connection's id, the frame's type and the cause.
  std::function<void(const std::string& id, const std::string& type, const errors::Error& err)> on_send_failure;
};

// A connection object over the connected socket fd (owned from here on).
Result<std::shared_ptr<Client>> NewClient(Fd fd, ClientOptions options = {});

}  // namespace vek::ipc
