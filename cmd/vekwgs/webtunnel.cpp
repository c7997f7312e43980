#include "cmd/vekwgs/webtunnel.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <functional>
#include <future>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "base/chan/chan.h"
#include "base/encoding/encoding.h"
#include "base/fileutil/fileutil.h"
#include "base/textlog/textlog.h"
#include "cmd/common/crypto/crypto.h"
#include "cmd/vekwgs/panic_crash.h"
#include "common/wsframe/wsframe.h"

namespace vek::wgs {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

const errors::Error ErrNotConnected = errors::New("websocket: not connected");
const errors::Error ErrExit = errors::New("websocket: exit");

namespace {

constexpr const char* kCloseText = "Closing connection";

std::string opensslError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

errors::Error ioError(const boost::system::error_code& ec) { return errors::New(ec.message()); }

// "host:port" or "[v6]:port" to an endpoint.
Result<tcp::endpoint> parseAddrPort(const std::string& s) {
  std::string host;
  std::string port;
  if (!s.empty() && s.front() == '[') {
    auto end = s.find("]:");
    if (end == std::string::npos) return Fail(errors::Errorf("address {}: missing port", s));
    host = s.substr(1, end - 1);
    port = s.substr(end + 2);
  } else {
    auto colon = s.rfind(':');
    if (colon == std::string::npos || s.find(':') != colon) return Fail(errors::Errorf("address {}: missing port", s));
    host = s.substr(0, colon);
    port = s.substr(colon + 1);
  }
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (ec) return Fail(errors::Errorf("address {}: invalid IP address", s));
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(port) > 65535) {
    return Fail(errors::Errorf("address {}: invalid port", s));
  }
  return tcp::endpoint(ip, static_cast<uint16_t>(std::stoi(port)));
}

std::string describe(const void* p) { return fmt::format("{}", p); }

// True when dir holds certificates under their subject hashes ("<8 hex>.N").
bool hashedCertDir(const char* dir) {
  struct Closer {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, Closer> d(::opendir(dir));
  if (!d) return false;
  while (auto* e = ::readdir(d.get())) {
    std::string_view n(e->d_name);
    if (n.size() >= 10 && n[8] == '.' && n.substr(0, 8).find_first_not_of("0123456789abcdef") == std::string_view::npos) {
      return true;
    }
  }
  return false;
}

// The system's roots. From a directory of hashed certificates, a root is read
// when a chain needs it, so that a context does not hold the whole bundle
// (about 1 MB parsed); otherwise, or when SSL_CERT_FILE names a bundle, the
// library's default locations are loaded.
bool loadSystemRoots(SSL_CTX* ctx) {
  if (std::getenv(X509_get_default_cert_file_env()) == nullptr) {
    const char* dir = std::getenv(X509_get_default_cert_dir_env());
    if (dir == nullptr) dir = X509_get_default_cert_dir();
    if (hashedCertDir(dir)) return SSL_CTX_load_verify_dir(ctx, dir) == 1;
  }
  return SSL_CTX_set_default_verify_paths(ctx) == 1;
}

}  // namespace

// ---------------------------------------------------------------------------
// Back-off, files, the local socket, TLS settings

std::chrono::milliseconds Backoff::Duration(int attempt, std::mt19937_64& rng) const {
  const double minf = static_cast<double>(min.count());
  const double maxf = static_cast<double>(max.count());
  double durf = minf * std::pow(factor, attempt);
  if (!std::isfinite(durf)) return max;
  if (jitter) durf = std::uniform_real_distribution<double>(0.0, 1.0)(rng) * (durf - minf) + minf;
  if (durf > maxf) return max;
  return std::chrono::milliseconds(static_cast<int64_t>(durf));
}

Result<std::string> readLoginFile(const std::string& path) {
  return fileutil::ReadUserFile(path, std::nullopt, kLoginFileMaxSize);
}

Result<ReservedUdpSocket> TunToWebReserveUdpPort() {
  const std::string want = "127.0.0.1:0";
  auto fail = [&](const char* what) {
    auto err = fileutil::SysError(what, want, errno);
    textlog::Error("[webtunnel] port %s could not be opened: %s", want, err.Message());
    return Fail(err);
  };
  io::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail("socket");
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return fail("bind");
  socklen_t len = sizeof sa;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return fail("getsockname");
  ReservedUdpSocket r;
  r.fd = std::move(fd);
  r.localAddr = fmt::format("127.0.0.1:{}", ntohs(sa.sin_port));
  return r;
}

std::string webTunnelAddr(const std::string& ip) {
  if (ip.find(':') != std::string::npos) return fmt::format("[{}]:{}", ip, kWebTunnelPort);
  return fmt::format("{}:{}", ip, kWebTunnelPort);
}

struct TLSConfig {
  asio::ssl::context ctx{asio::ssl::context::tls_client};
  std::string serverName;
};

Result<std::shared_ptr<TLSConfig>> newTLSConfig(const std::string& keyFile, const std::string& certFile,
                                                const std::string& caFile, const std::string& serverName) {
  auto cfg = std::make_shared<TLSConfig>();
  cfg->serverName = serverName;
  ERR_clear_error();

  // The client certificate and its key.
  auto cert = readLoginFile(certFile);
  if (!cert) return Fail(cert.error());
  auto key = readLoginFile(keyFile);
  if (!key) return Fail(key.error());
  SSL_CTX* ctx = cfg->ctx.native_handle();
  {
    boost::system::error_code ec;
    cfg->ctx.use_certificate_chain(asio::buffer(*cert), ec);
    if (ec) return Fail(errors::Errorf("tls: failed to load client certificate {}: {}", certFile, ec.message()));
    cfg->ctx.use_private_key(asio::buffer(*key), asio::ssl::context::pem, ec);
    if (ec) return Fail(errors::Errorf("tls: failed to load client key {}: {}", keyFile, ec.message()));
    if (SSL_CTX_check_private_key(ctx) != 1) {
      return Fail(errors::Errorf("tls: private key does not match public key: {}", opensslError()));
    }
  }

  // The CA certificate: the first PEM block of the file.
  auto ca = readLoginFile(caFile);
  if (!ca) {
    if (fileutil::IsNotExist(ca.error())) {
      textlog::Info("%s", ca.error().Message());
      return Fail(ca.error());
    }
    return Fail(errors::Errorf("Failed to read CA certificate file, err:{}", ca.error()));
  }
  if (ca->empty()) {
    // Without a CA certificate there is nothing to check the vantor against.
    const char* text = "No certificates found in the file, ensure you have a current & valid registration.";
    textlog::Info("%s", text);
    return Fail(errors::New(text));
  }
  X509* caCert = nullptr;
  {
    auto block = crypto::FirstPEMBlock(*ca);
    if (!block) return Fail(errors::New("[webtunnel] Failed to decode ca cert pem"));
    const auto* p = reinterpret_cast<const unsigned char*>(block->der.data());
    caCert = d2i_X509(nullptr, &p, static_cast<long>(block->der.size()));
    if (caCert == nullptr) return Fail(errors::Errorf("x509: failed to parse certificate: {}", opensslError()));
  }
  std::unique_ptr<X509, decltype(&X509_free)> caOwned(caCert, X509_free);

  // The system's roots plus the CA certificate.
  if (!loadSystemRoots(ctx)) {
    auto err = errors::New(opensslError());
    textlog::Error("[webtunnel] Failed to get to the system cert pool, err:%s", err.Message());
    return Fail(err);
  }
  if (X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), caCert) != 1) {
    // The same certificate may already be among the system roots.
    unsigned long code = ERR_peek_last_error();
    if (ERR_GET_REASON(code) != X509_R_CERT_ALREADY_IN_HASH_TABLE) {
      return Fail(errors::Errorf("x509: failed to add CA certificate: {}", opensslError()));
    }
    ERR_clear_error();
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // An idle connection gives its record buffers back.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  return cfg;
}

