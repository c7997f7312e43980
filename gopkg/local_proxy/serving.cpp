#include "gopkg/local_proxy/serving.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <openssl/crypto.h>

#include "base/taskpool/taskpool.h"

namespace vek::local_proxy {
namespace {

using Clock = std::chrono::steady_clock;

// Runs ready(true) on the pool, or ready(false) here when the pool has no
// thread for it.
void Dispatch(std::function<void(bool)> ready) {
  auto f = std::make_shared<std::function<void(bool)>>(std::move(ready));
  if (!ServeOnPool([f] { (*f)(true); })) (*f)(false);
}

// The connections that wait for their next request, on one epoll set and
// one thread.
class Waiter {
 public:
  static Waiter& Get() {
    // Never destroyed: connections may still wait while the process exits.
    static Waiter* w = new Waiter();
    return *w;
  }

  bool Wait(int fd, Deadline deadline, std::function<void(bool)>& ready) {
    std::unique_lock lock(mu_);
    if (!Started()) return false;
    auto* e = new Entry{.fd = fd, .ready = std::move(ready)};
    bool earliest = false;
    if (deadline != Deadline{}) {
      e->timer = timers_.emplace(deadline, e);
      e->timed = true;
      earliest = e->timer == timers_.begin();
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.ptr = e;
    // From here the waiting thread may take e at any time.
    if (::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      if (e->timed) timers_.erase(e->timer);
      ready = std::move(e->ready);
      delete e;
      return false;
    }
    lock.unlock();
    // The thread waits with the time-out of the earliest deadline it knew.
    if (earliest) Wake();
    return true;
  }

 private:
  struct Entry {
    int fd = -1;
    std::function<void(bool)> ready;
    std::multimap<Deadline, Entry*>::iterator timer;
    bool timed = false;
  };

  // Under mu_: the thread runs (started at the first wait).
  bool Started() {
    if (started_) return true;
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    bool ok = ep_ >= 0 && wake_ >= 0 && ::epoll_ctl(ep_, EPOLL_CTL_ADD, wake_, &ev) == 0;
    if (ok) {
      try {
        std::thread([this] { Run(); }).detach();
      } catch (const std::system_error&) {
        ok = false;
      }
    }
    if (!ok) {
      if (ep_ >= 0) ::close(ep_);
      if (wake_ >= 0) ::close(wake_);
      ep_ = wake_ = -1;
      // A later wait tries again.
      return false;
    }
    started_ = true;
    return true;
  }

  void Wake() {
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  // Takes e out of the set (its one event is spent or its time is up) and
  // hands it on. Under mu_ the caller has taken e's timer out.
  void Finish(Entry* e) {
    (void)::epoll_ctl(ep_, EPOLL_CTL_DEL, e->fd, nullptr);
    auto ready = std::move(e->ready);
    delete e;
    Dispatch(std::move(ready));
  }

  void Run() {
    std::vector<epoll_event> events(256);
    std::vector<Entry*> due;
    for (;;) {
      int timeout = -1;
      {
        std::lock_guard lock(mu_);
        if (!timers_.empty()) {
          auto wait = std::chrono::ceil<std::chrono::milliseconds>(timers_.begin()->first - Clock::now());
          timeout = static_cast<int>(std::clamp<int64_t>(wait.count(), 0, 60'000));
        }
      }
      int n = ::epoll_wait(ep_, events.data(), static_cast<int>(events.size()), timeout);
      for (int i = 0; i < n; ++i) {
        auto* e = static_cast<Entry*>(events[i].data.ptr);
        if (e == nullptr) {
          uint64_t count;
          (void)!::read(wake_, &count, sizeof count);
          continue;
        }
        {
          std::lock_guard lock(mu_);
          if (e->timed) timers_.erase(e->timer);
        }
        Finish(e);
      }
      {
        std::lock_guard lock(mu_);
        const auto now = Clock::now();
        while (!timers_.empty() && timers_.begin()->first <= now) {
          due.push_back(timers_.begin()->second);
          timers_.erase(timers_.begin());
        }
      }
      // A connection whose time is up is served all the same: its read
      // then fails with the deadline it has.
      for (Entry* e : due) Finish(e);
      due.clear();
    }
  }

  std::mutex mu_;
  int ep_ = -1, wake_ = -1;
  bool started_ = false;
  std::multimap<Deadline, Entry*> timers_;
};

// Whether the process has begun to exit, for the ends of pool threads.
struct ExitGuard {
  std::mutex mu;
  bool exiting = false;

  static ExitGuard& Get() {
    // Never destroyed; set up once, after the TLS library has registered its
    // own clean-up at exit, so that this one runs before it.
    static ExitGuard* g = [] {
      OPENSSL_init_crypto(0, nullptr);
      auto* guard = new ExitGuard();
      std::atexit([] {
        std::lock_guard l(ExitGuard::Get().mu);  // waits for a thread that is ending
        ExitGuard::Get().exiting = true;
      });
      return guard;
    }();
    return *g;
  }
};

}  // namespace

size_t ServingThreadsKept() { return 32; }

void EndTlsThread() {
  auto& g = ExitGuard::Get();
  std::unique_lock l(g.mu);
  if (g.exiting) {
    l.unlock();
    for (;;) ::pause();  // the exit ends this thread with the process
  }
  OPENSSL_thread_stop();
}

bool ServeOnPool(std::function<void()> fn) {
  // Never destroyed: a connection may still be served while the process
  // exits.
  static TaskPool* pool = [] {
    (void)ExitGuard::Get();
    return new TaskPool(TaskPool::Options{
        .idleTime = std::chrono::seconds(10), .maxIdle = ServingThreadsKept(), .threadEnd = EndTlsThread});
  }();
  return pool->Submit(std::move(fn));
}

bool ReadableNow(int fd) {
  char b;
  ssize_t n = ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
  return n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

bool ServeWhenReadable(int fd, Deadline deadline, std::function<void(bool)> ready) {
  return Waiter::Get().Wait(fd, deadline, ready);
}

}  // namespace vek::local_proxy
