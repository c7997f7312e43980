/*
 * Moves bytes for the local proxies over plain TCP and TLS, dials and listens, and takes
 * connections from a listener. The non-blocking TryRead and TryWrite do the transfers, and the
 * blocking Read and Write loop over them, sleeping in TCPConn::Wait, which applies deadlines and
 * notices closing. TLSConn runs OpenSSL on the descriptor of a TCPConn it owns, so both kinds
 * share the same waits and deadlines. Closing sets a flag and shuts the socket down, while the
 * descriptor stays open until the object is destroyed. TLS sessions are kept in a cache attached
 * to the SSL_CTX, which the handshake reads and an OpenSSL callback fills.
 */
#include "gopkg/local_proxy/conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "base/io/descriptors.h"

namespace vek::local_proxy {
namespace {

// Deadlines are kept as raw steady-clock ticks so that they fit an atomic integer; 0 stands for no
// deadline, and Wait compares the others with the clock in the same unit.
int64_t Ticks(Deadline t) { return t == Deadline{} ? 0 : t.time_since_epoch().count(); }

// The brackets keep an IPv6 address apart from its port, as in "[::1]:8080". A family other than
// IPv4 and IPv6 gives an empty string.
std::string SockAddrText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  return "";
}

errors::Error Errno(const char* op, int e) { return errors::New(fmt::format("{}: {}", op, std::strerror(e))); }

// Takes every entry off this thread's OpenSSL error queue, oldest first, and joins them with "; ".
// Draining it also keeps old entries from being blamed on a later call.
std::string SSLErrorText() {
  unsigned long e = ERR_get_error();
  std::string out;
  while (e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
    e = ERR_get_error();
  }
  return out.empty() ? "tls error" : out;
}

}  // namespace

// The non-blocking flag is set here because AcceptLoop hands over blocking descriptors. Without it
// recv and send could sleep inside TryRead and TryWrite, where no deadline applies.
TCPConn::TCPConn(int fd) : fd_(fd) {
  int fl = fcntl(fd_, F_GETFL);
  if (fl >= 0) fcntl(fd_, F_SETFL, fl | O_NONBLOCK);
}

// The descriptor is released here and not in Close, so its number cannot be reused by another
// socket while a thread is still polling it through this object.
TCPConn::~TCPConn() {
  if (fd_ >= 0) ::close(fd_);
}

errors::Error TCPConn::Wait(short events) {
  for (;;) {
    // Checked on each pass, so a wait that starts or resumes after Close ends with an error
    // instead of polling a dead socket.
    if (closed_.load()) return errors::New("use of closed network connection");
    int64_t dl = (events & POLLIN) ? readDeadline_.load() : writeDeadline_.load();
    int timeout = -1;
    if (dl != 0) {
      auto now = std::chrono::steady_clock::now().time_since_epoch().count();
      if (now >= dl) return errors::New("i/o timeout");
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::duration(dl - now));
      // Adding 1 makes up for the rounding down: with 250.4 ms left, poll gets 251 and wakes just
      // after the deadline, where 250 would wake early and end in a spin of zero time-outs. The
      // cap of 1000 keeps the value within int and makes a long wait look again at the flag and
      // the deadline each second.
      timeout = static_cast<int>(std::min<int64_t>(ms.count() + 1, 1000));
    }
    pollfd p{fd_, events, 0};
    int r = ::poll(&p, 1, timeout);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Errno("poll", errno);
    // Errors and hang-ups also count as ready. The caller's next read, write or SO_ERROR query
    // finds out what really happened.
    if (r > 0) return {};
  }
}

namespace {

// A blocking read or write made of the ones that never wait: waits on waiter
// whenever they ask to.
Result<size_t> ReadWaiting(Conn& c, TCPConn& waiter, std::span<char> buf) {
  for (;;) {
    TryIO r = c.TryRead(buf);
    if (r.err) return Fail(r.err);
    // No wait and no error means the read is finished, including n == 0 for the end of the stream.
    // For TLS, waiter is the inner TCP connection, whose descriptor and deadlines govern the wait.
    if (r.wait == 0) return r.n;
    if (auto e = waiter.Wait(r.wait)) return Fail(e);
  }
}

errors::Error WriteWaiting(Conn& c, TCPConn& waiter, std::string_view data) {
  while (!data.empty()) {
    TryIO r = c.TryWrite(data);
    if (r.err) return r.err;
    if (r.wait != 0) {
      if (auto e = waiter.Wait(r.wait)) return e;
      // The same bytes are offered again after a wait, which OpenSSL requires of a write it could
      // not finish.
      continue;
    }
    // A short write drops just what was taken: if 4 of 10 bytes went out, the next pass offers the
    // other 6.
    data.remove_prefix(r.n);
  }
  return {};
}

}  // namespace

