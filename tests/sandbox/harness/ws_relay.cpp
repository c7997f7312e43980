#include "tests/sandbox/harness/ws_relay.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <array>
#include <deque>
#include <future>
#include <set>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace sandbox {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

struct WsRelay::Stats {
  mutable std::mutex mu;
  int accepted = 0;
  int refused = 0;
  std::vector<WsClose> closes;
  std::string userAgent;
};

namespace {

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket sock, asio::ssl::context& ssl, udp::endpoint target, std::shared_ptr<WsRelay::Stats> stats)
      : ws_(std::move(sock), ssl), udp_(ws_.get_executor()), target_(target), stats_(std::move(stats)) {}

  void Start() {
    auto self = shared_from_this();
    ws_.next_layer().async_handshake(asio::ssl::stream_base::server, [self](const boost::system::error_code& ec) {
      if (ec) {
        std::lock_guard l(self->stats_->mu);
        ++self->stats_->refused;
        return self->Close();
      }
      beast::http::async_read(self->ws_.next_layer(), self->hbuf_, self->req_,
                              [self](const boost::system::error_code& ec, size_t) {
                                if (ec || self->req_.target() != "/ws" ||
                                    !websocket::is_upgrade(self->req_)) {
                                  return self->Close();
                                }
                                self->ws_.async_accept(self->req_, [self](const boost::system::error_code& ec) {
                                  if (ec) return self->Close();
                                  {
                                    std::lock_guard l(self->stats_->mu);
                                    ++self->stats_->accepted;
                                    self->stats_->userAgent =
                                        std::string(self->req_[beast::http::field::user_agent]);
                                  }
                                  boost::system::error_code uec;
                                  self->udp_.open(udp::v4(), uec);
                                  if (uec) return self->Close();
                                  self->ws_.binary(true);
                                  self->ReadWs();
                                  self->ReadUdp();
                                });
                              });
    });
  }

  // Without a close frame: the network connection just goes.
  void Close() {
    boost::system::error_code ec;
    beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).close(ec);
    udp_.close(ec);
  }

 private:
  void ReadWs() {
    auto self = shared_from_this();
    ws_.async_read(rbuf_, [self](const boost::system::error_code& ec, size_t) {
      if (ec) {
        if (ec == websocket::error::closed) {
          std::lock_guard l(self->stats_->mu);
          const auto& r = self->ws_.reason();
          self->stats_->closes.push_back({static_cast<int>(r.code), std::string(r.reason.data(), r.reason.size())});
        }
        return self->Close();
      }
      boost::system::error_code uec;
      self->udp_.send_to(self->rbuf_.data(), self->target_, 0, uec);
      self->rbuf_.consume(self->rbuf_.size());
      self->ReadWs();
    });
  }

  void ReadUdp() {
    auto self = shared_from_this();
    udp_.async_receive_from(asio::buffer(dgram_), from_, [self](const boost::system::error_code& ec, size_t n) {
      if (ec) return;
      self->out_.emplace_back(self->dgram_.data(), n);
      if (self->out_.size() == 1) self->WriteNext();
      self->ReadUdp();
    });
  }

  void WriteNext() {
    auto self = shared_from_this();
    ws_.async_write(asio::buffer(out_.front()), [self](const boost::system::error_code& ec, size_t) {
      if (ec) return self->Close();
      self->out_.pop_front();
      if (!self->out_.empty()) self->WriteNext();
    });
  }

  websocket::stream<asio::ssl::stream<tcp::socket>> ws_;
  udp::socket udp_;
  udp::endpoint target_;
  udp::endpoint from_;
  std::shared_ptr<WsRelay::Stats> stats_;
  beast::flat_buffer hbuf_;
  beast::http::request<beast::http::string_body> req_;
  beast::flat_buffer rbuf_;
  std::array<char, 65536> dgram_{};
  std::deque<std::string> out_;
};

Result<udp::endpoint> ParseTarget(const std::string& s) {
  auto colon = s.rfind(':');
  boost::system::error_code ec;
  if (colon == std::string::npos) return Fail(errors::Errorf("bad UDP target {}", s));
  auto ip = asio::ip::make_address(s.substr(0, colon), ec);
  if (ec) return Fail(errors::Errorf("bad UDP target {}", s));
  return udp::endpoint(ip, static_cast<uint16_t>(std::stoi(s.substr(colon + 1))));
}

}  // namespace

