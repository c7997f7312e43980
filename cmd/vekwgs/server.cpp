#include "cmd/vekwgs/server.h"

#include <openssl/ssl.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include "base/httpdate/httpdate.h"
#include "base/textlog/textlog.h"

namespace vek::wgs {

const errors::Error ErrServerClosed = errors::New("http: Server closed");

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// ---- Reading one request ----

struct RequestReader::Impl {
  http::request_parser<http::string_body> parser;
};

RequestReader::RequestReader(size_t maxHeaderBytes, size_t maxBodyBytes)
    : impl_(std::make_unique<Impl>()), maxHeader_(maxHeaderBytes) {
  impl_->parser.header_limit(static_cast<uint32_t>(std::min<size_t>(maxHeaderBytes, UINT32_MAX)));
  impl_->parser.body_limit(maxBodyBytes);
  // The head comes back on its own, before any of the body is taken.
  impl_->parser.eager(false);
}

RequestReader::~RequestReader() = default;

RequestReader::Step RequestReader::Put(std::string_view data, size_t& used) {
  used = 0;
  if (refusal_ != 0) return Step::kRefuse;
  auto& p = impl_->parser;
  auto refuse = [&](int status) {
    refusal_ = status;
    return Step::kRefuse;
  };
  while (!p.is_done()) {
    if (p.is_header_done() && !headReported_) {
      headReported_ = true;
      return Step::kHead;
    }
    // The parser asserts when it meets the last chunk again with fewer than
    // five bytes at hand ("0\r\n" and one more byte). A chunked body never
    // ends in fewer, so bytes that may begin the last chunk wait for more.
    if (p.is_header_done() && p.chunked() && data.size() - used < 5 && used < data.size() && data[used] == '0')
      return Step::kMore;
    // The parser's own bound on the head is loose (it holds per call): the
    // head's bytes are counted here, so that the bound is the same however
    // the head arrives.
    const bool inHead = !p.is_header_done();
    if (inHead && headBytes_ + (data.size() - used) > maxHeader_) {
      // Only what the head can still hold is given; a head that does not
      // end within it is too large.
      data = data.substr(0, used + (maxHeader_ - headBytes_));
    }
    beast::error_code ec;
    size_t n = 0;
    try {
      n = p.put(asio::buffer(data.data() + used, data.size() - used), ec);
    } catch (const std::length_error&) {
      // A field name or value too large for the library's field store.
      return refuse(431);
    } catch (const std::bad_alloc&) {
      return refuse(503);
    }
    used += n;
    if (used > 0) started_ = true;
    if (inHead) headBytes_ += n;
    if (ec == http::error::need_more) {
      if (inHead && headBytes_ + (data.size() - used) >= maxHeader_) return refuse(431);
      // The parser takes a head only whole: what it left is kept by the
      // caller and given again with more.
      if (p.is_header_done() && !headReported_) continue;
      return Step::kMore;
    }
    if (ec == http::error::header_limit) return refuse(431);
    if (ec == http::error::body_limit) return refuse(413);
    if (ec) return refuse(400);
    if (n == 0 && !p.is_done() && !(p.is_header_done() && !headReported_)) return Step::kMore;
  }
  if (!headReported_) {
    headReported_ = true;
    return Step::kHead;
  }
  return Step::kDone;
}

ControlRequest RequestReader::Head() const {
  const auto& req = impl_->parser.get();
  ControlRequest in;
  in.method = std::string(req.method_string());
  in.target = std::string(req.target());
  for (const auto& f : req) in.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  return in;
}

unsigned RequestReader::Version() const { return impl_->parser.get().version(); }
bool RequestReader::KeepAlive() const { return impl_->parser.get().keep_alive(); }
bool RequestReader::IsHead() const { return impl_->parser.get().method() == http::verb::head; }
bool RequestReader::ExpectsContinue() const {
  return beast::iequals(impl_->parser.get()[http::field::expect], "100-continue");
}
bool RequestReader::HasBody() const {
  const auto& p = impl_->parser;
  if (p.chunked()) return true;
  auto len = p.content_length();
  return len && *len > 0;
}
std::optional<uint64_t> RequestReader::ContentLength() const {
  auto len = impl_->parser.content_length();
  if (!len || impl_->parser.chunked()) return std::nullopt;
  return *len;
}
size_t RequestReader::BodySize() const { return impl_->parser.get().body().size(); }
std::string RequestReader::TakeBody() { return std::move(impl_->parser.get().body()); }

// ---- The server ----

namespace {

using TLSStream = ssl::stream<tcp::socket>;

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

// Accept failures that pass (a connection reset before it was taken, memory
// shortage): the loop waits a little and accepts again.
bool temporaryAcceptError(const beast::error_code& ec) {
  return ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec == asio::error::interrupted;
}

bool noDescriptors(const beast::error_code& ec) { return ec == asio::error::no_descriptors || ec.value() == ENFILE; }

// Descriptors open in this process now.
size_t openDescriptors() {
  std::error_code ec;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    ++n;
  return n;
}

std::string statusText(int status) {
  switch (status) {
    case 400: return "400 Bad Request";
    case 413: return "413 Request Entity Too Large";
    case 431: return "431 Request Header Fields Too Large";
    default: return "503 Service Unavailable";
  }
}

// How long a connection that is closed after its reply still reads (and
// drops) what its peer sends, so that the peer gets the reply rather than a
// reset.
constexpr std::chrono::milliseconds kDrainTime{500};

class Conn;

}  // namespace

struct server::Impl : std::enable_shared_from_this<server::Impl> {
  Impl(std::shared_ptr<Provider> p, std::string port, ServerSettings s)
      : provider(std::move(p)), port(std::move(port)), settings(std::move(s)) {}

