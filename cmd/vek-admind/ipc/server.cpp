#include "cmd/vek-admind/ipc/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/filepath/filepath.h"
#include "base/fileutil/fileutil.h"
#include "cmd/vek-admind/ctxutil/ctxutil.h"
#include "cmd/vek-admind/ipc/peercheck.h"
#include "cmd/vek-admind/logger/logger.h"

namespace vek::ipc {

namespace {

const char peerUIDKey = 0;

HandlerResponse Recover(const Handler& h, const context::Context& ctx, const Request& req) {
  std::string panic;
  try {
    return h(ctx, req);
  } catch (const std::exception& e) {
    panic = e.what();
  } catch (...) {
    panic = "unknown exception";
  }
  logger::ServerLogger()->Error(ctx, "panic recovered", {logger::String("panic", panic), logger::Stack("stack")});
  return ErrorResponse("internal server error");
}

// Starts fn on a detached thread; false (after a log line) when the system
// has no thread to give, which must never end the process.
bool spawn(const context::Context& ctx, const char* what, std::function<void()> fn) {
  try {
    std::thread(std::move(fn)).detach();
    return true;
  } catch (const std::system_error& e) {
    logger::ServerLogger()->Error(ctx, what, {logger::String("error", e.what())});
    return false;
  }
}

// Runs jobs on at most `workers` threads, each started when a job finds no
// idle one, with at most `queue` jobs waiting.
class requestPool {
 public:
  requestPool(size_t workers, size_t queue) : max_workers_(std::max<size_t>(workers, 1)), max_queue_(queue) {}
  ~requestPool() { Stop(); }

  // False when the job can neither run nor wait: every worker busy and the
  // queue full, no worker could be started at all, or the pool stopped.
  bool TrySubmit(std::function<void()> job) {
    std::lock_guard lock(mu_);
    if (stopped_) return false;
    if (jobs_.size() >= max_queue_ + idle_) return false;
    if (jobs_.size() + 1 > idle_ && threads_.size() < max_workers_) {
      try {
        threads_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        // Out of threads: the job waits for a running worker, if any.
        if (threads_.empty()) return false;
      }
    }
    jobs_.push_back(std::move(job));
    cv_.notify_one();
    return true;
  }

  // Lets the workers run what waits, then waits for them.
  void Stop() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      threads.swap(threads_);
    }
    cv_.notify_all();
    for (auto& t : threads) t.join();
  }

 private:
  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lock, [&] { return !jobs_.empty() || stopped_; });
      --idle_;
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
    }
  }

  const size_t max_workers_;
  const size_t max_queue_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopped_ = false;
};

