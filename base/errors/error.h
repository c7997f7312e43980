// Error values with a cause chain.
//
// An Error is a cheap, copyable handle; the empty handle means "no error".
// Each error has a message and may hold a cause; the message of a wrapping
// error already contains its cause's message ("context: cause"). Callers test
// for a particular cause by identity (Is) or by payload type (As) through the
// whole chain.
#pragma once

#include <version>
// libstdc++ 12's std::expected needs conditionally trivial destructors, which
// clang before 17 lacks (the fuzz build uses clang 16).
#if defined(__cpp_lib_expected) && !(defined(__clang__) && __clang_major__ < 17)
#define VEK_STD_EXPECTED 1
#endif
#if VEK_STD_EXPECTED
#include <expected>
#else
#include "base/errors/expected_compat.h"
#endif
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace errors {

// Base of typed error payloads. A typed error derives from Payload and is made
// with Make<T>(...); As<T>() finds it again through any wrapping.
class Payload {
 public:
  virtual ~Payload() = default;
  virtual std::string Message() const = 0;
};

class [[nodiscard]] Error {
 public:
  Error() noexcept = default;

  // True when this holds an error.
  explicit operator bool() const noexcept { return node_ != nullptr; }
  bool ok() const noexcept { return node_ == nullptr; }

  // The whole message; empty for no error.
  const std::string& Message() const noexcept;
  // The next error in the chain; empty when there is none.
  Error Cause() const noexcept;

  // True when target (compared by identity) is this error or one of its causes.
  bool Is(const Error& target) const noexcept;

  // The first payload of type T along the chain, or nullptr.
  template <class T>
  const T* As() const noexcept {
    for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
      if (auto* p = dynamic_cast<const T*>(n->payload.get())) return p;
    }
    return nullptr;
  }

  // Identity comparison: the same error value, not just the same text.
  friend bool operator==(const Error& a, const Error& b) noexcept { return a.node_ == b.node_; }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Node> cause;
    std::shared_ptr<const Payload> payload;
  };
  explicit Error(std::shared_ptr<const Node> n) noexcept : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;

  friend Error New(std::string message);
  friend Error WithCause(std::string message, Error cause);
  template <class T, class... A>
  friend Error Make(A&&... args);
  template <class T>
  friend Error MakeWithCause(Error cause, T payload);
};

// A new error with the given message and no cause. Keep the returned value to
// use it as a sentinel that callers compare against with Is().
Error New(std::string message);

// An error with an explicit message that keeps cause available to Is/As.
Error WithCause(std::string message, Error cause);

// "context: cause", keeping cause. An empty cause gives an empty error.
Error Wrap(std::string_view context, Error cause);

// A typed error; its message comes from the payload.
template <class T, class... A>
Error Make(A&&... args) {
  auto payload = std::make_shared<const T>(std::forward<A>(args)...);
  auto node = std::make_shared<Error::Node>();
  node->message = payload->Message();
  node->payload = std::move(payload);
  return Error(std::move(node));
}

// A typed error that also has a cause (the payload's Message() should include
// the cause's text where the message is meant to show it).
template <class T>
Error MakeWithCause(Error cause, T payload) {
  auto p = std::make_shared<const T>(std::move(payload));
  auto node = std::make_shared<Error::Node>();
  node->message = p->Message();
  node->payload = std::move(p);
  node->cause = std::move(cause.node_);
  return Error(std::move(node));
}

namespace detail {
inline const Error* FirstError() { return nullptr; }
template <class A, class... R>
const Error* FirstError(const A& a, const R&... rest) {
  if constexpr (std::is_same_v<std::decay_t<A>, Error>) {
    if (a) return &a;
  }
  return FirstError(rest...);
}
}  // namespace detail

// Formats a message with fmt; an Error argument prints its message, and the
// first non-empty Error argument becomes the cause (like %w).
template <class... A>
Error Errorf(fmt::format_string<A...> f, A&&... args) {
  std::string msg = fmt::format(f, std::forward<A>(args)...);
  const Error* cause = detail::FirstError(args...);
  return cause ? WithCause(std::move(msg), *cause) : New(std::move(msg));
}

}  // namespace errors

template <>
struct fmt::formatter<errors::Error> : fmt::formatter<std::string_view> {
  auto format(const errors::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};

#if VEK_STD_EXPECTED
// A value or an error.
template <class T>
using Result = std::expected<T, errors::Error>;

// Shorthand for returning an error from a function that returns Result<T>.
inline std::unexpected<errors::Error> Fail(errors::Error e) { return std::unexpected<errors::Error>(std::move(e)); }
#else
template <class T>
using Result = errors::compat::expected<T, errors::Error>;
inline errors::compat::unexpected<errors::Error> Fail(errors::Error e) {
  return errors::compat::unexpected<errors::Error>(std::move(e));
}
#endif
