#include "cmd/vekwgs/server.h"

#include "base/httpdate/httpdate.h"

#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include "base/textlog/textlog.h"
#include "cmd/vekwgs/panic_crash.h"

namespace vek::wgs {

const errors::Error ErrServerClosed = errors::New("http: Server closed");

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct server::Impl : std::enable_shared_from_this<server::Impl> {
  Impl(std::shared_ptr<Provider> p, std::string port, ServerSettings s)
      : provider(std::move(p)), port(std::move(port)), settings(std::move(s)) {}

  std::string Address() const { return settings.address + ":" + port; }
  void Accept();
  void Serve(tcp::socket socket);
  // Ends every connection (their reads and writes fail at once). Under mu.
  void lockedCloseConnections();

  std::shared_ptr<Provider> provider;
  std::string port;
  ServerSettings settings;
  ssl::context tls{ssl::context::tls_server};
  asio::io_context io;
  tcp::acceptor acceptor{io};
  asio::steady_timer retry{io};
  std::chrono::milliseconds acceptDelay{};
  errors::Error result;  // I/O thread only

  std::mutex mu;
  std::condition_variable cv;
  bool closing = false;
  bool started = false;
  int active = 0;      // connection tasks running
  std::set<int> conns;  // their sockets
};

namespace {


// Only HTTP/1.1 is taken when a client offers protocols; otherwise none is
// negotiated.
int alpnSelect(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void*) {
  static const unsigned char kHTTP11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, kHTTP11, sizeof kHTTP11, in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

// Accept failures that pass (descriptor or memory shortage, a connection
// reset before it was taken): the loop waits a little and accepts again.
bool temporaryAcceptError(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec == asio::error::interrupted || ec.value() == ENFILE;
}

using TLSStream = ssl::stream<tcp::socket>;

void writeReply(TLSStream& stream, unsigned version, bool head, const ControlResponse& out, bool keep,
                beast::error_code& ec) {
  http::response<http::string_body> res{static_cast<http::status>(out.status), version};
  res.set(http::field::date, httpdate::Format());
  if (!out.contentType.empty()) res.set(http::field::content_type, out.contentType);
  if (out.status == 404) res.set("X-Content-Type-Options", "nosniff");
  res.body() = out.body;
  res.keep_alive(keep);
  res.prepare_payload();
  if (head) res.body().clear();  // Content-Length stays that of the body
  http::write(stream, res, ec);
}

// Answers a request that is not read to its end and ends the connection.
// The unread rest is drained for a moment after our side is closed, so that
// the peer gets the reply rather than a connection reset.
void refuseAndClose(TLSStream& stream, int status, std::string text) {
  beast::error_code ec;
  writeReply(stream, 11, false, {status, "text/plain; charset=utf-8", std::move(text)}, false, ec);
  if (ec) return;
  SSL_shutdown(stream.native_handle());
  const int fd = stream.next_layer().native_handle();
  ::shutdown(fd, SHUT_WR);
  timeval tv{0, 100'000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[16384];
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (std::chrono::steady_clock::now() < until && ::recv(fd, buf, sizeof buf, 0) > 0) {
  }
}

// Serves the requests of one connection, one after the other.
void serveConnection(const server::Impl& s, TLSStream& stream) {
  beast::error_code ec;
  stream.handshake(ssl::stream_base::server, ec);
  if (ec) return;
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<uint32_t>(std::min<size_t>(s.settings.maxHeaderBytes, UINT32_MAX)));
    parser.body_limit(s.settings.maxBodyBytes);
    http::read_header(stream, buffer, parser, ec);
    if (!ec && !parser.is_done() && beast::iequals(parser.get()[http::field::expect], "100-continue")) {
      // The caller waits for this before it sends a large body.
      http::response<http::empty_body> go{http::status::continue_, 11};
      http::write(stream, go, ec);
    }
    if (!ec && !parser.is_done()) http::read(stream, buffer, parser, ec);
    if (ec == http::error::header_limit) {
      refuseAndClose(stream, 431, "431 Request Header Fields Too Large");
      return;
    }
    if (ec == http::error::body_limit) {
      refuseAndClose(stream, 413, "413 Request Entity Too Large");
      return;
    }
    if (ec && ec.category() == beast::error_code(http::error::bad_method).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
      refuseAndClose(stream, 400, "400 Bad Request");
      return;
    }
    if (ec) break;

    auto& req = parser.get();
    ControlRequest in;
    in.method = std::string(req.method_string());
    in.target = std::string(req.target());
    for (const auto& f : req) in.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    in.body = std::move(req.body());
    const bool keep = req.keep_alive();
    ControlResponse out = ServeControlRequest(*s.provider, s.settings, in);
    writeReply(stream, req.version(), req.method() == http::verb::head, out, keep, ec);
    if (ec || !keep) break;
  }
  // close_notify, without waiting for the peer's.
  SSL_shutdown(stream.native_handle());
}

}  // namespace

void server::Impl::lockedCloseConnections() {
  for (int fd : conns) ::shutdown(fd, SHUT_RDWR);
}

void server::Impl::Accept() {
  acceptor.async_accept(io, [this](beast::error_code ec, tcp::socket socket) {
    if (ec) {
      {
        std::lock_guard lk(mu);
        if (closing || ec == asio::error::operation_aborted) {
          result = ErrServerClosed;
          return;
        }
      }
      if (temporaryAcceptError(ec)) {
        acceptDelay = acceptDelay.count() == 0 ? std::chrono::milliseconds(5)
                                               : std::min(acceptDelay * 2, std::chrono::milliseconds(1000));
        textlog::Error("Web server: accept error: %s; retrying in %dms", ec.message(), acceptDelay.count());
        retry.expires_after(acceptDelay);
        retry.async_wait([this](beast::error_code) { Accept(); });
        return;
      }
      result = errors::New(fmt::format("accept tcp {}: {}", Address(), ec.message()));
      return;
    }
    acceptDelay = {};
    Serve(std::move(socket));
    Accept();
  });
}

// Starts the connection's own task; it keeps the server's state alive.
void server::Impl::Serve(tcp::socket socket) {
  std::unique_lock lk(mu);
  if (closing) return;
  const int fd = socket.native_handle();
  std::shared_ptr<Impl> self;
  try {
    self = shared_from_this();
    conns.insert(fd);
    ++active;
    std::thread([self, socket = std::move(socket)]() mutable {
      TLSStream stream(std::move(socket), self->tls);
      panicCrash([&] { serveConnection(*self, stream); });
      std::lock_guard lk(self->mu);
      self->conns.erase(stream.next_layer().native_handle());
      beast::error_code ec;
      stream.next_layer().close(ec);
      --self->active;
      self->cv.notify_all();
    }).detach();
  } catch (const std::exception& e) {
    conns.erase(fd);
    if (self) --active;
    textlog::Error("Web server: cannot serve a connection: %s", e.what());
  }
}

server::server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
server::server(server&&) noexcept = default;
server& server::operator=(server&& other) noexcept {
  if (this != &other) {
    Shutdown();
    impl_ = std::move(other.impl_);
  }
  return *this;
}
server::~server() { Shutdown(); }

void server::Shutdown() {
  if (!impl_) return;
  Impl* s = impl_.get();
  std::lock_guard lk(s->mu);
  if (s->closing) return;
  s->closing = true;
  s->lockedCloseConnections();
  // Runs on the I/O thread of a running serverStart (never otherwise).
  asio::post(s->io, [s] {
    beast::error_code ec;
    s->acceptor.close(ec);
    s->retry.cancel();
  });
}

void server::StopAccepting() { Shutdown(); }

Result<server> NewServer(std::shared_ptr<Provider> provider, std::string port, ServerSettings settings) {
  auto pair = SelfSignedCert();
  if (!pair) return Fail(pair.error());
  auto impl = std::make_shared<server::Impl>(std::move(provider), std::move(port), std::move(settings));
  beast::error_code ec;
  SSL_CTX* ctx = impl->tls.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  impl->tls.use_certificate_chain(asio::buffer(pair->certPEM), ec);
  if (!ec) impl->tls.use_private_key(asio::buffer(pair->keyPEM), ssl::context::pem, ec);
  OPENSSL_cleanse(pair->keyPEM.data(), pair->keyPEM.size());
  if (ec) return Fail(errors::Errorf("tls: failed to load the server certificate: {}", ec.message()));
  SSL_CTX_set_alpn_select_cb(ctx, alpnSelect, nullptr);
  // Callers pin exactly this certificate; it is in place before we listen.
  if (auto err = publishCertificate(pair->certPEM, impl->settings.certificatePath)) return Fail(err);
  textlog::Info("New Server done");
  return server(std::move(impl));
}

errors::Error serverStart(server& srv) {
  std::shared_ptr<server::Impl> s = srv.impl_;
  if (!s) return ErrServerClosed;
  textlog::Info("Web server: listening for connections");
  {
    std::lock_guard lk(s->mu);
    if (s->closing) return ErrServerClosed;
    if (s->started) return errors::New("http: server already started");
    s->started = true;
  }
  const std::string address = s->Address();
  uint16_t port = 0;
  auto [end, perr] = std::from_chars(s->port.data(), s->port.data() + s->port.size(), port);
  if (perr != std::errc() || end != s->port.data() + s->port.size() || s->port.empty())
    return errors::New(fmt::format("listen tcp: address {}: unknown port", address));
  beast::error_code ec;
  auto ip = asio::ip::make_address(s->settings.address, ec);
  if (ec) return errors::New(fmt::format("listen tcp: address {}: {}", address, ec.message()));
  tcp::endpoint ep(ip, port);
  const char* op = "listen";
  s->acceptor.open(ep.protocol(), ec);
  if (!ec) s->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) {
    s->acceptor.bind(ep, ec);
    if (ec) op = "bind";
  }
  if (!ec) s->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    auto err = errors::New(fmt::format("listen tcp {}: {}: {}", address, op, ec.message()));
    s->acceptor.close(ec);
    return err;
  }

  s->Accept();
  try {
    s->io.run();
  } catch (const std::exception& e) {
    s->result = errors::New(fmt::format("http: server failed: {}", e.what()));
  }
  beast::error_code ignored;
  s->acceptor.close(ignored);
  std::unique_lock lk(s->mu);
  // However the listener ended, its connections end with it.
  s->closing = true;
  s->lockedCloseConnections();
  s->cv.wait(lk, [&] { return s->active == 0; });
  return s->result ? s->result : ErrServerClosed;
}

}  // namespace vek::wgs
