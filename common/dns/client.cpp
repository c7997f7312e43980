/*
 * Splits and joins server addresses, and sends DNS queries over UDP, TCP or TLS by running
 * asynchronous socket operations to completion inside blocking calls. A dial parses the address,
 * binds the context and opens the socket, then an exchange writes the query and reads until a
 * reply with its id arrives. Resolving, connecting, handshaking and stream or datagram I/O share
 * one waiting loop that enforces the deadline and, while a context is bound, its cancellation. A
 * connection kept by the caller owns its I/O context, while one made for a single exchange borrows
 * the thread's and is closed before the call returns.
 */
#include "common/dns/client.h"

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <mutex>

namespace vek::dns {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using boost::system::error_code;

const errors::Error ErrTimeout = errors::New("timeout error");

// The host must come without brackets, as SplitHostPort returns it: one that already has them
// would get a second pair, since it contains a colon.
std::string JoinHostPort(std::string_view host, uint16_t port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) out.append("[").append(host).append("]");
  else out.append(host);
  return out + ":" + std::to_string(port);
}

std::vector<std::string> JoinHostPorts(const std::vector<std::string>& hosts, uint16_t port) {
  std::vector<std::string> out;
  out.reserve(hosts.size());
  for (const auto& h : hosts) out.push_back(JoinHostPort(h, port));
  return out;
}

// An empty host is accepted (":53" gives "" and 53), and so is port 0; only the port's form and
// range are checked, not whether the host is an address or a name.
Result<std::pair<std::string, uint16_t>> SplitHostPort(const std::string& hostport) {
  std::string host, port;
  if (!hostport.empty() && hostport[0] == '[') {
    auto close = hostport.find(']');
    // The size test comes before the index, so "[2001:db8::1]" with nothing after the bracket is
    // reported as lacking a port instead of being read past its end.
    if (close == std::string::npos || close + 1 >= hostport.size() || hostport[close + 1] != ':')
      return Fail(errors::New("address " + hostport + ": missing port in address"));
    // In "[2001:db8::1]:853" the bracket closes at index 12, so the host is the 11 characters from
    // index 1 and the port starts at index 14.
    host = hostport.substr(1, close - 1);
    port = hostport.substr(close + 2);
  } else {
    auto colon = hostport.rfind(':');
    if (colon == std::string::npos) return Fail(errors::New("address " + hostport + ": missing port in address"));
    host = hostport.substr(0, colon);
    port = hostport.substr(colon + 1);
    // The split was at the last colon, so a colon left in the host means an IPv6 address without
    // brackets. "2001:db8::1:53" is refused because its last group could be a port or part of the
    // address.
    if (host.find(':') != std::string::npos)
      return Fail(errors::New("address " + hostport + ": too many colons in address"));
  }
  // One to five digits and nothing else: this keeps std::stoul from throwing and its result within
  // range, and rules out signs and spaces.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
    return Fail(errors::New("address " + hostport + ": invalid port"));
  unsigned long p = std::stoul(port);
  // Five digits can still be too many: "99999" passes the check above and is stopped here, before
  // the cast would cut it to 16 bits.
  if (p > 65535) return Fail(errors::New("address " + hostport + ": invalid port"));
  return std::make_pair(host, static_cast<uint16_t>(p));
}

namespace {

std::string joinHostPort(const asio::ip::address& a, uint16_t port) { return JoinHostPort(a.to_string(), port); }

// For errors the system or the library reports. Time-outs and cancellations take another way:
// runUntil returns them and the caller wraps them.
errors::Error netError(std::string_view op, const std::string& addr, const error_code& ec) {
  return errors::New(fmt::format("{} {}: {}", op, addr, ec.message()));
}

// The I/O context of the exchanges that the calling thread makes on fresh
// connections: made once per thread instead of once per exchange. Each
// exchange leaves it with nothing pending.
asio::io_context& threadIoContext() {
  // The context lasts until the thread ends, so it outlives the connections made on it within a
  // call.
  thread_local asio::io_context io{1};
  return io;
}

// One connection with an I/O context of its own, or (a connection that lives
// within one call on one thread) the thread's: every operation runs the
// context until the operation completes, its time runs out or the bound
// context is cancelled.
class AsioConn final : public Conn {
 public:
  AsioConn(std::string net, std::string remote, asio::io_context* threadIo = nullptr)
      : own_(threadIo ? nullptr : std::make_unique<asio::io_context>(1)),
        io_(threadIo ? *threadIo : *own_),
        net_(std::move(net)),
        remote_(std::move(remote)) {}
  // Close drops the cancellation registration, whose callback holds this, before the members are
  // destroyed.
  ~AsioConn() override { Close(); }

