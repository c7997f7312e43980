#include <time.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include "base/httpdate/httpdate.h"
#include "cmd/vek-admind/api/api.h"
#include "cmd/vek-admind/logger/logger.h"

namespace vek::api {

const errors::Error ErrServerClosed = errors::New("http: Server closed");

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;


// Accept failures that pass (descriptor or memory shortage, a connection
// reset before it was taken): the loop waits a little and accepts again.
bool TemporaryAcceptError(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec == asio::error::interrupted ||
         ec.value() == ENFILE;
}

class Listener;

// One connection: reads requests one after the other, runs each handler on
// the handler pool and writes its response. Lives on the I/O thread.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Listener& l) : stream_(std::move(socket)), l_(l) {}

  void Run() { ReadHeader(); }
  bool Busy() const { return busy_; }
  void Close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

 private:
  void ReadHeader();
  void OnHeader(beast::error_code ec, size_t);
  void OnBody(beast::error_code ec, size_t);
  void Serve();
  void Write();
  void OnWrite(bool keep, beast::error_code ec, size_t);
  void Finish();

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Request req_;
  Response res_;
  bool busy_ = false;
  Listener& l_;
};

// One attempt: the listening socket, its connections, the I/O thread's
// context and the handler pool.
class Listener {
 public:
  Listener(const ServerOptions& opts, const ServeMux& mux)
      : opts_(opts), mux_(mux), acceptor_(io_), retry_(io_), pool_(std::max(1, opts.handlerThreads)) {}

  ~Listener() { pool_.join(); }

  std::string Address() const { return fmt::format("{}:{}", opts_.address, opts_.port); }

