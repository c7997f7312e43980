// A bounded queue between threads that can be closed: the hand-over between
// a watcher and the loop that handles its events.
//
//   chan::Chan<int> q(1);
//   q.Send(1);                         // waits while the queue is full
//   while (auto v = q.Recv()) use(*v); // ends once closed and drained
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "base/context/context.h"

namespace chan {

template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity = 1) : cap_(capacity == 0 ? 1 : capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Queues v, waiting while the queue is full. False (v dropped) when the
  // queue is or gets closed, or when ctx is done first.
  bool Send(T v, const context::Context& ctx = context::Background()) {
    auto reg = ctx.OnDone([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return closed_ || q_.size() < cap_ || ctx.Done(); });
    if (closed_ || ctx.Done()) return false;
    q_.push_back(std::move(v));
    cv_.notify_all();
    return true;
  }

  // Queues v only when there is room now.
  bool TrySend(T v) {
    std::lock_guard l(mu_);
    if (closed_ || q_.size() >= cap_) return false;
    q_.push_back(std::move(v));
    cv_.notify_all();
    return true;
  }

  // The next value, waiting for one; nullopt once the queue is closed (values
  // still queued are dropped), or when ctx is done first.
  std::optional<T> Recv(const context::Context& ctx = context::Background()) {
    auto reg = ctx.OnDone([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return closed_ || !q_.empty() || ctx.Done(); });
    if (closed_ || ctx.Done()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    cv_.notify_all();
    return v;
  }

  // Wakes every sender and receiver; later sends fail.
  void Close() {
    std::lock_guard l(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  bool Closed() const {
    std::lock_guard l(mu_);
    return closed_;
  }

 private:
  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;
  bool closed_ = false;
};

}  // namespace chan