// ---------------------------------------------------------------------------
// The I/O thread and one connection

namespace {

using Clock = std::chrono::steady_clock;
using SslStream = asio::ssl::stream<tcp::socket>;
using WriteDone = std::function<void(errors::Error)>;

// What one read of the TLS stream takes at most: a TLS record's data.
constexpr size_t kReadChunk = 16 * 1024;
// A message is one datagram: no more than UDP carries.
constexpr size_t kMaxMessage = 65507;
// Datagrams taken from the local socket, or handed to it, in one call.
constexpr unsigned kBatch = 32;

// Mask keys of the frames a client sends: unpredictable, drawn from the
// system's generator a block at a time.
class MaskKeys {
 public:
  uint32_t Next() {
    if (next_ == std::size(keys_)) {
      if (RAND_bytes(reinterpret_cast<unsigned char*>(keys_), sizeof keys_) != 1) {
        std::random_device rd;
        for (auto& k : keys_) k = rd();
      }
      next_ = 0;
    }
    return keys_[next_++];
  }

 private:
  uint32_t keys_[64];
  size_t next_ = std::size(keys_);
};

bool hasToken(beast::string_view list, beast::string_view token) {
  for (const auto& t : http::token_list(list)) {
    if (beast::iequals(t, token)) return true;
  }
  return false;
}

// The end a peer gives a stream that is being closed anyway.
bool closedByPeer(const boost::system::error_code& ec) {
  return ec == asio::ssl::error::stream_truncated || ec == asio::error::eof;
}

}  // namespace

// The I/O thread of relays: of every relay of a tunnel, or of one relay on
// its own. Handlers run one at a time, so they share one scratch space for
// the datagrams they take from their sockets.
struct RelayIo {
  asio::io_context ctx{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ctx);
  std::thread thread{[this] { run(); }};
  std::unique_ptr<char[]> dgrams;  // kBatch datagrams, made at first use
  std::vector<mmsghdr> hdrs;
  std::vector<iovec> iovs;

  // The last holder stops the thread (never a handler: they hold none).
  ~RelayIo() {
    work.reset();
    ctx.stop();
    if (thread.joinable()) thread.join();
  }

  // A handler that throws is caught and logged; the loop goes on.
  void run() {
    for (bool ended = false; !ended;) panicCrash([&] {
        ctx.run();
        ended = true;
      });
  }

  // Runs start on the I/O thread and waits until it calls its completion.
  errors::Error Await(std::function<void(std::function<void(errors::Error)>)> start) {
    auto p = std::make_shared<std::promise<errors::Error>>();
    auto f = p->get_future();
    asio::post(ctx, [start = std::move(start), p] {
      auto once = std::make_shared<std::atomic<bool>>(false);
      start([p, once](errors::Error err) {
        if (!once->exchange(true)) p->set_value(std::move(err));
      });
    });
    return f.get();
  }

