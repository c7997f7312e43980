#include "common/dnsproxy/server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <deque>
#include <map>
#include <shared_mutex>
#include <system_error>
#include <thread>

#include "base/textlog/textlog.h"
#include "common/dns/client.h"
#include "common/dns/exchange_loops.h"
#include "common/dns/taskpool.h"
#include "common/dnsproxy/wire.h"

namespace vek::dnsproxy {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

std::string joinHostPort(const asio::ip::address& a, uint16_t port) {
  return a.is_v6() ? "[" + a.to_string() + "]:" + std::to_string(port) : a.to_string() + ":" + std::to_string(port);
}

// Waits for fd to become readable (or writable) until the deadline; false on
// time-out or failure.
bool waitFd(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

// Reads exactly n bytes before the deadline; false on EOF, failure or time-out.
bool readFull(int fd, uint8_t* out, size_t n, std::chrono::steady_clock::time_point deadline) {
  size_t got = 0;
  while (got < n) {
    if (!waitFd(fd, POLLIN, deadline)) return false;
    ssize_t r = ::recv(fd, out + got, n - got, MSG_DONTWAIT);
    if (r == 0) return false;
    if (r < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return false;
    }
    got += static_cast<size_t>(r);
  }
  return true;
}

errors::Error writeFull(int fd, const uint8_t* data, size_t n, std::chrono::steady_clock::time_point deadline) {
  size_t sent = 0;
  while (sent < n) {
    if (!waitFd(fd, POLLOUT, deadline)) return errors::New("write: i/o timeout");
    ssize_t r = ::send(fd, data + sent, n - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return errors::New(std::string("write: ") + std::strerror(errno));
    }
    sent += static_cast<size_t>(r);
  }
  return {};
}

}  // namespace

struct Server::Impl {
  ServerOptions opts;
  asio::io_context io;
  std::mutex mu;  // guards the sockets, handler, closed and the connection set
  // Also held (exclusively) where the UDP socket is made or closed, so that
  // replies, which hold it shared, are sent side by side.
  std::shared_mutex sendMu;
  // The bound UDP socket, read by blocking calls on the reader threads.
  int udpFd = -1;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> backoff;
  Handler handler;
  AsyncHandler asyncHandler;
  std::atomic<uint64_t> handlerVersion{0};  // raised by each SetHandler
  bool closed = false;
  errors::Error serveErr;

  // TCP connections (under mu). Each open one is served by a thread of its
  // own; connThreads counts those threads, bounded by maxTasks. A
  // connection accepted while every thread is taken, in place of one that
  // was closed to make room, waits in queued for that one's thread.
  struct Conn {
    std::string host;
    bool idle = true;      // waiting on the client for (the rest of) a query
    bool evicted = false;  // closed to make room; its thread is ending
    std::chrono::steady_clock::time_point since;
  };
  struct Queued {
    int fd;
    std::string host, addr;
  };
  std::map<int, Conn> conns;  // by descriptor
  std::deque<Queued> queued;
  size_t connThreads = 0;
  // Connections held per client address, and in all: the open ones not
  // closed to make room, and the queued ones.
  std::map<std::string, size_t> perHost;
  size_t held = 0;
  std::atomic<uint64_t> evictions{0};

  // Running tasks.
  mutable std::mutex taskMu;
  std::condition_variable taskCv;
  size_t active = 0;
  std::atomic<uint64_t> refused{0};
  // Queries in flight per client address (asynchronous UDP handler).
  std::map<std::string, size_t> activeByHost;
  // The upstream loop that reads the UDP socket for an asynchronous handler,
  // and its watch (under taskMu).
  dns::UpstreamLoop* watchLoop = nullptr;
  uint64_t watch = 0;

  // UDP readers (under taskMu): each thread waits for a datagram and then
  // answers it itself, so a query is read, resolved and answered on one
  // thread. A reader that takes a query while no other one waits starts the
  // next; a reader that finds enough others waiting when it is done leaves.
  size_t waiting = 0;     // readers in a receive call now
  uint64_t serveRun = 0;  // which Serve the readers belong to
  bool udpStop = false;   // the socket is being closed or has failed
  errors::Error udpErr;
  size_t spareReaders = std::max(2u, std::thread::hardware_concurrency());