  std::string RemoteAddress() const override { return remote_; }
  std::string Network() const override { return net_; }

  // Cancellation of ctx stops the running operation.
  void bind(const context::Context* ctx) {
    reg_.Reset();
    // Only the pointer is kept: the context must outlive the binding, so a connection that
    // outlives its dial has to be unbound with nullptr.
    ctx_ = ctx;
    // The callback only stops the I/O context, which wakes runUntil; the socket operation itself
    // is then aborted by the thread that waits for it.
    if (ctx) reg_ = ctx->OnDone([this] { io_.stop(); });
  }

  errors::Error dial(const std::string& host, uint16_t port, const std::optional<TlsConfig>& tls, Duration timeout,
                     Duration keepAlive) {
    // One deadline covers the look-up, the connect and the TLS handshake: with a time-out of 2 s,
    // a look-up that takes 0.5 s leaves 1.5 s for the rest.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    error_code ec;
    auto addr = asio::ip::make_address(host, ec);
    std::vector<asio::ip::address> addrs;
    // A literal address skips the resolver. For a name, the failed parse leaves ec set, so ec must
    // be written again before it is tested further down.
    if (!ec) {
      addrs.push_back(addr);
    } else {
      tcp::resolver res(io_);
      tcp::resolver::results_type results;
      // would_block stands for "not finished" throughout this class: the handler overwrites it
      // with the real outcome, and runUntil waits for that change.
      error_code rec = asio::error::would_block;
      res.async_resolve(host, std::to_string(port), [&](const error_code& e, tcp::resolver::results_type r) {
        rec = e;
        results = std::move(r);
      });
      if (auto err = runUntil(deadline, rec, [&] { res.cancel(); })) return errors::Wrap("dial " + host, err);
      if (rec) return netError("dial", host, rec);
      for (const auto& e : results) addrs.push_back(e.endpoint().address());
      if (addrs.empty()) return errors::New("dial " + host + ": no address");
    }
    if (net_ == "udp") {
      udp_.emplace(io_);
      udp::endpoint ep(addrs.front(), port);
      udp_->open(ep.protocol(), ec);
      // Connecting a UDP socket sends nothing. It fixes the peer, so datagrams from other
      // addresses are not delivered and a refused port shows up as an error on the socket.
      if (!ec) udp_->connect(ep, ec);
      if (ec) return netError("dial udp", remote_, ec);
      return {};
    }
    tcp_.emplace(io_);
    error_code cec = asio::error::would_block;
    tcp::endpoint ep(addrs.front(), port);
    tcp_->async_connect(ep, [&](const error_code& e) { cec = e; });
    if (auto err = runUntil(deadline, cec, [&] { closeSockets(); })) return errors::Wrap("dial tcp " + remote_, err);
    if (cec) return netError("dial tcp", remote_, cec);
    // Errors from these socket options are not looked at: the dial goes on without the option.
    tcp_->set_option(tcp::no_delay(true), ec);
    if (keepAlive > Duration::zero()) {
      tcp_->set_option(asio::socket_base::keep_alive(true), ec);
      // The cast drops fractions, so 500 ms would become 0; the lower bound makes it 1 second.
      int secs = static_cast<int>(std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(keepAlive).count()));
      ::setsockopt(tcp_->native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
      ::setsockopt(tcp_->native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
    }
    if (net_ != "tcp-tls") return {};

    sslctx_.emplace(ssl::context::tls_client);
    sslctx_->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                         ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    // The name the certificate is checked against: the configured one, else the host exactly as
    // the caller wrote it, not its canonical form.
    std::string name = tls && !tls->ServerName.empty() ? tls->ServerName : host;
    // Given roots replace the system's trust store; they are not added to it.
    if (tls && !tls->RootCAsPEM.empty()) {
      sslctx_->add_certificate_authority(asio::buffer(tls->RootCAsPEM), ec);
      if (ec) return errors::New("dial tcp-tls " + remote_ + ": bad trusted roots: " + ec.message());
    } else {
      sslctx_->set_default_verify_paths(ec);
    }
    // Verification mode and name check are set before the stream is made and the handshake starts,
    // so a certificate that fails either ends the dial with an error.
    sslctx_->set_verify_mode(ssl::verify_peer);
    sslctx_->set_verify_callback(ssl::host_name_verification(name));
    tls_.emplace(std::move(*tcp_), *sslctx_);
    // The socket now belongs to the TLS stream. Emptying tcp_ keeps a single live transport, which
    // the other methods find by testing the optionals.
    tcp_.reset();
    error_code addrEc;
    asio::ip::make_address(name, addrEc);
    // SNI carries host names only, so it is left out when the name parses as an IP address.
    if (addrEc) SSL_set_tlsext_host_name(tls_->native_handle(), name.c_str());
    error_code hec = asio::error::would_block;
    tls_->async_handshake(ssl::stream_base::client, [&](const error_code& e) { hec = e; });
    if (auto err = runUntil(deadline, hec, [&] { closeSockets(); })) return errors::Wrap("tls handshake " + remote_, err);
    if (hec) return netError("tls handshake", remote_, hec);
    return {};
  }

  errors::Error WriteMsg(const Message& m, Duration timeout) override {
    // Packing comes first, so a message that cannot be encoded leaves the connection untouched.
    // The buffer is local, which works because runUntil does not return before the handler has
    // run.
    auto wire = m.Pack();
    if (!wire) return wire.error();
    auto deadline = std::chrono::steady_clock::now() + timeout;
    error_code ec = asio::error::would_block;
    if (udp_) {
      udp_->async_send(asio::buffer(*wire), [&](const error_code& e, size_t) { ec = e; });
    } else {
      std::vector<uint8_t> framed;
      framed.reserve(wire->size() + 2);
      // The length goes out high byte first: 300 bytes give 1 and 44, as 1 * 256 + 44 = 300.
      framed.push_back(static_cast<uint8_t>(wire->size() >> 8));
      framed.push_back(static_cast<uint8_t>(wire->size() & 0xff));
      framed.insert(framed.end(), wire->begin(), wire->end());
      *wire = std::move(framed);
      auto h = [&](const error_code& e, size_t) { ec = e; };
      if (tls_)
        asio::async_write(*tls_, asio::buffer(*wire), h);
      else if (tcp_)
        asio::async_write(*tcp_, asio::buffer(*wire), h);
      else
        return errors::New("write " + remote_ + ": connection closed");
    }
    // A time-out closes the socket: part of the frame may be out already, and a later message
    // would then be read as the rest of it.
    if (auto err = runUntil(deadline, ec, [&] { closeSockets(); })) return errors::Wrap("write " + remote_, err);
    if (ec) return netError("write", remote_, ec);
    return {};
  }

  Result<Message> ReadMsg(Duration timeout) override {
    // On a stream this one deadline covers both the length prefix and the body.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<uint8_t> buf;
    error_code ec = asio::error::would_block;
    if (udp_) {
      // A datagram is read into the thread's buffer and decoded from there.
      thread_local std::vector<uint8_t> dgram(65535);
      size_t n = 0;
      udp_->async_receive(asio::buffer(dgram), [&](const error_code& e, size_t got) {
        ec = e;
        n = got;
      });
      if (auto err = runUntil(deadline, ec, [&] { closeSockets(); })) return Fail(errors::Wrap("read " + remote_, err));
      if (ec) return Fail(netError("read", remote_, ec));
      // Only the first n bytes belong to this datagram; the rest of the buffer may still hold an
      // earlier, longer one.
      return Message::Parse(std::span<const uint8_t>(dgram.data(), n));
    } else {
      std::array<uint8_t, 2> len{};
      auto h = [&](const error_code& e, size_t) { ec = e; };
      if (tls_)
        asio::async_read(*tls_, asio::buffer(len), h);
      else if (tcp_)
        asio::async_read(*tcp_, asio::buffer(len), h);
      else
        return Fail(errors::New("read " + remote_ + ": connection closed"));
      if (auto err = runUntil(deadline, ec, [&] { closeSockets(); })) return Fail(errors::Wrap("read " + remote_, err));
      if (ec) return Fail(netError("read", remote_, ec));
      // The reverse of the prefix in WriteMsg: bytes 1 and 44 give 300. Two bytes cannot exceed
      // 65535, which bounds the allocation below.
      size_t n = (size_t(len[0]) << 8) | len[1];
      // A DNS header alone takes 12 bytes, so a shorter length is refused before the body is read.
      if (n < 12) return Fail(errors::New("read " + remote_ + ": dns message too short"));
      buf.resize(n);
      // The first read left ec as success. Without this reset runUntil would return at once, with
      // the body not yet read and a handler still pointing into this frame.
      ec = asio::error::would_block;
      if (tls_)
        asio::async_read(*tls_, asio::buffer(buf), h);
      else
        asio::async_read(*tcp_, asio::buffer(buf), h);
      if (auto err = runUntil(deadline, ec, [&] { closeSockets(); })) return Fail(errors::Wrap("read " + remote_, err));
      if (ec) return Fail(netError("read", remote_, ec));
    }
    return Message::Parse(buf);
  }

  bool Dead() override {
    int fd = -1;
    if (tls_)
      fd = tls_->next_layer().native_handle();
    else if (tcp_)
      fd = tcp_->native_handle();
    else if (udp_)
      return !udp_->is_open();
    // A socket that closeSockets has closed is still held by its optional but reports descriptor
    // -1, so it counts as dead.
    if (fd < 0) return true;
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    int r = ::poll(&p, 1, 0);
    if (r < 0) return true;
    if (r == 0) return false;
    // Tested before plain readability, because an end of stream also makes the socket readable and
    // over TLS would otherwise pass for a session ticket.
    if (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) return true;
    // Readable without a shut-down: a plain TCP peer sent something nobody
    // asked for; over TLS it may be a session ticket, which the next read
    // takes in its stride.
    return tls_ ? false : true;
  }

  // May be called again: the registration is already empty then, and closeSockets skips what is no
  // longer open.
  void Close() override {
    std::lock_guard l(closeMu_);
    reg_.Reset();
    closeSockets();
  }

 private:
  // Runs the context until done != would_block, the deadline or the bound
  // context's cancellation. On time-out or cancellation abort() stops the
  // operation (its handler still runs, so the context is drained after).
  template <class Abort>
  errors::Error runUntil(std::chrono::steady_clock::time_point deadline, const error_code& done, Abort abort) {
    // A context that ran out of work or was stopped stays stopped, and would run nothing for this
    // operation until restarted.
    io_.restart();
    while (done == asio::error::would_block) {
      if (ctx_ && ctx_->Done()) break;
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) break;
      // Runs at most one handler, then checks again: a TLS operation takes several socket steps,
      // so a handler that ran does not mean the operation is done.
      io_.run_one_for(deadline - now);
      if (io_.stopped()) {
        if (ctx_ && ctx_->Done()) break;
        io_.restart();
      }
    }
    // A finished operation wins over a deadline or cancellation that came at the same moment. An
    // empty error here means only "completed"; the caller must still check its own error code.
    if (done != asio::error::would_block) return {};
    abort();
    // The aborted operation's handler refers to the caller's frame: wait
    // for it before returning (closing a socket completes it at once; a
    // name look-up ends when the resolver gives up).
    while (done == asio::error::would_block) {
      io_.restart();
      io_.run_one();
    }
    // Cancellation takes precedence over the time-out, so a caller whose context ended gets the
    // context's error even if the deadline has passed too.
    if (ctx_ && ctx_->Done()) return ctx_->Err();
    return ErrTimeout;
  }

