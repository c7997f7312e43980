#include "common/dnsproxy/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "base/cpus/cpus.h"
#include "base/sync/adaptive_mutex.h"
#include "base/textlog/textlog.h"
#include "common/dns/client.h"
#include "common/dns/exchange_loops.h"
#include "common/dns/reply_match.h"
#include "common/dns/taskpool.h"
#include "common/dnsproxy/wire.h"

namespace vek::dnsproxy {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

namespace {

std::string joinHostPort(const asio::ip::address& a, uint16_t port) {
  return a.is_v6() ? "[" + a.to_string() + "]:" + std::to_string(port) : a.to_string() + ":" + std::to_string(port);
}

// Runs fn on loop's thread and returns once it has run.
void runOnLoop(dns::UpstreamLoop& loop, const std::function<void()>& fn) {
  if (loop.OnLoop()) return fn();
  std::promise<void> ran;
  auto f = ran.get_future();
  loop.Post([&] {
    fn();
    ran.set_value();
  });
  f.wait();
}

}  // namespace

struct TcpConn;

// A UDP client's address as the per-client bookkeeping of the batch readers
// keys it: two datagrams have the same key exactly when their addresses
// (with the IPv6 scope) read the same as text, and the key is made without
// the text.
struct UdpClientKey {
  uint32_t family = 0;
  uint32_t scope = 0;
  std::array<uint8_t, 16> addr{};
  bool operator==(const UdpClientKey&) const = default;

  static UdpClientKey Of(const sockaddr_storage& from, socklen_t len) {
    UdpClientKey k;
    k.family = from.ss_family;
    if (from.ss_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
      std::memcpy(k.addr.data(), &reinterpret_cast<const sockaddr_in&>(from).sin_addr, 4);
    } else if (from.ss_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
      const auto& a6 = reinterpret_cast<const sockaddr_in6&>(from);
      std::memcpy(k.addr.data(), &a6.sin6_addr, 16);
      k.scope = a6.sin6_scope_id;
    }
    return k;
  }
};

struct UdpClientKeyHash {
  size_t operator()(const UdpClientKey& k) const noexcept {
    uint64_t a, b;
    std::memcpy(&a, k.addr.data(), 8);
    std::memcpy(&b, k.addr.data() + 8, 8);
    uint64_t h = (uint64_t{k.family} << 32 | k.scope) * 0x9e3779b97f4a7c15ull;
    h ^= (a + 0x632be59bd9b4e019ull) * 0xbf58476d1ce4e5b9ull;
    h ^= (b + 0x8cb92ba72f3d8dd7ull) * 0x94d049bb133111ebull;
    return static_cast<size_t>(h ^ (h >> 31));
  }
};

struct Server::Impl {
  ServerOptions opts;
  asio::io_context io;  // only for making sockets in Bind
  std::mutex mu;        // guards the sockets, the handlers and closed
  // Also held (exclusively) where the UDP socket is made or closed, so that
  // replies, which hold it shared, are sent side by side.
  std::shared_mutex sendMu;
  // The bound UDP socket, read by blocking calls on the reader threads.
  int udpFd = -1;
  Handler handler;
  AsyncHandler asyncHandler;
  std::atomic<uint64_t> handlerVersion{0};  // raised by each SetHandler
  bool closed = false;

  // TCP. The listening socket from Bind until the first Serve hands it to
  // the server's loop (under mu); from then on the acceptor on that loop.
  // The acceptor and every connection live on that one loop and are touched
  // on its thread only; other threads post to it.
  int listenFd = -1;
  bool listenV6 = false;
  bool adopted = false;                  // under mu
  dns::UpstreamLoop* tcpLoop = nullptr;  // under mu; fixed once set
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> backoff;
  std::map<TcpConn*, std::shared_ptr<TcpConn>> conns;
  // Connections held per client address, and in all.
  std::map<std::string, size_t> perHost;
  size_t held = 0;
  std::atomic<uint64_t> evictions{0};
  // The handler the connections hand their queries to, taken again when
  // the server's handler was replaced.
  AsyncHandler tcpHandler;
  uint64_t tcpHandlerVersion = ~uint64_t{0};
  // Serving state (under taskMu).
  bool tcpStop = false;
  errors::Error tcpErr;

  // Running tasks: UDP queries, or open TCP connections.
  mutable AdaptiveMutex taskMu;
  std::condition_variable taskCv;
  size_t active = 0;
  std::atomic<uint64_t> refused{0};
  // Queries in flight per client address (asynchronous UDP handler).
  std::unordered_map<UdpClientKey, size_t, UdpClientKeyHash> activeByHost;
  // The upstream loops that read the UDP socket for an asynchronous handler,
  // each with its watch (0 while it is being set up), under taskMu. Every
  // loop reads the one socket: whichever is free takes the next batch, and
  // the queries it reads start their exchanges on it.
  std::vector<std::pair<dns::UpstreamLoop*, uint64_t>> watches;

  // UDP readers (under taskMu): each thread waits for a datagram and then
  // answers it itself, so a query is read, resolved and answered on one
  // thread. A reader that takes a query while no other one waits starts the
  // next; a reader that finds enough others waiting when it is done leaves.
  size_t waiting = 0;     // readers in a receive call now
  uint64_t serveRun = 0;  // which Serve the readers belong to
  bool udpStop = false;   // the socket is being closed or has failed
  errors::Error udpErr;
  size_t spareReaders = std::max<size_t>(2, cpus::Usable());

  explicit Impl(ServerOptions o) : opts(std::move(o)) {}

  // The bookkeeping of held connections (loop thread).
  size_t heldBy(const std::string& host) const {
    auto it = perHost.find(host);
    return it == perHost.end() ? 0 : it->second;
  }
  void hold(const std::string& host) {
    ++perHost[host];
    ++held;
  }
  void release(const std::string& host) {
    if (auto it = perHost.find(host); it != perHost.end() && --it->second == 0) perHost.erase(it);
    --held;
  }