  explicit Impl(ServerOptions o) : opts(std::move(o)) {}

  // Starts fn on a thread of the shared pool unless the limit is reached
  // (bounded) or no thread can be had; false when it was not started. The
  // TCP server bounds its connections itself and starts them unbounded.
  bool spawn(std::function<void()> fn, bool bounded = true) {
    {
      std::lock_guard l(taskMu);
      if (bounded && active >= opts.maxTasks) {
        ++refused;
        return false;
      }
      ++active;
    }
    bool started = dns::SharedTaskPool().Submit([this, fn = std::move(fn)]() mutable {
      fn();
      // What fn holds may keep the server alive: it goes after the count
      // (the pool drops the task after it has run).
      std::lock_guard l(taskMu);
      if (--active == 0) taskCv.notify_all();
    });
    if (started) return true;
    std::lock_guard l(taskMu);
    ++refused;
    if (--active == 0) taskCv.notify_all();
    return false;
  }

  // The bookkeeping of held connections (caller holds mu).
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

  // The open connection that waits on its client, of host when given, else
  // of the address that holds the most; the one waiting longest among them.
  // -1 when none waits (caller holds mu).
  int pickIdle(const std::string* host) const {
    int pick = -1;
    size_t pickHeld = 0;
    std::chrono::steady_clock::time_point pickSince;
    for (const auto& [fd, c] : conns) {
      if (!c.idle || c.evicted || (host && c.host != *host)) continue;
      size_t n = heldBy(c.host);
      if (pick < 0 || n > pickHeld || (n == pickHeld && c.since < pickSince)) {
        pick = fd;
        pickHeld = n;
        pickSince = c.since;
      }
    }
    return pick;
  }

  // Closes a waiting connection to make room: its thread wakes at once and
  // ends it (caller holds mu).
  void evict(int fd) {
    auto& c = conns.at(fd);
    c.evicted = true;
    release(c.host);
    ::shutdown(fd, SHUT_RDWR);
    ++evictions;
  }

  // Whether a new connection from host may be held, after closing a waiting
  // one where a bound would be passed (caller holds mu).
  bool admit(const std::string& host) {
    const size_t mine = heldBy(host);
    const size_t forOld = opts.maxTasks - std::min(opts.reservedForNewClients, opts.maxTasks);
    int victim;
    if (mine >= opts.maxConnsPerClient) {
      victim = pickIdle(&host);
    } else if (held >= opts.maxTasks) {
      victim = pickIdle(nullptr);
    } else if (mine > 0 && held >= forOld) {
      // The reserve is not for this address: it takes a slot only in place
      // of a waiting connection, its own first.
      victim = pickIdle(&host);
      if (victim < 0) victim = pickIdle(nullptr);
    } else {
      return true;
    }
    if (victim < 0) return false;
    evict(victim);
    return true;
  }
};

namespace {

class UdpWriter : public ResponseWriter {
 public:
  UdpWriter(Server::Impl* s, udp::endpoint to) : s_(s), to_(to) {}
  std::string RemoteHost() const override { return to_.address().to_string(); }
  std::string RemoteAddr() const override { return joinHostPort(to_.address(), to_.port()); }
  bool IsTCP() const override { return false; }
  errors::Error Write(std::span<const uint8_t> wire) override {
    std::shared_lock l(s_->sendMu);
    if (s_->closed || s_->udpFd < 0) return errors::New("write: server closed");
    if (::sendto(s_->udpFd, wire.data(), wire.size(), MSG_NOSIGNAL, to_.data(),
                 static_cast<socklen_t>(to_.size())) < 0)
      return errors::New("write: " + boost::system::system_category().message(errno));
    return {};
  }

 private:
  Server::Impl* s_;
  udp::endpoint to_;
};

// A UDP writer that keeps its server alive while a query is in flight.
class SharedUdpWriter : public UdpWriter {
 public:
  SharedUdpWriter(std::shared_ptr<Server> self, Server::Impl* s, udp::endpoint to)
      : UdpWriter(s, to), self_(std::move(self)) {}

