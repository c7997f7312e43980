#include <sys/resource.h>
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
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include "base/episode/episode.h"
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

using Clock = std::chrono::steady_clock;

Clock::duration ToClock(std::chrono::nanoseconds d) { return std::chrono::duration_cast<Clock::duration>(d); }

// After an error reply the connection reads and drops what the client still
// sends, for at most this long, so that closing it does not reset the reply
// away before the client has read it.
constexpr std::chrono::milliseconds kErrorLinger{1000};

// Accept failures closer together than this are one episode (longer than the
// longest wait between two attempts).
constexpr std::chrono::seconds kAcceptEpisodeGap{2};

// One connection: reads requests one after the other, runs each handler on
// the handler pool and writes its response. Lives on the I/O thread; every
// step catches what it throws and ends the connection.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Listener& l);

  void Run() {
    Guard([&] { NextRequest(); });
  }
  // A request is being read past its header, answered or written.
  bool Busy() const { return phase_ == Phase::kBody || phase_ == Phase::kServing || phase_ == Phase::kWriting; }
  // Waiting on the client: for a request, for the rest of one, or for the
  // close after an error reply.
  bool Waiting() const { return !closed_ && (phase_ == Phase::kHeader || phase_ == Phase::kBody || phase_ == Phase::kLinger); }
  Clock::time_point WaitingSince() const { return since_; }
  // Closes the socket; pending operations end with an error and the
  // connection finishes.
  void Close();

 private:
  enum class Phase { kHeader, kBody, kServing, kWriting, kLinger, kDone };

  template <class F>
  void Guard(F&& f);
  // Completion handler that runs fn (with the bound arguments first) on
  // this session under Guard.
  template <class Fn, class... Bound>
  auto Step(Fn fn, Bound... bound) {
    return [self = shared_from_this(), fn, bound...](auto&&... args) {
      self->Guard([&] { (self.get()->*fn)(bound..., std::forward<decltype(args)>(args)...); });
    };
  }

  void NextRequest();
  void Continue(RequestReader::State state);
  void OnRead(beast::error_code ec, size_t n);
  void Serve();
  void Write();
  void OnWrite(bool keep, beast::error_code ec, size_t);
  void ReplyError(int status);
  void OnErrorWritten(beast::error_code ec, size_t);
  void OnDrained(beast::error_code ec, size_t);
  void Finish();

  beast::tcp_stream stream_;
  RequestReader reader_;
  Request req_;
  Response res_;
  Phase phase_ = Phase::kHeader;
  Clock::time_point since_ = Clock::now();
  bool closed_ = false;
  char drain_[4096];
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
    // A step that throws past its own guard must not end the serving task.
    for (;;) {
      try {
        io_.run();
        break;
      } catch (const std::exception& e) {
        logger::ServerLogger()->Error(context::Background(), "http: unexpected error", {logger::String("error", e.what())});
      } catch (...) {
        logger::ServerLogger()->Error(context::Background(), "http: unexpected error", {logger::String("error", "unknown")});
      }
    }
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

  // A connection's socket was closed (I/O thread).
  void Closed() { --open_; }

 private:
  std::vector<std::shared_ptr<Session>> Sessions() {
    std::vector<std::shared_ptr<Session>> out;
    std::lock_guard lk(mu_);
    for (auto& [_, weak] : sessions_) {
      if (auto s = weak.lock()) out.push_back(std::move(s));
    }
    return out;
  }

  // The connection cap: the configured one, but never more than a quarter
  // of the descriptors the process may hold, so that a flood of connections
  // leaves room for the rest of the service.
  size_t ConnectionCap() const {
    size_t cap = std::max<size_t>(1, opts_.maxConnections);
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
      cap = std::min<size_t>(cap, std::max<rlim_t>(1, rl.rlim_cur / 4));
    }
    return cap;
  }

  // Closes the connection that has waited longest on its client, preferring
  // any other to keep. Returns false when none waits.
  bool EvictOne(const Session* keep) {
    std::shared_ptr<Session> pick;
    bool pickIsKeep = false;
    for (auto& s : Sessions()) {
      if (!s->Waiting()) continue;
      const bool isKeep = s.get() == keep;
      if (!pick || (pickIsKeep && !isKeep) || (!isKeep && s->WaitingSince() < pick->WaitingSince())) {
        pick = s;
        pickIsKeep = isKeep;
      }
    }
    if (!pick) return false;
    pick->Close();
    return true;
  }

  // An accept that failed for want of descriptors or memory. When a
  // connection waits on its client, it is closed and the accept retried at
  // once with the descriptor it freed; otherwise the loop waits a little,
  // longer each time, and accepts again. One log line an episode: failures
  // less than kAcceptEpisodeGap apart belong to the same one.
  void AcceptLater(const beast::error_code& ec) {
    const bool evicted = EvictOne(nullptr);
    if (!evicted) {
      acceptDelay_ = acceptDelay_.count() == 0 ? std::chrono::milliseconds(5)
                                               : std::min(acceptDelay_ * 2, std::chrono::milliseconds(1000));
    }
    if (acceptFailures_.Occur().begins) {
      logger::ServerLogger()->Error(context::Background(), "http: accept error; retrying",
                                    {logger::String("address", Address()), logger::String("error", ec.message())});
    }
    if (evicted) return Accept();
    retry_.expires_after(acceptDelay_);
    retry_.async_wait([this](beast::error_code) {
      if (closing_) {
        PutResult(ErrServerClosed);
        return;
      }
      Accept();
    });
  }

  void Accept() {
    acceptor_.async_accept(io_, [this](beast::error_code ec, tcp::socket socket) {
      if (ec) {
        if (closing_ || ec == asio::error::operation_aborted) {
          PutResult(ErrServerClosed);
          return;
        }
        if (TemporaryAcceptError(ec)) return AcceptLater(ec);
        PutResult(errors::New(fmt::format("accept tcp {}: {}", Address(), ec.message())));
        return;
      }
      acceptDelay_ = {};
      try {
        auto s = std::make_shared<Session>(std::move(socket), *this);
        {
          std::lock_guard lk(mu_);
          sessions_.emplace(s.get(), s);
        }
        ++open_;
        if (open_ > ConnectionCap() && !EvictOne(s.get())) s->Close();
        s->Run();
      } catch (const std::exception& e) {
        // The socket closes with it.
        logger::ServerLogger()->Error(context::Background(), "http: connection not served",
                                      {logger::String("error", e.what())});
      }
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
  // I/O thread only.
  std::chrono::milliseconds acceptDelay_{};
  episode::Episode acceptFailures_{kAcceptEpisodeGap};
  size_t open_ = 0;
  bool closing_ = false;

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

Session::Session(tcp::socket socket, Listener& l) : stream_(std::move(socket)), reader_(l.opts()), l_(l) {}

template <class F>
void Session::Guard(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    logger::ServerLogger()->Error(context::Background(), "http: connection failed", {logger::String("error", e.what())});
    Finish();
  } catch (...) {
    logger::ServerLogger()->Error(context::Background(), "http: connection failed", {logger::String("error", "unknown")});
    Finish();
  }
}

void Session::Close() {
  if (closed_) return;
  closed_ = true;
  beast::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream_.socket().close(ec);
  l_.Closed();
}

void Session::NextRequest() {
  if (l_.closing() || closed_) return Finish();
  reader_.Next();
  phase_ = Phase::kHeader;
  since_ = Clock::now();
  stream_.expires_after(ToClock(l_.opts().readHeaderTimeout));
  Continue(reader_.Parse());
}

void Session::Continue(RequestReader::State state) {
  switch (state) {
    case RequestReader::State::kNeedMore:
      if (phase_ == Phase::kHeader && reader_.HeaderDone()) {
        phase_ = Phase::kBody;
        stream_.expires_after(ToClock(l_.opts().readBodyTimeout));
      }
      stream_.async_read_some(reader_.Prepare(), Step(&Session::OnRead));
      return;
    case RequestReader::State::kDone:
      stream_.expires_never();
      req_ = reader_.Release();
      return Serve();
    case RequestReader::State::kFailed:
      if (reader_.FailureStatus() == 0) return Finish();
      // Anyone can send these.
      logger::PerEpisode(logger::ServerLogger())
          .Debug(context::Background(), "http: bad request",
                 {logger::Int("status code", reader_.FailureStatus()), logger::String("error", reader_.Failure())});
      return ReplyError(reader_.FailureStatus());
  }
}

void Session::OnRead(beast::error_code ec, size_t n) {
  if (ec == beast::error::timeout || ec == asio::error::operation_aborted || closed_) return Finish();
  if (ec == asio::error::eof) return Continue(reader_.End());
  if (ec) return Finish();
  Continue(reader_.Commit(n));
}

void Session::Serve() {
  phase_ = Phase::kServing;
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
      self->Guard([&] {
        if (!ok) return self->Finish();
        self->Write();
      });
    });
  });
}

