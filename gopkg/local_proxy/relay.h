// Tunnels of the local proxies relayed on a few event-loop threads.
//
// A tunnel is a pair of connections whose bytes are copied both ways; each
// direction has a bounded buffer and reads its source only while that buffer
// has room, so a peer that stops reading holds up its own tunnel alone. The
// loops (about one per CPU the process may run on, at most four) start with
// the first tunnel and serve every proxy of the process; a tunnel takes no
// thread of its own.
//
// The relay never closes a connection by itself: when a direction ends, the
// tunnel's owner is told on the loop thread and does its half-close or close
// there (quickly: the loop serves other tunnels). A direction that finds its
// connection closed that way ends with the connection's error, as a blocking
// copy would.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/errors/error.h"
#include "gopkg/local_proxy/conn.h"

namespace vek::local_proxy {

// The bytes each direction's buffer holds at most.
inline constexpr size_t kRelayBuffer = 64 * 1024;

// How one direction of a tunnel ended: the bytes it delivered, and the
// error of its read or write (none at its source's end of stream).
struct RelayEnd {
  size_t bytes = 0;
  errors::Error err;
};

// Which way a direction runs: from the tunnel's first connection to its
// second, or back.
enum class RelayDirection { kForth, kBack };

struct Tunnel {
  // Both must give PollFd (TCP, TLS over TCP, and a ReaderConn over either);
  // a connection that cannot be driven without blocking ends its
  // directions with an error at once.
  std::shared_ptr<Conn> first, second;
  // Bytes already read from first, delivered to second before anything else.
  std::string pending;
  // A tunnel in which no byte moved either way for this long ends: each
  // direction still running ends with "i/o timeout". Zero: no bound.
  std::chrono::steady_clock::duration idleTimeout{};
  // Called on the loop thread as each direction ends, then once when both
  // have (the connections are released after it).
  std::function<void(RelayDirection, const RelayEnd&)> directionEnded;
  std::function<void()> done;
};

// Hands the tunnel to a loop and returns at once; an error (and no
// callback) when no loop thread could be started.
errors::Error StartRelay(Tunnel t);

// The number of loop threads the relay runs once started.
size_t RelayLoopCount();

}  // namespace vek::local_proxy