 private:
  std::shared_ptr<Server> self_;
};

class TcpWriter : public ResponseWriter {
 public:
  TcpWriter(int fd, std::string host, std::string addr, std::chrono::milliseconds timeout)
      : fd_(fd), host_(std::move(host)), addr_(std::move(addr)), timeout_(timeout) {}
  std::string RemoteHost() const override { return host_; }
  std::string RemoteAddr() const override { return addr_; }
  bool IsTCP() const override { return true; }
  errors::Error Write(std::span<const uint8_t> wire) override {
    if (wire.size() > 65535) return errors::New("write: message too long");
    std::vector<uint8_t> framed(wire.size() + 2);
    framed[0] = static_cast<uint8_t>(wire.size() >> 8);
    framed[1] = static_cast<uint8_t>(wire.size() & 0xff);
    std::copy(wire.begin(), wire.end(), framed.begin() + 2);
    return writeFull(fd_, framed.data(), framed.size(), std::chrono::steady_clock::now() + timeout_);
  }

 private:
  int fd_;
  std::string host_, addr_;
  std::chrono::milliseconds timeout_;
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
    s.acceptor.emplace(std::move(acc));
    return {};
  }
  return errors::New("unknown network " + s.opts.network);
}

namespace {

void startAccept(const std::shared_ptr<Server>& self, Server::Impl& s);

// Serves one TCP connection: queries one after another, each answered before
// the next is read, until the client closes, falls silent, the server ends
// or the connection is closed to make room.
void serveOne(Server::Impl& s, int fd, const std::string& host, const std::string& addr) {
  TcpWriter w(fd, host, addr, s.opts.writeTimeout);
  Handler handler;
  {
    std::lock_guard l(s.mu);
    handler = s.handler;
  }
  auto wait = s.opts.readTimeout;
  for (;;) {
    {
      std::lock_guard l(s.mu);
      auto& c = s.conns.at(fd);
      if (s.closed || c.evicted) break;
      c.idle = true;
      c.since = std::chrono::steady_clock::now();
    }
    uint8_t len[2];
    if (!readFull(fd, len, 2, std::chrono::steady_clock::now() + wait)) break;
    size_t n = (static_cast<size_t>(len[0]) << 8) | len[1];
    std::vector<uint8_t> msg(n);
    if (n > 0 && !readFull(fd, msg.data(), n, std::chrono::steady_clock::now() + s.opts.readTimeout)) break;
    {
      std::lock_guard l(s.mu);
      auto& c = s.conns.at(fd);
      if (c.evicted) break;
      c.idle = false;
    }
    if (screen(msg, w) && handler) handler(w, std::move(msg));
    wait = s.opts.idleTimeout;
  }
}

// The thread of one connection; when it ends, the thread serves a queued
// connection, if one waits.
void serveConn(const std::shared_ptr<Server>& self, Server::Impl& s, int fd, std::string host, std::string addr) {
  for (;;) {
    serveOne(s, fd, host, addr);
    std::lock_guard l(s.mu);
    auto it = s.conns.find(fd);
    if (!it->second.evicted) s.release(host);
    s.conns.erase(it);
    ::close(fd);
    if (s.closed || s.queued.empty()) {
      --s.connThreads;
      break;
    }
    auto next = std::move(s.queued.front());
    s.queued.pop_front();
    fd = next.fd;
    host = std::move(next.host);
    addr = std::move(next.addr);
    s.conns[fd] = Server::Impl::Conn{host, true, false, std::chrono::steady_clock::now()};
  }
  (void)self;
}

bool startReader(const std::shared_ptr<Server>& self, Server::Impl& s, uint64_t run);

// Failures of a receive call that end serving; others (an ICMP error of an
// earlier reply, no buffer space, a signal) do not.
bool fatalReceiveError(int e) { return e == EBADF || e == ENOTSOCK || e == EINVAL || e == EFAULT; }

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
    for (size_t started = 0; started < kStartPerTurn && !order_.empty(); ++started) {
      std::string host = std::move(order_.front());
      order_.pop_front();
      auto it = queues_.find(host);
      Queued q = std::move(it->second.front());
      it->second.pop_front();
      if (it->second.empty())
        queues_.erase(it);
      else
        order_.push_back(host);
      start(std::move(q), host);
    }
    return more || !order_.empty();
  }

