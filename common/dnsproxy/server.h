// The transport of the DNS proxy: a UDP or a TCP server on one address,
// bound first and served afterwards. The servers read queries, apply the
// acceptance rule (wire.h) and hand each accepted query on, bounded in number
// so that a flood cannot exhaust threads, descriptors or memory. With an
// asynchronous handler the queries are read on one of the upstream loops
// (exchange_loops.h) and take no thread each: UDP datagrams in batches, TCP
// connections accepted and served on the loop, several queries of one
// connection in flight at once. Blocking work never runs on the I/O thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/errors/error.h"

namespace vek::dnsproxy {

// How the handler answers one query.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The client's address without port, and with it ("127.0.0.1:40000").
  virtual std::string RemoteHost() const = 0;
  virtual std::string RemoteAddr() const = 0;
  virtual bool IsTCP() const = 0;
  // Sends one message (TCP: with its two-byte length in front).
  virtual errors::Error Write(std::span<const uint8_t> wire) = 0;
  // Sends one message and gives then its outcome: at once, or, for a writer
  // that sends the replies of one turn of its loop together, once they have
  // gone (later, on the same thread). The message is copied if it must wait.
  virtual void WriteThen(std::span<const uint8_t> wire, std::function<void(errors::Error)> then) {
    then(Write(wire));
  }
};

// Runs on a task of its own for each accepted query (UDP without an
// asynchronous handler: on the thread that read it).
using Handler = std::function<void(ResponseWriter& w, std::vector<uint8_t> query)>;

// Runs on the reading loop for each accepted query and must not block: it
// hands the query on and calls done once, when the query has been answered
// (or given up); w stays usable until then. The query counts against the
// server's bounds until done.
using AsyncHandler =
    std::function<void(std::shared_ptr<ResponseWriter> w, std::vector<uint8_t> query, std::function<void()> done)>;

struct ServerOptions {
  std::string network = "udp";  // "udp" or "tcp"
  std::string address;          // "127.0.0.5:53"
  size_t udpSize = 1232;        // UDP read buffer
  bool reusePort = false;       // SO_REUSEPORT (TCP)
  // TCP: time for a client to send its first query, to send the next one
  // once nothing is in flight, to send the rest of a message it has begun,
  // and to read a reply.
  std::chrono::milliseconds readTimeout{2000};
  std::chrono::milliseconds idleTimeout{8000};
  std::chrono::milliseconds writeTimeout{2000};
  // Queries (UDP) or connections (TCP) handled at once; beyond it a datagram
  // is dropped and a connection closed at once.
  size_t maxTasks = 512;
  // TCP: queries of one connection in flight at once (the connection is not
  // read meanwhile), and the bytes of replies it may have waiting to be sent;
  // a client whose replies would pass that is closed.
  size_t maxQueriesPerConn = 16;
  size_t maxWriteBuffer = 256 * 1024;
  // UDP with an asynchronous handler: queries one client address may have in
  // flight, so that a flood from one client leaves room for the others
  // (0: maxTasks). Beyond it the client's datagrams are dropped.
  size_t maxTasksPerClient = 0;
  // UDP with an asynchronous handler: datagrams read in one call.
  size_t readBatch = 32;
  // TCP: connections one client address may hold at once, and the slots
  // that only an address without a connection may take freely. A new
  // connection past the address's bound takes the place of that address's
  // connection that has waited longest on its client for a query; one that
  // would pass maxTasks takes the place of the longest-waiting connection
  // of the address that holds the most, and one of an address that holds
  // some already that would eat into the reserve does the same, its own
  // address's first; when none waits, the new one is closed.
  size_t maxConnsPerClient = 32;
  size_t reservedForNewClients = 32;
  // Pause before accepting again after a failed accept (e.g. no descriptor).
  std::chrono::milliseconds acceptBackoff{100};
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  static std::shared_ptr<Server> New(ServerOptions options);
  ~Server();

  // One attempt to open and bind the socket (TCP: and listen).
  errors::Error Bind();
  void SetHandler(Handler h);
  // Queries go to h instead of the handler, read on one of the upstream
  // loops (exchange_loops.h), which runs h: UDP datagrams in batches, TCP
  // connections as they come. A TCP server without one runs the handler on
  // a task of its own for each query.
  void SetAsyncHandler(AsyncHandler h);
  // Serves the bound socket until Shutdown (returns no error) or until the
  // socket fails (returns the failure). May be called again after a failure.
  errors::Error Serve();
  // Closes the bound socket at once, so the address is free when it returns.
  // Safe from any thread and more than once.
  void CloseListener();
  // CloseListener, ends the TCP connections after their queries in flight,
  // waits for running queries until the deadline, and ends Serve. An error
  // when queries were still running at the deadline (TCP: their connections
  // are closed then).
  errors::Error Shutdown(std::chrono::steady_clock::time_point deadline);

  // Tasks (UDP queries or TCP connections) running now; and those refused
  // because a limit was reached or no thread could be had.
  size_t ActiveTasks() const;
  uint64_t RefusedTasks() const;
  // TCP: connections closed while waiting on their client to make room.
  uint64_t EvictedConnections() const;

  struct Impl;

 private:
  explicit Server(ServerOptions options);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vek::dnsproxy