  // The serving task: listens, then accepts and serves until the listener
  // is closed and every connection has ended.
  void Serve() {
    beast::error_code ec;
    auto addr = asio::ip::make_address(opts_.address, ec);
    tcp::endpoint ep(addr, opts_.port);
    const char* op = "listen";
    if (!ec) acceptor_.open(ep.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) {
      acceptor_.bind(ep, ec);
      if (ec) op = "bind";
    }
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      PutResult(errors::New(fmt::format("listen tcp {}: {}: {}", Address(), op, ec.message())));
      MarkStopped();
      return;
    }
    Accept();
    io_.run();
    MarkStopped();
  }

  // Waits for the serving task's result or for ctx to end; nullopt when ctx
  // ended first.
  std::optional<errors::Error> WaitResult(const context::Context& ctx) {
    auto reg = ctx.OnDone([this] {
      std::lock_guard lk(mu_);
      ctxDone_ = true;
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return result_.has_value() || ctxDone_; });
    return result_;
  }

  errors::Error LastResult() {
    std::lock_guard lk(mu_);
    return result_.value_or(errors::Error());
  }

  // Stops accepting and closes idle connections; busy ones close after
  // their response.
  void BeginShutdown() {
    asio::post(io_, [this] {
      closing_ = true;
      beast::error_code ec;
      acceptor_.close(ec);
      retry_.cancel();
      for (auto& s : Sessions()) {
        if (!s->Busy()) s->Close();
      }
      std::lock_guard lk(mu_);
      shutdownStarted_ = true;
      cv_.notify_all();
    });
  }

  // Closes every connection, busy or not.
  void ForceClose() {
    BeginShutdown();
    asio::post(io_, [this] {
      for (auto& s : Sessions()) s->Close();
    });
  }

  // Waits until the shutdown has begun and no connection is left, or until
  // ctx ends; true when done.
  bool WaitClosed(const context::Context& ctx) {
    auto reg = ctx.OnDone([this] {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return stopped_ || (shutdownStarted_ && sessions_.empty()) || ctx.Done(); });
    return stopped_ || (shutdownStarted_ && sessions_.empty());
  }

  const ServerOptions& opts() const { return opts_; }
  const ServeMux& mux() const { return mux_; }
  bool closing() const { return closing_; }
  asio::io_context& io() { return io_; }
  asio::thread_pool& pool() { return pool_; }

  void Remove(Session* s) {
    std::lock_guard lk(mu_);
    sessions_.erase(s);
    cv_.notify_all();
  }

 private:
  std::vector<std::shared_ptr<Session>> Sessions() {
    std::vector<std::shared_ptr<Session>> out;
    std::lock_guard lk(mu_);
    for (auto& [_, weak] : sessions_) {
      if (auto s = weak.lock()) out.push_back(std::move(s));
    }
    return out;
  }

  void Accept() {
    acceptor_.async_accept(io_, [this](beast::error_code ec, tcp::socket socket) {
      if (ec) {
        if (closing_ || ec == asio::error::operation_aborted) {
          PutResult(ErrServerClosed);
          return;
        }
        if (TemporaryAcceptError(ec)) {
          acceptDelay_ = acceptDelay_.count() == 0 ? std::chrono::milliseconds(5)
                                                   : std::min(acceptDelay_ * 2, std::chrono::milliseconds(1000));
          retry_.expires_after(acceptDelay_);
          retry_.async_wait([this](beast::error_code) {
            if (closing_) {
              PutResult(ErrServerClosed);
              return;
            }
            Accept();
          });
          return;
        }
        PutResult(errors::New(fmt::format("accept tcp {}: {}", Address(), ec.message())));
        return;
      }
      acceptDelay_ = {};
      auto s = std::make_shared<Session>(std::move(socket), *this);
      {
        std::lock_guard lk(mu_);
        sessions_.emplace(s.get(), s);
      }
      s->Run();
      Accept();
    });
  }

  void PutResult(errors::Error err) {
    std::lock_guard lk(mu_);
    if (!result_) result_ = std::move(err);
    cv_.notify_all();
  }

  void MarkStopped() {
    std::lock_guard lk(mu_);
    stopped_ = true;
    cv_.notify_all();
  }

  const ServerOptions& opts_;
  const ServeMux& mux_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  asio::steady_timer retry_;
  std::chrono::milliseconds acceptDelay_{};
  bool closing_ = false;  // I/O thread only

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<errors::Error> result_;
  bool ctxDone_ = false;
  bool shutdownStarted_ = false;
  bool stopped_ = false;
  std::map<Session*, std::weak_ptr<Session>> sessions_;

  // Declared last: joined first, while the I/O context still exists.
  asio::thread_pool pool_;
};

void Session::ReadHeader() {
  if (l_.closing()) return Finish();
  parser_.emplace();
  parser_->header_limit(static_cast<uint32_t>(std::min<size_t>(l_.opts().maxHeaderBytes, UINT32_MAX)));
  parser_->body_limit(l_.opts().maxBodyBytes);
  stream_.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(l_.opts().readHeaderTimeout));
  http::async_read_header(stream_, buffer_, *parser_, beast::bind_front_handler(&Session::OnHeader, shared_from_this()));
}

void Session::OnHeader(beast::error_code ec, size_t) {
  if (ec) return Finish();
  busy_ = true;
  stream_.expires_never();
  if (parser_->is_done()) return OnBody({}, 0);
  http::async_read(stream_, buffer_, *parser_, beast::bind_front_handler(&Session::OnBody, shared_from_this()));
}

void Session::OnBody(beast::error_code ec, size_t) {
  if (ec) return Finish();
  req_ = parser_->release();
  parser_.reset();
  Serve();
}