Result<size_t> TCPConn::Read(std::span<char> buf) { return ReadWaiting(*this, *this, buf); }

errors::Error TCPConn::Write(std::string_view data) { return WriteWaiting(*this, *this, data); }

// The defaults go with PollFd returning -1: a connection type that does not override them fails at
// once rather than blocking an event loop.
TryIO Conn::TryRead(std::span<char>) { return {0, 0, errors::New("connection cannot be driven without blocking")}; }

TryIO Conn::TryWrite(std::string_view) { return {0, 0, errors::New("connection cannot be driven without blocking")}; }

TryIO TCPConn::TryRead(std::span<char> buf) {
  for (;;) {
    // After the shutdown in Close, recv would return 0 and look like the peer's end of stream;
    // this check reports the local close instead.
    if (closed_.load()) return {0, 0, errors::New("use of closed network connection")};
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n >= 0) return {static_cast<size_t>(n), 0, {}};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, POLLIN, {}};
    return {0, 0, Errno("read", errno)};
  }
}

TryIO TCPConn::TryWrite(std::string_view data) {
  for (;;) {
    if (closed_.load()) return {0, 0, errors::New("use of closed network connection")};
    // MSG_NOSIGNAL turns a write to a connection the peer has dropped into an EPIPE error;
    // otherwise SIGPIPE would by default end the process.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) return {static_cast<size_t>(n), 0, {}};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, POLLOUT, {}};
    return {0, 0, Errno("write", errno)};
  }
}

errors::Error TCPConn::Close() {
  // The exchange lets one caller alone do the shutdown; later calls get the error. The flag is set
  // before the shutdown, so a thread woken by it finds the connection closed on its next try.
  if (closed_.exchange(true)) return errors::New("use of closed network connection");
  ::shutdown(fd_, SHUT_RDWR);
  return {};
}

errors::Error TCPConn::CloseRead() {
  if (::shutdown(fd_, SHUT_RD) != 0) return Errno("shutdown", errno);
  return {};
}

// Ends the outgoing stream, which the peer sees as end of stream, while reads here go on. closed_
// stays unset, so Close still has to be called.
errors::Error TCPConn::CloseWrite() {
  if (::shutdown(fd_, SHUT_WR) != 0) return Errno("shutdown", errno);
  return {};
}

std::string TCPConn::LocalAddr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return SockAddrText(ss);
}

std::string TCPConn::RemoteAddr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return SockAddrText(ss);
}

// The two stores are separate atomics, so a deadline can be changed while other threads read or
// write. Wait picks them up on its next pass.
errors::Error TCPConn::SetDeadline(Deadline t) {
  readDeadline_ = Ticks(t);
  writeDeadline_ = Ticks(t);
  return {};
}
errors::Error TCPConn::SetReadDeadline(Deadline t) {
  readDeadline_ = Ticks(t);
  return {};
}
errors::Error TCPConn::SetWriteDeadline(Deadline t) {
  writeDeadline_ = Ticks(t);
  return {};
}