 private:
  struct Queued {
    std::shared_ptr<ResponseWriter> w;
    std::vector<uint8_t> wire;
  };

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
          // This runs on the watching loop: the watch ends here.
          if (s.watchLoop && s.watch) s.watchLoop->StopWatch(s.watch);
          s.watchLoop = nullptr;
          s.watch = 0;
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
    auto w = std::make_shared<SharedUdpWriter>(self_, &s, from);
    if (!screen(wire, *w)) return;
    std::string host = from.address().to_string();
    auto& q = queues_[host];
    if (q.size() >= perClient_) {
      ++s.refused;
      return;
    }
    if (q.empty()) order_.push_back(host);
    q.push_back(Queued{std::move(w), std::vector<uint8_t>(wire.begin(), wire.end())});
  }

  void start(Queued q, const std::string& host) {
    auto& s = s_;
    {
      std::lock_guard l(s.taskMu);
      auto& mine = s.activeByHost[host];
      if (s.active >= s.opts.maxTasks || mine >= perClient_) {
        if (mine == 0) s.activeByHost.erase(host);
        ++s.refused;
        return;
      }
      ++s.active;
      ++mine;
    }
    auto done = [self = self_, &s, host, once = std::make_shared<std::atomic<bool>>(false)] {
      if (once->exchange(true)) return;
      std::lock_guard l(s.taskMu);
      if (auto it = s.activeByHost.find(host); it != s.activeByHost.end() && --it->second == 0)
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
  // which the addresses take their turns.
  std::map<std::string, std::deque<Queued>> queues_;
  std::deque<std::string> order_;
};

// Ends the watch of the UDP socket, if any, and returns once the loop will
// read it no more.
void stopUdpWatch(Server::Impl& s) {
  dns::UpstreamLoop* loop;
  uint64_t watch;
  {
    std::lock_guard l(s.taskMu);
    loop = s.watchLoop;
    watch = s.watch;
    s.watchLoop = nullptr;
    s.watch = 0;
  }
  if (!loop) return;
  if (loop->OnLoop()) {
    if (watch) loop->StopWatch(watch);
    return;
  }
  // A watch still being set up sees watchLoop cleared and is not made.
  std::promise<void> stopped;
  auto f = stopped.get_future();
  loop->Post([loop, watch, &stopped] {
    if (watch) loop->StopWatch(watch);
    stopped.set_value();
  });
  f.wait();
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

void startAccept(const std::shared_ptr<Server>& self, Server::Impl& s) {
  std::lock_guard l(s.mu);
  if (s.closed || !s.acceptor) return;
  s.acceptor->async_accept([self, &s](boost::system::error_code ec, tcp::socket sock) {
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
      std::lock_guard l(s.mu);
      if (!s.closed) s.serveErr = errors::New("accept tcp: " + ec.message());
      return;
    }
    if (ec) {
      // No descriptor, no memory, an aborted handshake: pause, then go on.
      // Short of descriptors, a connection that waits on its client gives
      // its one up, and the pause is short.
      std::lock_guard l(s.mu);
      if (s.closed) return;
      bool freed = false;
      if (ec == asio::error::no_descriptors || ec.value() == ENFILE || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_memory) {
        if (int v = s.pickIdle(nullptr); v >= 0) {
          s.evict(v);
          freed = true;
        }
      }
      const auto pause = freed ? std::min(s.opts.acceptBackoff, std::chrono::milliseconds(5)) : s.opts.acceptBackoff;
      s.backoff.emplace(s.io, pause);
      s.backoff->async_wait([self, &s](boost::system::error_code) { startAccept(self, s); });
      return;
    }
    boost::system::error_code rec;
    auto remote = sock.remote_endpoint(rec);
    int fd = rec ? -1 : sock.release(rec);
    if (rec || fd < 0) {
      startAccept(self, s);
      return;
    }
    std::string host = remote.address().to_string();
    std::string addr = joinHostPort(remote.address(), remote.port());
    bool start = false;
    {
      std::lock_guard l(s.mu);
      if (s.closed) {
        ::close(fd);
        return;
      }
      if (!s.admit(host)) {
        ++s.refused;
        ::close(fd);
      } else {
        s.hold(host);
        if (s.connThreads < s.opts.maxTasks) {
          ++s.connThreads;
          s.conns[fd] = Server::Impl::Conn{host, true, false, std::chrono::steady_clock::now()};
          start = true;
        } else {
          s.queued.push_back({fd, host, addr});
        }
      }
    }
    if (start && !s.spawn([self, &s, fd, host, addr] { serveConn(self, s, fd, host, addr); }, false)) {
      std::lock_guard l(s.mu);
      s.conns.erase(fd);
      s.release(host);
      --s.connThreads;
      ::close(fd);
    }
    startAccept(self, s);
  });
}

}  // namespace