void Session::Serve() {
  asio::post(l_.pool(), [self = shared_from_this(), work = asio::make_work_guard(l_.io())] {
    self->res_ = Response();
    self->res_.result(http::status::ok);
    self->res_.version(self->req_.version());
    bool ok = true;
    try {
      self->l_.mux().ServeHTTP(context::Background(), self->req_, self->res_);
    } catch (const std::exception& e) {
      ok = false;
      logger::ServerLogger()->Error(context::Background(), "http: panic serving",
                                    {logger::String("path", TargetPath(TargetOf(self->req_))), logger::String("panic", e.what())});
    } catch (...) {
      ok = false;
      logger::ServerLogger()->Error(context::Background(), "http: panic serving",
                                    {logger::String("path", TargetPath(TargetOf(self->req_))), logger::String("panic", "unknown")});
    }
    asio::post(self->l_.io(), [self, ok] {
      if (!ok) return self->Finish();
      self->Write();
    });
  });
}

void Session::Write() {
  const bool keep = req_.keep_alive() && !l_.closing();
  res_.keep_alive(keep);
  res_.set(http::field::date, httpdate::Format());
  res_.prepare_payload();
  if (req_.method() == http::verb::head) res_.body().clear();
  http::async_write(stream_, res_, beast::bind_front_handler(&Session::OnWrite, shared_from_this(), keep));
}

void Session::OnWrite(bool keep, beast::error_code ec, size_t) {
  if (ec) {
    logger::ServerLogger()->Error(context::Background(), "failed to write response",
                                  {logger::String("content_type", std::string(res_[http::field::content_type])),
                                   logger::String("error", ec.message())});
    return Finish();
  }
  busy_ = false;
  if (!keep) return Finish();
  ReadHeader();
}

void Session::Finish() {
  busy_ = false;
  Close();
  l_.Remove(this);
}

class server final : public Server {
 public:
  server(ServerOptions opts, ServeMux mux) : opts_(std::move(opts)), mux_(std::move(mux)) {}

  errors::Error Start(const context::Context& ctx) override {
    auto delay = opts_.firstRetryDelay;
    const std::string address = fmt::format("{}:{}", opts_.address, opts_.port);
    for (;;) {
      logger::ServerLogger()->Info(ctx, "starting HTTP server", {logger::String("address", address)});
      auto err = attempt(ctx);
      if (!err) return {};
      if (ctx.Done()) return errors::Errorf("server start context error: {}", ctx.Err());
      logger::ServerLogger()->Error(ctx, "error starting HTTP server", {logger::Error(err)});
      logger::ServerLogger()->Warn(ctx, "retrying", {logger::Duration("delay", delay)});
      // The wait ends with the context, so that a stopped service does not
      // listen again after it was told to stop.
      if (ctx.WaitFor(std::chrono::duration_cast<context::Clock::duration>(delay))) {
        return errors::Errorf("server start context error: {}", ctx.Err());
      }
      delay = std::min(delay * 2, opts_.maxRetryDelay);
    }
  }

 private:
  errors::Error attempt(const context::Context& ctx) {
    Listener l(opts_, mux_);
    std::thread serving([&l] { l.Serve(); });
    struct Joiner {
      std::thread& t;
      ~Joiner() { t.join(); }
    } joiner{serving};

    auto result = l.WaitResult(ctx);
    if (result) {
      l.ForceClose();
      if (result->Is(ErrServerClosed)) return {};
      return errors::Errorf("http server failed: {}", *result);
    }
    l.BeginShutdown();
    auto [shutdownCtx, cancel] = context::WithTimeout(
        context::Background(), std::chrono::duration_cast<context::Clock::duration>(opts_.shutdownTimeout));
    bool closed = l.WaitClosed(shutdownCtx);
    auto shutdownErr = shutdownCtx.Err();
    cancel();
    if (!closed) {
      l.ForceClose();
      return errors::Errorf("http shutdown failed: {}", shutdownErr ? shutdownErr : context::DeadlineExceeded);
    }
    auto r = l.LastResult();
    if (!r || r.Is(ErrServerClosed)) return {};
    return r;
  }

  ServerOptions opts_;
  ServeMux mux_;
};

}  // namespace

std::unique_ptr<Server> NewServer(ServerOptions opts, ServeMux mux) {
  return std::make_unique<server>(std::move(opts), std::move(mux));
}

}  // namespace vek::api