void Session::Write() {
  if (closed_) return Finish();
  phase_ = Phase::kWriting;
  const bool keep = req_.keep_alive() && !l_.closing();
  res_.keep_alive(keep);
  res_.set(http::field::date, httpdate::Format());
  res_.prepare_payload();
  if (req_.method() == http::verb::head) res_.body().clear();
  stream_.expires_after(ToClock(l_.opts().writeTimeout));
  http::async_write(stream_, res_, Step(&Session::OnWrite, keep));
}

void Session::OnWrite(bool keep, beast::error_code ec, size_t) {
  if (ec) {
    // Any client can bring this about, by closing its end early.
    if (ec != beast::error::timeout && ec != asio::error::operation_aborted) {
      logger::PerEpisode(logger::ServerLogger())
          .Error(context::Background(), "failed to write response",
                 {logger::String("content_type", std::string(res_[http::field::content_type])),
                  logger::String("error", ec.message())});
    }
    return Finish();
  }
  if (!keep) return Finish();
  NextRequest();
}

// Answers a request that could not be read ("400 Bad Request" and the
// like) and closes the connection.
void Session::ReplyError(int status) {
  phase_ = Phase::kWriting;
  res_ = Response(static_cast<http::status>(status), 11);
  res_.set(http::field::content_type, "text/plain; charset=utf-8");
  res_.set(http::field::date, httpdate::Format());
  res_.keep_alive(false);
  auto reason = http::obsolete_reason(res_.result());
  res_.body() = fmt::format("{} {}", status, std::string_view(reason.data(), reason.size()));
  res_.prepare_payload();
  stream_.expires_after(ToClock(l_.opts().writeTimeout));
  http::async_write(stream_, res_, Step(&Session::OnErrorWritten));
}

void Session::OnErrorWritten(beast::error_code ec, size_t) {
  if (ec || closed_) return Finish();
  phase_ = Phase::kLinger;
  since_ = Clock::now();
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream_.expires_after(std::min(ToClock(kErrorLinger), ToClock(l_.opts().readHeaderTimeout)));
  stream_.async_read_some(asio::buffer(drain_), Step(&Session::OnDrained));
}

void Session::OnDrained(beast::error_code ec, size_t) {
  if (ec || closed_) return Finish();
  stream_.async_read_some(asio::buffer(drain_), Step(&Session::OnDrained));
}

void Session::Finish() {
  if (phase_ == Phase::kDone) return;
  phase_ = Phase::kDone;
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
