// The serving loop of the updater's socket: one thread accepts, reads and
// writes every connection; complete lines go to threads that handle the
// lines of one connection in order.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <vector>

#include "base/episode/episode.h"
#include "base/io/descriptors.h"
#include "base/textlog/textlog.h"
#include "cmd/korvath-vek-updater/methods.h"
#include "cmd/korvath-vek-updater/rpc.h"

namespace vek::updater {

namespace {

using Clock = std::chrono::steady_clock;

// One connection: its read buffer and the replies its peer has not taken
// yet. Whoever handles its lines (a line thread, or serve's thread when none
// could be started) owns it meanwhile; serve's thread owns it the rest of
// the time.
struct conn {
  conn(int fd, uid_t uid) : fd(fd), uid(uid) {}
  int fd;
  uid_t uid;
  lineBuffer in;
  std::string out;
  size_t outSent = 0;        // bytes of out already sent
  bool eof = false;          // the peer's input has ended
  bool sendFailed = false;   // replies are dropped from here on
  bool broken = false;       // handling a line failed: close it
  bool busy = false;         // a line thread holds it
  bool starved = false;      // waits for line memory
  bool closed = false;
  size_t charged = 0;        // line memory it holds of the budgets
  Clock::time_point lineBegan;  // the first byte of the unfinished line
  Clock::time_point outSince;   // since then no reply byte was taken

