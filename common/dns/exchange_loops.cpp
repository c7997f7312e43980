#include "common/dns/exchange_loops.h"

#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <span>

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <unordered_map>

#include "base/cpus/cpus.h"
#include "common/dns/client.h"
#include "common/dns/reply_match.h"
#include "common/dns/upstream.h"

namespace vek::dns {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using udp = asio::ip::udp;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Random query ids from the kernel's source, drawn in batches.
class IdSource {
 public:
  uint16_t Next() {
    if (pos_ == buf_.size()) refill();
    return buf_[pos_++];
  }

 private:
  void refill() {
    size_t got = 0;
    auto* p = reinterpret_cast<uint8_t*>(buf_.data());
    const size_t want = buf_.size() * sizeof(uint16_t);
    while (got < want) {
      ssize_t n = ::getrandom(p + got, want - got, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        // No kernel source (never on Linux 3.17 and later): a seeded engine.
        static thread_local std::mt19937 gen{std::random_device{}()};
        for (auto& v : buf_) v = static_cast<uint16_t>(gen());
        break;
      }
      got += static_cast<size_t>(n);
    }
    pos_ = 0;
  }
  std::array<uint16_t, 256> buf_{};
  size_t pos_ = 256;
};

// The question section of a packed query, and which of its bytes are letters
// of labels (compared without regard to case); nullopt when it does not walk.
struct QuestionBytes {
  std::vector<uint8_t> bytes;
  std::vector<bool> fold;
};

std::optional<QuestionBytes> questionOf(std::span<const uint8_t> wire) {
  if (wire.size() < 12) return std::nullopt;
  const size_t qd = (size_t(wire[4]) << 8) | wire[5];
  size_t at = 12;
  QuestionBytes out;
  // The section is at most the rest of the message: room once, not per label.
  out.bytes.reserve(wire.size() - at);
  out.fold.reserve(wire.size() - at);
  for (size_t i = 0; i < qd; ++i) {
    for (;;) {
      if (at >= wire.size()) return std::nullopt;
      uint8_t len = wire[at];
      if ((len & 0xc0) == 0xc0) {
        if (at + 2 > wire.size()) return std::nullopt;
        out.bytes.insert(out.bytes.end(), wire.begin() + at, wire.begin() + at + 2);
        out.fold.insert(out.fold.end(), 2, false);
        at += 2;
        break;
      }
      if (len & 0xc0) return std::nullopt;
      if (at + 1 + len > wire.size()) return std::nullopt;
      out.bytes.push_back(len);
      out.fold.push_back(false);
      out.bytes.insert(out.bytes.end(), wire.begin() + at + 1, wire.begin() + at + 1 + len);
      out.fold.insert(out.fold.end(), len, true);
      at += 1 + len;
      if (len == 0) break;
    }
    if (at + 4 > wire.size()) return std::nullopt;
    out.bytes.insert(out.bytes.end(), wire.begin() + at, wire.begin() + at + 4);
    out.fold.insert(out.fold.end(), 4, false);
    at += 4;
  }
  return out;
}

// True when reply (a datagram that carries a query's id) answers that
// query's question: the same question count and question bytes, letters
// compared without regard to case. A reply without a question is taken only
// when it is a bare header (a server that refuses a query, or has nothing to
// say, may leave the question out): it carries no records to believe.
bool answersQuestion(std::span<const uint8_t> reply, uint16_t queryQd, const QuestionBytes& q) {
  const uint16_t qd = static_cast<uint16_t>((reply[4] << 8) | reply[5]);
  if (qd == 0) return reply.size() == 12 && std::all_of(reply.begin() + 6, reply.end(), [](uint8_t b) { return b == 0; });
  if (qd != queryQd || reply.size() < 12 + q.bytes.size()) return false;
  for (size_t i = 0; i < q.bytes.size(); ++i) {
    uint8_t a = reply[12 + i], b = q.bytes[i];
    if (q.fold[i]) {
      a = static_cast<uint8_t>(std::tolower(a));
      b = static_cast<uint8_t>(std::tolower(b));
    }
    if (a != b) return false;
  }
  return true;
}

std::string errnoText(int e) { return std::strerror(e); }

}  // namespace

bool AnswersQuery(std::span<const uint8_t> query, std::span<const uint8_t> reply) {
  if (query.size() < 12 || reply.size() < 12 || query[0] != reply[0] || query[1] != reply[1]) return false;
  auto q = questionOf(query);
  if (!q) return false;
  return answersQuestion(reply, static_cast<uint16_t>((query[4] << 8) | query[5]), *q);
}

struct UpstreamLoop::Impl {
  struct Sock;

  struct Pending {
    std::shared_ptr<Sock> sock;
    uint16_t upstreamId = 0;
    uint16_t queryId = 0;
    uint16_t queryQd = 0;
    QuestionBytes question;
    Clock::time_point sent;
    // Its place among the loop's UDP deadlines.
    std::multimap<Clock::time_point, uint64_t>::iterator deadline;
    ExchangeDone done;
    // The query with its upstream id, until the loop sends it.
    std::vector<uint8_t> unsent;
  };

  struct Sock {
    std::string remote;  // canonical "ip:port"
    udp::socket sock;
    std::unordered_map<uint16_t, uint64_t> pending;  // upstream id -> exchange
    uint32_t used = 0;
    bool retiring = false;
    bool closed = false;
    bool armed = false;
    Clock::time_point lastUse;
    explicit Sock(asio::io_context& io) : sock(io) {}
  };

  struct Server {
    std::vector<std::shared_ptr<Sock>> socks;
    size_t next = 0;
  };

  Options opts;
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread;
  std::thread::id threadId;