  TcpConn* pickIdle(const std::string* host) const;
  void evict(TcpConn* c);
  bool admit(const std::string& host);
  const AsyncHandler& currentTcpHandler();
};

namespace {

// A client's address as text, as boost writes it.
std::string hostText(const boost::asio::ip::address& a) {
  if (!a.is_v4()) return a.to_string();
  const auto b = a.to_v4().to_bytes();
  return IPv4Text(b);
}

// What a failed send of a UDP reply says.
errors::Error sendError(int e) { return errors::New("write: " + boost::system::system_category().message(e)); }

class UdpWriter : public ResponseWriter {
 public:
  UdpWriter(Server::Impl* s, udp::endpoint to, std::string host) : s_(s), to_(to), host_(std::move(host)) {}
  UdpWriter(Server::Impl* s, udp::endpoint to) : UdpWriter(s, to, hostText(to.address())) {}
  std::string RemoteHost() const override { return host_; }
  std::string RemoteAddr() const override { return joinHostPort(to_.address(), to_.port()); }
  bool IsTCP() const override { return false; }
  errors::Error Write(std::span<const uint8_t> wire) override {
    std::shared_lock l(s_->sendMu);
    if (s_->closed || s_->udpFd < 0) return errors::New("write: server closed");
    if (::sendto(s_->udpFd, wire.data(), wire.size(), MSG_NOSIGNAL, to_.data(),
                 static_cast<socklen_t>(to_.size())) < 0)
      return sendError(errno);
    return {};
  }

 protected:
  Server::Impl* s_;
  udp::endpoint to_;
  const std::string host_;  // the client's address as text, made once
};

// The replies written on one upstream loop in the current turn, sent
// together once the turn's other work is done: one call for a batch of
// replies, which also wakes a client that waits for several of them once.
class ReplyOutbox {
 public:
  struct Entry {
    std::shared_ptr<Server> keep;
    Server::Impl* s;
    udp::endpoint to;
    std::vector<uint8_t> wire;
    std::function<void(errors::Error)> then;
  };

  // On a loop thread only.
  static void Add(dns::UpstreamLoop& loop, Entry e) {
    auto& box = mine();
    box.entries_.push_back(std::move(e));
    if (box.entries_.size() == 1) loop.Post([] { mine().flush(); });
  }

 private:
  static constexpr size_t kBatch = 64;

  static ReplyOutbox& mine() {
    thread_local ReplyOutbox box;
    return box;
  }

  void flush() {
    // The two lists take turns, so that neither is made again for every
    // turn: a turn's replies take a block too large for the allocator's
    // quick lists, and making it anew costs more than the send.
    std::vector<Entry> batch = std::move(spare_);
    batch.swap(entries_);
    std::vector<errors::Error> results = std::move(results_);
    results.assign(batch.size(), errors::Error());
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    for (size_t i = 0; i < batch.size();) {
      Server::Impl* s = batch[i].s;
      size_t end = i;
      while (end < batch.size() && end - i < kBatch && batch[end].s == s) ++end;
      sendRun(s, batch, i, end, msgs, iov, results);
      i = end;
    }
    // The outcomes are told outside the server's send lock: they end queries.
    for (size_t i = 0; i < batch.size(); ++i) batch[i].then(std::move(results[i]));
    batch.clear();
    spare_ = std::move(batch);
    results.clear();
    results_ = std::move(results);
  }

  // Sends batch[from, to), which all go through s, as UdpWriter::Write sends one.
  static void sendRun(Server::Impl* s, std::vector<Entry>& batch, size_t from, size_t to, mmsghdr* msgs,
                      iovec* iov, std::vector<errors::Error>& results) {
    std::shared_lock l(s->sendMu);
    if (s->closed || s->udpFd < 0) {
      for (size_t k = from; k < to; ++k) results[k] = errors::New("write: server closed");
      return;
    }
    const size_t n = to - from;
    for (size_t k = 0; k < n; ++k) {
      auto& e = batch[from + k];
      std::memset(&msgs[k], 0, sizeof msgs[k]);
      iov[k] = {e.wire.data(), e.wire.size()};
      msgs[k].msg_hdr.msg_iov = &iov[k];
      msgs[k].msg_hdr.msg_iovlen = 1;
      msgs[k].msg_hdr.msg_name = e.to.data();
      msgs[k].msg_hdr.msg_namelen = static_cast<socklen_t>(e.to.size());
    }
    for (size_t sent = 0; sent < n;) {
      int r = ::sendmmsg(s->udpFd, msgs + sent, static_cast<unsigned>(n - sent), MSG_NOSIGNAL);
      if (r > 0) {
        sent += static_cast<size_t>(r);
        continue;
      }
      int e = r < 0 ? errno : EIO;
      if (e == EINTR) continue;
      // The first of the rest failed; the others are tried again.
      results[from + sent] = sendError(e);
      ++sent;
    }
  }

  std::vector<Entry> entries_, spare_;
  std::vector<errors::Error> results_;
};

// A UDP writer that keeps its server alive while a query is in flight.
class SharedUdpWriter : public UdpWriter {
 public:
  SharedUdpWriter(std::shared_ptr<Server> self, Server::Impl* s, udp::endpoint to, std::string host)
      : UdpWriter(s, to, std::move(host)), self_(std::move(self)) {}

  // On an upstream loop the reply waits for the end of the loop's turn.
  void WriteThen(std::span<const uint8_t> wire, std::function<void(errors::Error)> then) override {
    dns::UpstreamLoop* loop = dns::UpstreamLoop::Current();
    if (!loop) return then(Write(wire));
    ReplyOutbox::Add(*loop, {self_, s_, to_, std::vector<uint8_t>(wire.begin(), wire.end()), std::move(then)});
  }