  size_t Pending() const { return out.size() - outSent; }
  // Whether it has a line to handle and room for the reply.
  bool Ready(size_t maxPending) {
    return Pending() < maxPending && !closed && (in.HasLine() || (eof && in.Size() > 0));
  }
};

// Sends what waits without blocking. A failure other than a full socket
// drops the replies; reading goes on.
void flushOut(conn& c) {
  while (c.Pending() > 0) {
    ssize_t n = ::send(c.fd, c.out.data() + c.outSent, c.Pending(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) {
      c.sendFailed = true;
      break;
    }
    c.outSent += static_cast<size_t>(n);
    c.outSince = Clock::now();
  }
  if (c.Pending() == 0 || c.sendFailed) {
    c.out.clear();
    c.outSent = 0;
  } else if (c.outSent >= c.out.size() / 2) {
    c.out.erase(0, c.outSent);
    c.outSent = 0;
  }
}

void queueReply(conn& c, std::string_view reply) {
  if (c.sendFailed) return;
  if (c.Pending() == 0) c.outSince = Clock::now();
  c.out += reply;
  flushOut(c);
}

// Handles the complete lines of c in order, and at the end of input the
// last line without a line feed, while fewer than maxPending reply bytes
// wait for the peer.
void serveLines(conn& c, size_t maxPending, const MethodRunner& run) {
  while (c.Pending() < maxPending) {
    if (auto line = c.in.NextLine()) {
      queueReply(c, replyTo(*line, run));
    } else {
      if (c.eof && c.in.Size() > 0) queueReply(c, replyTo(c.in.TakeRest(), run));
      return;
    }
  }
}

// Conditions that other users' input brings about are logged once an
// episode, with the count of the one before.
constexpr auto kEpisodeGap = std::chrono::minutes(1);

// The threads that handle the lines of connections handed to them, one
// connection at a time each; a connection handled goes back to serve's
// thread, which the wake descriptor tells. Up to max threads parse and check
// lines, started as work needs them. A thread that runs a method leaves
// their number while it does (a replacement is started when lines wait), so
// that methods of different connections run side by side: each connection
// is held by at most one thread, and the connection caps bound the rest.
// Of the threads that have nothing to do, max stay.
class linePool {
 public:
  linePool(size_t max, size_t maxPending)
      : max_(max), maxPending_(maxPending), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~linePool() { Stop(); }
  linePool(const linePool&) = delete;
  linePool& operator=(const linePool&) = delete;

  // Readable when connections came back; -1 when it could not be made.
  int WakeFd() const { return wake_.get(); }

  // Hands c to a thread. False when none runs and none can be started, or
  // no wake descriptor exists: the caller then handles the lines itself.
  bool Post(conn* c) {
    if (!wake_) return false;
    std::lock_guard l(mu_);
    if (stop_) return false;
    lockedReap();
    todo_.push_back(c);
    lockedGrow();
    if (live_ == 0) {
      todo_.pop_back();
      return false;
    }
    cv_.notify_one();
    return true;
  }

  // The connections handed back since the last call.
  std::vector<conn*> TakeDone() {
    uint64_t n = 0;
    [[maybe_unused]] ssize_t r = ::read(wake_.get(), &n, sizeof n);
    std::lock_guard l(mu_);
    lockedReap();
    return std::exchange(done_, {});
  }

  // Waits for the lines being handled; queued connections are not handled.
  void Stop() {
    std::unique_lock l(mu_);
    stop_ = true;
    cv_.notify_all();
    ended_.wait(l, [&] { return live_ == 0; });
    lockedReap();
  }

 private:
  using threadList = std::list<std::thread>;

  // Starts a thread when lines wait that no idle thread takes and fewer than
  // max_ threads are outside methods.
  void lockedGrow() {
    if (todo_.size() <= idle_ || live_ - inMethod_ >= max_) return;
    auto self = threads_.emplace(threads_.end());
    try {
      // The thread waits for mu_, held here, before it looks at self.
      *self = std::thread([this, self] { run(self); });
    } catch (const std::system_error& e) {
      threads_.erase(self);
      if (auto hit = noThread_.Occur(); hit.begins)
        textlog::Error("start a line worker: %s%s", e.what(), episode::RepeatNote(hit.previousRepeats));
      return;
    }
    ++live_;
  }

  // Joins the threads that have ended (they hold mu_ no more).
  void lockedReap() {
    for (auto it : finished_) {
      it->join();
      threads_.erase(it);
    }
    finished_.clear();
  }

  // The method of one request, run outside the count of line threads.
  rpcResponse runMethod(const rpcRequest& req) {
    {
      std::lock_guard l(mu_);
      ++inMethod_;
      lockedGrow();
    }
    struct leave {
      linePool* p;
      ~leave() {
        std::lock_guard l(p->mu_);
        --p->inMethod_;
      }
    } left{this};
    return dispatch(req);
  }

  void run(threadList::iterator self) {
    const MethodRunner method = [this](const rpcRequest& req) { return runMethod(req); };
    std::unique_lock l(mu_);
    for (;;) {
      if (stop_ || (todo_.empty() && idle_ >= max_)) break;
      ++idle_;
      cv_.wait(l, [&] { return stop_ || !todo_.empty(); });
      --idle_;
      if (stop_) break;
      conn* c = todo_.front();
      todo_.pop_front();
      l.unlock();
      try {
        serveLines(*c, maxPending_, method);
      } catch (const std::exception& e) {
        textlog::Error("connection ended: %s", e.what());
        c->broken = true;
      }
      l.lock();
      done_.push_back(c);
      uint64_t one = 1;
      [[maybe_unused]] ssize_t r = ::write(wake_.get(), &one, sizeof one);
    }
    --live_;
    finished_.push_back(self);
    if (live_ == 0) ended_.notify_all();
  }

  const size_t max_;
  const size_t maxPending_;
  io::Fd wake_;
  std::mutex mu_;
  std::condition_variable cv_;     // lines to handle, or stop_
  std::condition_variable ended_;  // live_ reached 0
  std::deque<conn*> todo_;
  std::vector<conn*> done_;
  threadList threads_;
  std::vector<threadList::iterator> finished_;  // ended, not joined yet
  size_t live_ = 0;      // threads that run
  size_t idle_ = 0;      // of them, those waiting for lines
  size_t inMethod_ = 0;  // of them, those running a method
  bool stop_ = false;
  episode::Episode noThread_{kEpisodeGap};
};

// What counts against the line budgets of a buffer of cap bytes.
size_t chargeOf(size_t cap) { return cap > kLineBufferStart ? cap - kLineBufferStart : 0; }

// The part of all that the users other than root share.
size_t othersShare(size_t all, size_t root) { return all - std::min(root, all); }

// Every connection of serve, read and written on serve's thread.
class connServer {
 public:
  connServer(Listener& l, const ServeOptions& o) : l_(l), o_(o), pool_(o.workers, o.maxPendingOutput) {}

  void Run() {
    std::vector<pollfd> fds;
    std::vector<conn*> polled;
    while (!l_.Closed()) {
      auto now = Clock::now();
      // After a failed accept the listener rests for the back-off, while
      // the open connections are served on.
      bool accepting = !acceptResume_ || *acceptResume_ <= now;
      fds.assign({{accepting ? l_.Fd() : -1, POLLIN, 0}, {l_.WakeFd(), POLLIN, 0}, {pool_.WakeFd(), POLLIN, 0}});
      polled.clear();
      std::optional<Clock::time_point> next;
      if (!accepting) next = acceptResume_;
      for (auto& c : conns_) {
        if (c->busy) continue;
        if (auto d = deadline(*c); d && (!next || *d < *next)) next = d;
        // A connection with a line waiting for its replies to be taken is
        // not read further meanwhile.
        bool reads = !c->starved && !c->eof && !c->in.HasLine();
        short events = static_cast<short>((reads ? POLLIN : 0) | (c->Pending() > 0 ? POLLOUT : 0));
        if (events == 0) continue;
        fds.push_back({c->fd, events, 0});
        polled.push_back(c.get());
      }
      int timeout = -1;
      if (next) {
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
        timeout = static_cast<int>(std::clamp<int64_t>(ms, 0, 60'000));
      }
      if (::poll(fds.data(), fds.size(), timeout) < 0) {
        if (errno != EINTR) {
          backOff();
          pollfd p{l_.WakeFd(), POLLIN, 0};
          ::poll(&p, 1, static_cast<int>(backoff_.count()));
        }
        continue;
      }
      if (l_.Closed()) break;
      now = Clock::now();
      if (fds[2].revents != 0) {
        for (conn* c : pool_.TakeDone()) handedBack(*c, now);
      }
      for (size_t i = 0; i < polled.size(); ++i) {
        conn& c = *polled[i];
        short ev = fds[i + 3].revents;
        if (c.closed || ev == 0) continue;
        if (ev & POLLOUT) flushOut(c);
        if (ev & (POLLIN | POLLHUP | POLLERR)) readFrom(c, now);
      }
      if (fds[0].revents != 0) acceptSome();
      sweep(Clock::now());
    }
    pool_.Stop();
    for (auto& c : conns_) {
      if (!c->closed) ::close(c->fd);
    }
    conns_.clear();
  }

 private:
  void backOff() { backoff_ = backoff_.count() == 0 ? o_.minBackoff : std::min(backoff_ * 2, o_.maxBackoff); }

  // None for a connection with nothing begun and nothing to send: it may
  // stay open as long as its peer keeps it.
  std::optional<Clock::time_point> deadline(const conn& c) const {
    if (c.Pending() > 0) return c.outSince + o_.writeTimeout;
    if (c.in.Size() > 0) return c.lineBegan + o_.lineTimeout;
    return std::nullopt;
  }

  static size_t countOf(const std::map<uid_t, size_t>& m, uid_t uid) {
    auto it = m.find(uid);
    return it == m.end() ? 0 : it->second;
  }

  // Whether more bytes of line memory fit the budgets of uid's lines.
  bool memoryFits(uid_t uid, size_t more) const {
    if (countOf(memoryOf_, uid) + more > o_.lineMemoryPerUser || memory_ + more > o_.lineMemory) return false;
    if (uid == 0) return true;
    return memory_ - countOf(memoryOf_, 0) + more <= othersShare(o_.lineMemory, o_.rootLineMemory);
  }

  // Sets what c holds of the line budgets; a larger charge only when it
  // fits.
  bool charge(conn& c, size_t want) {
    if (want > c.charged && !memoryFits(c.uid, want - c.charged)) return false;
    if (want < c.charged) memoryFreed_ = true;
    size_t user = countOf(memoryOf_, c.uid) - c.charged + want;
    memory_ = memory_ - c.charged + want;
    if (user == 0) {
      memoryOf_.erase(c.uid);
    } else {
      memoryOf_[c.uid] = user;
    }
    c.charged = want;
    return true;
  }

  // Sets the capacity of c's buffer when the budgets allow it (a smaller one
  // always).
  bool setCapacity(conn& c, size_t cap) {
    if (!charge(c, chargeOf(std::max(cap, c.in.Size())))) return false;
    c.in.Resize(cap);
    return true;
  }

  // Whatever state c is in, what it drew of the budgets goes back.
  void close(conn& c) {
    if (c.closed) return;
    charge(c, 0);
    c.in.Clear();
    c.out = {};
    c.outSent = 0;
    c.closed = true;
    ::close(c.fd);
    --open_;
    if (--connsOf_[c.uid] == 0) connsOf_.erase(c.uid);
  }

  void readFrom(conn& c, Clock::time_point now) {
    // A bounded share each round, so that one fast peer cannot hold the
    // others up.
    size_t share = size_t{256} << 10;
    while (share > 0 && !c.in.HasLine()) {
      if (c.in.SpareSize() == 0) {
        c.in.Resize(c.in.Capacity());
        if (c.in.SpareSize() == 0) {
          size_t next = c.in.NextCapacity();
          // The line and its line feed must fit in the largest buffer.
          if (next == 0) return close(c);
          if (!setCapacity(c, next)) {
            c.starved = true;
            if (auto hit = starved_.Occur(); hit.begins) {
              textlog::Warn("line memory spent: unfinished lines wait (uid %d)%s", c.uid,
                            episode::RepeatNote(hit.previousRepeats));
            }
            return;
          }
        }
      }
      ssize_t n = ::recv(c.fd, c.in.Spare(), std::min(share, c.in.SpareSize()), MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n < 0) return close(c);
      if (n == 0) {
        c.eof = true;
        break;
      }
      if (c.in.Size() == 0) c.lineBegan = now;
      c.in.Commit(static_cast<size_t>(n));
      share -= static_cast<size_t>(n);
    }
    // The largest buffer is full and holds no line feed: the line cannot
    // end within it.
    if (c.in.Overlong() && !c.in.HasLine()) close(c);
  }

  void handedBack(conn& c, Clock::time_point now) {
    c.busy = false;
    if (c.broken) return close(c);
    // What the lines no longer need goes back to the budgets.
    size_t left = c.in.Size();
    if (left == 0) {
      setCapacity(c, 0);
    } else if (c.in.Capacity() > kLineBufferStart && left <= c.in.Capacity() / 4) {
      setCapacity(c, std::max(kLineBufferStart, std::bit_ceil(left)));
    }
    if (left > 0 && !c.in.HasLine()) c.lineBegan = now;
  }

  // Whether a connection of uid may open; when it may not, the refusal is
  // logged once an episode.
  bool admits(uid_t uid) {
    // Root's room is kept beyond what the other users share.
    size_t others = open_ - countOf(connsOf_, 0);
    bool full = open_ >= o_.maxConnections;
    size_t shown = open_;
    if (!full && uid != 0 && others >= othersShare(o_.maxConnections, o_.rootConnections)) {
      full = true;
      shown = others;
    }
    if (full) {
      if (auto hit = overCap_.Occur(); hit.begins) {
        textlog::Warn("%d connections open: closing new connections%s", shown,
                      episode::RepeatNote(hit.previousRepeats));
      }
      return false;
    }
    size_t mine = countOf(connsOf_, uid);
    if (mine >= o_.maxConnectionsPerUser) {
      if (auto hit = overUserCap_.Occur(); hit.begins) {
        textlog::Warn("%d connections open for uid %d: closing its new connections%s", mine, uid,
                      episode::RepeatNote(hit.previousRepeats));
      }
      return false;
    }
    return true;
  }

  void acceptSome() {
    for (int round = 0; round < 64; ++round) {
      int fd = ::accept4(l_.Fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        int e = errno;
        if (e == EAGAIN || e == EWOULDBLOCK) return;
        if (e == EINTR || e == ECONNABORTED) continue;
        // A failed accept is skipped; a lasting cause (no descriptors left)
        // must not make the loop spin, so each retry waits longer.
        if (failed_++ == 0) {
          textlog::Error("accept: %s; retrying with a back-off of up to %dms", std::strerror(e),
                         o_.maxBackoff.count());
        }
        backOff();
        acceptResume_ = Clock::now() + backoff_;
        return;
      }
      if (failed_ > 0) {
        textlog::Info("accepting again after %d failed accepts", failed_);
        failed_ = 0;
      }
      backoff_ = {};
      acceptResume_.reset();
      if (io::IntoHeadroom(fd, o_.descriptorHeadroom)) {
        ::close(fd);
        if (refused_++ == 0) {
          textlog::Warn("fewer than %d descriptors free: closing new connections", o_.descriptorHeadroom);
        }
        continue;
      }
      if (refused_ > 0) {
        textlog::Info("descriptors free again after %d connections were closed", refused_);
        refused_ = 0;
      }
      ucred cred{};
      socklen_t len = sizeof cred;
      uid_t uid = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 ? cred.uid : static_cast<uid_t>(-1);
      if (!admits(uid)) {
        ::close(fd);
        continue;
      }
      ++open_;
      ++connsOf_[uid];
      conns_.push_back(std::make_unique<conn>(fd, uid));
    }
  }

  // Hands out connections with lines to handle, closes those that are done
  // or past their deadline, and forgets closed ones.
  void sweep(Clock::time_point now) {
    bool freed = std::exchange(memoryFreed_, false);
    for (auto& p : conns_) {
      conn& c = *p;
      if (c.closed || c.busy) continue;
      if (freed) c.starved = false;
      if (c.Ready(o_.maxPendingOutput)) {
        c.busy = true;
        if (!pool_.Post(&c)) {
          // No line thread: the lines are handled here, so that they still
          // are.
          c.busy = false;
          serveLines(c, o_.maxPendingOutput, dispatch);
          handedBack(c, now);
        }
        continue;
      }
      if (c.eof && c.Pending() == 0 && c.in.Size() == 0) {
        close(c);
      } else if (auto d = deadline(c); d && *d <= now) {
        if (auto hit = stalled_.Occur(); hit.begins) {
          textlog::Info("closing a stalled connection (uid %d)%s", c.uid, episode::RepeatNote(hit.previousRepeats));
        }
        close(c);
      }
    }
    std::erase_if(conns_, [](const auto& c) { return c->closed; });
  }

  Listener& l_;
  const ServeOptions o_;
  linePool pool_;
  std::vector<std::unique_ptr<conn>> conns_;
  size_t open_ = 0;                  // connections not closed
  std::map<uid_t, size_t> connsOf_;  // of them, those of each user
  std::map<uid_t, size_t> memoryOf_;
  size_t memory_ = 0;
  bool memoryFreed_ = false;
  std::chrono::milliseconds backoff_{0};
  std::optional<Clock::time_point> acceptResume_;
  episode::Episode overCap_{kEpisodeGap};      // over the connection cap
  episode::Episode overUserCap_{kEpisodeGap};  // over a user's connection cap
  episode::Episode stalled_{kEpisodeGap};      // past a deadline
  episode::Episode starved_{kEpisodeGap};      // lines waiting for memory
  uint64_t failed_ = 0;   // accepts failed in a row
  uint64_t refused_ = 0;  // connections closed for want of descriptors, in a row
};

}  // namespace

void serve(Listener& l, const ServeOptions& opts) {
  textlog::Info("Updater service %s listening on %s", std::string(AppVersion), goQuoted(l.Path()));
  connServer(l, opts).Run();
}

}  // namespace vek::updater