namespace {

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
    // Read on an upstream loop: the queries start their exchanges there.
    auto& loop = dns::UpstreamLoops::Shared().Pick();
    {
      std::lock_guard l(s.taskMu);
      s.watchLoop = &loop;
      s.watch = 0;
    }
    auto reader = std::make_shared<BatchReader>(self, s, run, std::move(async));
    loop.Post([&s, &loop, reader, run] {
      std::lock_guard l(s.taskMu);
      if (s.udpStop || s.serveRun != run || s.udpFd < 0 || s.watchLoop != &loop) return;
      s.watch = loop.WatchReadable(s.udpFd, [reader] { return reader->readSome(); });
    });
  } else if (!startReader(self, s, run)) {
    return errors::New("read udp: no thread for a reader");
  }
  std::unique_lock l(s.taskMu);
  s.taskCv.wait(l, [&] { return s.udpStop; });
  if (s.udpErr) {
    // The readers of this run leave; a later Serve starts new ones.
    ++s.serveRun;
    return s.udpErr;
  }
  return {};
}

}  // namespace

errors::Error Server::Serve() {
  auto& s = *impl_;
  auto self = shared_from_this();
  {
    std::lock_guard l(s.mu);
    if (s.closed) return {};
    s.serveErr = {};
  }
  if (s.opts.network == "udp") return serveUdp(self, s);
  s.io.restart();
  startAccept(self, s);
  s.io.run();
  bool closed;
  {
    std::lock_guard l(s.mu);
    closed = s.closed;
  }
  if (closed) {
    // A stop can leave the aborted handlers queued; each holds the server,
    // which holds the queue. Running them now (they end at once) frees both.
    s.io.restart();
    s.io.poll();
    return {};
  }
  std::lock_guard l(s.mu);
  return s.serveErr ? s.serveErr : errors::New("server stopped serving");
}

void Server::CloseListener() {
  auto& s = *impl_;
  // First, before any lock that a reply written from the loop may need.
  stopUdpWatch(s);
  std::lock_guard l(s.mu);
  std::unique_lock sl(s.sendMu);
  s.closed = true;
  boost::system::error_code ec;
  if (s.udpFd >= 0) {
    // Wakes every reader in a receive call (and makes the next call return
    // at once); the socket is closed when none is left in one.
    std::unique_lock tl(s.taskMu);
    s.udpStop = true;
    s.udpErr = {};
    ::shutdown(s.udpFd, SHUT_RD);
    s.taskCv.notify_all();
    s.taskCv.wait(tl, [&] { return s.waiting == 0; });
    ::close(s.udpFd);
    s.udpFd = -1;
  }
  if (s.acceptor) s.acceptor->close(ec);
  if (s.backoff) s.backoff->cancel();
  for (auto& q : s.queued) ::close(q.fd);
  s.queued.clear();
}

errors::Error Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  auto& s = *impl_;
  CloseListener();
  {
    // Connections end after the query they are answering; a waiting reader
    // wakes at once.
    std::lock_guard l(s.mu);
    for (const auto& [fd, c] : s.conns) ::shutdown(fd, SHUT_RD);
  }
  bool drained;
  {
    std::unique_lock l(s.taskMu);
    drained = s.taskCv.wait_until(l, deadline, [&] { return s.active == 0; });
  }
  s.io.stop();
  if (!drained) return errors::New("shutdown: queries still running at the deadline");
  return {};
}

size_t Server::ActiveTasks() const {
  std::lock_guard l(impl_->taskMu);
  return impl_->active;
}

uint64_t Server::RefusedTasks() const { return impl_->refused.load(); }

uint64_t Server::EvictedConnections() const { return impl_->evictions.load(); }

}  // namespace vek::dnsproxy