  // The scratch space, ready for recvmmsg.
  mmsghdr* Scratch() {
    if (!dgrams) {
      dgrams = std::make_unique_for_overwrite<char[]>(kBatch * kWebTunnelDatagramSize);
      hdrs.resize(kBatch);
      iovs.resize(kBatch);
    }
    for (unsigned i = 0; i < kBatch; ++i) {
      iovs[i] = {dgrams.get() + i * kWebTunnelDatagramSize, kWebTunnelDatagramSize};
      hdrs[i] = {};
      hdrs[i].msg_hdr.msg_iov = &iovs[i];
      hdrs[i].msg_hdr.msg_iovlen = 1;
    }
    return hdrs.data();
  }
};

struct WebTunnelContext {
  std::shared_ptr<TLSConfig> tls;
  std::shared_ptr<RelayIo> io;
};

// One WebSocket connection. Everything but construction happens on the I/O
// thread. Frames go out through one write queue: whatever is queued while a
// write is in flight leaves in the next write, so that a batch of datagrams,
// a pong and a close message never interleave on the stream.
struct RecConn::Conn : std::enable_shared_from_this<RecConn::Conn> {
  // Who the data of the connection goes to.
  struct Sink {
    virtual ~Sink() = default;
    // Data messages of one read. False: the sink calls Resume once it has
    // handed them on.
    virtual bool OnData(std::vector<wsframe::Message>& msgs) = 0;
    // The connection failed (reading or writing); it is to be redialled.
    virtual void OnFailed(const std::shared_ptr<Conn>& c, const errors::Error& err, bool reading) = 0;
  };

  Conn(asio::io_context& io, asio::ssl::context& ssl, std::chrono::milliseconds readDeadline)
      : stream(io, ssl), opTimer(io), readTimer(io), readDeadline(readDeadline) {}

  tcp::socket& socket() { return stream.next_layer(); }

  // Closes the network connection; pending operations end with an error.
  void CloseSocket() {
    closed = true;
    boost::system::error_code ec;
    socket().shutdown(tcp::socket::shutdown_both, ec);
    socket().close(ec);
    opTimer.cancel();
    readTimer.cancel();
  }

  bool Usable() const { return !closed && !closing && !failedRead && !failedWrite; }

  // Queues one frame; Flush sends what is queued.
  void Append(wsframe::Opcode op, std::string_view payload) {
    const uint32_t key = masks.Next();
    wsframe::Append(queued, op, payload, &key);
  }

  void Flush(WriteDone done) {
    if (closed) {
      // Completions never run inside the caller.
      queued.clear();
      if (done) asio::post(stream.get_executor(), [done] { done(errors::New("use of closed network connection")); });
      return;
    }
    waiting.push_back(std::move(done));
    startWrite();
  }

  void startWrite() {
    if (writing || queued.empty()) return;
    writing = true;
    out.swap(queued);
    queued.clear();
    inflight.swap(waiting);
    waiting.clear();
    asio::async_write(stream, asio::buffer(out), [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
      self->writing = false;
      self->out.clear();
      auto done = std::move(self->inflight);
      self->inflight.clear();
      errors::Error err = ec ? ioError(ec) : errors::Error();
      if (ec) {
        // Nothing more goes out on this connection.
        for (auto& d : self->waiting) done.push_back(std::move(d));
        self->waiting.clear();
        self->queued.clear();
        if (!self->closing) self->fail(err, false);
      }
      for (auto& d : done) {
        if (d) d(err);
      }
      if (!ec) self->startWrite();
    });
  }

  // Reading: frames are parsed as they come; data goes to the sink, control
  // frames are answered here. The read deadline is moved at every read and
  // by every pong.
  void StartReading() {
    if (reading || closed) return;
    reading = true;
    paused = false;
    if (hbuf.size() > 0) {
      // What came right behind the upgrade's answer.
      std::string_view early(static_cast<const char*>(hbuf.data().data()), hbuf.size());
      auto err = reader.Feed(early, msgs);
      hbuf.consume(hbuf.size());
      if (err) return readFailed(err, {});
      if (!handle()) return;
    }
    readMore();
  }

  void Resume() {
    if (!reading || !paused || closed) return;
    paused = false;
    readMore();
  }

  void readMore() {
    if (closed) return readFailed(errors::New("use of closed network connection"), asio::error::operation_aborted);
    if (!rbuf) rbuf = std::make_unique_for_overwrite<char[]>(kReadChunk);
    readTimedOut = false;
    ArmReadDeadline();
    stream.async_read_some(asio::buffer(rbuf.get(), kReadChunk),
                           [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
                             if (ec) {
                               if (self->readTimedOut) return self->readFailed(errors::New("read: i/o timeout"), ec);
                               return self->readFailed(ioError(ec), ec);
                             }
                             if (auto err = self->reader.Feed(std::string_view(self->rbuf.get(), n), self->msgs)) {
                               return self->readFailed(err, {});
                             }
                             if (self->handle()) self->readMore();
                           });
  }