 private:
  std::shared_ptr<Server> self_;
};


// Refuses or drops a message that the acceptance rule does not let through;
// true when the message goes on to the handler.
bool screen(std::span<const uint8_t> wire, ResponseWriter& w) {
  auto h = ParseHeader(wire);
  if (!h) return false;
  switch (Accept(*h)) {
    case Acceptance::Accept:
      return true;
    case Acceptance::Drop:
      return false;
    case Acceptance::NotImplemented:
      (void)w.Write(HeaderReply(*h, 4));
      return false;
    case Acceptance::FormatError:
      (void)w.Write(HeaderReply(*h, 1));
      return false;
  }
  return false;
}

}  // namespace

// One TCP client connection on the server's loop. Queries are read as they
// come, length-prefixed, and handed on at once: several may be in flight
// (at most maxQueriesPerConn; reading waits while that many are), and their
// replies are written as they complete, in any order. A client that sends
// part of a message and stops, falls silent, or does not read its replies is
// closed at the time-out, and one whose replies pile up past the connection's
// write buffer at once. Everything but writing runs on the loop's thread; a
// reply may be written from any thread, which queues it for the loop.
struct TcpConn : std::enable_shared_from_this<TcpConn> {
  TcpConn(Server::Impl& server, std::shared_ptr<Server> keep, tcp::socket socket, std::string h, std::string a)
      : s(server),
        self(std::move(keep)),
        loop(*server.tcpLoop),
        sock(std::move(socket)),
        host(std::move(h)),
        addr(std::move(a)),
        readTimer(loop.Io()),
        writeTimer(loop.Io()),
        maxWrite(std::max<size_t>(server.opts.maxWriteBuffer, 65537)),
        maxInFlight(std::max<size_t>(1, server.opts.maxQueriesPerConn)) {}

  Server::Impl& s;  // only while the connection is open
  std::shared_ptr<Server> self;
  dns::UpstreamLoop& loop;
  tcp::socket sock;
  const std::string host, addr;
  asio::steady_timer readTimer, writeTimer;
  const size_t maxWrite, maxInFlight;

  // The loop's thread only.
  bool closed = false;
  bool readScheduled = false;  // a read is due (posted or waiting on the socket)
  bool readPaused = false;     // reading waits for queries in flight or replies
  bool peerDone = false;       // the client has closed its side
  bool draining = false;       // the server stops: no more queries
  dns::FrameReader in;         // bytes read and not yet taken
  bool partial = false;  // part of a message is buffered, since partialSince
  Clock::time_point partialSince;
  bool quietNow = true;  // nothing in flight or to write, since quietSince
  Clock::time_point quietSince = Clock::now();
  size_t inFlight = 0;
  uint64_t received = 0;
  uint64_t readGen = 0, writeGen = 0;
  bool readArmed = false, writeArmed = false;
  Clock::time_point readDeadline;

  // Replies waiting to be sent; writers on any thread (under wmu).
  std::mutex wmu;
  bool dead = false;
  std::deque<std::vector<uint8_t>> out;
  size_t outBytes = 0, headSent = 0;
  bool flushPosted = false, writeWait = false;

  bool quiet() {
    std::lock_guard l(wmu);
    return inFlight == 0 && outBytes == 0;
  }
  bool paused() {
    if (inFlight >= maxInFlight) return true;
    std::lock_guard l(wmu);
    return outBytes >= maxWrite / 2;
  }

  void start() {
    boost::system::error_code ec;
    // Replies go out as they complete: none waits for the one before it to
    // be acknowledged.
    sock.set_option(tcp::no_delay(true), ec);
    updateReadTimer();
    scheduleRead();
  }

  // Any thread.
  errors::Error write(std::span<const uint8_t> wire) {
    if (wire.size() > 65535) return errors::New("write: message too long");
    std::vector<uint8_t> framed(wire.size() + 2);
    framed[0] = static_cast<uint8_t>(wire.size() >> 8);
    framed[1] = static_cast<uint8_t>(wire.size() & 0xff);
    std::copy(wire.begin(), wire.end(), framed.begin() + 2);
    bool post = false;
    {
      std::lock_guard l(wmu);
      if (dead) return errors::New("write: connection closed");
      if (outBytes + framed.size() > maxWrite) {
        dead = true;
        loop.Post([c = shared_from_this()] { c->close(true); });
        return errors::New("write: the client does not read its replies");
      }
      outBytes += framed.size();
      out.push_back(std::move(framed));
      if (!flushPosted && !writeWait) post = flushPosted = true;
    }
    // Always a turn of the loop later: the writer may be the loop itself, in
    // the middle of taking a query.
    if (post) loop.Post([c = shared_from_this()] { c->flush(); });
    return {};
  }

  void flush() {
    if (closed) return;
    bool failed = false, drained = false, progress = false;
    {
      std::lock_guard l(wmu);
      flushPosted = false;
      if (writeWait) return;
      const int fd = sock.native_handle();
      while (!out.empty()) {
        auto& f = out.front();
        ssize_t n = ::send(fd, f.data() + headSent, f.size() - headSent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
          if (errno == EINTR) continue;
          if (errno != EAGAIN && errno != EWOULDBLOCK) failed = true;
          break;
        }
        headSent += static_cast<size_t>(n);
        if (headSent == f.size()) {
          outBytes -= f.size();
          out.pop_front();
          headSent = 0;
          progress = true;
        }
      }
      drained = out.empty();
      if (!failed && !drained) writeWait = true;
    }
    if (failed) return close();
    if (drained) {
      if (writeArmed) {
        writeArmed = false;
        ++writeGen;
        writeTimer.cancel();
      }
      return afterChange();
    }
    // Each reply must leave within the write time-out once it is first in line.
    if (progress || !writeArmed) armWriteTimer();
    sock.async_wait(tcp::socket::wait_write, [c = shared_from_this()](const boost::system::error_code& ec) {
      {
        std::lock_guard l(c->wmu);
        c->writeWait = false;
      }
      if (ec || c->closed) return;
      c->flush();
    });
    if (progress) afterChange();
  }

  void armWriteTimer() {
    writeArmed = true;
    const uint64_t gen = ++writeGen;
    writeTimer.expires_after(s.opts.writeTimeout);
    writeTimer.async_wait([c = shared_from_this(), gen](const boost::system::error_code& ec) {
      if (ec || c->closed || gen != c->writeGen) return;
      c->close(true);
    });
  }

  // Reads soon, in a later turn of the loop.
  void scheduleRead() {
    if (closed || readScheduled || peerDone || draining) return;
    readScheduled = true;
    asio::post(loop.Io(), [c = shared_from_this()] {
      c->readScheduled = false;
      c->onReadable();
    });
  }