Result<std::unique_ptr<TCPConn>> DialTCP(const std::string& host, const std::string& port,
                                          std::chrono::seconds keepAlive, Deadline deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // This look-up blocks and runs before the deadline comes into play; the deadline covers the
  // connects below.
  int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return Fail(errors::New(fmt::format("dial tcp: lookup {}: {}", host, gai_strerror(rc))));
  // Holds the failure of the latest address tried, which is the one reported when none connects.
  errors::Error last;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last = Errno("dial tcp", errno);
      continue;
    }
    // Owns fd from here on, so each continue below closes the socket of the failed attempt. The
    // deadline is a point in time shared by all addresses: if the first uses it up, a later one
    // that has to wait times out at once.
    auto conn = std::make_unique<TCPConn>(fd);
    (void)conn->SetWriteDeadline(deadline);
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        last = Errno("dial tcp", errno);
        continue;
      }
      if (auto e = conn->Wait(POLLOUT)) {
        last = e;
        continue;
      }
      // Being writable only says that the connect has ended, not that it succeeded; SO_ERROR holds
      // its result.
      int soerr = 0;
      socklen_t len = sizeof soerr;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
      if (soerr != 0) {
        last = Errno("dial tcp", soerr);
        continue;
      }
    }
    (void)conn->SetWriteDeadline({});
    // The one period serves as both the idle time before the first probe and the gap between
    // probes: with 30 seconds, a silent peer is probed after 30 seconds and every 30 seconds after
    // that.
    int one = 1;
    int secs = static_cast<int>(keepAlive.count());
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
    // Heads and bodies go out as they are written, without waiting for the
    // peer's acknowledgement of the last small segment.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    freeaddrinfo(res);
    return conn;
  }
  freeaddrinfo(res);
  return Fail(last ? last : errors::New("dial tcp: no address"));
}

namespace {

// The sessions kept for the client connections of one context, by server
// name and address.
struct SessionCache {
  static constexpr size_t kMaxSessions = 256;
  // Guards sessions, since connections of one context may shake hands and receive sessions on
  // different threads.
  std::mutex mu;
  std::map<std::string, SSL_SESSION*> sessions;  // each holds a reference
  ~SessionCache() {
    for (auto& [key, sess] : sessions) SSL_SESSION_free(sess);
  }
};

int CacheIndex() {
  // The static gives the process a single slot number, allocated once even when threads race.
  // OpenSSL runs the lambda when a context is freed, so the cache lives exactly as long as its
  // SSL_CTX.
  static const int index = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr, [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
        delete static_cast<SessionCache*>(ptr);
      });
  return index;
}

// The cache key of a connection, kept on it for the new-session callback.
int KeyIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr,
                                                [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
                                                  delete static_cast<std::string*>(ptr);
                                                });
  return index;
}

SessionCache* CacheOf(SSL_CTX* ctx) { return static_cast<SessionCache*>(SSL_CTX_get_ex_data(ctx, CacheIndex())); }

// A session the server gave: kept (the callback's reference with it) when
// the connection's certificate check passed.
int KeepSession(SSL* ssl, SSL_SESSION* sess) {
  SessionCache* cache = CacheOf(SSL_get_SSL_CTX(ssl));
  auto* key = static_cast<std::string*>(SSL_get_ex_data(ssl, KeyIndex()));
  // Returning 0 tells OpenSSL that no reference was taken, so it releases the session itself;
  // returning 1 below means the cache now owns that reference.
  if (cache == nullptr || key == nullptr || SSL_get_verify_result(ssl) != X509_V_OK) return 0;
  // With TLS 1.3, sessions arrive after the handshake, so this can run inside SSL_read_ex while
  // TLSConn::TryRead holds the connection's mu_. The order is mu_ first, then this lock; nothing
  // here may take mu_.
  std::lock_guard lock(cache->mu);
  auto it = cache->sessions.find(*key);
  if (it != cache->sessions.end()) {
    SSL_SESSION_free(it->second);
    it->second = sess;
    return 1;
  }
  // Reached for a new key only, so replacing a session evicts nothing. At 256 entries the one with
  // the smallest key goes, not the oldest, leaving 255 before the insertion.
  if (cache->sessions.size() >= SessionCache::kMaxSessions) {
    SSL_SESSION_free(cache->sessions.begin()->second);
    cache->sessions.erase(cache->sessions.begin());
  }
  cache->sessions.emplace(*key, sess);
  return 1;
}