  // Handles the messages read; false when reading stops or pauses.
  bool handle() {
    data.clear();
    bool go = true;
    for (auto& m : msgs) {
      switch (m.type) {
        case wsframe::Opcode::Ping:
          Append(wsframe::Opcode::Pong, m.payload);
          Flush(nullptr);
          break;
        case wsframe::Opcode::Pong:
          textlog::Debug("[webtunnel] pong received: %s", m.payload);
          ArmReadDeadline();
          break;
        case wsframe::Opcode::Close: {
          if (closing) {
            peerClosed = true;
            reading = false;
            msgs.clear();
            // Both close messages have passed: the TLS session ends with
            // close_notify both ways, as the peer expects.
            stream.async_shutdown([self = shared_from_this()](const boost::system::error_code&) {
              self->finishClose({});
            });
            return false;
          }
          // The peer ends the connection: answer with its code, then redial.
          wsframe::CloseStatus st;
          auto bad = wsframe::ParseClose(m.payload, st);
          peerClosed = true;
          if (!bad) {
            Append(wsframe::Opcode::Close, st.code == 1005 ? std::string() : wsframe::ClosePayload(st.code, ""));
            Flush(nullptr);
            closeSent = true;
          }
          msgs.clear();
          readFailed(bad ? bad : errors::New(fmt::format("websocket: close {} {}", st.code, st.reason)), {});
          return false;
        }
        default:
          data.push_back(std::move(m));
      }
    }
    msgs.clear();
    if (!data.empty() && !closing) {
      if (auto s = sink.lock()) go = s->OnData(data);
    }
    if (!go) paused = true;
    return go;
  }

  void ArmReadDeadline() {
    deadline = Clock::now() + readDeadline;
    waitDeadline();
  }

  // One timer wait at a time; when it ends before the deadline (which moved
  // meanwhile), it waits again.
  void waitDeadline() {
    if (deadlineArmed) return;
    deadlineArmed = true;
    readTimer.expires_at(deadline);
    readTimer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      self->deadlineArmed = false;
      if (ec || self->closed) return;
      if (Clock::now() < self->deadline) return self->waitDeadline();
      self->readTimedOut = true;
      self->CloseSocket();
    });
  }

  void readFailed(const errors::Error& err, const boost::system::error_code& ec) {
    reading = false;
    paused = false;
    if (closing) return finishClose(closedByPeer(ec) ? errors::Error() : err);
    fail(err, true);
  }

  void fail(const errors::Error& err, bool whileReading) {
    bool& seen = whileReading ? failedRead : failedWrite;
    if (seen) return;
    seen = true;
    if (whileReading) {
      textlog::Warn("[webtunnel] read unsuccessful, err:%s, try to reconnect", err.Message());
    } else {
      textlog::Error("[webtunnel] write failed with err:%s, try to reconnect", err.Message());
    }
    if (auto s = sink.lock()) s->OnFailed(shared_from_this(), err, whileReading);
  }

  // Sends the close message and waits for the peer's, for at most timeout.
  void Close(std::chrono::milliseconds timeout, WriteDone done) {
    if (closed) return done(errors::New("use of closed network connection"));
    closing = true;
    closeDone = std::move(done);
    opTimer.expires_after(timeout);
    opTimer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec || self->closed) return;
      self->opTimedOut = true;
      self->finishClose(errors::New("i/o timeout"));
      self->CloseSocket();
    });
    if (closeSent) {
      // The peer closed first and has had its answer.
      stream.async_shutdown([self = shared_from_this()](const boost::system::error_code&) { self->finishClose({}); });
      return;
    }
    closeSent = true;
    Append(wsframe::Opcode::Close, wsframe::ClosePayload(1000, kCloseText));
    Flush([self = shared_from_this()](errors::Error err) {
      if (err) return self->finishClose(err);
      if (self->peerClosed) return self->finishClose({});
      if (!self->reading) return self->StartReading();
      self->Resume();
    });
  }

  void finishClose(errors::Error err) {
    if (!closeDone) return;
    opTimer.cancel();
    auto d = std::move(closeDone);
    closeDone = nullptr;
    d(std::move(err));
  }

  SslStream stream;
  asio::steady_timer opTimer;    // dial and close
  asio::steady_timer readTimer;  // the read deadline
  const std::chrono::milliseconds readDeadline;
  Clock::time_point deadline;
  bool deadlineArmed = false;
  beast::flat_buffer hbuf;  // the upgrade's answer, and what came behind it
  wsframe::Reader reader{false, kMaxMessage};
  std::unique_ptr<char[]> rbuf;
  std::vector<wsframe::Message> msgs, data;
  std::string out, queued;
  std::vector<WriteDone> inflight, waiting;
  MaskKeys masks;
  std::weak_ptr<Sink> sink;
  WriteDone closeDone;
  bool closed = false;
  bool opTimedOut = false;
  bool readTimedOut = false;
  bool reading = false;  // the read loop runs (a read pending, or paused)
  bool paused = false;   // waiting for the sink to take more
  bool writing = false;
  bool closing = false;
  bool peerClosed = false;
  bool closeSent = false;
  bool failedRead = false;
  bool failedWrite = false;
};

// ---------------------------------------------------------------------------
// RecConn