  // The optionals stay filled, so later calls fail on the closed socket instead of finding none.
  // Over TLS the socket beneath is closed directly, without a closing handshake that would have to
  // wait for the peer.
  void closeSockets() {
    error_code ec;
    if (udp_ && udp_->is_open()) udp_->close(ec);
    if (tcp_ && tcp_->is_open()) tcp_->close(ec);
    if (tls_ && tls_->next_layer().is_open()) tls_->next_layer().close(ec);
  }

  // Order matters here: io_ may refer to *own_, and the sockets below use io_, so they must be
  // declared later to be destroyed first. Null when the connection runs on the thread's context.
  std::unique_ptr<asio::io_context> own_;
  asio::io_context& io_;
  std::string net_;
  std::string remote_;
  std::optional<udp::socket> udp_;
  std::optional<tcp::socket> tcp_;
  // Declared before tls_, which is built from it, so that it is destroyed after the stream.
  std::optional<ssl::context> sslctx_;
  std::optional<ssl::stream<tcp::socket>> tls_;
  const context::Context* ctx_ = nullptr;
  context::Registration reg_;
  std::mutex closeMu_;
};

// threadIo: the connection runs on the calling thread's I/O context and must
// be closed by that thread before it returns.
Result<std::unique_ptr<AsioConn>> dialAsio(const context::Context* ctx, const std::string& network,
                                           const std::string& server, const std::optional<TlsConfig>& tls,
                                           Duration timeout, Duration keepAlive, bool threadIo = false) {
  if (network != "udp" && network != "tcp" && network != "tcp-tls")
    return Fail(errors::New("dial " + network + ": unknown network"));
  auto hp = SplitHostPort(server);
  if (!hp) return Fail(hp.error());
  // The canonical text serves for reporting; the dial below gets the host as given, which for TLS
  // may also be the name to verify.
  auto c = std::make_unique<AsioConn>(network, CanonicalAddress(server), threadIo ? &threadIoContext() : nullptr);
  // Bound before dialling, so that cancellation can also interrupt the look-up, the connect and
  // the handshake.
  c->bind(ctx);
  if (auto err = c->dial(hp->first, hp->second, tls, timeout, keepAlive)) {
    c->bind(nullptr);
    return Fail(err);
  }
  // On success ctx is still bound: DialConn unbinds it before handing the connection out, while
  // ExchangeContext keeps it for the exchange.
  return c;
}

}  // namespace

