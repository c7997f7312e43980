// Cancellable contexts that carry a deadline and request-scoped values.
//
// A Context is a cheap, copyable handle. Cancelling a context cancels every
// context derived from it; a deadline cancels it with DeadlineExceeded.
// Blocking code either waits on the context (WaitFor / WaitUntil) or
// registers a callback with OnDone that wakes or stops the blocked work.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/errors/error.h"

namespace context {

using Clock = std::chrono::steady_clock;

// Returned by Err() after a cancel.
extern const errors::Error Canceled;
// Returned by Err() after the deadline passed.
extern const errors::Error DeadlineExceeded;

class CancelState;

// Unregisters an OnDone callback when destroyed (or on Reset()). Once that
// returns, the callback is not running and never will, so it may use objects
// that die right after: a callback running on another thread is waited for.
// Do not drop a registration while holding a lock that its callback takes.
class Registration {
 public:
  Registration() = default;
  Registration(std::shared_ptr<CancelState> s, uint64_t id) : state_(std::move(s)), id_(id) {}
  Registration(Registration&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) { o.state_.reset(); }
  Registration& operator=(Registration&& o) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { Reset(); }
  void Reset();

 private:
  std::shared_ptr<CancelState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // The empty context: never cancelled, no deadline, no values.
  Context() = default;
  static Context Background() { return Context(); }

  bool Done() const;
  // Empty while not done; Canceled or DeadlineExceeded afterwards.
  errors::Error Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Wait until done or until the span / time point; true when done.
  bool WaitFor(Clock::duration d) const;
  bool WaitUntil(Clock::time_point t) const;
  // Wait until done (never returns for a context that cannot be cancelled).
  void Wait() const;

  // Runs fn once when the context is done: at once (on this thread) when it
  // already is, else on the thread that cancels it. Drop the returned
  // registration to unregister (see Registration).
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  // The value stored under key by WithValue (nearest first), or nullptr.
  const std::string* Value(const void* key) const;

 private:
  struct Node;
  explicit Context(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<CancelState> cancel_state() const;
  std::shared_ptr<const Node> node_;

  friend std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context& parent, Clock::time_point t);
  friend Context WithValue(const Context& parent, const void* key, std::string value);
};

inline Context Background() { return Context(); }

using CancelFunc = std::function<void()>;

// A child context and the function that cancels it (safe to call many times
// and from any thread). Call the function when the work is done, so that the
// child stops listening to its parent.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point t);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration d);

// A child context that carries value under key. Keys are addresses of private
// objects, so that packages cannot collide.
Context WithValue(const Context& parent, const void* key, std::string value);

}  // namespace context