RecConn::RecConn(std::string url, std::string addrPort, std::string serverName, std::shared_ptr<TLSConfig> tls,
                 std::shared_ptr<RelayIo> io, context::Context done, WebTunnelOptions opts)
    : url_(std::move(url)),
      addrPort_(std::move(addrPort)),
      serverName_(std::move(serverName)),
      tls_(std::move(tls)),
      done_(std::move(done)),
      opts_(std::move(opts)),
      rng_(std::random_device{}()),
      io_(io ? std::move(io) : std::make_shared<RelayIo>()) {}

RecConn::~RecConn() {
  if (auto c = conn_) asio::post(io_->ctx, [c] { c->CloseSocket(); });
  conn_.reset();
}

Result<std::shared_ptr<RecConn::Conn>> RecConn::dial() {
  auto ep = parseAddrPort(addrPort_);
  if (!ep) return Fail(ep.error());
  // Made on the I/O thread, where its buffers are used.
  std::shared_ptr<Conn> c;
  static_cast<void>(io_->Await([&](std::function<void(errors::Error)> finish) {
    c = std::make_shared<Conn>(io_->ctx, tls_->ctx, opts_.readDeadline);
    finish({});
  }));
  SSL* ssl = c->stream.native_handle();
  // SNI, and the name the server's certificate must carry.
  boost::system::error_code ipEc;
  asio::ip::make_address(serverName_, ipEc);
  if (ipEc) {
    SSL_set_tlsext_host_name(ssl, serverName_.c_str());
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    SSL_set1_host(ssl, serverName_.c_str());
  } else {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), serverName_.c_str());
  }
  unsigned char nonce[16];
  if (RAND_bytes(nonce, sizeof nonce) != 1) return Fail(errors::Errorf("websocket key: {}", opensslError()));
  const std::string key = encoding::EncodeBase64(std::string_view(reinterpret_cast<const char*>(nonce), sizeof nonce));

  // The done signal cuts a dial short.
  auto reg = done_.OnDone([this, c] { asio::post(io_->ctx, [c] { c->CloseSocket(); }); });
  const auto timeout = opts_.handshakeTimeout;
  const std::string host = addrPort_;
  auto err = io_->Await([c, ep = *ep, timeout, host, key](std::function<void(errors::Error)> finish) {
    auto fail = [c, finish](const char* stage, const boost::system::error_code& ec) {
      if (c->opTimedOut) return finish(errors::Errorf("{}: i/o timeout", stage));
      finish(errors::Errorf("{}: {}", stage, ec.message()));
    };
    c->opTimer.expires_after(timeout);
    c->opTimer.async_wait([c](const boost::system::error_code& ec) {
      if (ec || c->closed) return;
      c->opTimedOut = true;
      c->CloseSocket();
    });
    c->socket().async_connect(ep, [c, host, key, finish, fail](const boost::system::error_code& ec) {
      if (ec || c->closed) return fail("dial tcp", ec ? ec : asio::error::operation_aborted);
      // Each batch goes out as soon as it is written.
      boost::system::error_code nodelay;
      c->socket().set_option(tcp::no_delay(true), nodelay);
      c->stream.async_handshake(asio::ssl::stream_base::client, [c, host, key, finish,
                                                                 fail](const boost::system::error_code& ec) {
        if (ec || c->closed) return fail("tls handshake", ec ? ec : asio::error::operation_aborted);
        auto req = std::make_shared<http::request<http::empty_body>>(http::verb::get, kWebTunnelPath, 11);
        req->set(http::field::host, host);
        req->set(http::field::upgrade, "websocket");
        req->set(http::field::connection, "Upgrade");
        req->set(http::field::sec_websocket_key, key);
        req->set(http::field::sec_websocket_version, "13");
        req->set(http::field::user_agent, kWebTunnelUserAgent);
        http::async_write(c->stream, *req, [c, req, key, finish, fail](const boost::system::error_code& ec, size_t) {
          if (ec || c->closed) return fail("websocket handshake", ec ? ec : asio::error::operation_aborted);
          auto res = std::make_shared<http::response_parser<http::string_body>>();
          res->header_limit(16 * 1024);
          res->body_limit(16 * 1024);
          http::async_read(c->stream, c->hbuf, *res, [c, res, key, finish, fail](const boost::system::error_code& ec,
                                                                                size_t) {
            if (ec || c->closed) return fail("websocket handshake", ec ? ec : asio::error::operation_aborted);
            const auto& m = res->get();
            errors::Error bad;
            if (m.result() != http::status::switching_protocols) {
              bad = errors::Errorf("websocket: bad handshake (status {})", m.result_int());
            } else if (!beast::iequals(m[http::field::upgrade], "websocket") ||
                       !hasToken(m[http::field::connection], "upgrade")) {
              bad = errors::New("websocket: bad handshake (no upgrade to websocket)");
            } else if (m[http::field::sec_websocket_accept] != wsframe::AcceptKey(key)) {
              bad = errors::New("websocket: bad handshake (Sec-WebSocket-Accept)");
            } else if (m.count(http::field::sec_websocket_extensions) > 0 ||
                       m.count(http::field::sec_websocket_protocol) > 0) {
              bad = errors::New("websocket: bad handshake (an extension or protocol that was not asked for)");
            }
            if (bad) return finish(bad);
            c->opTimer.cancel();
            finish({});
          });
        });
      });
    });
  });
  reg.Reset();
  if (err) {
    asio::post(io_->ctx, [c] { c->CloseSocket(); });
    return Fail(err);
  }
  return c;
}

