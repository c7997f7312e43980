#include "base/context/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace context {

const errors::Error Canceled = errors::New("context canceled");
const errors::Error DeadlineExceeded = errors::New("context deadline exceeded");

class CancelState : public std::enable_shared_from_this<CancelState> {
 public:
  explicit CancelState(std::optional<Clock::time_point> deadline) : deadline_(deadline) {}

  bool Done() {
    std::lock_guard lk(mu_);
    return done_;
  }
  errors::Error Err() {
    std::lock_guard lk(mu_);
    return err_;
  }
  std::optional<Clock::time_point> Deadline() const { return deadline_; }

  // Runs the callbacks one at a time, outside the lock. A callback stays in
  // the table until it starts, so removing it before then means it never
  // runs; removing it while it runs waits for it to return (Remove).
  void Cancel(const errors::Error& why) {
    std::function<void()> detach;
    {
      std::lock_guard lk(mu_);
      if (done_) return;
      done_ = true;
      err_ = why;
      detach.swap(detach_);
      running_thread_ = std::this_thread::get_id();
    }
    cv_.notify_all();
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lk(mu_);
        if (callbacks_.empty()) {
          running_id_ = 0;
          running_thread_ = {};
          break;
        }
        auto it = callbacks_.begin();
        running_id_ = it->first;
        fn = std::move(it->second);
        callbacks_.erase(it);
      }
      fn();
      fn = nullptr;  // what the callback holds goes before Remove may return
      {
        std::lock_guard lk(mu_);
        running_id_ = 0;
      }
      finished_.notify_all();
    }
    finished_.notify_all();
    if (detach) detach();
  }

  // Returns 0 when already done (fn has then been run).
  uint64_t Add(std::function<void()> fn) {
    {
      std::lock_guard lk(mu_);
      if (!done_) {
        uint64_t id = ++next_id_;
        callbacks_.emplace(id, std::move(fn));
        return id;
      }
    }
    fn();
    return 0;
  }

  // After Remove returns, the callback is not running and never will. When
  // it runs on another thread, Remove waits for it; on the thread that runs
  // the callbacks (a callback that removes itself or another one) it does
  // not wait, since that would never end.
  void Remove(uint64_t id) {
    std::function<void()> dropped;
    std::unique_lock lk(mu_);
    auto it = callbacks_.find(id);
    if (it != callbacks_.end()) {
      dropped = std::move(it->second);
      callbacks_.erase(it);
      lk.unlock();
      return;
    }
    if (running_thread_ == std::this_thread::get_id()) return;
    finished_.wait(lk, [&] { return running_id_ != id; });
  }
  void SetDetach(std::function<void()> fn) {
    bool run_now = false;
    {
      std::lock_guard lk(mu_);
      if (done_) run_now = true;
      else detach_ = std::move(fn);
    }
    if (run_now && fn) fn();
  }

  bool WaitUntil(std::optional<Clock::time_point> t) {
    std::unique_lock lk(mu_);
    if (t) return cv_.wait_until(lk, *t, [&] { return done_; });
    cv_.wait(lk, [&] { return done_; });
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable finished_;  // a callback has returned
  bool done_ = false;
  errors::Error err_;
  std::map<uint64_t, std::function<void()>> callbacks_;
  uint64_t next_id_ = 0;
  uint64_t running_id_ = 0;          // the callback that Cancel runs now
  std::thread::id running_thread_;  // the thread that runs the callbacks
  std::function<void()> detach_;
  const std::optional<Clock::time_point> deadline_;
};

namespace {

// One thread fires every deadline; it holds only weak references, so a
// context that is cancelled or dropped early costs a stale queue entry.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static auto* t = new DeadlineTimer();  // lives for the whole process
    return *t;
  }
  void Add(Clock::time_point t, std::weak_ptr<CancelState> s) {
    {
      std::lock_guard lk(mu_);
      q_.push(Entry{t, std::move(s)});
      if (!started_) {
        started_ = true;
        std::thread([this] { Run(); }).detach();
      }
    }
    cv_.notify_one();
  }

 private:
  struct Entry {
    Clock::time_point t;
    std::weak_ptr<CancelState> s;
    bool operator>(const Entry& o) const { return t > o.t; }
  };
  void Run() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (q_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto next = q_.top().t;
      if (Clock::now() < next) {
        cv_.wait_until(lk, next);
        continue;
      }
      auto e = q_.top();
      q_.pop();
      lk.unlock();
      if (auto s = e.s.lock()) s->Cancel(DeadlineExceeded);
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> q_;
  bool started_ = false;
};

}  // namespace