// Text that does not split, or whose host is not an IP address, comes back as it was, so this
// never fails. "[2001:DB8:0::1]:53" becomes "[2001:db8::1]:53".
std::string CanonicalAddress(const std::string& hostport) {
  auto hp = SplitHostPort(hostport);
  if (!hp) return hostport;
  error_code ec;
  auto a = asio::ip::make_address(hp->first, ec);
  if (ec) return hostport;
  // An IPv4-mapped IPv6 address turns into the plain IPv4 one, so both spellings of a server give
  // the same text.
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return joinHostPort(a, hp->second);
}

Result<std::unique_ptr<Conn>> DialConn(const context::Context& ctx, const std::string& network,
                                       const std::string& server, const std::optional<TlsConfig>& tls,
                                       Duration timeout, Duration keepAlive) {
  // Uses an I/O context of its own, not the thread's, because the connection outlives this call
  // and may be used from another thread.
  auto c = dialAsio(&ctx, network, server, tls, timeout, keepAlive);
  if (!c) return Fail(c.error());
  (*c)->bind(nullptr);
  return std::unique_ptr<Conn>(std::move(*c));
}

Result<std::unique_ptr<Conn>> Client::Dial(const context::Context& ctx, const std::string& server) const {
  return DialConn(ctx, Net, server, TLSConfig, DialTimeout);
}