// Offers the session kept for key on ssl, and marks ssl so that the sessions
// it is given are kept under key.
void OfferSession(SSL* ssl, const std::string& key) {
  SessionCache* cache = CacheOf(SSL_get_SSL_CTX(ssl));
  if (cache == nullptr) return;
  // The string belongs to the unique_ptr until OpenSSL has accepted it; after release it is freed
  // together with ssl.
  auto owned = std::make_unique<std::string>(key);
  if (SSL_set_ex_data(ssl, KeyIndex(), owned.get()) != 1) return;
  owned.release();
  std::lock_guard lock(cache->mu);
  auto it = cache->sessions.find(key);
  // SSL_set_session takes its own reference, so the cache may replace or drop its entry later. The
  // lock keeps another thread from freeing the session before that reference is taken.
  if (it != cache->sessions.end()) (void)SSL_set_session(ssl, it->second);
}

// A handshake that failed: the session it offered is not offered again.
void ForgetSession(SSL* ssl) {
  SessionCache* cache = CacheOf(SSL_get_SSL_CTX(ssl));
  auto* key = static_cast<std::string*>(SSL_get_ex_data(ssl, KeyIndex()));
  if (cache == nullptr || key == nullptr) return;
  std::lock_guard lock(cache->mu);
  auto it = cache->sessions.find(*key);
  if (it == cache->sessions.end()) return;
  SSL_SESSION_free(it->second);
  cache->sessions.erase(it);
}

}  // namespace

void EnableSessionResumption(SSL_CTX* ctx) {
  // A second call leaves the existing cache and its sessions in place.
  if (CacheOf(ctx) != nullptr) return;
  auto cache = std::make_unique<SessionCache>();
  // Ownership passes to the context only once the slot is set; on failure the unique_ptr frees the
  // cache and resumption stays off.
  if (SSL_CTX_set_ex_data(ctx, CacheIndex(), cache.get()) != 1) return;
  cache.release();
  // Client caching has to be on for OpenSSL to call KeepSession. Its internal store is turned off
  // because SessionCache does the keeping.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, KeepSession);
}