  std::unordered_map<uint64_t, Pending> pending;
  std::map<std::string, Server> servers;
  std::unordered_map<uint64_t, std::unique_ptr<asio::steady_timer>> timers;
  uint64_t nextHandle = 0;
  IdSource ids;
  std::optional<asio::steady_timer> sweep;

  // Descriptors watched for others.
  struct Watch {
    std::unique_ptr<asio::posix::stream_descriptor> sd;
    std::function<bool()> onReadable;
    bool stopped = false;
  };
  std::unordered_map<uint64_t, std::shared_ptr<Watch>> watches;

  void armWatch(const std::shared_ptr<Watch>& w) {
    w->sd->async_wait(asio::posix::stream_descriptor::wait_read, [this, w](const boost::system::error_code& ec) {
      if (ec || w->stopped) return;
      drainWatch(w);
    });
  }

  void drainWatch(const std::shared_ptr<Watch>& w) {
    if (w->stopped) return;
    bool more = w->onReadable();
    if (w->stopped) return;
    if (more)
      asio::post(io, [this, w] { drainWatch(w); });
    else
      armWatch(w);
  }

  void stopWatch(const std::shared_ptr<Watch>& w) {
    if (w->stopped) return;
    w->stopped = true;
    boost::system::error_code ec;
    w->sd->cancel(ec);
    // The descriptor stays open: it is the owner's.
    (void)w->sd->release();
  }

  // Counters read from other threads.
  std::atomic<size_t> inFlight{0};
  std::atomic<size_t> timerCount{0};
  std::atomic<size_t> openSockets{0};
  std::atomic<uint64_t> dropped{0};

  // Receive buffers of one batch.
  static constexpr size_t kBatch = 16;
  static constexpr size_t kBufSize = 65535;
  std::vector<uint8_t> bufs = std::vector<uint8_t>(kBatch * kBufSize);

  // The servers asked over UDP, as given, with their address and canonical
  // text: parsed once, not for every query.
  struct UdpTarget {
    udp::endpoint ep;
    std::string remote;
  };
  static constexpr size_t kUdpTargets = 256;
  std::unordered_map<std::string, UdpTarget> udpTargets;

  // Queries taken in this turn of the loop and not yet sent: they go out
  // together once the turn's other work is done, a batch per socket in one
  // call, so that a burst of queries costs one call (and wakes the server
  // once) instead of one per query.
  std::vector<uint64_t> outbox;
  std::vector<std::pair<Sock*, uint64_t>> flushing;  // kept for its room
  static constexpr size_t kSendBatch = 64;

  // The deadlines of the UDP exchanges in flight, earliest first, and one
  // timer for the earliest, instead of a timer per query. The timer may
  // fire for a deadline already gone (its exchange ended); it is then set
  // for the earliest left.
  std::multimap<Clock::time_point, uint64_t> udpDeadlines;
  asio::steady_timer udpTimer{io};
  Clock::time_point udpTimerAt = Clock::time_point::max();

  void addDeadline(Pending& p, uint64_t h, Clock::time_point at) {
    p.deadline = udpDeadlines.emplace_hint(udpDeadlines.end(), at, h);
    setUdpTimer(at);
  }

  void setUdpTimer(Clock::time_point at) {
    if (at >= udpTimerAt) return;
    udpTimerAt = at;
    udpTimer.expires_at(at);
    udpTimer.async_wait([this](const boost::system::error_code& ec) {
      if (ec) return;  // set again for an earlier deadline
      udpTimerAt = Clock::time_point::max();
      const auto now = Clock::now();
      while (!udpDeadlines.empty() && udpDeadlines.begin()->first <= now) {
        const uint64_t h = udpDeadlines.begin()->second;
        auto it = pending.find(h);
        ExchangeReply r;
        r.Rtt = now - it->second.sent;
        r.Err = errors::Wrap("read " + it->second.sock->remote, ErrTimeout);
        // Takes the deadline out of the table with the exchange.
        complete(h, std::move(r));
      }
      if (!udpDeadlines.empty()) setUdpTimer(udpDeadlines.begin()->first);
    });
  }

  explicit Impl(Options o) : opts(o) {}

  void queueSend(uint64_t h) {
    outbox.push_back(h);
    if (outbox.size() == 1) asio::post(io, [this] { flush(); });
  }