  // Waits for the socket to become readable. The loop's reactor reports a
  // socket when something new arrives: whatever it holds now must have been
  // read first.
  void armRead() {
    if (closed || readScheduled || peerDone || draining) return;
    readScheduled = true;
    sock.async_wait(tcp::socket::wait_read, [c = shared_from_this()](const boost::system::error_code& ec) {
      c->readScheduled = false;
      if (ec || c->closed) return;
      c->onReadable();
    });
  }

  void onReadable() {
    if (closed || peerDone || draining) return;
    if (paused()) {
      readPaused = true;
      return;
    }
    // At most this much a turn, so that other clients get theirs.
    constexpr size_t kChunk = 16384, kTurn = 65536;
    size_t got = 0;
    bool more = false;
    const int fd = sock.native_handle();
    for (;;) {
      if (got >= kTurn) {
        more = true;
        break;
      }
      auto space = in.Space(kChunk);
      ssize_t n = ::recv(fd, space.data(), space.size(), MSG_DONTWAIT);
      in.Commit(static_cast<size_t>(std::max<ssize_t>(n, 0)));
      if (n > 0) {
        got += static_cast<size_t>(n);
        continue;
      }
      if (n == 0) {
        peerDone = true;
        break;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return close();  // reset, or the socket failed
    }
    process();
    if (closed) return;
    if (peerDone) {
      // What the client sent before it closed its side is still answered.
      if (quiet()) return close();
    } else if (paused()) {
      readPaused = true;
    } else if (more) {
      scheduleRead();
    } else {
      armRead();
    }
    updateReadTimer();
  }

  // Hands on the whole messages that are buffered while there is room.
  void process() {
    bool took = false;
    while (!closed && !draining && !paused()) {
      auto m = in.Next();
      if (!m) break;
      took = true;
      ++received;
      dispatch(std::vector<uint8_t>(m->begin(), m->end()));
    }
    if (closed) return;
    // Whole messages left (the connection has its share in flight) are the
    // server's to take, not the client's to finish.
    const bool nowPartial = in.Buffered() > 0 && !in.Whole();
    if (nowPartial && (!partial || took)) partialSince = Clock::now();
    partial = nowPartial;
  }

  void dispatch(std::vector<uint8_t> msg);

  // A query has ended or replies have left: take the next buffered query,
  // close, read on, or start the wait for the client's next query, as fits.
  void afterChange() {
    if (closed) return;
    process();
    if (closed) return;
    const bool q = quiet();
    if (q && (draining || peerDone)) return close();
    if (q && !quietNow) {
      quietNow = true;
      quietSince = Clock::now();
    }
    if (readPaused && !paused()) {
      readPaused = false;
      scheduleRead();
    }
    updateReadTimer();
  }

  // The client's time: a message begun must be whole within the read
  // time-out; a connection with nothing in flight waits for the first query
  // for the read time-out and for the next one for the idle time-out.
  void updateReadTimer() {
    if (closed) return;
    std::optional<Clock::time_point> deadline;
    if (peerDone) {
      // Nothing more comes: the connection ends once its replies are out.
    } else if (partial) {
      deadline = partialSince + s.opts.readTimeout;
    } else if (quiet()) {
      deadline = quietSince + (received == 0 ? s.opts.readTimeout : s.opts.idleTimeout);
    }
    if (!deadline) {
      if (readArmed) {
        readArmed = false;
        ++readGen;
        readTimer.cancel();
      }
      return;
    }
    if (readArmed && *deadline == readDeadline) return;
    readArmed = true;
    readDeadline = *deadline;
    const uint64_t gen = ++readGen;
    readTimer.expires_at(*deadline);
    readTimer.async_wait([c = shared_from_this(), gen](const boost::system::error_code& ec) {
      if (ec || c->closed || gen != c->readGen) return;
      c->close();
    });
  }

  void closeNow() { close(); }

  // The server stops: no more queries; the connection ends once the
  // replies of those in flight are out.
  void drain() {
    if (closed) return;
    draining = true;
    if (quiet()) close();
  }

  // abort: the client does not take its replies; they are dropped with the
  // connection (a reset), rather than left to the system to deliver.
  void close(bool abort = false) {
    if (closed) return;
    auto keep = shared_from_this();
    closed = true;
    boost::system::error_code ec;
    readTimer.cancel();
    writeTimer.cancel();
    if (abort) sock.set_option(asio::socket_base::linger(true, 0), ec);
    sock.close(ec);
    {
      std::lock_guard l(wmu);
      dead = true;
      out.clear();
      outBytes = 0;
    }
    Server::Impl& srv = s;
    srv.release(host);
    srv.conns.erase(this);
    {
      std::lock_guard l(srv.taskMu);
      if (--srv.active == 0) srv.taskCv.notify_all();
    }
    // The server may go with its last connection: not within this call.
    asio::post(loop.Io(), [server = std::move(self)] {});
  }
};

namespace {

class TcpWriter : public ResponseWriter {
 public:
  explicit TcpWriter(std::shared_ptr<TcpConn> c) : c_(std::move(c)) {}
  std::string RemoteHost() const override { return c_->host; }
  std::string RemoteAddr() const override { return c_->addr; }
  bool IsTCP() const override { return true; }
  errors::Error Write(std::span<const uint8_t> wire) override { return c_->write(wire); }