namespace {

ExchangeReply exchangeOn(const Client& c, const Message& query, Conn& conn) {
  ExchangeReply out;
  // Taken before the write, so the round-trip time includes sending. A failed write leaves Rtt at
  // zero; a failed read still records the time spent.
  auto start = std::chrono::steady_clock::now();
  if (auto err = conn.WriteMsg(query, c.WriteTimeout)) {
    out.Err = err;
    return out;
  }
  // Set once, outside the loop, so datagrams with a wrong id cannot prolong the wait: with 2 s
  // allowed and a stray one after 1.5 s, the next read gets 0.5 s.
  auto readDeadline = std::chrono::steady_clock::now() + c.ReadTimeout;
  for (;;) {
    auto left = readDeadline - std::chrono::steady_clock::now();
    if (left <= Duration::zero()) {
      out.Err = errors::Wrap("read " + conn.RemoteAddress(), ErrTimeout);
      return out;
    }
    auto r = conn.ReadMsg(left);
    out.Rtt = std::chrono::steady_clock::now() - start;
    if (!r) {
      out.Err = r.error();
      return out;
    }
    // A datagram with another id is not the answer (late or forged); wait on.
    if (r->Id() != query.Id()) {
      // Over a stream the mismatch ends the exchange with an error instead, and the connection is
      // left for the caller to close.
      if (conn.Network() == "udp") continue;
      out.Err = errors::New("read " + conn.RemoteAddress() + ": id mismatch");
      return out;
    }
    out.Reply = std::move(*r);
    return out;
  }
}

}  // namespace

ExchangeReply Client::ExchangeContext(const context::Context& ctx, const Message& query,
                                      const std::string& server) const {
  ExchangeReply out;
  // A context that has already ended costs no dial.
  if (ctx.Done()) {
    out.Err = ctx.Err();
    return out;
  }
  // The thread's I/O context will do, as the connection is opened, used and closed within this
  // call; serving one exchange, it gets no keep-alive.
  auto c = dialAsio(&ctx, Net, server, TLSConfig, DialTimeout, Duration::zero(), true);
  if (!c) {
    out.Err = c.error();
    return out;
  }
  out = exchangeOn(*this, query, **c);
  (*c)->Close();
  return out;
}

// The connection stays open whatever the outcome: closing or reusing it is up to the caller.
ExchangeReply Client::ExchangeWithConn(const Message& query, Conn& conn) const { return exchangeOn(*this, query, conn); }

}  // namespace vek::dns
