// The web tunnel: WireGuard datagrams of a vantor carried over a secure
// WebSocket to the vantor's port 443 when UDP is blocked.
//
// The WireGuard device sends a vantor's datagrams to a local UDP socket of
// the service (TunToWebReserveUdpPort); a relay (DoWebTunnel) moves every
// datagram between that socket and a reconnecting WebSocket (RecConn) over
// TLS with the user's login certificate. The relay ends when the done
// context given to it is cancelled.
//
// A relay runs on two threads: its own, which dials and redials (holding
// RecConn's `mu` for writing meanwhile, so that nothing uses the connection
// half made), and an I/O thread (one for all relays of a tunnel), on which
// the datagrams move:
// the local socket is drained a batch at a time (recvmmsg) and each batch
// leaves as one write of WebSocket frames, one datagram a message; what the
// WebSocket brings is handed to the local socket a read at a time (sendmmsg).
// Every frame of a connection (data, ping, pong, close) goes through its one
// write queue on that thread, so frames never interleave.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "base/io/fd.h"

namespace vek::wgs {

inline constexpr const char* kWebTunnelCertFile = "/etc/korvathvek/login-cert.pem";
inline constexpr const char* kWebTunnelKeyFile = "/etc/korvathvek/login-key.pem";
inline constexpr const char* kWebTunnelCAFile = "/etc/korvathvek/login-cacert.pem";
inline constexpr const char* kWebTunnelUserAgent = "Korvath:VEK/1.0";
inline constexpr const char* kWebTunnelPath = "/ws";
inline constexpr int kWebTunnelPort = 443;
inline constexpr size_t kWebTunnelDatagramSize = 1500;
// Login files larger than this are refused.
inline constexpr size_t kLoginFileMaxSize = 1 << 20;

// "websocket: not connected" and "websocket: exit".
extern const errors::Error ErrNotConnected;
extern const errors::Error ErrExit;

// The reconnect back-off: the delay of try n (from 0) is min * factor^n, with
// jitter a random duration between min and that (so exactly min for n = 0);
// never more than max.
struct Backoff {
  std::chrono::milliseconds min{2000};
  std::chrono::milliseconds max{8000};
  double factor = 1.5;
  bool jitter = true;

  std::chrono::milliseconds Duration(int attempt, std::mt19937_64& rng) const;
};

// Timings and files of the web tunnel; the defaults are the service's.
struct WebTunnelOptions {
  std::string certFile = kWebTunnelCertFile;
  std::string keyFile = kWebTunnelKeyFile;
  std::string caFile = kWebTunnelCAFile;
  std::chrono::milliseconds handshakeTimeout{5000};  // TCP, TLS and upgrade of one dial
  std::chrono::milliseconds readDeadline{15000};     // silence that breaks a connection
  std::chrono::milliseconds pingInterval{9000};
  Backoff backoff;
};

// A UDP socket bound to 127.0.0.1 on a port the system chose, and that
// address as text ("127.0.0.1:40123").
struct ReservedUdpSocket {
  io::Fd fd;
  std::string localAddr;
};

// Opens the socket; a failure is logged ("[webtunnel] port %s could not be
// opened: %v") and returned.
Result<ReservedUdpSocket> TunToWebReserveUdpPort();

// "<ip>:443", with an address that holds a colon (IPv6) in square brackets.
std::string webTunnelAddr(const std::string& ip);

// Client TLS settings: the client certificate and key, the system roots plus
// the first certificate of the CA file, and the name the server's
// certificate must carry (also sent as SNI).
struct TLSConfig;
Result<std::shared_ptr<TLSConfig>> newTLSConfig(const std::string& keyFile, const std::string& certFile,
                                                const std::string& caFile, const std::string& serverName);

// The TLS settings from the login files of opts; a failure is logged
// ("[webtunnel] Failed with TLS config, err:%s") and returned.
Result<std::shared_ptr<TLSConfig>> webTunnelTLS(const WebTunnelOptions& opts, const std::string& serverName);

// What the relays of one tunnel share: the TLS settings (webTunnelTLS) and
// one I/O thread, which ends with the last relay.
struct RelayIo;
struct WebTunnelContext;
Result<std::shared_ptr<WebTunnelContext>> webTunnelContext(const WebTunnelOptions& opts, const std::string& serverName);

// The contents of a login file. The fixed paths are links that the
// administration service makes to files in the configuration directory of
// the user who signed in, which that user can replace at will: the path is
// resolved without following any link but root's, and only a regular file of
// at most kLoginFileMaxSize bytes that the owner of its directory (that user)
// owns is read, from the descriptor that was checked; nothing waits on a FIFO.
Result<std::string> readLoginFile(const std::string& path);

// A WebSocket connection that reconnects by itself: a read or write that
// fails closes the connection and dials again (with the back-off) while
// reads and writes wait, until the done context ends the attempts.
class RecConn {
 public:
  struct Conn;   // one WebSocket connection
  struct Relay;  // the relay's tasks on the I/O thread