void RecConn::lockedConnect() {
  for (int n = 0; !done_.Done();) {
    auto delay = opts_.backoff.Duration(n++, rng_);
    auto c = dial();
    if (c) {
      conn_ = std::move(*c);
      isConnecting_ = false;
      textlog::Info("[webtunnel] websocket connected to %s", url_);
      return;
    }
    textlog::Info("[webtunnel] dial failed with err:%s will try again in %.3f seconds.", c.error().Message(),
                  std::chrono::duration<double>(delay).count());
    // Unlike a plain sleep, the wait ends with the done signal, so that a
    // tear-down does not wait for the back-off of every relay.
    if (done_.WaitFor(delay)) break;
  }
  textlog::Info("[webtunnel] exit from websocket connect to %s", url_);
}

void RecConn::Connect() {
  std::unique_lock l(mu_);
  lockedConnect();
}

void RecConn::lockedClose() {
  if (!conn_) return;
  auto c = std::move(conn_);
  // The close message leaves after any write in progress; the whole close is
  // bounded, and a write that hangs ends when the connection is closed.
  const auto timeout = opts_.handshakeTimeout;
  auto err = io_->Await([c, timeout](std::function<void(errors::Error)> finish) { c->Close(timeout, finish); });
  if (err) textlog::Warn("failed to send close message: %s", err.Message());
  static_cast<void>(io_->Await([c](std::function<void(errors::Error)> finish) {
    c->CloseSocket();
    finish({});
  }));
}

void RecConn::Exit() {
  std::unique_lock l(mu_);
  if (exit_) return;
  exit_ = true;
  lockedClose();
}

void RecConn::closeAndReconnect(const std::shared_ptr<Conn>& failed) {
  std::unique_lock l(mu_);
  if (exit_ || isConnecting_) return;
  if (conn_ == failed) {
    lockedClose();
    isConnecting_ = true;
    lockedConnect();
    return;
  }
  textlog::Info("simultaneous close and reconnect case, in:%s current:%s", describe(failed.get()),
                describe(conn_.get()));
}

Result<std::shared_ptr<RecConn::Conn>> RecConn::current() const {
  std::shared_lock l(mu_);
  if (exit_) return Fail(ErrExit);
  if (!conn_) return Fail(ErrNotConnected);
  return conn_;
}

Result<std::shared_ptr<TLSConfig>> webTunnelTLS(const WebTunnelOptions& opts, const std::string& serverName) {
  auto tls = newTLSConfig(opts.keyFile, opts.certFile, opts.caFile, serverName);
  if (!tls) {
    textlog::Error("[webtunnel] Failed with TLS config, err:%s", tls.error().Message());
    return Fail(tls.error());
  }
  return tls;
}

Result<std::shared_ptr<WebTunnelContext>> webTunnelContext(const WebTunnelOptions& opts,
                                                           const std::string& serverName) {
  auto tls = webTunnelTLS(opts, serverName);
  if (!tls) return Fail(tls.error());
  auto c = std::make_shared<WebTunnelContext>();
  c->tls = std::move(*tls);
  c->io = std::make_shared<RelayIo>();
  return c;
}

Result<std::shared_ptr<RecConn>> initWebSoc(const std::string& vantorAddrPort, const std::string& serverName,
                                            const context::Context& done, const WebTunnelOptions& opts,
                                            std::shared_ptr<WebTunnelContext> shared) {
  std::shared_ptr<TLSConfig> tls;
  std::shared_ptr<RelayIo> io;
  if (shared) {
    tls = shared->tls;
    io = shared->io;
  } else {
    auto own = webTunnelTLS(opts, serverName);
    if (!own) return Fail(own.error());
    tls = std::move(*own);
  }
  std::string url = fmt::format("wss://{}{}", vantorAddrPort, kWebTunnelPath);
  return std::make_shared<RecConn>(std::move(url), vantorAddrPort, serverName, std::move(tls), std::move(io), done,
                                   opts);
}

// ---------------------------------------------------------------------------
// The relay

void RelayTracker::Add() {
  std::lock_guard l(mu_);
  ++running_;
}

void RelayTracker::Done() {
  std::lock_guard l(mu_);
  if (running_ > 0) --running_;
  cv_.notify_all();
}

size_t RelayTracker::Running() const {
  std::lock_guard l(mu_);
  return running_;
}

bool RelayTracker::Wait(const context::Context& ctx) const {
  auto reg = ctx.OnDone([this] {
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return running_ == 0 || ctx.Done(); });
  return running_ == 0;
}

// The three tasks of a relay, as loops on the I/O thread of its RecConn:
// datagrams of the local socket to the WebSocket (drained a batch at a time,
// one write a batch), messages of the WebSocket to the local socket (a
// sendmmsg for each read), and the ping. What they must tell the relay's own
// thread (a connection to redial, a task that ended) goes through one queue.
struct RecConn::Relay : Conn::Sink, std::enable_shared_from_this<RecConn::Relay> {
  enum class Kind { Reconnect, TaskEnded };
  struct Event {
    Kind kind;
    errors::Error err;
    std::shared_ptr<Conn> failed;
  };