Result<std::unique_ptr<TLSConn>> TLSConn::Client(std::unique_ptr<TCPConn> tcp, const TLSConfig& cfg) {
  SSL* ssl = SSL_new(cfg.ctx.get());
  if (ssl == nullptr) return Fail(errors::New("tls: " + SSLErrorText()));
  // From here c owns both ssl and the socket, so each failing return below frees them.
  std::unique_ptr<TLSConn> c(new TLSConn(std::move(tcp), ssl));
  // The descriptor is lent: SSL_free does not close it, TCPConn does.
  SSL_set_fd(ssl, c->tcp_->Fd());
  // A write that waited may be made again from another place in memory.
  SSL_set_mode(ssl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  in6_addr a6;
  in_addr a4;
  bool literal = inet_pton(AF_INET, cfg.serverName.c_str(), &a4) == 1 ||
                 inet_pton(AF_INET6, cfg.serverName.c_str(), &a6) == 1;
  // The server name extension carries host names only, so an address literal is not sent.
  if (!literal) SSL_set_tlsext_host_name(ssl, cfg.serverName.c_str());
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (literal) {
    X509_VERIFY_PARAM_set1_ip_asc(param, cfg.serverName.c_str());
  } else {
    // A wildcard must fill the whole first label: "*.example.com" can match, "w*.example.com"
    // cannot.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, cfg.serverName.c_str(), 0);
  }
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  // Must come before SSL_connect, which sends the offer. The key joins the server name with the
  // peer's address and port, so two servers behind one name keep separate sessions.
  OfferSession(ssl, cfg.serverName + " " + c->tcp_->RemoteAddr());
  for (;;) {
    // SSL_get_error also looks at the thread's error queue, so an entry left by another connection
    // could make a plain wait look like a failure.
    ERR_clear_error();
    int r = SSL_connect(ssl);
    if (r == 1) return c;
    int e = SSL_get_error(ssl, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      // The deadlines set on tcp before the call bound the handshake here. A time-out also drops
      // the kept session, so the next attempt does a full handshake.
      if (auto w = c->tcp_->Wait(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT)) {
        ForgetSession(ssl);
        return Fail(w);
      }
      continue;
    }
    ForgetSession(ssl);
    // A rejected certificate is reported with its own reason, ahead of the general text from the
    // error queue.
    long vr = SSL_get_verify_result(ssl);
    if (vr != X509_V_OK) {
      return Fail(errors::New(fmt::format("tls: failed to verify certificate: {}", X509_verify_cert_error_string(vr))));
    }
    if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return Fail(errors::New("tls: connection closed in handshake"));
    return Fail(errors::New("tls: " + SSLErrorText()));
  }
}

// Runs before tcp_ is destroyed, so the descriptor is still open while OpenSSL lets go of the
// connection.
TLSConn::~TLSConn() { SSL_free(ssl_); }

Result<size_t> TLSConn::Read(std::span<char> buf) { return ReadWaiting(*this, *tcp_, buf); }

errors::Error TLSConn::Write(std::string_view data) { return WriteWaiting(*this, *tcp_, data); }

TryIO TLSConn::TryRead(std::span<char> buf) {
  // Held for one call that does not wait. The sleeping is done in ReadWaiting and WriteWaiting
  // without the lock, so a reader waiting for data does not hold up a writer.
  std::lock_guard lock(mu_);
  if (closed_) return {0, 0, errors::New("use of closed network connection")};
  ERR_clear_error();
  size_t n = 0;
  // A TLS record may hold more than buf takes; the rest stays inside OpenSSL, where poll cannot
  // see it. An event loop should therefore read until a wait is asked for before it polls.
  int r = SSL_read_ex(ssl_, buf.data(), buf.size(), &n);
  if (r == 1) return {n, 0, {}};
  int e = SSL_get_error(ssl_, r);
  // The peer's close_notify; the empty result, with no bytes, wait or error, is how TryIO says end
  // of stream.
  if (e == SSL_ERROR_ZERO_RETURN) return {};
  if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return {};  // peer closed without notify
  if (e == SSL_ERROR_WANT_READ) return {0, POLLIN, {}};
  if (e == SSL_ERROR_WANT_WRITE) return {0, POLLOUT, {}};
  return {0, 0, errors::New("tls read: " + SSLErrorText())};
}

TryIO TLSConn::TryWrite(std::string_view data) {
  std::lock_guard lock(mu_);
  if (closed_) return {0, 0, errors::New("use of closed network connection")};
  // Nothing to send counts as done and does not reach OpenSSL.
  if (data.empty()) return {};
  ERR_clear_error();
  size_t n = 0;
  int r = SSL_write_ex(ssl_, data.data(), data.size(), &n);
  // Partial writes are not enabled, so success means that all of data was taken and n equals its
  // size.
  if (r == 1) return {n, 0, {}};
  int e = SSL_get_error(ssl_, r);
  if (e == SSL_ERROR_WANT_READ) return {0, POLLIN, {}};
  if (e == SSL_ERROR_WANT_WRITE) return {0, POLLOUT, {}};
  return {0, 0, errors::New("tls write: " + SSLErrorText())};
}

errors::Error TLSConn::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return errors::New("use of closed network connection");
    // Set under the lock, so no read or write enters OpenSSL once the shutdown has begun. A thread
    // sleeping in Wait is woken by the TCP shutdown below and then finds this flag.
    closed_ = true;
    ERR_clear_error();
    SSL_shutdown(ssl_);  // one try at close_notify; never waits
  }
  return tcp_->Close();
}

errors::Error closeRead(Conn& conn) {
  if (auto* h = dynamic_cast<HalfCloser*>(&conn)) return h->CloseRead();
  return conn.Close();
}

errors::Error closeWrite(Conn& conn) {
  // TLSConn and ReaderConn are not HalfClosers, so for them this ends reading as well, even when a
  // ReaderConn wraps a TCPConn.
  if (auto* h = dynamic_cast<HalfCloser*>(&conn)) return h->CloseWrite();
  return conn.Close();
}

std::optional<size_t> ReaderConn::FromReader(std::span<char> buf) {
  if (!rdr_ || rdr_->buf.size() == 0) return std::nullopt;
  // Copies the smaller of the two sizes: with 10 bytes held and room for 4, successive calls give
  // 4, 4 and 2, then nullopt. A read does not mix held bytes with new ones from the connection.
  size_t n = boost::asio::buffer_copy(boost::asio::buffer(buf.data(), buf.size()), rdr_->buf.data());
  rdr_->buf.consume(n);
  return n;
}