// Opens the socket file that an application named for the dial-back and
// checks the opened object itself: not a link (the last component is not
// followed), a socket, owned by uid, and none of this system's own sockets,
// which live in the service's socket directory: this server's (ownName) and
// those of the session utility and the updater (kSystemSocketPrefix). The
// dial then goes through the opened object, so the file checked is the file
// dialled. refused tells a refusal from a path that cannot be opened (a
// failed dial).
Result<Fd> openInstanceSocket(const std::string& path, uid_t uid, const std::string& ownDir,
                              const std::string& ownName, bool& refused) {
  refused = true;
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.empty() || base == "." || base == "..") return Fail(errors::New("not a socket"));
  auto unopened = [&](const char* op, const std::string& name) {
    refused = false;
    return Fail(errors::Errorf("failed to dial unix socket: {}", fileutil::SysError(op, name, errno)));
  };
  Fd dfd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dfd) return unopened("open", dir);
  Fd fd(::openat(dfd.get(), base.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return unopened("open", path);
  struct stat st {}, ds {}, own {};
  if (::fstat(fd.get(), &st) != 0 || ::fstat(dfd.get(), &ds) != 0) return unopened("fstat", path);
  if (S_ISLNK(st.st_mode)) return Fail(errors::New("a symbolic link"));
  if (!S_ISSOCK(st.st_mode)) return Fail(errors::New("not a socket"));
  if ((base == ownName || base.starts_with(kSystemSocketPrefix)) && ::stat(ownDir.c_str(), &own) == 0 &&
      own.st_dev == ds.st_dev && own.st_ino == ds.st_ino)
    return Fail(errors::New("a socket of this system's own"));
  if (st.st_uid != uid) return Fail(errors::New(fmt::format("owned by uid {}", st.st_uid)));
  return fd;
}

// Out of descriptors or memory: conditions that last, so the accept loop
// pauses instead of spinning on them.
bool ResourceShortage(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

class server final : public Server, public std::enable_shared_from_this<server> {
 public:
  server(Config config, std::shared_ptr<state::PingState> ping, std::shared_ptr<system::Service> platform,
         ServerOptions options)
      : config_(std::move(config)),
        pingState_(std::move(ping)),
        systemService_(std::move(platform)),
        options_(std::move(options)),
        pool_(options_.request_workers, options_.request_queue) {}

  void Broadcast(const context::Context& ctx, const std::string& event, const json::Value& message) override;
  void RegisterHandler(const InstanceEvent& name, Handler handler) override;
  errors::Error Send(const context::Context& ctx, const std::string& id, const std::string& event,
                     const json::Value& message) override;
  errors::Error Start(const context::Context& ctx) override;

 private:
  void accepted(const context::Context& ctx, Fd fd);
  // Checks the waiting connections of uid's user in turn and serves those
  // that pass, until none waits.
  void checkPeers(const context::Context& ctx, uid_t uid);
  void serveAdmin(const context::Context& ctx, Fd fd, uid_t uid);
  void dialBack(const context::Context& ctx, const std::string& rawPath, uid_t uid);
  void handle(const context::Context& ctx, const std::shared_ptr<Client>& c, uid_t uid, const Request& req);
  ClientOptions clientOptions(const context::Context& ctx) const;

  const Config config_;
  std::shared_mutex mu_;
  std::map<InstanceEvent, Handler> handlers_;
  std::map<std::string, std::shared_ptr<Client>> clients_;
  const std::shared_ptr<state::PingState> pingState_;
  const std::shared_ptr<system::Service> systemService_;
  const ServerOptions options_;
  std::atomic<bool> refusing_{false};
  // Accepted connections whose peer waits for its check or is being
  // checked, by the peer's user.
  struct userChecks {
    std::deque<std::pair<Fd, PeerCred>> waiting;
    size_t running = 0;
  };
  std::mutex checksMu_;
  std::condition_variable checksEnded_;  // checks_ became empty
  std::map<uid_t, userChecks> checks_;
  size_t checksWaiting_ = 0;
  // Last, so that its workers have stopped before anything they use goes.
  requestPool pool_;
};

errors::Error server::Start(const context::Context& ctx) {
  auto log = logger::ServerLogger();
  const std::string path = config_.Address(*systemService_);
  if (auto err = fileutil::MkdirAll(filepath::Dir(path), 0755)) return errors::Errorf("create socket dir: {}", err);
  if (::remove(path.c_str()) != 0 && errno != ENOENT)
    return errors::Errorf("remove stale socket: {}", fileutil::SysError("remove", path, errno));
  auto listener = ListenIPC(path);
  if (!listener) return errors::Errorf("error listening to addr {}: {}", path, listener.error());
  if (auto err = PreparePeerCheck(listener->get())) return errors::Errorf("error listening to addr {}: {}", path, err);
  int flags = ::fcntl(listener->get(), F_GETFL);
  if (flags < 0 || ::fcntl(listener->get(), F_SETFL, flags | O_NONBLOCK) != 0)
    return errors::Errorf("error listening to addr {}: {}", path, fileutil::SysError("fcntl", path, errno));

  // The end of ctx wakes the accepting loop, which then closes the listener.
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return errors::Errorf("error listening to addr {}: {}", path, fileutil::SysError("eventfd", path, errno));
  auto reg = ctx.OnDone([fd = wake.get()] {
    uint64_t one = 1;
    (void)!::write(fd, &one, sizeof(one));
  });

  if (::chmod(path.c_str(), 0666) != 0)
    return errors::Errorf("chmod socket: {}", fileutil::SysError("chmod", path, errno));
  log->Info(ctx, "IPC server started at", {logger::String("address", path)});

  // Once serving ends, requests already taken still get their replies.
  struct StopPool {
    requestPool& pool;
    ~StopPool() { pool.Stop(); }
  } stopPool{pool_};
  // Nor does the server return while a check runs: the checks give up at
  // their next step once ctx has ended, and those still waiting are closed.
  struct WaitForChecks {
    server& s;
    ~WaitForChecks() {
      std::unique_lock lock(s.checksMu_);
      s.checksEnded_.wait(lock, [&] { return s.checks_.empty(); });
    }
  } waitForChecks{*this};
  // While descriptors or memory are short, accept fails until some are
  // freed: one log line for the whole episode and growing pauses.
  std::chrono::milliseconds backoff{0};
  for (;;) {
    pollfd fds[2] = {{listener->get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (ctx.Done()) return {};
    if (n < 0) {
      if (errno != EINTR) log->Error(ctx, "accept error", {logger::Error(fileutil::SysError("poll", path, errno))});
      continue;
    }
    if ((fds[0].revents & POLLIN) == 0) continue;
    int fd = ::accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (ctx.Done()) return {};
      if (err == EINTR || err == EAGAIN || err == ECONNABORTED) continue;
      if (ResourceShortage(err)) {
        if (backoff.count() == 0) {
          log->Error(ctx, "accept error", {logger::Error(fileutil::SysError("accept", path, err))});
          backoff = options_.accept_backoff_min;
        } else {
          backoff = std::min(backoff * 2, options_.accept_backoff_max);
        }
        if (ctx.WaitFor(backoff)) return {};
        continue;
      }
      log->Error(ctx, "accept error", {logger::Error(fileutil::SysError("accept", path, err))});
      if (ctx.WaitFor(std::chrono::milliseconds(50))) return {};
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    accepted(ctx, Fd(fd));
  }
}

void server::accepted(const context::Context& ctx, Fd fd) {
  // Every local user may connect: what the connections bring about before
  // the peer passed its check is logged once an episode.
  auto log = logger::PerEpisode(logger::ServerLogger());
  auto cred = PeerCredentials(fd.get());
  if (!cred) {
    log.Error(ctx, "unable to read IPC peer credentials", {logger::Error(cred.error())});
    return;
  }
  // The check reads what the kernel keeps of the peer's processes, which
  // takes as long as the peer's user makes it take: connections are checked
  // on threads of their own, a few of one user's at a time, the others of
  // that user waiting in turn.
  const uid_t uid = cred->uid;
  {
    std::lock_guard lock(checksMu_);
    userChecks& mine = checks_[uid];
    if (mine.waiting.size() >= kMaxPeerChecksWaitingPerUser || checksWaiting_ >= kMaxPeerChecksWaiting) {
      if (mine.waiting.empty() && mine.running == 0) checks_.erase(uid);
      log.Error(ctx, "refused IPC connection: too many connections waiting for their check",
                {logger::Int("pid", cred->pid), logger::Int("uid", uid)});
      return;
    }
    mine.waiting.emplace_back(std::move(fd), *cred);
    ++checksWaiting_;
    if (mine.running >= kMaxPeerChecksPerUser) return;
    ++mine.running;
  }
  if (spawn(ctx, "unable to serve IPC connection", [self = shared_from_this(), ctx, uid] { self->checkPeers(ctx, uid); }))
    return;
  // No thread: what no other thread of the user's checks is closed.
  std::lock_guard lock(checksMu_);
  auto it = checks_.find(uid);
  if (--it->second.running > 0) return;
  checksWaiting_ -= it->second.waiting.size();
  checks_.erase(it);
  checksEnded_.notify_all();
}

void server::checkPeers(const context::Context& ctx, uid_t uid) {
  for (;;) {
    Fd fd;
    PeerCred cred{};
    {
      std::lock_guard lock(checksMu_);
      auto it = checks_.find(uid);
      userChecks& mine = it->second;
      if (ctx.Done()) {
        checksWaiting_ -= mine.waiting.size();
        mine.waiting.clear();
      }
      if (mine.waiting.empty()) {
        if (--mine.running == 0) {
          checks_.erase(it);
          checksEnded_.notify_all();
        }
        return;
      }
      fd = std::move(mine.waiting.front().first);
      cred = mine.waiting.front().second;
      mine.waiting.pop_front();
      --checksWaiting_;
    }
    auto peer = CheckPeer(fd.get(), {options_.desktop_app_path, options_.dial_timeout, [&ctx] { return ctx.Done(); }});
    auto guarded = peer ? GuardConnection(std::move(fd), *peer, options_.write_timeout) : Result<Fd>(Fail(peer.error()));
    if (!guarded) {
      logger::PerEpisode(logger::ServerLogger())
          .Error(ctx, "refused IPC connection from a process that is not the desktop application",
                 {logger::Int("pid", cred.pid), logger::Int("uid", cred.uid), logger::Error(guarded.error())});
      continue;
    }
    // The descriptor is shared so that it is closed whether or not the
    // thread could be started.
    auto conn = std::make_shared<Fd>(std::move(*guarded));
    spawn(ctx, "unable to serve IPC connection", [self = shared_from_this(), ctx, conn, uid] {
      self->serveAdmin(ctx, std::move(*conn), uid);
    });
  }
}

void server::serveAdmin(const context::Context& ctx, Fd fd, uid_t uid) {
  auto log = logger::ServerLogger();
  auto made = NewClient(std::move(fd), clientOptions(ctx));
  if (!made) {
    log->Error(ctx, "unable to serve IPC connection", {logger::Error(made.error())});
    return;
  }
  std::shared_ptr<Client> admin = std::move(*made);
  // Refused requests are logged once an episode: one connection can send
  // them by the thousand.
  auto refusal = logger::PerEpisode(log);
  auto requests = admin->Reader(ctx);
  while (auto req = requests->Next()) {
    if (req->type != kAdminConnect) {
      refusal.Error(ctx, "unknown admin event", {logger::String("event", req->type)});
      continue;
    }
    std::string path;
    errors::Error err = req->data ? json::FromValue(*req->data, path) : errors::New("unexpected end of JSON input");
    if (err || path.empty()) {
      refusal.Error(ctx, "invalid instance path", {logger::Error(err)});
      continue;
    }
    auto slot = TakeInstanceSlot();
    if (!slot) {
      refusal.Error(ctx, "too many instance connections", {logger::String("address", path)});
      continue;
    }
    if (admin->Write({std::string(kAdminConnect), "ok", nullptr})) {
      (void)admin->Close();
      return;
    }
    spawn(ctx, "dial failed", [self = shared_from_this(), ctx, path, uid, slot] { self->dialBack(ctx, path, uid); });
  }
  (void)admin->Close();
}

void server::dialBack(const context::Context& ctx, const std::string& rawPath, uid_t uid) {
  auto log = logger::ServerLogger();
  // Until the instance passed its checks, the path is the admin
  // connection's word only: logged once an episode.
  auto refusal = logger::PerEpisode(log);
  const std::string path = ResolveIPCAddress(rawPath, *systemService_);
  bool refused = false;
  auto target = openInstanceSocket(path, uid, config_.SocketDir, config_.AppSpace + config_.ID, refused);
  if (!target && !refused) {
    refusal.Error(ctx, "dial failed", {logger::Error(target.error())});
    return;
  }
  if (!target) {
    refusal.Error(ctx, "refused instance socket",
                  {logger::String("address", path), logger::Int("peer_uid", uid), logger::Error(target.error())});
    return;
  }
  auto fd = DialIPC(fmt::format("/proc/self/fd/{}", target->get()), options_.dial_timeout);
  target->reset();
  if (!fd) {
    refusal.Error(ctx, "dial failed", {logger::Error(fd.error())});
    return;
  }
  // The listening process's user must be the application's too.
  auto cred = PeerCredentials(fd->get());
  if (!cred || cred->uid != uid) {
    refusal.Error(ctx, "refused instance socket that does not belong to the application's user",
                  {logger::String("address", path), logger::Int("uid", cred ? int64_t{cred->uid} : -1),
                   logger::Int("peer_uid", uid), logger::Error(cred ? errors::Error() : cred.error())});
    return;
  }
  auto peer = CheckPeer(fd->get(), {options_.desktop_app_path, options_.dial_timeout, [&ctx] { return ctx.Done(); }});
  auto guarded = peer ? GuardConnection(std::move(*fd), *peer, options_.write_timeout) : Result<Fd>(Fail(peer.error()));
  if (!guarded) {
    refusal.Error(ctx, "refused instance socket of a process that is not the desktop application",
                  {logger::String("address", path), logger::Int("pid", cred->pid), logger::Error(guarded.error())});
    return;
  }
  auto made = NewClient(std::move(*guarded), clientOptions(ctx));
  if (!made) {
    log->Error(ctx, "dial failed", {logger::Error(made.error())});
    return;
  }
  std::shared_ptr<Client> c = std::move(*made);
  const std::string id = c->ID();
  {
    std::unique_lock lock(mu_);
    clients_[id] = c;
  }
  struct Leave {
    server* s;
    const std::shared_ptr<Client>& c;
    ~Leave() {
      {
        std::unique_lock lock(s->mu_);
        s->clients_.erase(c->ID());
      }
      (void)c->Close();
    }
  } leave{this, c};

  log->Info(ctx, "instance connected", {logger::String("client_id", id)});
  if (c->Write({std::string(kAppInstanceConnect), "ok", nullptr})) return;
  if (pingState_) pingState_->MarkPing();
  auto requests = c->Reader(ctx);
  while (auto req = requests->Next()) {
    std::string type = req->type;
    // The pool ends before the server does (it is the server's last
    // member), so the job need not keep the server alive.
    if (pool_.TrySubmit([this, ctx, c, uid, req = std::move(*req)] { handle(ctx, c, uid, req); })) {
      refusing_.store(false, std::memory_order_relaxed);
      continue;
    }
    // One log line for a whole run of refusals.
    if (!refusing_.exchange(true, std::memory_order_relaxed))
      log->Warn(ctx, "ipc requests refused: every worker busy and the queue full", {logger::String("event", type)});
    (void)c->Write({type, ErrorResponse(std::string(kServerBusy)).data, nullptr});
  }
}

ClientOptions server::clientOptions(const context::Context& ctx) const {
  ClientOptions o;
  o.write_timeout = options_.write_timeout;
  o.max_queued_bytes = options_.max_queued_bytes;
  o.on_send_failure = [ctx](const std::string& id, const std::string& type, const errors::Error& err) {
    logger::ServerLogger()->Error(ctx, "error sending response to client",
                                  {logger::String("event", type), logger::String("client_id", id), logger::Error(err)});
  };
  return o;
}

void server::handle(const context::Context& ctx, const std::shared_ptr<Client>& c, uid_t uid, const Request& req) {
  auto log = logger::ServerLogger();
  context::Context rctx = WithPeerUID(ctxutil::WithIPCClientID(ctx, c->ID()), uid);
  Handler h;
  {
    std::shared_lock lock(mu_);
    if (auto it = handlers_.find(req.type); it != handlers_.end()) h = it->second;
  }
  if (!h) {
    log->Info(rctx, "received unsupported event", {logger::String("event", req.type)});
    (void)c->Write({req.type, ErrorResponse("unsupported event type").data, nullptr});
    return;
  }
  HandlerResponse res = h(rctx, req);
  if (auto err = c->Write({req.type, std::move(res.data), nullptr}))
    log->Error(rctx, "send failed", {logger::Error(err)});
}

void server::RegisterHandler(const InstanceEvent& name, Handler handler) {
  // Layers, outermost first: request id, logging, recovery.
  Handler wrapped = [h = std::move(handler)](const context::Context& ctx, const Request& req) {
    context::Context c = ctx;
    if (ctxutil::GetRequestID(c).empty()) c = ctxutil::WithRequestID(c, ctxutil::GenerateRequestID());
    auto log = logger::ServerLogger();
    log->Info(c, "ipc request started", {logger::String("type", req.type)});
    auto start = std::chrono::steady_clock::now();
    HandlerResponse res = Recover(h, c, req);
    log->Info(
        c, "ipc request completed",
        {logger::String("type", req.type), logger::Duration("duration", std::chrono::steady_clock::now() - start)});
    return res;
  };
  std::unique_lock lock(mu_);
  handlers_[name] = std::move(wrapped);
}

void server::Broadcast(const context::Context& ctx, const std::string& event, const json::Value& message) {
  std::vector<std::shared_ptr<Client>> targets;
  {
    std::shared_lock lock(mu_);
    targets.reserve(clients_.size());
    for (const auto& [id, c] : clients_) targets.push_back(c);
  }
  for (const auto& c : targets) {
    if (auto err = c->Write({event, message, nullptr})) {
      logger::ServerLogger()->Error(
          ctx, "error sending response to client",
          {logger::String("event", event), logger::String("client_id", c->ID()), logger::Error(err)});
    }
  }
}

errors::Error server::Send(const context::Context& ctx, const std::string& id, const std::string& event,
                           const json::Value& message) {
  std::shared_ptr<Client> c;
  {
    std::shared_lock lock(mu_);
    if (auto it = clients_.find(id); it != clients_.end()) c = it->second;
  }
  if (!c) return errors::New("client not found");
  if (auto err = c->Write({event, message, nullptr})) {
    logger::ServerLogger()->Error(
        ctx, "error sending response to client",
        {logger::String("event", event), logger::String("client_id", id), logger::Error(err)});
    return errors::Errorf("write to client failed: {}", err);
  }
  return {};
}

}  // namespace

std::shared_ptr<Server> NewServer(Config config, std::shared_ptr<state::PingState> ping,
                                  std::shared_ptr<system::Service> platform, ServerOptions options) {
  return std::make_shared<server>(std::move(config), std::move(ping), std::move(platform), std::move(options));
}

context::Context WithPeerUID(const context::Context& ctx, uid_t uid) {
  return context::WithValue(ctx, &peerUIDKey, std::to_string(uid));
}

std::optional<uid_t> PeerUID(const context::Context& ctx) {
  const std::string* v = ctx.Value(&peerUIDKey);
  if (v == nullptr) return std::nullopt;
  uid_t uid = 0;
  auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), uid);
  if (ec != std::errc() || p != v->data() + v->size()) return std::nullopt;
  return uid;
}

}  // namespace vek::ipc
