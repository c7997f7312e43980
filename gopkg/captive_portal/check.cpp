// The two network checks of the watcher: the agent's TLS and CONNECT answer,
// and the plain-HTTP connectivity probe. Each runs on a private I/O context
// of the calling thread, every step bounded by its deadline.
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "gopkg/captive_portal/captive_portal.h"

namespace vek::captive_portal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// The User-Agent of the tunnel service's HTTP requests.
constexpr const char* kUserAgent = "vekwgs";

struct Cancel::State {
  std::mutex mu;
  bool triggered = false;
  asio::io_context* io = nullptr;
};

Cancel::Cancel() : s_(std::make_unique<State>()) {}
Cancel::~Cancel() = default;

void Cancel::Trigger() {
  std::lock_guard l(s_->mu);
  s_->triggered = true;
  if (s_->io) s_->io->stop();
}

bool Cancel::Triggered() const {
  std::lock_guard l(s_->mu);
  return s_->triggered;
}

// The I/O context of one check. Declared before the sockets that use it, so
// that they go first.
class Exchange {
 public:
  explicit Exchange(Cancel* c) : c_(c) {
    if (!c_) return;
    std::lock_guard l(c_->s_->mu);
    c_->s_->io = &io_;
  }
  ~Exchange() {
    if (!c_) return;
    std::lock_guard l(c_->s_->mu);
    if (c_->s_->io == &io_) c_->s_->io = nullptr;
  }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  asio::io_context& io() { return io_; }
  bool Cancelled() const { return c_ && c_->Triggered(); }

  // Runs handlers until done is set; false when deadline came first or the
  // check was cancelled.
  bool RunUntil(Clock::time_point deadline, const bool& done) {
    if (!restart()) return false;
    while (!done && !io_.stopped() && Clock::now() < deadline) io_.run_one_until(deadline);
    return done;
  }

  // Lets the handlers of operations that were just cancelled run, briefly.
  void Drain() {
    if (restart()) io_.run_for(std::chrono::milliseconds(100));
  }

 private:
  // Restarting under the cancel lock, so that a Trigger after it stops the
  // run that follows.
  bool restart() {
    if (!c_) {
      io_.restart();
      return true;
    }
    std::lock_guard l(c_->s_->mu);
    if (c_->s_->triggered) return false;
    io_.restart();
    return true;
  }

  Cancel* c_;
  asio::io_context io_;
};

namespace {

std::vector<std::string> splitColon(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    auto pos = s.find(':', start);
    out.push_back(s.substr(start, pos - start));
    if (pos == std::string::npos) return out;
    start = pos + 1;
  }
}

bool isIPAddress(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// "403 Forbidden": the code and the reason phrase as the peer sent it (the
// standard one when it sent none).
template <class Header>
std::string statusText(const Header& h) {
  std::string reason(h.reason());
  if (reason.empty()) reason = std::string(http::obsolete_reason(h.result()));
  return fmt::format("{} {}", h.result_int(), reason);
}

// Outcome of one bounded step: empty on success.
struct StepError {
  bool timedOut = false;
  bool cancelled = false;  // the watcher is going: nothing to log or report
  beast::error_code ec;
  explicit operator bool() const { return timedOut || cancelled || ec; }
  std::string Message() const { return timedOut ? "i/o timeout" : ec.message(); }
};

// Starts op (which calls its completion with an error code) and runs until
// it completes or deadline passes; on time-out the socket is closed.
StepError step(Exchange& ex, tcp::socket& sock, Clock::time_point deadline,
               const std::function<void(std::function<void(beast::error_code)>)>& op) {
  bool done = false;
  StepError out;
  op([&](beast::error_code ec) {
    out.ec = ec;
    done = true;
  });
  if (ex.RunUntil(deadline, done)) return out;
  beast::error_code ignore;
  sock.close(ignore);
  ex.Drain();
  out = {};
  if (ex.Cancelled()) {
    out.cancelled = true;
  } else {
    out.timedOut = true;
  }
  return out;
}

// Resolves host and connects sock to the first address that answers.
void asyncDial(tcp::resolver& resolver, tcp::socket& sock, const std::string& host, const std::string& port,
               std::function<void(beast::error_code)> done) {
  resolver.async_resolve(host, port,
                         [&sock, done](beast::error_code ec, const tcp::resolver::results_type& results) {
                           if (ec) return done(ec);
                           asio::async_connect(sock, results,
                                               [done](beast::error_code ec2, const tcp::endpoint&) { done(ec2); });
                         });
}

}  // namespace