  std::string Address() const { return settings.address + ":" + port; }
  void Accept();
  // Closes the oldest connection that has not been let in; false when there
  // is none. I/O thread.
  bool EvictOne();
  // The connections that may be held now: the cap, and no more than the
  // descriptor limit leaves beside what the service had open when it began
  // to serve and the headroom.
  size_t ConnectionLimit() const;
  // I/O thread.
  void CloseAll();

  std::shared_ptr<Provider> provider;
  std::string port;
  ServerSettings settings;
  ssl::context tls{ssl::context::tls_server};
  asio::io_context io;
  tcp::acceptor acceptor{io};
  asio::steady_timer retry{io};
  std::chrono::milliseconds acceptDelay{};
  errors::Error result;  // I/O thread only

  // I/O thread only: the connections in the order they came, and the body
  // bytes that the requests let in hold.
  std::list<std::shared_ptr<Conn>> conns;
  size_t bodyBytes = 0;
  size_t baseDescriptors = 0;  // open when serving began

  std::mutex mu;
  std::condition_variable cv;
  bool closing = false;
  bool started = false;
  int handlers = 0;  // handler threads running
};

namespace {

// One connection. Everything but the handler thread runs on the I/O thread.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  enum class Phase { kHandshake, kHead, kBody, kServing, kWriting, kDraining, kClosed };

  Conn(server::Impl& s, tcp::socket socket) : s_(s), stream_(std::move(socket), s.tls), timer_(s.io) {}

  // Not let in (yet): in the handshake, waiting for a head, or being
  // answered without having been let in. These make room for others.
  bool Evictable() const { return phase_ != Phase::kClosed && !admitted_; }

  void Start(std::list<std::shared_ptr<Conn>>::iterator self) {
    self_ = self;
    phase_ = Phase::kHandshake;
    Arm(s_.settings.handshakeTimeout);
    stream_.async_handshake(ssl::stream_base::server, [c = shared_from_this()](beast::error_code ec) {
      c->Guard([&] {
        if (c->phase_ == Phase::kClosed) return;
        if (ec) return c->Close();
        c->StartHead();
      });
    });
  }