struct Context::Node {
  std::shared_ptr<const Node> parent;
  std::shared_ptr<CancelState> cancel;  // nearest cancellable ancestor (or own)
  const void* key = nullptr;
  std::string value;
};

Registration& Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.state_.reset();
  }
  return *this;
}

void Registration::Reset() {
  if (state_ && id_ != 0) state_->Remove(id_);
  state_.reset();
  id_ = 0;
}

std::shared_ptr<CancelState> Context::cancel_state() const { return node_ ? node_->cancel : nullptr; }

bool Context::Done() const {
  auto s = cancel_state();
  if (!s) return false;
  if (s->Done()) return true;
  // Past its deadline the context is done even before the deadline timer
  // has cancelled it. The cancellation is left to that timer: run here, it
  // would run the OnDone callbacks on this thread, which may hold a lock
  // that one of them takes (a wait whose condition asks Done()).
  auto d = s->Deadline();
  return d && Clock::now() >= *d;
}

errors::Error Context::Err() const {
  auto s = cancel_state();
  if (!s) return {};
  if (s->Done()) return s->Err();
  if (auto d = s->Deadline(); d && Clock::now() >= *d) return DeadlineExceeded;
  return {};
}

std::optional<Clock::time_point> Context::Deadline() const {
  auto s = cancel_state();
  return s ? s->Deadline() : std::nullopt;
}

bool Context::WaitUntil(Clock::time_point t) const {
  auto s = cancel_state();
  if (!s) {
    std::this_thread::sleep_until(t);
    return false;
  }
  if (auto d = s->Deadline(); d && *d < t) {
    if (s->WaitUntil(*d)) return true;
    s->Cancel(DeadlineExceeded);
    return true;
  }
  return s->WaitUntil(t);
}

bool Context::WaitFor(Clock::duration d) const { return WaitUntil(Clock::now() + d); }

void Context::Wait() const {
  auto s = cancel_state();
  if (!s) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  if (auto d = s->Deadline()) {
    WaitUntil(*d);
    return;
  }
  s->WaitUntil(std::nullopt);
}

Registration Context::OnDone(std::function<void()> fn) const {
  auto s = cancel_state();
  if (!s) return {};
  Done();  // fires an expired deadline first
  uint64_t id = s->Add(std::move(fn));
  if (id == 0) return {};
  return Registration(s, id);
}

const std::string* Context::Value(const void* key) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key == key && key != nullptr) return &n->value;
  }
  return nullptr;
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point t) {
  auto parent_state = parent.cancel_state();
  std::optional<Clock::time_point> parent_deadline = parent_state ? parent_state->Deadline() : std::nullopt;
  // The parent's earlier deadline reaches the child through the parent.
  bool own_deadline = t != Clock::time_point::max() && (!parent_deadline || t < *parent_deadline);
  std::optional<Clock::time_point> deadline = own_deadline ? std::optional(t) : parent_deadline;
  auto state = std::make_shared<CancelState>(deadline);
  auto node = std::make_shared<Context::Node>();
  node->parent = parent.node_;
  node->cancel = state;
  std::weak_ptr<CancelState> weak = state;
  if (parent_state) {
    std::weak_ptr<CancelState> pw = parent_state;
    uint64_t id = parent_state->Add([weak, pw] {
      if (auto s = weak.lock()) {
        auto p = pw.lock();
        s->Cancel(p ? p->Err() : Canceled);
      }
    });
    if (id != 0) {
      state->SetDetach([pw, id] {
        if (auto p = pw.lock()) p->Remove(id);
      });
    }
  }
  if (own_deadline) DeadlineTimer::Get().Add(t, state);
  return {Context(std::move(node)), [weak] {
            if (auto s = weak.lock()) s->Cancel(Canceled);
          }};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return WithDeadline(parent, Clock::time_point::max());
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration d) {
  return WithDeadline(parent, Clock::now() + d);
}

Context WithValue(const Context& parent, const void* key, std::string value) {
  auto node = std::make_shared<Context::Node>();
  node->parent = parent.node_;
  node->cancel = parent.cancel_state();
  node->key = key;
  node->value = std::move(value);
  return Context(std::move(node));
}

}  // namespace context