 private:
  std::shared_ptr<TcpConn> c_;
};

}  // namespace

void TcpConn::dispatch(std::vector<uint8_t> msg) {
  auto w = std::make_shared<TcpWriter>(shared_from_this());
  if (!screen(msg, *w)) return;
  const AsyncHandler& h = s.currentTcpHandler();
  if (!h) return;
  ++inFlight;
  quietNow = false;
  auto done = [c = shared_from_this(), once = std::make_shared<std::atomic<bool>>(false)] {
    if (once->exchange(true)) return;
    asio::post(c->loop.Io(), [c] {
      --c->inFlight;
      c->afterChange();
    });
  };
  h(std::move(w), std::move(msg), std::move(done));
}

const AsyncHandler& Server::Impl::currentTcpHandler() {
  if (uint64_t v = handlerVersion.load(); v != tcpHandlerVersion) {
    std::lock_guard l(mu);
    if (asyncHandler) {
      tcpHandler = asyncHandler;
    } else if (handler) {
      // A handler that answers while it runs: on a task of its own.
      tcpHandler = [this, h = handler](std::shared_ptr<ResponseWriter> w, std::vector<uint8_t> q,
                                       std::function<void()> done) {
        auto task = [h, w, q = std::move(q), done]() mutable {
          h(*w, std::move(q));
          done();
        };
        if (!dns::SharedTaskPool().Submit(std::move(task))) {
          ++refused;
          done();
        }
      };
    } else {
      tcpHandler = nullptr;
    }
    tcpHandlerVersion = v;
  }
  return tcpHandler;
}

// The open connection that waits on its client, of host when given, else of
// the address that holds the most; the one waiting longest among them. None
// when none waits.
TcpConn* Server::Impl::pickIdle(const std::string* host) const {
  TcpConn* pick = nullptr;
  size_t pickHeld = 0;
  for (const auto& [p, c] : conns) {
    if (c->closed || !c->quiet() || (host && c->host != *host)) continue;
    size_t n = heldBy(c->host);
    if (!pick || n > pickHeld || (n == pickHeld && c->quietSince < pick->quietSince)) {
      pick = p;
      pickHeld = n;
    }
  }
  return pick;
}

// Closes a waiting connection to make room.
void Server::Impl::evict(TcpConn* c) {
  ++evictions;
  c->close();
}

// Whether a new connection from host may be held, after closing a waiting
// one where a bound would be passed.
bool Server::Impl::admit(const std::string& host) {
  const size_t mine = heldBy(host);
  const size_t forOld = opts.maxTasks - std::min(opts.reservedForNewClients, opts.maxTasks);
  TcpConn* victim;
  if (mine >= opts.maxConnsPerClient) {
    victim = pickIdle(&host);
  } else if (held >= opts.maxTasks) {
    victim = pickIdle(nullptr);
  } else if (mine > 0 && held >= forOld) {
    // The reserve is not for this address: it takes a slot only in place
    // of a waiting connection, its own first.
    victim = pickIdle(&host);
    if (!victim) victim = pickIdle(nullptr);
  } else {
    return true;
  }
  if (!victim) return false;
  evict(victim);
  return true;
}

std::shared_ptr<Server> Server::New(ServerOptions options) {
  return std::shared_ptr<Server>(new Server(std::move(options)));
}

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Server::~Server() { CloseListener(); }

void Server::SetHandler(Handler h) {
  std::lock_guard l(impl_->mu);
  impl_->handler = std::move(h);
  ++impl_->handlerVersion;
}

void Server::SetAsyncHandler(AsyncHandler h) {
  std::lock_guard l(impl_->mu);
  impl_->asyncHandler = std::move(h);
  ++impl_->handlerVersion;
}


errors::Error Server::Bind() {
  auto& s = *impl_;
  auto hp = dns::SplitHostPort(s.opts.address);
  if (!hp) return hp.error();
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(hp->first, ec);
  if (ec) return errors::New("address " + s.opts.address + ": invalid host");
  uint16_t port = hp->second;
  std::lock_guard l(s.mu);
  if (s.closed) return errors::New("bind: server closed");
  if (s.opts.network == "udp") {
    udp::socket sock(s.io);
    udp::endpoint ep(addr, port);
    sock.open(ep.protocol(), ec);
    if (!ec) sock.bind(ep, ec);
    if (ec) return errors::New("listen udp " + s.opts.address + ": " + ec.message());
    // Room for a burst while the reader is busy: beyond the system's default
    // where the process may (as root), else up to the system's maximum.
    int rcvbuf = 4 << 20;
    if (::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf) != 0)
      (void)::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    std::unique_lock sl(s.sendMu);
    if (s.udpFd >= 0) ::close(s.udpFd);
    s.udpFd = sock.release(ec);
    std::lock_guard tl(s.taskMu);
    s.udpStop = false;
    return {};
  }
  if (s.opts.network == "tcp") {
    if (s.adopted) return errors::New("listen tcp " + s.opts.address + ": already serving");
    tcp::acceptor acc(s.io);
    tcp::endpoint ep(addr, port);
    acc.open(ep.protocol(), ec);
    if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec && s.opts.reusePort) {
      int one = 1;
      if (::setsockopt(acc.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)
        ec.assign(errno, boost::system::system_category());
    }
    if (!ec) acc.bind(ep, ec);
    if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return errors::New("listen tcp " + s.opts.address + ": " + ec.message());
    if (s.listenFd >= 0) ::close(s.listenFd);
    s.listenFd = acc.release(ec);
    s.listenV6 = addr.is_v6();
    return {};
  }
  return errors::New("unknown network " + s.opts.network);
}

namespace {

bool startReader(const std::shared_ptr<Server>& self, Server::Impl& s, uint64_t run);

// Failures of a receive call that end serving; others (an ICMP error of an
// earlier reply, no buffer space, a signal) do not.
bool fatalReceiveError(int e) { return e == EBADF || e == ENOTSOCK || e == EINVAL || e == EFAULT; }

// A first-in first-out list over a vector whose room stays from turn to
// turn: taken from the front by an index, moved down only once most of it
// has been taken.
template <class T>
class Fifo {
 public:
  size_t size() const { return items_.size() - head_; }
  void push(T v) { items_.push_back(std::move(v)); }
  T pop() {
    T v = std::move(items_[head_++]);
    if (head_ == items_.size()) {
      clear();
    } else if (head_ >= 64 && head_ * 2 >= items_.size()) {
      items_.erase(items_.begin(), items_.begin() + static_cast<ptrdiff_t>(head_));
      head_ = 0;
    }
    return v;
  }
  void clear() {
    items_.clear();
    head_ = 0;
  }

 private:
  std::vector<T> items_;
  size_t head_ = 0;
};

// The reader of an asynchronous handler on an upstream loop: the loop calls
// readSome whenever the socket may hold datagrams. Each turn drains the
// socket into a queue per client address (as long as the client's share of
// queries in flight), then starts queries from those queues in turn, a client
// at a time, so that a client that floods the proxy waits behind itself and
// never in front of the others; what a full queue cannot take is dropped and
// counted as refused. Every query is handed on without waiting for it.
class BatchReader {
 public:
  // Queries started in one turn.
  static constexpr size_t kStartPerTurn = 128;
  // Batches read in one turn.
  static constexpr int kReadsPerTurn = 8;