struct WsRelay::Server {
  asio::io_context io{1};
  asio::ssl::context ssl{asio::ssl::context::tls_server};
  std::unique_ptr<tcp::acceptor> acceptor;
  std::vector<std::weak_ptr<Session>> sessions;
  udp::endpoint target;
  std::shared_ptr<Stats> stats;

  void Accept() {
    acceptor->async_accept([this](const boost::system::error_code& ec, tcp::socket sock) {
      if (ec) return;
      boost::system::error_code nodelay;
      sock.set_option(tcp::no_delay(true), nodelay);
      auto s = std::make_shared<Session>(std::move(sock), ssl, target, stats);
      sessions.push_back(s);
      s->Start();
      Accept();
    });
  }
};

WsRelay::WsRelay(WsRelayOptions options) : options_(std::move(options)), stats_(std::make_shared<Stats>()) {}

Result<std::unique_ptr<WsRelay>> WsRelay::Start(WsRelayOptions options) {
  std::unique_ptr<WsRelay> r(new WsRelay(std::move(options)));
  if (auto err = r->Restart()) return Fail(err);
  return r;
}

WsRelay::~WsRelay() { Stop(); }

errors::Error WsRelay::Restart() {
  if (server_) return errors::New("ws relay: already running");
  auto target = ParseTarget(options_.udpTarget);
  if (!target) return target.error();
  auto server = std::make_unique<Server>();
  server->target = *target;
  server->stats = stats_;
  boost::system::error_code ec;
  server->ssl.use_certificate_chain_file(options_.certFile, ec);
  if (!ec) server->ssl.use_private_key_file(options_.keyFile, asio::ssl::context::pem, ec);
  if (!ec) server->ssl.load_verify_file(options_.clientCAFile, ec);
  if (ec) return errors::Errorf("ws relay: TLS settings: {}", ec.message());
  server->ssl.set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);

  // The thread joins the namespace before it opens any socket; every socket
  // of the stand-in is made on it.
  std::promise<errors::Error> ready;
  auto readyF = ready.get_future();
  Server* s = server.get();
  std::string netns = options_.netns;
  std::string address = options_.listenAddress;
  uint16_t port = options_.port;
  thread_ = std::thread([s, netns, address, port, &ready] {
    if (!netns.empty()) {
      std::string path = "/run/netns/" + netns;
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
        int e = errno;
        if (fd >= 0) ::close(fd);
        ready.set_value(errors::Errorf("ws relay: enter {}: {}", path, std::strerror(e)));
        return;
      }
      ::close(fd);
    }
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(address, ec);
    if (ec) {
      ready.set_value(errors::Errorf("ws relay: bad address {}", address));
      return;
    }
    try {
      s->acceptor = std::make_unique<tcp::acceptor>(s->io, tcp::endpoint(ip, port));
    } catch (const std::exception& e) {
      ready.set_value(errors::Errorf("ws relay: listen on {}:{}: {}", address, port, e.what()));
      return;
    }
    s->Accept();
    ready.set_value({});
    s->io.run();
  });
  auto err = readyF.get();
  if (err) {
    thread_.join();
    return err;
  }
  server_ = std::move(server);
  return {};
}

void WsRelay::Stop() {
  if (!server_) return;
  Server* s = server_.get();
  asio::post(s->io, [s] {
    boost::system::error_code ec;
    s->acceptor->close(ec);
    for (auto& w : s->sessions) {
      if (auto session = w.lock()) session->Close();
    }
    s->io.stop();
  });
  thread_.join();
  server_.reset();
}

void WsRelay::Freeze(std::chrono::milliseconds d) {
  if (!server_) return;
  asio::post(server_->io, [d] { std::this_thread::sleep_for(d); });
}

int WsRelay::Accepted() const {
  std::lock_guard l(stats_->mu);
  return stats_->accepted;
}

int WsRelay::Refused() const {
  std::lock_guard l(stats_->mu);
  return stats_->refused;
}

std::string WsRelay::UserAgent() const {
  std::lock_guard l(stats_->mu);
  return stats_->userAgent;
}

std::vector<WsClose> WsRelay::Closes() const {
  std::lock_guard l(stats_->mu);
  return stats_->closes;
}

}  // namespace sandbox