  void Close() {
    if (phase_ == Phase::kClosed) return;
    phase_ = Phase::kClosed;
    Release();
    beast::error_code ec;
    timer_.cancel();
    stream_.next_layer().close(ec);
    s_.conns.erase(self_);  // may drop the last reference but one: callers hold theirs
  }

 private:
  // Completion handlers never let an exception reach the I/O loop.
  template <class F>
  void Guard(F&& f) {
    try {
      f();
    } catch (const std::exception& e) {
      textlog::Error("Web server: connection failed: %s", e.what());
      Close();
    }
  }

  void Arm(std::chrono::milliseconds d) {
    const uint64_t gen = ++timerGen_;
    timer_.expires_after(d);
    timer_.async_wait([c = shared_from_this(), gen](beast::error_code ec) {
      if (ec || gen != c->timerGen_) return;
      c->Close();
    });
  }
  void Disarm() {
    ++timerGen_;
    timer_.cancel();
  }

  bool Reserve(size_t n) {
    if (n > s_.settings.maxBodyBytesInFlight - std::min(s_.bodyBytes, s_.settings.maxBodyBytesInFlight)) return false;
    s_.bodyBytes += n;
    reserved_ += n;
    return true;
  }
  void Release() {
    s_.bodyBytes -= reserved_;
    reserved_ = 0;
  }

  void StartHead() {
    phase_ = Phase::kHead;
    admitted_ = false;
    reader_.emplace(s_.settings.maxHeaderBytes, s_.settings.maxBodyBytes);
    Arm(s_.settings.headerTimeout);
    Parse();
  }

  void ReadSome() {
    stream_.async_read_some(buf_.prepare(16384), [c = shared_from_this()](beast::error_code ec, size_t n) {
      c->Guard([&] {
        if (c->phase_ == Phase::kClosed) return;
        // End of stream or a failure: a request cut short gets no reply.
        if (ec) return c->Close();
        c->buf_.commit(n);
        c->Parse();
      });
    });
  }

  void Parse() {
    for (;;) {
      size_t used = 0;
      auto data = buf_.data();
      auto step = reader_->Put(std::string_view(static_cast<const char*>(data.data()), data.size()), used);
      buf_.consume(used);
      switch (step) {
        case RequestReader::Step::kMore:
          if (phase_ == Phase::kBody && !ReserveGrowth()) return Refuse(503);
          return ReadSome();
        case RequestReader::Step::kHead:
          if (!OnHead()) return;
          continue;
        case RequestReader::Step::kDone:
          if (!ReserveGrowth()) return Refuse(503);
          return OnDone();
        case RequestReader::Step::kRefuse:
          return Refuse(reader_->RefusalStatus());
      }
    }
  }

  // A chunked body is charged as it grows.
  bool ReserveGrowth() {
    size_t have = reader_->BodySize();
    return have <= reserved_ || Reserve(have - reserved_);
  }

  // The head is complete; false when the request ends here.
  bool OnHead() {
    ControlRequest head = reader_->Head();
    if (auto out = CheckControlRequestHead(s_.settings, head)) {
      // Answered from the head alone: a body that was announced is never
      // read, and the connection ends after the reply.
      const bool body = reader_->HasBody();
      Reply(std::move(*out), !body && reader_->KeepAlive(), body);
      return false;
    }
    head_ = std::move(head);
    admitted_ = true;
    if (!reader_->HasBody()) return true;
    if (auto len = reader_->ContentLength(); len && !Reserve(*len)) {
      Refuse(503);
      return false;
    }
    phase_ = Phase::kBody;
    Arm(s_.settings.bodyTimeout);
    if (reader_->ExpectsContinue()) {
      // The caller waits for this before it sends a large body.
      auto go = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
      auto sr = std::make_shared<http::response_serializer<http::empty_body>>(*go);
      http::async_write(stream_, *sr, [c = shared_from_this(), go, sr](beast::error_code ec, size_t) {
        c->Guard([&] {
          if (c->phase_ == Phase::kClosed) return;
          if (ec) return c->Close();
          c->Parse();
        });
      });
      return false;
    }
    return true;
  }

