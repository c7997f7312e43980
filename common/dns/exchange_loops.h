// Upstream exchanges on a few event-loop threads. Each loop keeps long-lived
// UDP sockets per server (connected, so the kernel drops datagrams from any
// other source), sends each query with a fresh random id, and keeps a table
// of the queries in flight with their deadlines. A reply is taken only when
// its id and its question match a query in flight on that socket; anything
// else (a late reply, a stray or forged datagram) is dropped. Sockets are
// replaced after a number of queries, so the source port changes too, and
// closed once idle.
//
// Over TCP and DNS over TLS each loop keeps one connection per server (and
// TLS settings), dialled on first use and shared by every query of the loop
// to that server: queries are written as they come and several are in
// flight at once, each with an id that no other one in flight on the
// connection has; replies are matched by id and question in whatever order
// they come. A connection that fails fails the queries it carried, except
// that when the server closes it (as it may between its answers) the
// queries it did not answer are sent once more on a new connection; one
// that carried nothing for a while is closed.
//
// Everything of a loop runs on its own thread: callbacks, timers and the
// exchanges' state. Post is the only operation for other threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/dns/client.h"
#include "common/dns/message.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace vek::dns {

class UpstreamLoop {
 public:
  using ExchangeDone = std::function<void(ExchangeReply)>;

  struct Options {
    // Sockets per server on one loop, used in turn.
    size_t socketsPerServer = 4;
    // Queries one socket carries before a new one (a new source port) takes
    // its place; it is closed once its last reply is in.
    uint32_t queriesPerSocket = 2048;
    // Queries in flight on one socket; beyond it another socket is used.
    size_t pendingPerSocket = 2048;
    // A socket that has carried nothing for this long is closed.
    Duration idleClose = std::chrono::seconds(30);
    // TCP and DNS over TLS: queries in flight on one connection (beyond it a
    // query fails at once), and how long an idle connection is kept.
    size_t pendingPerStream = 1024;
    Duration streamIdleClose = std::chrono::seconds(60);
  };

  UpstreamLoop();
  explicit UpstreamLoop(Options o);
  // Ends the thread; exchanges still in flight get no callback.
  ~UpstreamLoop();
  UpstreamLoop(const UpstreamLoop&) = delete;
  UpstreamLoop& operator=(const UpstreamLoop&) = delete;

  // Runs fn on the loop's thread. Safe from any thread.
  void Post(std::function<void()> fn);
  // True on the loop's own thread.
  bool OnLoop() const;

  // The loop of the calling thread, or none.
  static UpstreamLoop* Current();

  // The loop's I/O context, for sockets and timers that live on the loop:
  // made anywhere, used (and closed) on the loop's thread only.
  boost::asio::io_context& Io();

  // The operations below run on the loop's thread only.

  // Calls onReadable on the loop whenever fd may have something to read,
  // until StopWatch. onReadable reads what it wants and returns true when fd
  // may hold more (it is called again in a later turn of the loop) or false
  // once fd is empty (the loop waits for fd). The loop never reads or closes
  // fd itself. Returns the watch's handle (never 0).
  uint64_t WatchReadable(int fd, std::function<bool()> onReadable);
  // After it returns onReadable is never called again; the caller may close fd.
  void StopWatch(uint64_t watch);

  // Runs fn after d unless cancelled first; returns its handle (never 0).
  uint64_t After(Duration d, std::function<void()> fn);
  void CancelTimer(uint64_t timer);

  // Sends query to server ("ip:port") over UDP and gives done the reply,
  // with the query's own id, or the failure: "read <server>: timeout error"
  // (wrapping ErrTimeout) after the client's read time-out, a refusal, or
  // the decode error of a matching reply. done runs later on this thread,
  // never inside this call, and not at all once CancelExchange came first.
  // Returns the exchange's handle (never 0).
  uint64_t ExchangeUdp(const Client& client, const Message& query, const std::string& server, ExchangeDone done);
  // The same over the client's stream network, "tcp" or "tcp-tls" (with the
  // client's TLS settings, verified as on every DNS-over-TLS connection), on
  // this loop's connection to server. The failures are those of an exchange
  // on a connection of its own: "dial tcp <server>: ...", "tls handshake
  // <server>: ...", "write <server>: ...", "read <server>: ..." (a time-out
  // wrapping ErrTimeout), or the decode error of a matching reply.
  uint64_t ExchangeStream(const Client& client, const Message& query, const std::string& server, ExchangeDone done);
  // ExchangeUdp or ExchangeStream, as the client's network says.
  uint64_t Exchange(const Client& client, const Message& query, const std::string& server, ExchangeDone done);
  void CancelExchange(uint64_t exchange);

  // For tests and diagnostics (any thread): queries in flight, timers
  // armed, UDP sockets open, TCP and TLS connections open (or dialling),
  // replies dropped because they matched no query in flight.
  size_t InFlight() const;
  size_t Timers() const;
  size_t OpenSockets() const;
  size_t OpenStreams() const;
  uint64_t Dropped() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The loops of the process: one per core, at most four, started on first
// use and kept for the life of the process.
class UpstreamLoops {
 public:
  static UpstreamLoops& Shared();
  explicit UpstreamLoops(size_t n, UpstreamLoop::Options o = {});
  // The loop for a new query, in turn.
  UpstreamLoop& Pick();
  size_t Size() const { return loops_.size(); }
  UpstreamLoop& At(size_t i) { return *loops_.at(i); }

 private:
  std::vector<std::unique_ptr<UpstreamLoop>> loops_;
  std::atomic<size_t> next_{0};
};

// True when server is an IP address and a port ("127.0.0.1:53",
// "[::1]:53"): what the loops can reach without a name look-up.
bool IsIpHostPort(const std::string& server);

}  // namespace vek::dns
