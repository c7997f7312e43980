#include "gopkg/local_proxy/relay.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <map>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "base/cpus/cpus.h"

namespace vek::local_proxy {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxLoops = 4;
// Buffers a direction moves in one turn before the loop serves the others.
constexpr int kRoundsPerTurn = 16;
// Direction buffers a loop keeps for reuse once their directions paused.
constexpr size_t kSpareBuffers = 16;

struct TunnelState;

// One connection of a tunnel as the loop's epoll set knows it.
struct Side {
  TunnelState* t = nullptr;
  int fd = -1;
  bool registered = false;
  uint32_t interest = 0;  // the events the epoll set waits for
};

// One direction: bytes read from src wait in buf[start, end) for dst. The
// buffer is held only while the direction moves: a direction whose source
// has nothing to give and whose bytes are all out frees it.
struct Direction {
  RelayDirection which;
  Conn* src = nullptr;
  Conn* dst = nullptr;
  int srcSide = 0, dstSide = 0;
  std::unique_ptr<char[]> buf;
  size_t cap = 0, start = 0, end = 0;
  short readWait = 0, writeWait = 0;  // non-zero: waits for the descriptor
  bool srcDone = false;               // end of stream or read error seen
  errors::Error srcErr;
  bool ended = false;
  size_t bytes = 0;

  size_t held() const { return end - start; }
};

struct TunnelState {
  Tunnel spec;
  std::array<Side, 2> sides;
  std::array<Direction, 2> dirs;
  Clock::time_point lastMoved;
  std::multimap<Clock::time_point, TunnelState*>::iterator timer;
  bool timed = false;  // timer is in the loop's set
  bool expired = false;
  bool finished = false;
  bool queued = false;  // has more to move at the loop's next turn
};

class Loop {
 public:
  Loop() {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    if (ep_ < 0 || wake_ < 0 || ::epoll_ctl(ep_, EPOLL_CTL_ADD, wake_, &ev) != 0) {
      int e = errno;
      Release();
      throw std::system_error(e, std::generic_category(), "relay loop");
    }
    try {
      std::thread([this] { Run(); }).detach();
    } catch (...) {
      Release();
      throw;
    }
  }