  // Without io, the RecConn has an I/O thread of its own.
  RecConn(std::string url, std::string addrPort, std::string serverName, std::shared_ptr<TLSConfig> tls,
          std::shared_ptr<RelayIo> io, context::Context done, WebTunnelOptions opts);
  ~RecConn();
  RecConn(const RecConn&) = delete;
  RecConn& operator=(const RecConn&) = delete;

  const std::string& URL() const { return url_; }

  // Dials until connected or done.
  void Connect();
  // Ends the connection for good: sends the close message (1000 "Closing
  // connection") after any write in progress, waits a while for the peer's,
  // and closes it. Later calls do nothing.
  void Exit();

 private:
  friend void fuseTunConns(io::Fd, const std::string&, const std::shared_ptr<RecConn>&, const context::Context&);

  // The current connection; "websocket: exit" or "websocket: not connected".
  Result<std::shared_ptr<Conn>> current() const;
  // Closes failed and dials again, unless another connection stands already.
  void closeAndReconnect(const std::shared_ptr<Conn>& failed);
  void lockedConnect();
  void lockedClose();
  Result<std::shared_ptr<Conn>> dial();
  // Moves datagrams between the local socket and the connection until done
  // or a task ends; redials on this thread.
  void relay(int udp, const sockaddr_in& wg, const std::string& wgAddr, const context::Context& done);

  // Field order as the service describes it.
  mutable std::shared_mutex mu_;
  const std::string url_;
  const std::string addrPort_;
  const std::string serverName_;
  std::shared_ptr<TLSConfig> tls_;
  bool isConnecting_ = false;
  bool exit_ = false;
  const context::Context done_;
  std::shared_ptr<Conn> conn_;

  const WebTunnelOptions opts_;
  std::mt19937_64 rng_;
  std::shared_ptr<RelayIo> io_;
};

// The RecConn of one vantor, not yet connected, URL wss://<vantorAddrPort>/ws,
// on what the tunnel's relays share, or else with TLS settings and an I/O
// thread of its own.
Result<std::shared_ptr<RecConn>> initWebSoc(const std::string& vantorAddrPort, const std::string& serverName,
                                            const context::Context& done, const WebTunnelOptions& opts = {},
                                            std::shared_ptr<WebTunnelContext> shared = nullptr);

// Counts the relays that run; lets the owner wait until all have ended.
class RelayTracker {
 public:
  void Add();
  void Done();
  size_t Running() const;
  // True once none runs; false when ctx ends first.
  bool Wait(const context::Context& ctx) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  size_t running_ = 0;
};

// Starts the relay of one vantor: a task that connects and then runs
// fuseTunConns until done. On an error of initWebSoc the socket is closed
// and the error returned. wgAddr is the WireGuard device's "127.0.0.1:<port>".
// With a tracker, the relay counts in it until it has ended. The relays of a
// tunnel share one context (webTunnelContext); without, a relay makes its own
// TLS settings and I/O thread.
errors::Error DoWebTunnel(const std::string& vantorAddrPort, ReservedUdpSocket udpSocket, const std::string& wgAddr,
                          const std::string& serverName, const context::Context& done,
                          const WebTunnelOptions& opts = {}, std::shared_ptr<RelayTracker> tracker = nullptr,
                          std::shared_ptr<WebTunnelContext> shared = nullptr);

// The relay: UDP to WebSocket, WebSocket to UDP and the ping, until done or
// the first task that ends; then the RecConn exits, every task has ended and
// the socket is closed.
void fuseTunConns(io::Fd udpSocket, const std::string& wgAddr, const std::shared_ptr<RecConn>& conn,
                  const context::Context& done);

}  // namespace vek::wgs