Result<size_t> ReaderConn::Read(std::span<char> buf) {
  if (auto n = FromReader(buf)) return *n;
  return conn_->Read(buf);
}

TryIO ReaderConn::TryRead(std::span<char> buf) {
  // Held bytes do not make PollFd readable, so an event loop has to try a read before its first
  // wait or they may sit unnoticed.
  if (auto n = FromReader(buf)) return {*n, 0, {}};
  return conn_->TryRead(buf);
}

namespace {

// Shortages that may pass once descriptors or memory are freed, so AcceptLoop waits them out
// instead of giving up.
bool ShortOfResources(int e) { return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM; }

}  // namespace

Result<int> ListenTCP(const std::string& host, unsigned port, const std::string& where) {
  std::string h = host.empty() ? "0.0.0.0" : host == "localhost" ? "127.0.0.1" : host;
  // Without this check the cast to 16 bits would turn 65536 into 0, which asks the system to pick
  // a port. A port given as 0 does pass and has that meaning.
  if (port > 65535) return Fail(errors::New(where + ": invalid port"));
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, h.c_str(), &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a4;
  } else if (inet_pton(AF_INET6, h.c_str(), &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a6;
  } else {
    return Fail(errors::New(where + ": not an IP address"));
  }
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(errors::New(fmt::format("{}: socket: {}", where, std::strerror(errno))));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return Fail(errors::New(fmt::format("{}: bind: {}", where, std::strerror(e))));
  }
  return fd;
}

errors::Error AcceptLoop(int listenFd, const std::string& name, textlog::Logger& log, const AcceptOptions& opts,
                         const std::function<bool()>& closed,
                         const std::function<bool(std::shared_ptr<TCPConn>)>& serve) {
  std::chrono::milliseconds backoff{0};
  uint64_t failed = 0;   // accepts failed in the current shortage
  uint64_t refused = 0;  // connections closed in the current headroom episode
  for (;;) {
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      // Asked before the error is judged: shutting the listener down makes accept fail, and that
      // is a normal end here, not a failure. errno is saved above because closed() may change it.
      if (closed()) return {};
      if (e == EINTR || e == ECONNABORTED) continue;
      if (!ShortOfResources(e)) return errors::New(fmt::format("accept: {}", std::strerror(e)));
      if (failed++ == 0) {
        log.Warn("%s: accept error: %s; retrying with a back-off of up to %dms", name, std::strerror(e),
                 opts.maxBackoff.count());
      }
      // With the default options the waits run 5, 10, 20, 40, 80, 160, 320 and 640 ms, then stay
      // at 1000, since 1280 is cut to the maximum.
      backoff = backoff.count() == 0 ? opts.minBackoff : std::min(backoff * 2, opts.maxBackoff);
      // Events 0: only the listener's shutdown (a hang-up) ends the wait
      // early, not the connections that wait in its queue.
      pollfd p{listenFd, 0, 0};
      ::poll(&p, 1, static_cast<int>(backoff.count()));
      continue;
    }
    // One accept that works ends the shortage, even if the headroom check then closes the
    // connection, and the next shortage starts again from minBackoff.
    if (failed > 0) {
      log.Info("%s: accepting again after %d failed accepts", name, failed);
      failed = 0;
    }
    backoff = {};
    if (io::IntoHeadroom(fd, opts.descriptorHeadroom)) {
      ::close(fd);
      // Just the first refusal of an episode is logged; the count is given when it ends, so three
      // refusals make one warning and one closing line with 3.
      if (refused++ == 0) {
        log.Warn("%s: fewer than %d descriptors free: closing new connections", name, opts.descriptorHeadroom);
      }
      continue;
    }
    if (refused > 0) {
      log.Info("%s: descriptors free again after %d connections were closed", name, refused);
      refused = 0;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The TCPConn takes over fd, so nothing here closes it any more; it is closed when the last
    // shared owner lets go.
    if (!serve(std::make_shared<TCPConn>(fd))) return {};
  }
}

std::shared_ptr<ReaderConn> newReaderConn(std::shared_ptr<BufferedReader> rdr, std::shared_ptr<Conn> conn) {
  return std::make_shared<ReaderConn>(std::move(rdr), std::move(conn));
}

}  // namespace vek::local_proxy