  BatchReader(std::shared_ptr<Server> self, Server::Impl& s, uint64_t run, AsyncHandler handler)
      : self_(std::move(self)),
        s_(s),
        run_(run),
        handler_(std::move(handler)),
        batch_(std::max<size_t>(1, s.opts.readBatch)),
        perClient_(s.opts.maxTasksPerClient ? s.opts.maxTasksPerClient : s.opts.maxTasks),
        bufs_(batch_ * s.opts.udpSize),
        msgs_(batch_),
        iov_(batch_),
        froms_(batch_),
        version_(s.handlerVersion.load()) {}

  // One turn; true when the socket may hold more or queries wait.
  bool readSome() {
    auto& s = s_;
    {
      std::lock_guard l(s.taskMu);
      if (s.udpStop || s.serveRun != run_ || s.udpFd < 0) {
        queues_.clear();
        order_.clear();
        return false;
      }
    }
    bool more = read();
    if (uint64_t v = s.handlerVersion.load(); v != version_) {
      std::lock_guard l(s.mu);
      if (s.asyncHandler) handler_ = s.asyncHandler;
      version_ = v;
    }
    for (size_t started = 0; started < kStartPerTurn && order_.size() != 0; ++started) {
      Client* c = order_.pop();
      Queued q = c->second.pop();
      if (c->second.size() != 0) order_.push(c);
      start(std::move(q), c->first);
    }
    // The queues of clients that have none waiting stay for their next
    // datagrams, unless many clients have come and gone.
    if (order_.size() == 0 && queues_.size() > kKeptQueues)
      std::erase_if(queues_, [](const auto& kv) { return kv.second.size() == 0; });
    return more || order_.size() != 0;
  }

 private:
  // Clients whose queues stay while empty; past that many, empty ones go at
  // the end of a turn.
  static constexpr size_t kKeptQueues = 64;

  struct Queued {
    std::shared_ptr<ResponseWriter> w;
    std::vector<uint8_t> wire;
  };
  // One client's queries read and not yet started, oldest first.
  using Queues = std::unordered_map<UdpClientKey, Fifo<Queued>, UdpClientKeyHash>;
  using Client = Queues::value_type;