bool checkSwgNotReachable(textlog::Logger& log, const std::string& fwdProxyAddress, const Options& opts,
                          Cancel* cancel) {
  if (fwdProxyAddress.empty()) return false;
  auto parts = splitColon(fwdProxyAddress);
  if (parts.size() != 2 || parts[0].empty()) {
    log.Warn("invalid forward proxy address port, %s", fwdProxyAddress);
    return false;
  }
  const std::string& host = parts[0];
  const std::string& port = parts[1];
  log.Info("checking swg-agent [%s] reachability from localproxy", fwdProxyAddress);

  std::optional<ssl::context> ctx;
  beast::error_code rootsErr;
  try {
    ctx.emplace(ssl::context::tls_client);
    if (opts.rootCAsPEM.empty()) {
      ctx->set_default_verify_paths(rootsErr);
    } else {
      ctx->add_certificate_authority(asio::buffer(opts.rootCAsPEM), rootsErr);
    }
  } catch (const boost::system::system_error& e) {
    rootsErr = e.code();
  }
  if (rootsErr) {
    log.Error("error creating system certificates pool: %s", rootsErr.message());
    return true;
  }
  ctx->set_verify_mode(ssl::verify_peer);

  Exchange ex(cancel);
  tcp::resolver resolver(ex.io());
  tcp::socket sock(ex.io());
  ssl::stream<tcp::socket&> tls(sock, *ctx);
  tls.set_verify_callback(ssl::host_name_verification(host));
  if (!isIPAddress(host)) SSL_set_tlsext_host_name(tls.native_handle(), host.c_str());
  auto closeConn = [&] {
    beast::error_code ignore;
    sock.close(ignore);
  };

  // Connect and handshake share one deadline.
  bool handshaking = false;
  auto dialErr = step(ex, sock, Clock::now() + opts.swgStepTimeout, [&](auto done) {
    asyncDial(resolver, sock, host, port, [&, done](beast::error_code ec) {
      if (ec) return done(ec);
      handshaking = true;
      tls.async_handshake(ssl::stream_base::client, done);
    });
  });
  if (dialErr) {
    resolver.cancel();
    closeConn();
    if (dialErr.cancelled) return true;
    std::string why = handshaking ? "tls handshake with " + fwdProxyAddress + ": " + dialErr.Message()
                                  : "dial tcp " + fwdProxyAddress + ": " + dialErr.Message();
    log.Error("dial failed while checking swg-agent status, err: %s", why);
    return true;
  }

  std::string target = opts.connectivityHost + ":" + opts.connectPort;
  http::request<http::empty_body> req{http::verb::connect, target, 11};
  req.set(http::field::host, target);
  req.set(http::field::user_agent, kUserAgent);
  auto writeErr = step(ex, sock, Clock::now() + opts.swgStepTimeout, [&](auto done) {
    http::async_write(tls, req, [done](beast::error_code ec, size_t) { done(ec); });
  });
  if (writeErr) {
    closeConn();
    if (!writeErr.cancelled) log.Error("error writing request");
    return true;
  }

  beast::flat_buffer buf(4096);
  http::response_parser<http::empty_body> parser;
  auto readErr = step(ex, sock, Clock::now() + opts.swgStepTimeout, [&](auto done) {
    http::async_read_header(tls, buf, parser, [done](beast::error_code ec, size_t) { done(ec); });
  });
  closeConn();
  if (readErr) {
    if (!readErr.cancelled) log.Error("error getting response: %s", readErr.Message());
    return true;
  }
  const auto& head = parser.get();
  if (head.result_int() == 200) {
    log.Info("swg-agent is reachable");
    return false;
  }
  log.Error("swg-agent status check failed: %s, status code: %d", statusText(head), head.result_int());
  return true;
}

ProbeResult checkForCPortal(textlog::Logger& log, const Options& opts, Cancel* cancel) {
  log.Info("check for captive portal");
  std::string authority = opts.connectivityHost;
  if (isIPAddress(authority) && authority.find(':') != std::string::npos) authority = "[" + authority + "]";
  if (opts.probePort != "80") authority += ":" + opts.probePort;
  std::string url = "http://" + authority + opts.probePath;

  Exchange ex(cancel);
  tcp::resolver resolver(ex.io());
  tcp::socket sock(ex.io());
  http::request<http::empty_body> req{http::verb::get, opts.probePath, 11};
  req.set(http::field::host, authority);
  req.set(http::field::user_agent, kUserAgent);
  beast::flat_buffer buf;
  http::response_parser<http::empty_body> parser;

  // One deadline for the whole exchange; the body is never read.
  auto err = step(ex, sock, Clock::now() + opts.probeTimeout, [&](auto done) {
    asyncDial(resolver, sock, opts.connectivityHost, opts.probePort, [&, done](beast::error_code ec) {
      if (ec) return done(ec);
      http::async_write(sock, req, [&, done](beast::error_code wec, size_t) {
        if (wec) return done(wec);
        http::async_read_header(sock, buf, parser, [done](beast::error_code rec, size_t) { done(rec); });
      });
    });
  });
  resolver.cancel();
  beast::error_code ignore;
  sock.close(ignore);
  if (err) {
    auto e = errors::New("Get \"" + url + "\": " + err.Message());
    if (err.cancelled) return {false, e};
    log.Error("[captive portal] error while reaching captive portal detect URL %s", e.Message());
    return {false, e};
  }
  unsigned code = parser.get().result_int();
  if (code >= 200 && code <= 299) {
    log.Info("[captive portal] network/captive-portal open for connection. Status code: %d\n", code);
    return {false, {}};
  }
  if (code >= 300 && code <= 399) {
    log.Info("[captive portal] captive portal redirect detected. Status code: %d\n", code);
    return {true, {}};
  }
  auto e = errors::New(
      fmt::format("[captive portal] unexpected response from captive portal probe URL: {}", statusText(parser.get())));
  log.Info("%s", e.Message());
  return {false, e};
}

}  // namespace vek::captive_portal
