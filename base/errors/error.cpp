/*
 * Builds errors as chains of shared nodes, each pointing to its cause; an Error without a node
 * means no error. Wrap passes that empty value through, so a caller can wrap a result without
 * testing it first.
 */
#include "base/errors/error.h"

namespace errors {

namespace {
const std::string kEmpty;
}

const std::string& Error::Message() const noexcept { return node_ ? node_->message : kEmpty; }

Error Error::Cause() const noexcept { return node_ ? Error(node_->cause) : Error(); }

bool Error::Is(const Error& target) const noexcept {
  if (!target) return !node_;
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    // Node addresses are compared, not messages: two New calls with the same text give errors that
    // do not match.
    if (n == target.node_.get()) return true;
  }
  return false;
}

Error New(std::string message) {
  auto node = std::make_shared<Error::Node>();
  node->message = std::move(message);
  return Error(std::move(node));
}

Error WithCause(std::string message, Error cause) {
  auto node = std::make_shared<Error::Node>();
  node->message = std::move(message);
  node->cause = std::move(cause.node_);
  return Error(std::move(node));
}

Error Wrap(std::string_view context, Error cause) {
  if (!cause) return Error();
  std::string msg;
  msg.reserve(context.size() + 2 + cause.Message().size());
  msg.append(context).append(": ").append(cause.Message());
  return WithCause(std::move(msg), std::move(cause));
}

}  // namespace errors
