// Where the local proxies' client connections are served.
//
// A connection's requests run on a thread of one pool that both proxies
// share: reading a head, dialling, a handshake and forwarding block, and the
// thread goes back to the pool when the connection ends, waits for its next
// request or becomes a tunnel (which the relay carries). A connection that
// waits for its next request holds no thread: one waiting thread watches all
// of them and hands each back to the pool once it has bytes to read.
#pragma once

#include <cstddef>
#include <functional>

#include "gopkg/local_proxy/conn.h"

namespace vek::local_proxy {

// Runs fn on a thread of the serving pool; false when no thread could be had
// (fn then never runs).
bool ServeOnPool(std::function<void()> fn);

// The pool's idle threads at most: a burst of connections leaves no more
// behind it once they are served.
size_t ServingThreadsKept();

// The end of a pool thread that may have used the TLS library: frees what
// the library keeps for the thread. A thread that ends while the process
// exits (once the exit has begun, when the library's own clean-up may run
// at any moment) stays instead, so that nothing it holds is freed twice or
// left unreachable. Given as the threadEnd of the serving pool.
void EndTlsThread();

// True when a read of fd would not wait: bytes, the end of the stream or an
// error are there.
bool ReadableNow(int fd);

// Waits, without a thread of its own, until fd is readable (bytes, the end of
// the stream, an error, a shutdown of the socket) or the deadline passes
// (Deadline{}: none), then runs ready(true) on a thread of the serving pool;
// when the pool has no thread for it, ready(false) runs on the waiting thread
// instead and must only let go of the connection, without blocking. False
// when no wait could be set up (ready never runs): the caller then reads on
// its own thread, blocking, as before. The descriptor must stay open until
// ready has run.
bool ServeWhenReadable(int fd, Deadline deadline, std::function<void(bool)> ready);

}  // namespace vek::local_proxy