  void OnDone() {
    phase_ = Phase::kServing;
    Disarm();
    head_.body = reader_->TakeBody();
    const bool keep = reader_->KeepAlive();
    std::shared_ptr<server::Impl> srv = s_.shared_from_this();
    try {
      {
        std::lock_guard lk(s_.mu);
        ++s_.handlers;
      }
      // Handlers may wait long for the provider: never on the I/O thread.
      std::thread([c = shared_from_this(), srv, req = std::move(head_), keep,
                   work = asio::make_work_guard(s_.io)]() mutable {
        ControlResponse out = ServeCheckedControlRequest(*srv->provider, srv->settings, req);
        req = {};
        asio::post(srv->io, [c, out = std::move(out), keep]() mutable {
          c->Guard([&] {
            if (c->phase_ == Phase::kClosed) return;
            c->Release();
            c->Reply(std::move(out), keep, false);
          });
        });
        work.reset();
        std::lock_guard lk(srv->mu);
        --srv->handlers;
        srv->cv.notify_all();
      }).detach();
    } catch (const std::exception& e) {
      {
        std::lock_guard lk(s_.mu);
        --s_.handlers;
      }
      textlog::Error("Web server: cannot serve a request: %s", e.what());
      Refuse(503);
    }
  }

  void Refuse(int status) { Reply({status, "text/plain; charset=utf-8", statusText(status)}, false, true); }

  // Writes out; then reads the next request (keep), or ends the connection,
  // reading and dropping for a moment what the peer still sends (drain).
  void Reply(ControlResponse out, bool keep, bool drain) {
    {
      std::lock_guard lk(s_.mu);
      if (s_.closing) keep = false;
    }
    phase_ = Phase::kWriting;
    const unsigned version = reader_ && reader_->Started() ? reader_->Version() : 11;
    const bool head = reader_ && reader_->Started() && reader_->IsHead();
    auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(out.status), version);
    res->set(http::field::date, httpdate::Format());
    if (!out.contentType.empty()) res->set(http::field::content_type, out.contentType);
    if (out.status == 404) res->set("X-Content-Type-Options", "nosniff");
    res->body() = std::move(out.body);
    res->keep_alive(keep);
    res->prepare_payload();
    if (head) res->body().clear();  // Content-Length stays that of the body
    auto sr = std::make_shared<http::response_serializer<http::string_body>>(*res);
    if (head) sr->split(true);
    Arm(admitted_ ? s_.settings.bodyTimeout : s_.settings.headerTimeout);
    auto done = [c = shared_from_this(), res, sr, keep, drain](beast::error_code ec, size_t) {
      c->Guard([&] {
        if (c->phase_ == Phase::kClosed) return;
        if (ec) return c->Close();
        if (keep) return c->StartHead();
        c->EndAfterReply(drain);
      });
    };
    if (head) http::async_write_header(stream_, *sr, std::move(done));
    else http::async_write(stream_, *sr, std::move(done));
  }

  void EndAfterReply(bool drain) {
    phase_ = Phase::kDraining;
    Release();
    beast::error_code ec;
    stream_.next_layer().shutdown(tcp::socket::shutdown_send, ec);
    if (ec || !drain) return Close();
    Arm(kDrainTime);
    Drain();
  }

  void Drain() {
    stream_.next_layer().async_read_some(asio::buffer(drainBuf_), [c = shared_from_this()](beast::error_code ec,
                                                                                           size_t) {
      if (c->phase_ == Phase::kClosed) return;
      if (ec) return c->Close();
      c->Drain();
    });
  }