  // Reads a few batches into the queues; true when the socket may hold more.
  bool read() {
    auto& s = s_;
    for (int round = 0; round < kReadsPerTurn; ++round) {
      int fd;
      {
        std::lock_guard l(s.taskMu);
        if (s.udpStop || s.serveRun != run_ || s.udpFd < 0) return false;
        fd = s.udpFd;
      }
      for (size_t i = 0; i < batch_; ++i) {
        iov_[i] = {bufs_.data() + i * s.opts.udpSize, s.opts.udpSize};
        msgs_[i] = {};
        msgs_[i].msg_hdr.msg_iov = &iov_[i];
        msgs_[i].msg_hdr.msg_iovlen = 1;
        msgs_[i].msg_hdr.msg_name = &froms_[i];
        msgs_[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      }
      int n = ::recvmmsg(fd, msgs_.data(), static_cast<unsigned>(batch_), MSG_DONTWAIT, nullptr);
      if (n < 0) {
        int e = errno;
        if (e == EAGAIN || e == EWOULDBLOCK) return false;
        if (fatalReceiveError(e)) {
          std::lock_guard l(s.taskMu);
          s.udpErr = errors::New(std::string("read udp: ") + std::strerror(e));
          s.udpStop = true;
          // The other loops see udpStop at their next turn; their watches
          // end with the listener.
          s.taskCv.notify_all();
          return false;
        }
        continue;  // an ICMP error of an earlier reply, a signal, no buffer space
      }
      for (int i = 0; i < n; ++i) enqueue(i);
      if (static_cast<size_t>(n) < batch_) return false;
    }
    return true;
  }

  void enqueue(int i) {
    auto& s = s_;
    udp::endpoint from;
    std::memcpy(from.data(), &froms_[i], std::min<size_t>(msgs_[i].msg_hdr.msg_namelen, from.capacity()));
    from.resize(msgs_[i].msg_hdr.msg_namelen);
    std::span<const uint8_t> wire(bufs_.data() + size_t(i) * s.opts.udpSize, msgs_[i].msg_len);
    auto w = std::make_shared<SharedUdpWriter>(self_, &s, from, hostText(from.address()));
    if (!screen(wire, *w)) return;
    auto& c = *queues_.try_emplace(UdpClientKey::Of(froms_[i], msgs_[i].msg_hdr.msg_namelen)).first;
    auto& q = c.second;
    if (q.size() >= perClient_) {
      ++s.refused;
      return;
    }
    if (q.size() == 0) order_.push(&c);
    q.push(Queued{std::move(w), std::vector<uint8_t>(wire.begin(), wire.end())});
  }

  void start(Queued q, const UdpClientKey& key) {
    auto& s = s_;
    {
      std::lock_guard l(s.taskMu);
      auto mine = s.activeByHost.try_emplace(key, 0).first;
      if (s.active >= s.opts.maxTasks || mine->second >= perClient_) {
        if (mine->second == 0) s.activeByHost.erase(mine);
        ++s.refused;
        return;
      }
      ++s.active;
      ++mine->second;
    }
    auto done = [self = self_, &s, key, once = std::make_shared<std::atomic<bool>>(false)] {
      if (once->exchange(true)) return;
      std::lock_guard l(s.taskMu);
      if (auto it = s.activeByHost.find(key); it != s.activeByHost.end() && --it->second == 0)
        s.activeByHost.erase(it);
      if (--s.active == 0) s.taskCv.notify_all();
    };
    handler_(std::move(q.w), std::move(q.wire), std::move(done));
  }

  std::shared_ptr<Server> self_;
  Server::Impl& s_;
  uint64_t run_;
  AsyncHandler handler_;
  size_t batch_, perClient_;
  std::vector<uint8_t> bufs_;
  std::vector<mmsghdr> msgs_;
  std::vector<iovec> iov_;
  std::vector<sockaddr_storage> froms_;
  uint64_t version_;
  // Queries read and not yet started, per client address, and the order in
  // which the addresses take their turns: a client is listed while its queue
  // holds any.
  Queues queues_;
  Fifo<Client*> order_;
};

// Ends the watches of the UDP socket, if any, and returns once no loop will
// read it any more.
void stopUdpWatch(Server::Impl& s) {
  std::vector<std::pair<dns::UpstreamLoop*, uint64_t>> watches;
  {
    std::lock_guard l(s.taskMu);
    watches.swap(s.watches);
  }
  // A watch still being set up finds itself no longer listed and is not
  // made. Each loop ends its own watch; a loop never waits on itself.
  std::vector<std::future<void>> stopped;
  for (auto [loop, watch] : watches) {
    if (loop->OnLoop()) {
      if (watch) loop->StopWatch(watch);
      continue;
    }
    auto done = std::make_shared<std::promise<void>>();
    stopped.push_back(done->get_future());
    loop->Post([loop, watch, done] {
      if (watch) loop->StopWatch(watch);
      done->set_value();
    });
  }
  for (auto& f : stopped) f.wait();
}

// One UDP reader thread: datagrams until the socket is closed or fails, or
// until enough other readers wait.
void udpReader(const std::shared_ptr<Server>& self, Server::Impl& s, uint64_t run) {
  std::vector<uint8_t> buf(s.opts.udpSize);
  // The reader's copy of the handler, taken again only when it was replaced.
  Handler handler;
  uint64_t version = 0;
  for (;;) {
    int fd;
    {
      std::lock_guard l(s.taskMu);
      if (s.udpStop || s.serveRun != run || s.udpFd < 0) return;
      ++s.waiting;
      fd = s.udpFd;
    }
    // The socket stays open while any reader is in this call: closing it
    // shuts its reading side first, which wakes every reader, and waits for
    // them to leave.
    udp::endpoint from;
    socklen_t fromLen = static_cast<socklen_t>(from.capacity());
    ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, from.data(), &fromLen);
    int e = errno;
    {
      std::lock_guard l(s.taskMu);
      // Waiters on taskCv wait for the socket's close (no reader in a
      // receive call) or for no running query: wake them only then, not
      // for every datagram.
      if (--s.waiting == 0 && s.udpStop) s.taskCv.notify_all();
      if (s.udpStop || s.serveRun != run) continue;
      if (n < 0) {
        if (fatalReceiveError(e)) {
          s.udpErr = errors::New(std::string("read udp: ") + std::strerror(e));
          s.udpStop = true;
          s.taskCv.notify_all();
        }
        continue;
      }
    }
    from.resize(fromLen);
    std::span<const uint8_t> wire(buf.data(), static_cast<size_t>(n));
    UdpWriter w(&s, from);
    if (!screen(wire, w)) continue;
    if (uint64_t v = s.handlerVersion.load(); v != version) {
      std::lock_guard l(s.mu);
      handler = s.handler;
      version = v;
    }
    if (!handler) continue;
    bool grow;
    {
      std::lock_guard l(s.taskMu);
      if (s.active >= s.opts.maxTasks) {
        ++s.refused;
        continue;
      }
      ++s.active;
      grow = s.waiting == 0;
    }
    // Someone must read while this thread answers. When no thread can be
    // had, the datagrams wait in the socket's buffer until this one is done.
    if (grow) (void)startReader(self, s, run);
    handler(w, std::vector<uint8_t>(wire.begin(), wire.end()));
    std::lock_guard l(s.taskMu);
    if (--s.active == 0) s.taskCv.notify_all();
    if (s.waiting >= s.spareReaders) return;
  }
}

bool startReader(const std::shared_ptr<Server>& self, Server::Impl& s, uint64_t run) {
  return dns::SharedTaskPool().Submit([self, &s, run] { udpReader(self, s, run); });
}


// Accepts the next connection (on the server's loop).
void startAccept(const std::shared_ptr<Server>& self, Server::Impl& s) {
  {
    std::lock_guard l(s.mu);
    if (s.closed) return;
  }
  if (!s.acceptor || !s.acceptor->is_open()) return;
  s.acceptor->async_accept([self, &s](boost::system::error_code ec, tcp::socket sock) {
    bool closed;
    {
      std::lock_guard l(s.mu);
      closed = s.closed;
    }
    if (closed) return;
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
      std::lock_guard l(s.taskMu);
      s.tcpErr = errors::New("accept tcp: " + ec.message());
      s.tcpStop = true;
      s.taskCv.notify_all();
      return;
    }
    if (ec) {
      // No descriptor, no memory, an aborted handshake: pause, then go on.
      // Short of descriptors, a connection that waits on its client gives
      // its one up, and the pause is short.
      bool freed = false;
      if (ec == asio::error::no_descriptors || ec.value() == ENFILE || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_memory) {
        if (TcpConn* v = s.pickIdle(nullptr)) {
          s.evict(v);
          freed = true;
        }
      }
      const auto pause = freed ? std::min(s.opts.acceptBackoff, std::chrono::milliseconds(5)) : s.opts.acceptBackoff;
      s.backoff.emplace(s.tcpLoop->Io(), pause);
      s.backoff->async_wait([self, &s](boost::system::error_code) { startAccept(self, s); });
      return;
    }
    boost::system::error_code rec;
    auto remote = sock.remote_endpoint(rec);
    if (!rec) {
      std::string host = hostText(remote.address());
      if (!s.admit(host)) {
        ++s.refused;
        sock.close(rec);
      } else {
        s.hold(host);
        auto c = std::make_shared<TcpConn>(s, self, std::move(sock), host,
                                           joinHostPort(remote.address(), remote.port()));
        s.conns.emplace(c.get(), c);
        {
          std::lock_guard l(s.taskMu);
          ++s.active;
        }
        c->start();
      }
    }
    startAccept(self, s);
  });
}

// Runs the readers until the socket is closed (no error) or fails.
// Runs the readers until the socket is closed (no error) or fails.
errors::Error serveUdp(const std::shared_ptr<Server>& self, Server::Impl& s) {
  uint64_t run;
  {
    std::lock_guard l(s.taskMu);
    // No socket: closed meanwhile (served to its end), or never bound.
    if (s.udpFd < 0) return s.udpStop ? errors::Error{} : errors::New("read udp: no socket bound");
    run = ++s.serveRun;
    s.udpStop = false;
    s.udpErr = {};
  }
  AsyncHandler async;
  {
    std::lock_guard l(s.mu);
    async = s.asyncHandler;
  }
  if (async) {
    // Read on every upstream loop: the queries start their exchanges on the
    // loop that read them.
    auto& loops = dns::UpstreamLoops::Shared();
    // The watches of a run that failed end before this run's begin.
    stopUdpWatch(s);
    {
      std::lock_guard l(s.taskMu);
      for (size_t i = 0; i < loops.Size(); ++i) s.watches.emplace_back(&loops.At(i), 0);
    }
    for (size_t i = 0; i < loops.Size(); ++i) {
      auto& loop = loops.At(i);
      auto reader = std::make_shared<BatchReader>(self, s, run, async);
      loop.Post([&s, &loop, reader, run] {
        std::lock_guard l(s.taskMu);
        if (s.udpStop || s.serveRun != run || s.udpFd < 0) return;
        auto it = std::find_if(s.watches.begin(), s.watches.end(), [&](const auto& w) { return w.first == &loop; });
        if (it == s.watches.end()) return;
        it->second = loop.WatchReadable(s.udpFd, [reader] { return reader->readSome(); });
      });
    }
  } else if (!startReader(self, s, run)) {
    return errors::New("read udp: no thread for a reader");
  }
  std::unique_lock<std::mutex> l(s.taskMu);
  s.taskCv.wait(l, [&] { return s.udpStop; });
  if (s.udpErr) {
    // The readers of this run leave; a later Serve starts new ones.
    ++s.serveRun;
    return s.udpErr;
  }
  return {};
}


// Accepts on the server's loop until the socket is closed (no error) or
// fails.
errors::Error serveTcp(const std::shared_ptr<Server>& self, Server::Impl& s) {
  dns::UpstreamLoop* loop;
  {
    std::lock_guard l(s.mu);
    if (s.closed) return {};
    if (s.listenFd < 0 && !s.adopted) return errors::New("accept tcp: no socket bound");
    if (!s.tcpLoop) s.tcpLoop = &dns::UpstreamLoops::Shared().Pick();
    loop = s.tcpLoop;
  }
  {
    std::lock_guard l(s.taskMu);
    s.tcpStop = false;
    s.tcpErr = {};
  }
  loop->Post([self, &s, loop] {
    {
      std::lock_guard l(s.mu);
      if (s.closed) return;
      if (!s.adopted) {
        boost::system::error_code ec;
        s.acceptor.emplace(loop->Io());
        s.acceptor->assign(s.listenV6 ? tcp::v6() : tcp::v4(), s.listenFd, ec);
        if (ec) {
          s.acceptor.reset();
          std::lock_guard tl(s.taskMu);
          s.tcpErr = errors::New("accept tcp: " + ec.message());
          s.tcpStop = true;
          s.taskCv.notify_all();
          return;
        }
        s.listenFd = -1;
        s.adopted = true;
      }
    }
    startAccept(self, s);
  });
  std::unique_lock<std::mutex> l(s.taskMu);
  s.taskCv.wait(l, [&] { return s.tcpStop; });
  return s.tcpErr;
}

}  // namespace

