// The Remote Desktop Gateway endpoint: an HTTPS listener on 127.0.0.1 that an
// RDP client on this machine uses as its gateway, in the WebSocket form or in
// the two-channel HTTP form. Every RDP channel the client asks for is opened
// through the chaining proxy to the server the client names.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/errors/error.h"
#include "cmd/vekproxy/httpserver.h"
#include "cmd/vekproxy/rdg_packets.h"
#include "cmd/vekproxy/vekproxy.h"
#include "gopkg/local_proxy/conn.h"

namespace vek::vekproxy {

// The bound on one write towards the client. A client that stops reading
// would otherwise hold the writing task, and every task that waits for it,
// for ever.
inline constexpr std::chrono::milliseconds kClientWriteTimeout = std::chrono::seconds(10);

// A connection towards the client whose writes are serialised and bounded:
// each write goes out whole under the one lock, and a write that fails or
// does not finish within the time-out closes the connection (a part of a
// packet or frame may be out, so nothing may follow it; a reader of the
// connection wakes). Every later write then fails at once. Close never waits
// for a write in progress.
class clientChannel {
 public:
  explicit clientChannel(std::shared_ptr<local_proxy::Conn> conn,
                         std::chrono::milliseconds timeout = kClientWriteTimeout)
      : conn_(std::move(conn)), timeout_(timeout) {}
  errors::Error Write(std::string_view data) { return write(data, false); }
  // Writes data as the last bytes of the connection: later writes fail.
  errors::Error WriteLast(std::string_view data) { return write(data, true); }
  // Runs first, then writes data, and no other write comes in between: what
  // first makes known (the session, to the other channel's handler) cannot
  // write here before data.
  errors::Error WriteFirst(const std::function<void()>& first, std::string_view data) {
    return write(data, false, &first);
  }
  errors::Error Close() { return conn_->Close(); }
  const std::shared_ptr<local_proxy::Conn>& Conn() const { return conn_; }

 private:
  errors::Error write(std::string_view data, bool last, const std::function<void()>* first = nullptr);

  const std::shared_ptr<local_proxy::Conn> conn_;
  const std::chrono::milliseconds timeout_;
  std::mutex mu_;
  errors::Error done_;  // what every later write returns, under mu_
};

// The two-channel form's session.
struct RDGSession {
  std::string ConnectionID;
  std::shared_ptr<clientChannel> ConnectionIN;
  std::shared_ptr<clientChannel> ConnectionOUT;
};

// An expiring session store: an entry lives for lifetime from its last store;
// expired entries are swept every sweep. Expiry closes no connection.
class connectionCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit connectionCache(std::chrono::milliseconds lifetime = std::chrono::minutes(5),
                           std::chrono::milliseconds sweep = std::chrono::minutes(10),
                           Clock now = [] { return std::chrono::steady_clock::now(); });
  ~connectionCache();
  connectionCache(const connectionCache&) = delete;
  connectionCache& operator=(const connectionCache&) = delete;

  // A copy of the live entry.
  std::optional<RDGSession> Get(const std::string& id);
  void Set(const RDGSession& s);
  // Entries held, expired ones not yet swept included.
  size_t Len();

 private:
  void sweepLoop();
  struct entry {
    RDGSession session;
    std::chrono::steady_clock::time_point expires;
  };
  const std::chrono::milliseconds lifetime_, sweep_;
  const Clock now_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::map<std::string, entry> items_;
  std::thread sweeper_;
};

// Opens one RDP channel: a connection to host:port.
using channelDialer =
    std::function<Result<std::shared_ptr<local_proxy::Conn>>(const std::string& host, const std::string& port)>;
// Sends one whole packet towards the client.
using packetSender = std::function<errors::Error(std::string_view packet)>;

// The packet loop of one gateway session: the transport hands it the bytes of
// each step (one WebSocket message, or one read of the IN channel's body);
// it answers through send and relays data to and from the channel it opens.
class packetLoop {
 public:
  enum class Form { websocket, twoChannel };
  packetLoop(Form form, packetSender send, channelDialer dial) : form_(form), send_(std::move(send)), dial_(std::move(dial)) {}
  ~packetLoop() { Close(); }
  packetLoop(const packetLoop&) = delete;
  packetLoop& operator=(const packetLoop&) = delete;

  // Handles every whole packet in bytes; false when the session ends.
  bool Step(std::string_view bytes);
  // True when a close-channel packet ended the session.
  bool ClosedByClient() const { return closedByClient_; }
  // Closes the channels the session opened and waits for their data tasks.
  void Close();

 private:
  bool handle(const std::string& pkt);
  void dataTask(std::shared_ptr<local_proxy::Conn> backend);

  const Form form_;
  packetSender send_;
  channelDialer dial_;
  PacketAssembler asm_;
  std::shared_ptr<local_proxy::Conn> backend_;
  std::vector<std::shared_ptr<local_proxy::Conn>> opened_;
  std::vector<std::thread> tasks_;
  bool closedByClient_ = false;
};

// The accept reply of a two-channel connection: status line, Date in local
// time, with seed 10 random bytes after the head, without seed
// "Content-Length: 0". now is the time the Date shows.
Result<std::string> acceptReply(bool seed, std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
errors::Error WriteAcceptSeed(clientChannel& w, bool seed);

struct gateway {
  std::string proxyHost, proxyPort;
  Configuration config;
  // The channels' dialler (through the chaining proxy by default).
  channelDialer dial;
  // The login-certificate check of every request.
  std::function<errors::Error()> checkCert;
  std::shared_ptr<connectionCache> cache;
  // The bound on each write towards a client.
  std::chrono::milliseconds writeTimeout = kClientWriteTimeout;
};

// The request handler: every request whose path begins with
// "/remoteDesktopGateway/"; others get 404.
void handleRequest(gateway& g, ResponseWriter& w, const Request& req, const std::string& remoteAddr);
void handleGatewayProtocol(gateway& g, ResponseWriter& w, const Request& req, const std::string& remoteAddr);

// Serves the endpoint on the listening socket until serving fails.
errors::Error serveGateway(int listenFd, std::shared_ptr<gateway> g, std::shared_ptr<SSL_CTX> tls);

}  // namespace vek::vekproxy