  // Sends what the turn queued, each socket's queries in the order they
  // came. A query whose send fails fails as it would have at once: its
  // exchange ends with the error.
  void flush() {
    std::vector<std::pair<Sock*, uint64_t>> batch = std::move(flushing);
    batch.clear();
    for (uint64_t h : outbox)
      if (auto it = pending.find(h); it != pending.end()) batch.emplace_back(it->second.sock.get(), h);
    outbox.clear();
    // Consecutive queries go to different sockets in turn: grouped by socket.
    std::stable_sort(batch.begin(), batch.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    mmsghdr msgs[kSendBatch];
    iovec iov[kSendBatch];
    uint64_t hs[kSendBatch];
    for (size_t i = 0; i < batch.size();) {
      // A run of queries on one socket, still in flight and still open.
      std::shared_ptr<Sock> sock;
      size_t n = 0;
      for (; i < batch.size() && n < kSendBatch; ++i) {
        auto it = pending.find(batch[i].second);
        if (it == pending.end() || it->second.sock->closed) continue;
        if (!sock) sock = it->second.sock;
        else if (it->second.sock != sock) break;
        auto& wire = it->second.unsent;
        std::memset(&msgs[n], 0, sizeof msgs[n]);
        iov[n].iov_base = wire.data();
        iov[n].iov_len = wire.size();
        msgs[n].msg_hdr.msg_iov = &iov[n];
        msgs[n].msg_hdr.msg_iovlen = 1;
        hs[n++] = batch[i].second;
      }
      for (size_t done = 0; done < n;) {
        int r = ::sendmmsg(sock->sock.native_handle(), msgs + done, static_cast<unsigned>(n - done),
                           MSG_DONTWAIT | MSG_NOSIGNAL);
        if (r > 0) {
          for (size_t k = done; k < done + size_t(r); ++k)
            if (auto it = pending.find(hs[k]); it != pending.end()) std::vector<uint8_t>().swap(it->second.unsent);
          done += size_t(r);
          continue;
        }
        int e = errno;
        if (r < 0 && e == EINTR) continue;
        // The first query of the rest could not be sent. A refusal left on
        // the socket by an earlier query to the same port reads as one.
        std::string op = e == ECONNREFUSED ? "read " : "write ";
        if (auto it = pending.find(hs[done]); it != pending.end()) {
          ExchangeReply failed;
          failed.Err = errors::New(op + sock->remote + ": " + errnoText(r < 0 ? e : EIO));
          complete(hs[done], std::move(failed));
        }
        ++done;
        if (sock->closed) break;
      }
    }
    flushing = std::move(batch);
  }

  uint64_t handle() { return ++nextHandle; }

  // Takes exchange h out of the tables (its timer cancelled, its id on the
  // socket given back, the socket closed when it is done); nothing when it
  // is no longer in flight. The id is simply forgotten: the next query on
  // the socket draws a new random one, and a late reply to this one is
  // dropped as unknown.
  std::optional<Pending> take(uint64_t h) {
    auto it = pending.find(h);
    if (it == pending.end()) return std::nullopt;
    Pending p = std::move(it->second);
    pending.erase(it);
    countInFlight();
    udpDeadlines.erase(p.deadline);
    if (udpDeadlines.empty() && udpTimerAt != Clock::time_point::max()) {
      // Nothing left to time out: the timer keeps the loop busy no longer.
      udpTimerAt = Clock::time_point::max();
      udpTimer.cancel();
    }
    p.sock->pending.erase(p.upstreamId);
    maybeClose(p.sock);
    return p;
  }

  void complete(uint64_t h, ExchangeReply r) {
    auto p = take(h);
    if (!p) return;
    if (r.Reply) r.Reply->SetId(p->queryId);
    // The callback may start the next exchange: the table is consistent.
    p->done(std::move(r));
  }

  void failAll(const std::shared_ptr<Sock>& s, const std::string& text) {
    std::vector<uint64_t> hs;
    for (auto& [id, h] : s->pending) hs.push_back(h);
    for (uint64_t h : hs) {
      auto it = pending.find(h);
      if (it == pending.end()) continue;
      ExchangeReply r;
      r.Rtt = Clock::now() - it->second.sent;
      r.Err = errors::New(text);
      complete(h, std::move(r));
    }
  }

  void close(const std::shared_ptr<Sock>& s) {
    if (s->closed) return;
    s->closed = true;
    boost::system::error_code ec;
    s->sock.close(ec);
    --openSockets;
    auto it = servers.find(s->remote);
    if (it == servers.end()) return;
    auto& v = it->second.socks;
    v.erase(std::remove(v.begin(), v.end(), s), v.end());
    if (v.empty()) servers.erase(it);
  }

  void maybeClose(const std::shared_ptr<Sock>& s) {
    if (s->retiring && s->pending.empty()) close(s);
  }

  void arm(const std::shared_ptr<Sock>& s) {
    if (s->armed || s->closed) return;
    s->armed = true;
    s->sock.async_wait(udp::socket::wait_read, [this, s](const boost::system::error_code& ec) {
      s->armed = false;
      if (ec || s->closed) return;
      drain(s);
    });
  }

  // Reads until the socket has nothing more, then waits for it again. The
  // loop's reactor reports a socket only when something new arrives, so
  // what is left unread would wait for the next datagram: after a few
  // batches the rest is read in a later turn of the loop, so that other
  // sockets and timers get their turn too.
  void drain(const std::shared_ptr<Sock>& s) {
    if (s->closed) return;
    if (readable(s)) {
      asio::post(io, [this, s] { drain(s); });
      return;
    }
    if (!s->closed && !s->pending.empty()) arm(s);
  }

  // Reads what the socket holds, a batch at a time, a few batches at most;
  // true when it may hold more.
  bool readable(const std::shared_ptr<Sock>& s) {
    for (int round = 0; round < 4 && !s->closed; ++round) {
      mmsghdr msgs[kBatch];
      iovec iov[kBatch];
      std::memset(msgs, 0, sizeof msgs);
      for (size_t i = 0; i < kBatch; ++i) {
        iov[i].iov_base = bufs.data() + i * kBufSize;
        iov[i].iov_len = kBufSize;
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      int n = ::recvmmsg(s->sock.native_handle(), msgs, kBatch, MSG_DONTWAIT, nullptr);
      if (n < 0) {
        int e = errno;
        if (e == EAGAIN || e == EWOULDBLOCK) return false;
        if (e == EINTR) continue;
        // A refusal (an ICMP error of the server's port) or a failed
        // socket: every query in flight on it fails. The socket stays for a
        // refusal, which says nothing about it; any other failure retires it.
        failAll(s, "read " + s->remote + ": " + errnoText(e));
        if (e != ECONNREFUSED && e != EHOSTUNREACH && e != ENETUNREACH) {
          s->retiring = true;
          maybeClose(s);
        }
        // An error is reported once; more may be queued behind it.
        return !s->closed;
      }
      for (int i = 0; i < n && !s->closed; ++i)
        deliver(s, std::span<const uint8_t>(bufs.data() + size_t(i) * kBufSize, msgs[i].msg_len));
      if (static_cast<size_t>(n) < kBatch) return false;
    }
    return !s->closed;
  }

  void deliver(const std::shared_ptr<Sock>& s, std::span<const uint8_t> dgram) {
    if (dgram.size() < 12) {
      ++dropped;
      return;
    }
    uint16_t id = static_cast<uint16_t>((dgram[0] << 8) | dgram[1]);
    auto it = s->pending.find(id);
    if (it == s->pending.end()) {
      ++dropped;
      return;
    }
    auto pit = pending.find(it->second);
    if (pit == pending.end() || !answersQuestion(dgram, pit->second.queryQd, pit->second.question)) {
      ++dropped;
      return;
    }
    ExchangeReply r;
    r.Rtt = Clock::now() - pit->second.sent;
    auto m = Message::Parse(dgram);
    if (m)
      r.Reply = std::move(*m);
    else
      r.Err = m.error();
    complete(it->second, std::move(r));
  }

  Result<std::shared_ptr<Sock>> sockFor(const std::string& remote, const udp::endpoint& ep) {
    auto& srv = servers[remote];
    size_t live = 0;
    for (auto& s : srv.socks)
      if (!s->retiring) ++live;
    if (live < opts.socketsPerServer) {
      auto s = std::make_shared<Sock>(io);
      s->remote = remote;
      boost::system::error_code ec;
      s->sock.open(ep.protocol(), ec);
      if (!ec) s->sock.non_blocking(true, ec);
      if (!ec) s->sock.connect(ep, ec);
      if (!ec) {
        // Room for a burst of replies while the loop is busy elsewhere.
        int rcvbuf = 1 << 20;
        (void)::setsockopt(s->sock.native_handle(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
      }
      if (ec) {
        if (srv.socks.empty()) servers.erase(remote);
        return Fail(errors::New("dial udp " + remote + ": " + ec.message()));
      }
      ++openSockets;
      srv.socks.push_back(s);
      return s;
    }
    for (size_t tries = 0; tries < srv.socks.size(); ++tries) {
      auto& s = srv.socks[srv.next++ % srv.socks.size()];
      if (!s->retiring && s->pending.size() < opts.pendingPerSocket) return s;
    }
    return Fail(errors::New("write " + remote + ": too many queries in flight"));
  }

  uint64_t exchange(const Client& client, const Message& query, const std::string& server, ExchangeDone done) {
    uint64_t h = handle();
    auto failLater = [&](errors::Error err) {
      asio::post(io, [done = std::move(done), err = std::move(err)] {
        ExchangeReply r;
        r.Err = err;
        done(std::move(r));
      });
      return h;
    };
    auto wire = query.Pack();
    if (!wire) return failLater(wire.error());
    auto known = udpTargets.find(server);
    if (known == udpTargets.end()) {
      auto hp = SplitHostPort(server);
      if (!hp) return failLater(hp.error());
      boost::system::error_code ec;
      auto addr = asio::ip::make_address(hp->first, ec);
      if (ec) return failLater(errors::New("dial udp " + server + ": not an IP address"));
      if (udpTargets.size() >= kUdpTargets) udpTargets.clear();
      known = udpTargets.emplace(server, UdpTarget{udp::endpoint(addr, hp->second), CanonicalAddress(server)}).first;
    }
    const udp::endpoint ep = known->second.ep;
    const std::string remote = known->second.remote;
    auto q = questionOf(*wire);
    if (!q) return failLater(errors::New("write " + remote + ": bad question section"));
    auto sock = sockFor(remote, ep);
    if (!sock) return failLater(sock.error());
    auto s = *sock;
    uint16_t id = ids.Next();
    for (int i = 0; s->pending.count(id) && i < 65536; ++i) id = ids.Next();
    (*wire)[0] = static_cast<uint8_t>(id >> 8);
    (*wire)[1] = static_cast<uint8_t>(id & 0xff);
    s->lastUse = Clock::now();
    if (++s->used >= opts.queriesPerSocket) s->retiring = true;
    Pending p;
    p.sock = s;
    p.upstreamId = id;
    p.queryId = query.Id();
    p.queryQd = static_cast<uint16_t>(((*wire)[4] << 8) | (*wire)[5]);
    p.question = std::move(*q);
    p.sent = Clock::now();
    p.done = std::move(done);
    addDeadline(p, h, p.sent + client.ReadTimeout);
    p.unsent = std::move(*wire);
    s->pending[id] = h;
    pending.emplace(h, std::move(p));
    countInFlight();
    queueSend(h);
    arm(s);
    startSweep();
    return h;
  }

  void cancelExchange(uint64_t h) {
    if (!take(h)) (void)takeStream(h);
  }

  // ---- TCP and DNS over TLS ----

  // One connection to a server over TCP or DNS over TLS, shared by every
  // query of this loop to that server with those settings: queries are
  // written as they come (while it dials they wait), several in flight at
  // once, each with an id of its own on the connection; replies are taken
  // in any order by id and question.
  struct Stream;
  struct StreamKey {
    std::string remote, net, tlsName, tlsRoots;
    auto operator<=>(const StreamKey&) const = default;
  };

  struct StreamPending {
    std::shared_ptr<Stream> stream;
    uint16_t upstreamId = 0;
    uint16_t queryId = 0;
    uint16_t queryQd = 0;
    QuestionBytes question;
    std::vector<uint8_t> framed;  // length prefix and query, with upstreamId
    Duration dialTimeout{}, readTimeout{}, writeTimeout{};
    bool written = false;   // its bytes are all on the wire
    bool writing = false;   // its bytes are in the write under way
    bool retried = false;   // sent again once on a new connection already
    Clock::time_point start;  // its write began
    std::unique_ptr<asio::steady_timer> deadline;
    ExchangeDone done;
  };

  struct Stream {
    explicit Stream(asio::io_context& io) : sock(io), dialTimer(io), writeTimer(io), idleTimer(io) {}
    StreamKey key;
    tcp::endpoint ep;
    Duration keepAlive{};
    bool tls = false;
    enum class State { Dialing, Handshaking, Ready, Closed } state = State::Dialing;
    tcp::socket sock;
    std::optional<ssl::context> sslctx;
    std::optional<ssl::stream<tcp::socket>> tlsStream;
    asio::steady_timer dialTimer, writeTimer, idleTimer;
    std::unordered_map<uint16_t, uint64_t> pending;  // upstream id -> exchange, queued or sent
    std::deque<uint64_t> queued;                     // to be written, in order
    std::vector<uint64_t> batch;                     // in the write under way
    std::vector<uint8_t> out;
    bool writeBusy = false;
    FrameReader in;
    std::array<uint8_t, 16384> chunk{};
    bool countedIdle = false;  // told to the connection pool as idle
  };

  std::map<StreamKey, std::shared_ptr<Stream>> streams;
  std::unordered_map<uint64_t, StreamPending> streamPending;
  std::atomic<size_t> openStreams{0};

  void countInFlight() { inFlight = pending.size() + streamPending.size(); }

  tcp::socket& lowest(Stream& st) { return st.tlsStream ? st.tlsStream->next_layer() : st.sock; }

  // Idle DNS-over-TLS connections of the loops count as idle connections
  // of the process's pool.
  void noteIdle(Stream& st) {
    const bool idle = st.tls && st.state == Stream::State::Ready && st.pending.empty();
    if (idle == st.countedIdle) return;
    st.countedIdle = idle;
    defaultConnPool().NoteLoopIdle(st.key.remote, st.key.net, idle ? 1 : -1);
  }

  uint64_t exchangeStream(const Client& client, const Message& query, const std::string& server, ExchangeDone done) {
    uint64_t h = handle();
    auto failLater = [&](errors::Error err) {
      asio::post(io, [done = std::move(done), err = std::move(err)] {
        ExchangeReply r;
        r.Err = err;
        done(std::move(r));
      });
      return h;
    };
    const bool tls = client.Net == "tcp-tls";
    auto wire = query.Pack();
    if (!wire) return failLater(wire.error());
    if (wire->size() > 65535) return failLater(errors::New("write " + server + ": message too long"));
    auto hp = SplitHostPort(server);
    if (!hp) return failLater(hp.error());
    boost::system::error_code ec;
    auto addr = asio::ip::make_address(hp->first, ec);
    if (ec) return failLater(errors::New("dial " + client.Net + " " + server + ": not an IP address"));
    std::string remote = CanonicalAddress(server);
    auto q = questionOf(*wire);
    if (!q) return failLater(errors::New("write " + remote + ": bad question section"));
    StreamKey key{remote, client.Net, {}, {}};
    if (tls && client.TLSConfig) {
      key.tlsName = client.TLSConfig->ServerName;
      key.tlsRoots = client.TLSConfig->RootCAsPEM;
    }
    StreamPending p;
    p.queryId = query.Id();
    p.queryQd = static_cast<uint16_t>(((*wire)[4] << 8) | (*wire)[5]);
    p.question = std::move(*q);
    p.framed.reserve(wire->size() + 2);
    p.framed.push_back(static_cast<uint8_t>(wire->size() >> 8));
    p.framed.push_back(static_cast<uint8_t>(wire->size() & 0xff));
    p.framed.insert(p.framed.end(), wire->begin(), wire->end());
    // The dial time-out: the client's for TCP; for DNS over TLS that of the
    // pooled connections, which the handshake shares; so is the keep-alive.
    p.dialTimeout = tls ? Duration(std::chrono::seconds(6)) : client.DialTimeout;
    p.readTimeout = client.ReadTimeout;
    p.writeTimeout = client.WriteTimeout;
    p.done = std::move(done);
    auto st = streamFor(key, tcp::endpoint(addr, hp->second), p.dialTimeout,
                        tls ? Duration(std::chrono::seconds(12)) : Duration::zero());
    if (st->pending.size() >= opts.pendingPerStream) {
      asio::post(io, [done = std::move(p.done), remote] {
        ExchangeReply r;
        r.Err = errors::New("write " + remote + ": too many queries in flight");
        done(std::move(r));
      });
      return h;
    }
    enqueue(st, h, std::move(p));
    return h;
  }

  // This loop's connection for key, dialled when there is none.
  std::shared_ptr<Stream> streamFor(const StreamKey& key, const tcp::endpoint& ep, Duration dialTimeout,
                                    Duration keepAlive) {
    if (auto it = streams.find(key); it != streams.end()) return it->second;
    auto st = std::make_shared<Stream>(io);
    st->key = key;
    st->ep = ep;
    st->keepAlive = keepAlive;
    st->tls = key.net == "tcp-tls";
    streams.emplace(key, st);
    ++openStreams;
    dial(st, ep, dialTimeout, keepAlive);
    return st;
  }

  // Takes exchange h onto st with an id that no other query in flight on st
  // has, and writes it when st is ready.
  void enqueue(const std::shared_ptr<Stream>& st, uint64_t h, StreamPending p) {
    uint16_t id = ids.Next();
    for (int i = 0; st->pending.count(id) && i < 65536; ++i) id = ids.Next();
    p.upstreamId = id;
    p.framed[2] = static_cast<uint8_t>(id >> 8);
    p.framed[3] = static_cast<uint8_t>(id & 0xff);
    p.stream = st;
    p.written = p.writing = false;
    st->pending[id] = h;
    st->queued.push_back(h);
    streamPending.insert_or_assign(h, std::move(p));
    countInFlight();
    st->idleTimer.cancel();
    noteIdle(*st);
    if (st->state == Stream::State::Ready) startWrite(st);
  }

  void dial(const std::shared_ptr<Stream>& st, const tcp::endpoint& ep, Duration timeout, Duration keepAlive) {
    st->dialTimer.expires_after(timeout);
    st->dialTimer.async_wait([this, st](const boost::system::error_code& e) {
      if (e || st->state == Stream::State::Closed || st->state == Stream::State::Ready) return;
      const char* what = st->state == Stream::State::Handshaking ? "tls handshake " : "dial tcp ";
      fail(st, errors::Wrap(what + st->key.remote, ErrTimeout), false);
    });
    st->sock.async_connect(ep, [this, st, keepAlive](const boost::system::error_code& e) {
      if (st->state == Stream::State::Closed) return;
      if (e) return fail(st, errors::New("dial tcp " + st->key.remote + ": " + e.message()), false);
      boost::system::error_code ec;
      st->sock.set_option(tcp::no_delay(true), ec);
      if (keepAlive > Duration::zero()) {
        st->sock.set_option(asio::socket_base::keep_alive(true), ec);
        int secs = static_cast<int>(
            std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(keepAlive).count()));
        ::setsockopt(st->sock.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
        ::setsockopt(st->sock.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
      }
      if (!st->tls) return ready(st);
      handshake(st);
    });
  }

  // The server's certificate is checked as on every other DNS-over-TLS
  // connection: against the given roots (else the system's), for the given
  // name (else the server's address), which also goes out as SNI unless it
  // is an address.
  void handshake(const std::shared_ptr<Stream>& st) {
    st->state = Stream::State::Handshaking;
    boost::system::error_code ec;
    st->sslctx.emplace(ssl::context::tls_client);
    st->sslctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                            ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    auto hp = SplitHostPort(st->key.remote);
    std::string host = hp ? hp->first : st->key.remote;
    std::string name = !st->key.tlsName.empty() ? st->key.tlsName : host;
    if (!st->key.tlsRoots.empty()) {
      st->sslctx->add_certificate_authority(asio::buffer(st->key.tlsRoots), ec);
      if (ec)
        return fail(st, errors::New("dial tcp-tls " + st->key.remote + ": bad trusted roots: " + ec.message()),
                    false);
    } else {
      st->sslctx->set_default_verify_paths(ec);
    }
    st->sslctx->set_verify_mode(ssl::verify_peer);
    st->sslctx->set_verify_callback(ssl::host_name_verification(name));
    st->tlsStream.emplace(std::move(st->sock), *st->sslctx);
    boost::system::error_code addrEc;
    asio::ip::make_address(name, addrEc);
    if (addrEc) SSL_set_tlsext_host_name(st->tlsStream->native_handle(), name.c_str());
    st->tlsStream->async_handshake(ssl::stream_base::client, [this, st](const boost::system::error_code& e) {
      if (st->state == Stream::State::Closed) return;
      if (e) return fail(st, errors::New("tls handshake " + st->key.remote + ": " + e.message()), false);
      ready(st);
    });
  }

  void ready(const std::shared_ptr<Stream>& st) {
    st->dialTimer.cancel();
    st->state = Stream::State::Ready;
    startRead(st);
    if (!st->queued.empty()) startWrite(st);
    afterQuiet(st);
  }

  // Writes what is queued in one go; the next write starts when it is done.
  void startWrite(const std::shared_ptr<Stream>& st) {
    if (st->writeBusy || st->state != Stream::State::Ready) return;
    st->out.clear();
    st->batch.clear();
    Duration timeout = Duration::max();
    const auto now = Clock::now();
    while (!st->queued.empty()) {
      uint64_t h = st->queued.front();
      st->queued.pop_front();
      auto it = streamPending.find(h);
      if (it == streamPending.end() || it->second.stream != st) continue;  // cancelled meanwhile
      auto& p = it->second;
      p.writing = true;
      p.start = now;
      timeout = std::min(timeout, p.writeTimeout);
      st->out.insert(st->out.end(), p.framed.begin(), p.framed.end());
      st->batch.push_back(h);
    }
    if (st->batch.empty()) return;
    st->writeBusy = true;
    st->writeTimer.expires_after(timeout);
    st->writeTimer.async_wait([this, st](const boost::system::error_code& e) {
      if (e || st->state == Stream::State::Closed || !st->writeBusy) return;
      fail(st, errors::Wrap("write " + st->key.remote, ErrTimeout), false);
    });
    auto onWritten = [this, st](const boost::system::error_code& e, size_t) {
      st->writeBusy = false;
      if (st->state == Stream::State::Closed) return;
      st->writeTimer.cancel();
      if (e) return fail(st, errors::New("write " + st->key.remote + ": " + e.message()), false);
      for (uint64_t h : st->batch) {
        auto it = streamPending.find(h);
        if (it == streamPending.end() || it->second.stream != st) continue;
        auto& p = it->second;
        p.writing = false;
        p.written = true;
        p.deadline = std::make_unique<asio::steady_timer>(io, p.readTimeout);
        p.deadline->async_wait([this, h](const boost::system::error_code& e) {
          if (e) return;
          auto it = streamPending.find(h);
          if (it == streamPending.end()) return;
          ExchangeReply r;
          r.Rtt = Clock::now() - it->second.start;
          r.Err = errors::Wrap("read " + it->second.stream->key.remote, ErrTimeout);
          completeStream(h, std::move(r));
        });
      }
      st->batch.clear();
      if (!st->queued.empty()) startWrite(st);
    };
    if (st->tlsStream)
      asio::async_write(*st->tlsStream, asio::buffer(st->out), onWritten);
    else
      asio::async_write(st->sock, asio::buffer(st->out), onWritten);
  }

  // Reads for as long as the connection lives, queries in flight or not, so
  // that a connection the server closes is seen and dropped at once.
  void startRead(const std::shared_ptr<Stream>& st) {
    auto onRead = [this, st](const boost::system::error_code& e, size_t n) {
      if (st->state == Stream::State::Closed) return;
      if (e) {
        // The server closed its side: what it did not answer may go again.
        const bool closedByPeer = e == asio::error::eof || e == ssl::error::stream_truncated;
        return fail(st, errors::New("read " + st->key.remote + ": " + e.message()), closedByPeer);
      }
      st->in.Append(std::span<const uint8_t>(st->chunk.data(), n));
      while (st->state != Stream::State::Closed) {
        auto m = st->in.Next();
        if (!m) break;
        if (m->size() < 12) return fail(st, errors::New("read " + st->key.remote + ": dns message too short"), false);
        deliverStream(st, *m);
      }
      if (st->state == Stream::State::Closed) return;
      startRead(st);
    };
    if (st->tlsStream)
      st->tlsStream->async_read_some(asio::buffer(st->chunk), onRead);
    else
      st->sock.async_read_some(asio::buffer(st->chunk), onRead);
  }

  void deliverStream(const std::shared_ptr<Stream>& st, std::span<const uint8_t> msg) {
    const uint16_t id = static_cast<uint16_t>((msg[0] << 8) | msg[1]);
    auto it = st->pending.find(id);
    if (it == st->pending.end()) {
      ++dropped;  // a late reply to a query that ended
      return;
    }
    const uint64_t h = it->second;
    auto pit = streamPending.find(h);
    if (pit == streamPending.end() || !(pit->second.written || pit->second.writing) ||
        !answersQuestion(msg, pit->second.queryQd, pit->second.question)) {
      ++dropped;
      return;
    }
    ExchangeReply r;
    r.Rtt = Clock::now() - pit->second.start;
    auto m = Message::Parse(msg);
    if (m)
      r.Reply = std::move(*m);
    else
      r.Err = m.error();
    completeStream(h, std::move(r));
  }

  std::optional<StreamPending> takeStream(uint64_t h) {
    auto it = streamPending.find(h);
    if (it == streamPending.end()) return std::nullopt;
    StreamPending p = std::move(it->second);
    streamPending.erase(it);
    countInFlight();
    if (p.deadline) p.deadline->cancel();
    auto& st = p.stream;
    if (auto sit = st->pending.find(p.upstreamId); sit != st->pending.end() && sit->second == h) st->pending.erase(sit);
    afterQuiet(st);
    return p;
  }

  void completeStream(uint64_t h, ExchangeReply r) {
    auto p = takeStream(h);
    if (!p) return;
    if (r.Reply) r.Reply->SetId(p->queryId);
    p->done(std::move(r));
  }

  // A connection with nothing in flight is closed once it has carried
  // nothing for a while.
  void afterQuiet(const std::shared_ptr<Stream>& st) {
    noteIdle(*st);
    if (st->state != Stream::State::Ready || !st->pending.empty()) return;
    st->idleTimer.expires_after(opts.streamIdleClose);
    st->idleTimer.async_wait([this, st](const boost::system::error_code& e) {
      if (e || st->state == Stream::State::Closed || !st->pending.empty()) return;
      closeStream(st);
    });
  }

  void closeStream(const std::shared_ptr<Stream>& st) {
    if (st->state == Stream::State::Closed) return;
    st->state = Stream::State::Closed;
    noteIdle(*st);
    boost::system::error_code ec;
    lowest(*st).close(ec);
    st->dialTimer.cancel();
    st->writeTimer.cancel();
    st->idleTimer.cancel();
    if (auto it = streams.find(st->key); it != streams.end() && it->second == st) streams.erase(it);
    --openStreams;
  }

  // The connection failed: closed, and its queries fail with err, except
  // those not yet written, and, when the server closed the connection
  // itself (it may do so whenever it likes, between its answers), those it
  // did not answer, which go once more on a new connection.
  void fail(const std::shared_ptr<Stream>& st, const errors::Error& err, bool closedByPeer) {
    const bool dialed = st->state == Stream::State::Ready;
    closeStream(st);
    std::vector<uint64_t> hs;
    for (auto& [id, h] : st->pending) hs.push_back(h);
    // In the order they were queued (ids are random).
    std::sort(hs.begin(), hs.end());
    st->pending.clear();
    for (uint64_t h : hs) {
      auto it = streamPending.find(h);
      if (it == streamPending.end() || it->second.stream != st) continue;
      auto& p = it->second;
      const bool sent = p.written || p.writing;
      const bool mayRetry = !p.retried && sent && closedByPeer;
      if (dialed && (!sent || mayRetry)) {
        StreamPending again = std::move(p);
        if (sent) again.retried = true;
        if (again.deadline) again.deadline->cancel();
        again.deadline.reset();
        enqueue(streamFor(st->key, st->ep, again.dialTimeout, st->keepAlive), h, std::move(again));
        continue;
      }
      ExchangeReply r;
      r.Rtt = p.written || p.writing ? Clock::now() - p.start : Duration{};
      r.Err = err;
      completeStream(h, std::move(r));
    }
  }

  // Closes sockets that have carried nothing for a while.
  void startSweep() {
    if (sweep) return;
    sweep.emplace(io, opts.idleClose);
    sweep->async_wait([this](const boost::system::error_code& e) {
      if (e) return;
      sweep.reset();
      auto now = Clock::now();
      std::vector<std::shared_ptr<Sock>> idle;
      for (auto& [k, srv] : servers)
        for (auto& s : srv.socks)
          if (s->pending.empty() && now - s->lastUse >= opts.idleClose) idle.push_back(s);
      for (auto& s : idle) close(s);
      if (!servers.empty()) startSweep();
    });
  }
};

UpstreamLoop::UpstreamLoop() : UpstreamLoop(Options{}) {}

namespace {
thread_local UpstreamLoop* currentLoop = nullptr;
}  // namespace

UpstreamLoop::UpstreamLoop(Options o) : impl_(std::make_unique<Impl>(o)) {
  impl_->thread = std::thread([this] {
    currentLoop = this;
    impl_->io.run();
  });
  impl_->threadId = impl_->thread.get_id();
}

UpstreamLoop* UpstreamLoop::Current() { return currentLoop; }

asio::io_context& UpstreamLoop::Io() { return impl_->io; }

uint64_t UpstreamLoop::WatchReadable(int fd, std::function<bool()> onReadable) {
  auto& s = *impl_;
  uint64_t h = s.handle();
  auto w = std::make_shared<Impl::Watch>();
  w->sd = std::make_unique<asio::posix::stream_descriptor>(s.io, fd);
  w->onReadable = std::move(onReadable);
  s.watches.emplace(h, w);
  // What arrived before the watch began is read at once.
  asio::post(s.io, [&s, w] { s.drainWatch(w); });
  return h;
}

void UpstreamLoop::StopWatch(uint64_t watch) {
  auto& s = *impl_;
  auto it = s.watches.find(watch);
  if (it == s.watches.end()) return;
  s.stopWatch(it->second);
  s.watches.erase(it);
}

UpstreamLoop::~UpstreamLoop() {
  // The loop's state is its thread's: it is torn down there.
  asio::post(impl_->io, [this] {
    auto& s = *impl_;
    s.pending.clear();
    s.udpDeadlines.clear();
    s.udpTimer.cancel();
    s.streamPending.clear();
    std::vector<std::shared_ptr<Impl::Stream>> streams;
    for (auto& [k, st] : s.streams) streams.push_back(st);
    for (auto& st : streams) s.closeStream(st);
    s.timers.clear();
    for (auto& [h, w] : s.watches) s.stopWatch(w);
    s.watches.clear();
    s.sweep.reset();
    std::vector<std::shared_ptr<Impl::Sock>> all;
    for (auto& [k, srv] : s.servers)
      for (auto& so : srv.socks) all.push_back(so);
    for (auto& so : all) s.close(so);
    s.work.reset();
  });
  if (impl_->thread.joinable()) impl_->thread.join();
}

void UpstreamLoop::Post(std::function<void()> fn) { asio::post(impl_->io, std::move(fn)); }

bool UpstreamLoop::OnLoop() const { return std::this_thread::get_id() == impl_->threadId; }

uint64_t UpstreamLoop::After(Duration d, std::function<void()> fn) {
  auto& s = *impl_;
  uint64_t h = s.handle();
  auto t = std::make_unique<asio::steady_timer>(s.io, d);
  t->async_wait([this, h, fn = std::move(fn)](const boost::system::error_code& e) {
    if (e) return;
    if (impl_->timers.erase(h) == 0) return;
    impl_->timerCount = impl_->timers.size();
    fn();
  });
  s.timers.emplace(h, std::move(t));
  s.timerCount = s.timers.size();
  return h;
}

void UpstreamLoop::CancelTimer(uint64_t timer) {
  auto& s = *impl_;
  auto it = s.timers.find(timer);
  if (it == s.timers.end()) return;
  it->second->cancel();
  s.timers.erase(it);
  s.timerCount = s.timers.size();
}

uint64_t UpstreamLoop::ExchangeUdp(const Client& client, const Message& query, const std::string& server,
                                   ExchangeDone done) {
  return impl_->exchange(client, query, server, std::move(done));
}

uint64_t UpstreamLoop::ExchangeStream(const Client& client, const Message& query, const std::string& server,
                                      ExchangeDone done) {
  return impl_->exchangeStream(client, query, server, std::move(done));
}

uint64_t UpstreamLoop::Exchange(const Client& client, const Message& query, const std::string& server,
                                ExchangeDone done) {
  if (client.Net == "tcp" || client.Net == "tcp-tls") return ExchangeStream(client, query, server, std::move(done));
  return ExchangeUdp(client, query, server, std::move(done));
}

void UpstreamLoop::CancelExchange(uint64_t exchange) { impl_->cancelExchange(exchange); }

size_t UpstreamLoop::InFlight() const { return impl_->inFlight.load(); }
size_t UpstreamLoop::Timers() const { return impl_->timerCount.load(); }
size_t UpstreamLoop::OpenSockets() const { return impl_->openSockets.load(); }
size_t UpstreamLoop::OpenStreams() const { return impl_->openStreams.load(); }
uint64_t UpstreamLoop::Dropped() const { return impl_->dropped.load(); }

UpstreamLoops::UpstreamLoops(size_t n, UpstreamLoop::Options o) {
  for (size_t i = 0; i < std::max<size_t>(1, n); ++i) loops_.push_back(std::make_unique<UpstreamLoop>(o));
}

UpstreamLoop& UpstreamLoops::Pick() { return *loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]; }

UpstreamLoops& UpstreamLoops::Shared() {
  // Lives as long as the process: queries may still be in flight at exit.
  // A loop per CPU the process may use, a few at most.
  static UpstreamLoops* loops = new UpstreamLoops(std::clamp<size_t>(cpus::Usable(), 1, 4));
  return *loops;
}

bool IsIpHostPort(const std::string& server) {
  auto hp = SplitHostPort(server);
  if (!hp) return false;
  boost::system::error_code ec;
  asio::ip::make_address(hp->first, ec);
  return !ec;
}

}  // namespace vek::dns