  void Add(std::shared_ptr<TunnelState> t) {
    load_.fetch_add(1);
    {
      std::lock_guard lock(mu_);
      incoming_.push_back(std::move(t));
    }
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  size_t Load() const { return load_.load(); }

 private:
  void Release() {
    if (ep_ >= 0) ::close(ep_);
    if (wake_ >= 0) ::close(wake_);
  }

  void Run() {
    std::vector<epoll_event> events(256);
    for (;;) {
      int timeout = -1;
      if (!again_.empty()) {
        timeout = 0;
      } else if (!timers_.empty()) {
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(timers_.begin()->first - Clock::now());
        timeout = static_cast<int>(std::clamp<int64_t>(wait.count(), 0, 60'000));
      }
      int n = ::epoll_wait(ep_, events.data(), static_cast<int>(events.size()), timeout);
      if (n < 0 && errno != EINTR) continue;
      for (int i = 0; i < n; ++i) {
        if (events[i].data.ptr == nullptr) {
          TakeIncoming();
          continue;
        }
        auto* side = static_cast<Side*>(events[i].data.ptr);
        if (!side->t->finished) Ready(*side->t, static_cast<int>(side - side->t->sides.data()));
      }
      Resume();
      Expire();
      // Tunnels that finished in this round go only now: events of this
      // round may still name them.
      graveyard_.clear();
    }
  }

  void TakeIncoming() {
    uint64_t count;
    (void)!::read(wake_, &count, sizeof count);
    std::vector<std::shared_ptr<TunnelState>> batch;
    {
      std::lock_guard lock(mu_);
      batch.swap(incoming_);
    }
    for (auto& t : batch) Begin(std::move(t));
  }

  void Begin(std::shared_ptr<TunnelState> t) {
    TunnelState& s = *t;
    live_.emplace(&s, t);
    s.lastMoved = Clock::now();
    Conn* conns[2] = {s.spec.first.get(), s.spec.second.get()};
    errors::Error failure;
    for (int i = 0; i < 2; ++i) {
      Side& side = s.sides[i];
      side.t = &s;
      side.fd = conns[i]->PollFd();
      if (side.fd < 0) {
        failure = errors::New("connection cannot be driven without blocking");
        break;
      }
      epoll_event ev{};
      ev.events = EPOLLET;  // what to wait for comes once a direction waits
      ev.data.ptr = &side;
      if (::epoll_ctl(ep_, EPOLL_CTL_ADD, side.fd, &ev) != 0) {
        failure = errors::New(fmt::format("epoll: {}", std::strerror(errno)));
        break;
      }
      side.registered = true;
    }
    s.dirs[0] = Direction{.which = RelayDirection::kForth, .src = conns[0], .dst = conns[1], .srcSide = 0, .dstSide = 1};
    s.dirs[1] = Direction{.which = RelayDirection::kBack, .src = conns[1], .dst = conns[0], .srcSide = 1, .dstSide = 0};
    if (!s.spec.pending.empty()) {
      Direction& d = s.dirs[0];
      if (s.spec.pending.size() > kRelayBuffer) {
        d.cap = s.spec.pending.size();
        d.buf = std::make_unique_for_overwrite<char[]>(d.cap);
      } else {
        Acquire(d);
      }
      std::memcpy(d.buf.get(), s.spec.pending.data(), s.spec.pending.size());
      d.end = s.spec.pending.size();
      s.spec.pending = std::string();
    }
    if (failure) {
      s.expired = true;  // nothing is pumped: both end with the failure
      for (auto& d : s.dirs) End(s, d, failure);
      return;
    }
    if (s.spec.idleTimeout > Clock::duration::zero()) {
      s.timer = timers_.emplace(s.lastMoved + s.spec.idleTimeout, &s);
      s.timed = true;
    }
    for (auto& d : s.dirs) Pump(s, d);
  }

  void Ready(TunnelState& s, int side) {
    for (auto& d : s.dirs) {
      if (d.srcSide == side) d.readWait = 0;
      if (d.dstSide == side) d.writeWait = 0;
    }
    for (auto& d : s.dirs) Pump(s, d);
  }

  // Tunnels that stopped for the others' sake go on; no event would wake
  // them.
  void Resume() {
    std::vector<std::shared_ptr<TunnelState>> batch;
    batch.swap(again_);
    for (auto& t : batch) {
      t->queued = false;
      if (t->finished) continue;
      for (auto& d : t->dirs) Pump(*t, d);
    }
  }

  // Moves what can move without waiting, for a turn at most, then waits
  // for what the directions wait for.
  void Pump(TunnelState& s, Direction& d) {
    Move(s, d);
    if (!s.finished) Watch(s);
  }

  void Move(TunnelState& s, Direction& d) {
    for (int round = 0; !d.ended && !s.expired; ++round) {
      if (round == kRoundsPerTurn) {
        if (!s.queued) {
          s.queued = true;
          again_.push_back(live_.at(&s));
        }
        return;
      }
      bool moved = false;
      if (d.held() > 0 && d.writeWait == 0) {
        TryIO w = d.dst->TryWrite(std::string_view(d.buf.get() + d.start, d.held()));
        if (w.err) return End(s, d, w.err);
        if (w.wait != 0) {
          d.writeWait = w.wait;
        } else if (w.n > 0) {
          d.start += w.n;
          d.bytes += w.n;
          moved = true;
          if (d.held() == 0) d.start = d.end = 0;
        }
      }
      if (!d.srcDone && d.readWait == 0 && d.held() < kRelayBuffer) {
        if (!d.buf) Acquire(d);
        if (d.end == d.cap) {
          std::memmove(d.buf.get(), d.buf.get() + d.start, d.held());
          d.end -= d.start;
          d.start = 0;
        }
        TryIO r = d.src->TryRead(std::span<char>(d.buf.get() + d.end, d.cap - d.end));
        if (r.err) {
          d.srcDone = true;
          d.srcErr = r.err;
        } else if (r.wait != 0) {
          d.readWait = r.wait;
          if (d.held() == 0) Release(d);
        } else if (r.n == 0) {
          d.srcDone = true;
        } else {
          d.end += r.n;
          moved = true;
        }
      }
      if (moved) s.lastMoved = Clock::now();
      // Bytes read before the source's end or error still go out, as a
      // copy that reads and then writes would send them.
      if (d.srcDone && d.held() == 0) return End(s, d, d.srcErr);
      if (!moved) return;
    }
  }

  void Acquire(Direction& d) {
    d.cap = kRelayBuffer;
    if (spare_.empty()) {
      d.buf = std::make_unique_for_overwrite<char[]>(kRelayBuffer);
    } else {
      d.buf = std::move(spare_.back());
      spare_.pop_back();
    }
  }

  void Release(Direction& d) {
    if (d.buf && d.cap == kRelayBuffer && spare_.size() < kSpareBuffers) spare_.push_back(std::move(d.buf));
    d.buf.reset();
    d.cap = d.start = d.end = 0;
  }

  // The epoll set waits, for each connection, for what its directions
  // wait for on it, and nothing else: a writable socket wakes nobody
  // unless a write waits.
  void Watch(TunnelState& s) {
    uint32_t want[2] = {0, 0};
    auto events = [](short wait) -> uint32_t { return wait == POLLIN ? EPOLLIN | EPOLLRDHUP : wait ? EPOLLOUT : 0; };
    for (auto& d : s.dirs) {
      if (d.ended) continue;
      want[d.srcSide] |= events(d.readWait);
      want[d.dstSide] |= events(d.writeWait);
    }
    for (int i = 0; i < 2; ++i) {
      Side& side = s.sides[i];
      if (!side.registered || side.interest == want[i]) continue;
      epoll_event ev{};
      ev.events = want[i] | EPOLLET;
      ev.data.ptr = &side;
      if (::epoll_ctl(ep_, EPOLL_CTL_MOD, side.fd, &ev) == 0) side.interest = want[i];
    }
  }

  void End(TunnelState& s, Direction& d, errors::Error err) {
    if (d.ended) return;
    d.ended = true;
    Release(d);
    if (s.spec.directionEnded) s.spec.directionEnded(d.which, RelayEnd{d.bytes, std::move(err)});
    Direction& other = s.dirs[&d == &s.dirs[0] ? 1 : 0];
    if (!other.ended) {
      // What the owner closed shows at the other direction's next try.
      other.readWait = other.writeWait = 0;
      Pump(s, other);
      return;
    }
    Finish(s);
  }

  void Finish(TunnelState& s) {
    if (s.finished) return;
    s.finished = true;
    for (auto& side : s.sides) {
      if (side.registered) ::epoll_ctl(ep_, EPOLL_CTL_DEL, side.fd, nullptr);
      side.registered = false;
    }
    if (s.timed) timers_.erase(s.timer);
    s.timed = false;
    if (s.spec.done) s.spec.done();
    if (auto it = live_.find(&s); it != live_.end()) {
      graveyard_.push_back(std::move(it->second));
      live_.erase(it);
    }
    load_.fetch_sub(1);
  }

  void Expire() {
    auto now = Clock::now();
    while (!timers_.empty() && timers_.begin()->first <= now) {
      TunnelState* t = timers_.begin()->second;
      timers_.erase(timers_.begin());
      auto at = t->lastMoved + t->spec.idleTimeout;
      if (at > now) {
        t->timer = timers_.emplace(at, t);
        continue;
      }
      t->timed = false;
      t->expired = true;
      for (auto& d : t->dirs) End(*t, d, errors::New("i/o timeout"));
    }
  }

  int ep_ = -1, wake_ = -1;
  std::mutex mu_;
  std::vector<std::shared_ptr<TunnelState>> incoming_;
  std::atomic<size_t> load_{0};
  // Loop-thread state.
  std::unordered_map<TunnelState*, std::shared_ptr<TunnelState>> live_;
  std::vector<std::shared_ptr<TunnelState>> graveyard_;
  std::vector<std::shared_ptr<TunnelState>> again_;
  std::vector<std::unique_ptr<char[]>> spare_;
  // Idle bounds by when they fall due (a tunnel that moved since is put
  // back at its new time when its entry comes up).
  std::multimap<Clock::time_point, TunnelState*> timers_;
};

size_t WantedLoops() { return std::clamp<size_t>(cpus::Usable(), 1, kMaxLoops); }

// The loops, started at the first tunnel and kept for the life of the
// process (never destroyed: tunnels may still run at exit).
class Loops {
 public:
  static Loops& Get() {
    static Loops* const loops = new Loops;
    return *loops;
  }

  // The least busy loop; nullptr when none could be started.
  Loop* Pick() {
    std::lock_guard lock(mu_);
    if (loops_.empty()) {
      size_t want = WantedLoops();
      for (size_t i = 0; i < want; ++i) {
        try {
          loops_.push_back(std::make_unique<Loop>());
        } catch (const std::system_error& e) {
          lastFailure_ = e.what();
          break;
        }
      }
      if (loops_.empty()) return nullptr;
    }
    return std::min_element(loops_.begin(), loops_.end(), [](const auto& a, const auto& b) {
             return a->Load() < b->Load();
           })->get();
  }

  std::string LastFailure() {
    std::lock_guard lock(mu_);
    return lastFailure_;
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::string lastFailure_;
};

}  // namespace

errors::Error StartRelay(Tunnel t) {
  Loop* loop = Loops::Get().Pick();
  if (loop == nullptr) return errors::New(Loops::Get().LastFailure());
  auto s = std::make_shared<TunnelState>();
  s->spec = std::move(t);
  loop->Add(std::move(s));
  return {};
}

size_t RelayLoopCount() { return WantedLoops(); }

}  // namespace vek::local_proxy