  server::Impl& s_;
  TLSStream stream_;
  asio::steady_timer timer_;
  uint64_t timerGen_ = 0;
  Phase phase_ = Phase::kHandshake;
  std::list<std::shared_ptr<Conn>>::iterator self_;
  beast::flat_buffer buf_;
  std::optional<RequestReader> reader_;
  ControlRequest head_;
  size_t reserved_ = 0;
  bool admitted_ = false;  // the current request passed the head check
  std::array<char, 4096> drainBuf_{};
};

}  // namespace

size_t server::Impl::ConnectionLimit() const {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return settings.maxConnections;
  const rlim_t used = baseDescriptors + settings.descriptorHeadroom;
  const size_t room = lim.rlim_cur > used ? static_cast<size_t>(lim.rlim_cur - used) : 0;
  return std::max<size_t>(1, std::min(settings.maxConnections, room));
}

bool server::Impl::EvictOne() {
  for (auto it = conns.begin(); it != conns.end(); ++it) {
    if ((*it)->Evictable()) {
      auto c = *it;  // Close erases it from the list
      c->Close();
      return true;
    }
  }
  return false;
}

void server::Impl::CloseAll() {
  while (!conns.empty()) {
    auto c = conns.front();
    c->Close();
  }
}

void server::Impl::Accept() {
  acceptor.async_accept(io, [this](beast::error_code ec, tcp::socket socket) {
    try {
      if (ec) {
        {
          std::lock_guard lk(mu);
          if (closing || ec == asio::error::operation_aborted) {
            result = ErrServerClosed;
            return;
          }
        }
        // Out of descriptors: one that was not let in makes room.
        if (noDescriptors(ec) && EvictOne()) return Accept();
        if (noDescriptors(ec) || temporaryAcceptError(ec)) {
          acceptDelay = acceptDelay.count() == 0 ? std::chrono::milliseconds(5)
                                                 : std::min(acceptDelay * 2, std::chrono::milliseconds(1000));
          textlog::Error("Web server: accept error: %s; retrying in %dms", ec.message(), acceptDelay.count());
          retry.expires_after(acceptDelay);
          retry.async_wait([this](beast::error_code) { Accept(); });
          return;
        }
        result = errors::New(fmt::format("accept tcp {}: {}", Address(), ec.message()));
        {
          std::lock_guard lk(mu);
          closing = true;
        }
        CloseAll();
        return;
      }
      acceptDelay = {};
      if (conns.size() >= ConnectionLimit() && !EvictOne()) {
        beast::error_code ignored;
        socket.close(ignored);
      } else {
        auto c = std::make_shared<Conn>(*this, std::move(socket));
        conns.push_back(c);
        c->Start(std::prev(conns.end()));
      }
    } catch (const std::exception& e) {
      textlog::Error("Web server: cannot serve a connection: %s", e.what());
    }
    Accept();
  });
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

void server::StopAccepting() {
  if (!impl_) return;
  Impl* s = impl_.get();
  std::lock_guard lk(s->mu);
  if (s->closing) return;
  s->closing = true;
  // Runs on the I/O thread of a running serverStart (never otherwise), which
  // keeps s alive.
  asio::post(s->io, [s] {
    beast::error_code ec;
    s->acceptor.close(ec);
    s->retry.cancel();
    s->CloseAll();
  });
}

void server::Shutdown() { StopAccepting(); }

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
  // Idle connections hold no read buffers.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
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

  s->baseDescriptors = openDescriptors();
  s->Accept();
  for (;;) {
    try {
      s->io.run();
      break;
    } catch (const std::exception& e) {
      // Completion handlers catch their own failures; this is the last stop.
      textlog::Error("Web server: I/O loop failed: %s", e.what());
    }
  }
  beast::error_code ignored;
  s->acceptor.close(ignored);
  std::unique_lock lk(s->mu);
  // However the listener ended, its connections end with it.
  s->closing = true;
  lk.unlock();
  s->CloseAll();
  s->io.restart();
  s->io.run();  // the completions of what was just closed
  lk.lock();
  s->cv.wait(lk, [&] { return s->handlers == 0; });
  return s->result ? s->result : ErrServerClosed;
}

}  // namespace vek::wgs