  Relay(RelayIo& io, int udp, const sockaddr_in& wg, std::string wgAddr, chan::Chan<Event>& events,
        const WebTunnelOptions& opts)
      : io(io), udpWait(io.ctx, udp), pingTimer(io.ctx), wg(wg), wgAddr(std::move(wgAddr)), events(events), opts(opts) {}

  ~Relay() override {
    if (udpWait.is_open()) udpWait.release();
  }

  void Start(std::shared_ptr<Conn> c) {
    armPing();
    if (c) Attach(std::move(c));
  }

  void Attach(std::shared_ptr<Conn> c) {
    if (stopped || c == attached || !c->Usable()) return;
    detach();
    attached = std::move(c);
    attached->sink = weak_from_this();
    attached->StartReading();
    pumpUdp();
  }

  // Ends the three tasks; the socket is handed back untouched.
  void Stop() {
    if (stopped) return;
    stopped = true;
    if (!udpEnded) textlog::Info("[webtunnel] Stopping UDP to websocket forwarding");
    if (!wsEnded) textlog::Info("[webtunnel] Stopping websocket to UDP forwarding");
    textlog::Info("[webtunnel] stop websocket pingpong");
    pingTimer.cancel();
    detach();
    boost::system::error_code ec;
    udpWait.cancel(ec);
    udpWait.release();
  }

  // --- The WebSocket to UDP

  bool OnData(std::vector<wsframe::Message>& msgs) override {
    if (stopped || wsEnded) return false;
    for (size_t i = 0; i < msgs.size(); ++i) {
      textlog::Debug("[webtunnel] Read from websocket and send to UDP using resolve:%s", wgAddr);
    }
    backlog.swap(msgs);
    sent = 0;
    return sendBacklog();
  }

  // Hands the backlog to the local socket; false while it waits for room or
  // after a failure.
  bool sendBacklog() {
    mmsghdr hdrs[kBatch];
    iovec iovs[kBatch];
    while (sent < backlog.size()) {
      const unsigned k = static_cast<unsigned>(std::min<size_t>(kBatch, backlog.size() - sent));
      for (unsigned i = 0; i < k; ++i) {
        auto& p = backlog[sent + i].payload;
        iovs[i] = {p.data(), p.size()};
        hdrs[i] = {};
        hdrs[i].msg_hdr.msg_name = &wg;
        hdrs[i].msg_hdr.msg_namelen = sizeof wg;
        hdrs[i].msg_hdr.msg_iov = &iovs[i];
        hdrs[i].msg_hdr.msg_iovlen = 1;
      }
      int n = ::sendmmsg(udpWait.native_handle(), hdrs, k, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        udpWait.async_wait(asio::posix::descriptor::wait_write,
                           [self = shared_from_this()](const boost::system::error_code& ec) {
                             if (ec || self->stopped) return;
                             if (self->sendBacklog() && self->attached) self->attached->Resume();
                           });
        return false;
      }
      if (n < 0) {
        auto err = fileutil::SysError("write udp", wgAddr, errno);
        textlog::Error("[webtunnel] Error writing to UDP: %s", err.Message());
        wsEnded = true;
        report(err);
        return false;
      }
      sent += static_cast<size_t>(n);
    }
    backlog.clear();
    sent = 0;
    return true;
  }

  void OnFailed(const std::shared_ptr<Conn>& c, const errors::Error& err, bool reading) override {
    if (stopped) return;
    if (reading) textlog::Warn("[webtunnel] Error reading from websocket: %s", err.Message());
    if (c == attached) detach();
    // Duplicates are harmless: the redial skips a connection already replaced.
    events.TrySend({Kind::Reconnect, err, c});
  }

  // --- UDP to the WebSocket

  // Takes what the local socket holds, a batch at a time, and waits for it to
  // become readable only once a read found it empty: the reactor reports a
  // socket that becomes readable, not one that stays so, so waiting while
  // datagrams are queued would leave them there until the next one came.
  void pumpUdp() {
    if (stopped || udpEnded || udpArmed || udpBusy || !attached) return;
    mmsghdr* in = io.Scratch();
    int n;
    do {
      n = ::recvmmsg(udpWait.native_handle(), in, kBatch, MSG_DONTWAIT, nullptr);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      udpArmed = true;
      udpWait.async_wait(asio::posix::descriptor::wait_read,
                         [self = shared_from_this()](const boost::system::error_code& ec) {
                           self->udpArmed = false;
                           if (self->stopped) return;
                           if (ec) return self->udpFailed(errors::Errorf("read udp 127.0.0.1: {}", ec.message()));
                           self->pumpUdp();
                         });
      return;
    }
    if (n < 0) return udpFailed(fileutil::SysError("read udp", "127.0.0.1", errno));
    for (int i = 0; i < n; ++i) {
      const size_t len = std::min<size_t>(in[i].msg_len, kWebTunnelDatagramSize);
      textlog::Debug("[webtunnel] Read from UDP and send to websocket:%d", static_cast<int>(len));
      attached->Append(wsframe::Opcode::Binary,
                       std::string_view(static_cast<const char*>(in[i].msg_hdr.msg_iov->iov_base), len));
    }
    udpBusy = true;
    attached->Flush([self = shared_from_this()](errors::Error err) {
      self->udpBusy = false;
      if (self->stopped) return;
      // The batch is dropped; WireGuard sends again.
      if (err) textlog::Warn("[webtunnel] Error writing to websocket: %s", err.Message());
      self->pumpUdp();
    });
  }

