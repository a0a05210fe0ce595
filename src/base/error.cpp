/*
 * Builds errors as immutable shared nodes. A wrap makes a new node whose cause points at the
 * wrapped error's node, so Is compares node identity along the chain rather than text, and a
 * sentinel is matched through any number of wraps.
 */
#include "base/error.h"

namespace base {

Error::Error(std::string message)
    : node_(std::make_shared<const Node>(Node{std::move(message), nullptr, nullptr})) {}

Error::Error(std::string message, std::shared_ptr<const ErrorDetail> detail)
    : node_(std::make_shared<const Node>(Node{std::move(message), nullptr, std::move(detail)})) {}

Error Wrap(std::string_view prefix, const Error& cause) {
  std::string text;
  text.reserve(prefix.size() + 2 + cause.Message().size());
  text.append(prefix).append(": ").append(cause.Message());
  return WrapText(std::move(text), cause);
}

Error WrapText(std::string text, const Error& cause) {
  return Error(std::make_shared<const Error::Node>(Error::Node{std::move(text), cause.node_, nullptr}));
}

Error WrapText(std::string text, const Error& cause, std::shared_ptr<const ErrorDetail> detail) {
  return Error(std::make_shared<const Error::Node>(
      Error::Node{std::move(text), cause.node_, std::move(detail)}));
}

bool Is(const Error& err, const Error& target) {
  // Two errors built with the same text are different nodes; only the same error or a copy of it
  // matches.
  for (auto n = err.node_; n; n = n->cause) {
    if (n == target.node_) return true;
  }
  return false;
}

std::optional<Error> Error::Unwrap() const {
  // Only wrapped errors have a cause; plain and detail-carrying ones return nullopt.
  if (!node_->cause) return std::nullopt;
  return Error(node_->cause);
}

}  // namespace base