errors::Error Server::Serve() {
  auto& s = *impl_;
  auto self = shared_from_this();
  if (s.opts.network == "udp") {
    {
      std::lock_guard l(s.mu);
      if (s.closed) return {};
    }
    return serveUdp(self, s);
  }
  return serveTcp(self, s);
}

void Server::CloseListener() {
  auto& s = *impl_;
  // First, before any lock that a reply written from the loop may need.
  stopUdpWatch(s);
  dns::UpstreamLoop* loop = nullptr;
  {
    std::lock_guard l(s.mu);
    std::unique_lock sl(s.sendMu);
    s.closed = true;
    if (s.udpFd >= 0) {
      // Wakes every reader in a receive call (and makes the next call return
      // at once); the socket is closed when none is left in one.
      std::unique_lock<std::mutex> tl(s.taskMu);
      s.udpStop = true;
      s.udpErr = {};
      ::shutdown(s.udpFd, SHUT_RD);
      s.taskCv.notify_all();
      s.taskCv.wait(tl, [&] { return s.waiting == 0; });
      ::close(s.udpFd);
      s.udpFd = -1;
    }
    if (s.listenFd >= 0) {
      ::close(s.listenFd);
      s.listenFd = -1;
    }
    if (s.adopted) loop = s.tcpLoop;
  }
  if (loop)
    runOnLoop(*loop, [&s] {
      boost::system::error_code ec;
      if (s.acceptor) s.acceptor->close(ec);
      if (s.backoff) s.backoff->cancel();
    });
  std::lock_guard l(s.taskMu);
  s.tcpStop = true;
  s.taskCv.notify_all();
}

errors::Error Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  auto& s = *impl_;
  CloseListener();
  dns::UpstreamLoop* loop;
  {
    std::lock_guard l(s.mu);
    loop = s.tcpLoop;
  }
  // Connections end after the queries they are answering; one that waits
  // on its client ends at once.
  auto each = [&s](void (TcpConn::*fn)()) {
    std::vector<std::shared_ptr<TcpConn>> all;
    for (auto& [p, c] : s.conns) all.push_back(c);
    for (auto& c : all) ((*c).*fn)();
  };
  if (loop) loop->Post([self = shared_from_this(), each] { each(&TcpConn::drain); });
  bool drained;
  {
    std::unique_lock<std::mutex> l(s.taskMu);
    drained = s.taskCv.wait_until(l, deadline, [&] { return s.active == 0; });
  }
  if (drained) return {};
  if (loop) loop->Post([self = shared_from_this(), each] { each(&TcpConn::closeNow); });
  return errors::New("shutdown: queries still running at the deadline");
}

size_t Server::ActiveTasks() const {
  std::lock_guard l(impl_->taskMu);
  return impl_->active;
}

uint64_t Server::RefusedTasks() const { return impl_->refused.load(); }

uint64_t Server::EvictedConnections() const { return impl_->evictions.load(); }

}  // namespace vek::dnsproxy