  void udpFailed(const errors::Error& err) {
    textlog::Error("[webtunnel] Error reading from UDP: %s", err.Message());
    udpEnded = true;
    report(err);
  }

  // --- The ping

  void armPing() {
    pingTimer.expires_after(opts.pingInterval);
    pingTimer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec || self->stopped) return;
      self->ping();
      self->armPing();
    });
  }

  void ping() {
    if (!attached) {
      textlog::Warn("[webtunnel] failed to send websocket ping, err: %s", ErrNotConnected.Message());
      return;
    }
    attached->Append(wsframe::Opcode::Ping, {});
    attached->Flush([](errors::Error err) {
      if (err) {
        textlog::Warn("[webtunnel] failed to send websocket ping, err: %s", err.Message());
      } else {
        textlog::Debug("[webtunnel] ping message sent");
      }
    });
  }

  void detach() {
    if (!attached) return;
    attached->sink.reset();
    attached = nullptr;
  }

  void report(const errors::Error& err) { events.TrySend({Kind::TaskEnded, err, nullptr}); }

  RelayIo& io;
  asio::posix::stream_descriptor udpWait;  // the local socket, owned by the caller
  asio::steady_timer pingTimer;
  sockaddr_in wg;
  const std::string wgAddr;
  chan::Chan<Event>& events;
  const WebTunnelOptions opts;
  std::shared_ptr<Conn> attached;
  std::vector<wsframe::Message> backlog;
  size_t sent = 0;
  bool stopped = false;
  bool udpArmed = false;
  bool udpBusy = false;
  bool udpEnded = false;
  bool wsEnded = false;
};

void RecConn::relay(int udp, const sockaddr_in& wg, const std::string& wgAddr, const context::Context& done) {
  // Room for every report: a task's end each, and the redials that the
  // connections of a run can ask for.
  chan::Chan<Relay::Event> events(64);
  std::shared_ptr<Relay> r;
  static_cast<void>(io_->Await([&](std::function<void(errors::Error)> finish) {
    r = std::make_shared<Relay>(*io_, udp, wg, wgAddr, events, opts_);
    auto c = current();
    r->Start(c ? *c : nullptr);
    finish({});
  }));

  for (;;) {
    auto ev = events.Recv(done);
    if (!ev) {
      textlog::Info("done signal received, exiting...");
      break;
    }
    if (ev->kind == Relay::Kind::TaskEnded) {
      textlog::Info("error occurred, err:%s exiting...", ev->err.Message());
      break;
    }
    // Reads and writes wait (datagrams stay in the socket) until the
    // connection stands again or the done signal ends the attempts.
    closeAndReconnect(ev->failed);
    if (auto c = current()) asio::post(io_->ctx, [r, c = *c] { r->Attach(c); });
  }

  static_cast<void>(io_->Await([&](std::function<void(errors::Error)> finish) {
    r->Stop();
    finish({});
  }));
  Exit();
  // Handlers of the tasks that were cancelled run before this one.
  static_cast<void>(io_->Await([&](std::function<void(errors::Error)> finish) {
    r.reset();
    finish({});
  }));
}

void fuseTunConns(io::Fd udpSocket, const std::string& wgAddr, const std::shared_ptr<RecConn>& conn,
                  const context::Context& done) {
  sockaddr_in wg{};
  {
    auto ep = parseAddrPort(wgAddr);
    if (!ep || !ep->address().is_v4()) {
      textlog::Error("[webtunnel] invalid WireGuard address %s", wgAddr);
      conn->Exit();
      return;
    }
    wg.sin_family = AF_INET;
    wg.sin_port = htons(ep->port());
    wg.sin_addr.s_addr = htonl(ep->address().to_v4().to_uint());
  }
  conn->relay(udpSocket.get(), wg, wgAddr, done);
  // Closed only once no task uses it any more.
  udpSocket.reset();
  textlog::Debug("[webtunnel] relay tasks of %s have ended", conn->URL());
}

errors::Error DoWebTunnel(const std::string& vantorAddrPort, ReservedUdpSocket udpSocket, const std::string& wgAddr,
                          const std::string& serverName, const context::Context& done, const WebTunnelOptions& opts,
                          std::shared_ptr<RelayTracker> tracker, std::shared_ptr<WebTunnelContext> shared) {
  auto conn = initWebSoc(vantorAddrPort, serverName, done, opts, std::move(shared));
  if (!conn) {
    udpSocket.fd.reset();
    return conn.error();
  }
  if (tracker) tracker->Add();
  std::thread([conn = std::move(*conn), fd = std::move(udpSocket.fd), wgAddr, done,
               tracker = std::move(tracker)]() mutable {
    {
      auto c = std::move(conn);
      auto sock = std::move(fd);
      panicCrash([&] {
        c->Connect();
        fuseTunConns(std::move(sock), wgAddr, c, done);
      });
      // The connection (and its I/O thread, unless the relays of a tunnel
      // share it) go before the relay counts as ended.
    }
    if (tracker) tracker->Done();
  }).detach();
  return {};
}

}  // namespace vek::wgs
