// Errors as values: a message with an optional wrapped cause, testable through the wrapping.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace base {

// Typed data carried by an error node (e.g. an HTTP status); found again with As<T>.
struct ErrorDetail {
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  // A plain error with this text.
  explicit Error(std::string message);
  // An error carrying typed detail; its text is `message`.
  Error(std::string message, std::shared_ptr<const ErrorDetail> detail);

  // A sentinel: an error with identity, recognised by Is() through any wrapping.
  static Error Sentinel(std::string message) { return Error(std::move(message)); }

  const std::string& Message() const { return node_->text; }
  const char* what() const { return node_->text.c_str(); }

  // "prefix: cause"
  friend Error Wrap(std::string_view prefix, const Error& cause);
  // Wrap with an explicit full text (for "%w" placed other than at the end).
  friend Error WrapText(std::string text, const Error& cause);
  // Wrap with an explicit full text and typed detail on the new node.
  friend Error WrapText(std::string text, const Error& cause,
                        std::shared_ptr<const ErrorDetail> detail);
  friend bool Is(const Error& err, const Error& target);
  template <class T>
  friend const T* As(const Error& err);

  // The wrapped cause, or nullopt.
  std::optional<Error> Unwrap() const;

  bool operator==(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
    std::shared_ptr<const ErrorDetail> detail;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

Error Wrap(std::string_view prefix, const Error& cause);
Error WrapText(std::string text, const Error& cause);
Error WrapText(std::string text, const Error& cause, std::shared_ptr<const ErrorDetail> detail);
bool Is(const Error& err, const Error& target);

template <class T>
const T* As(const Error& err) {
  for (auto n = err.node_; n; n = n->cause) {
    if (auto* d = dynamic_cast<const T*>(n->detail.get())) return d;
  }
  return nullptr;
}

// No error, or one.
using Status = std::optional<Error>;

inline bool Is(const Status& err, const Error& target) { return err && Is(*err, target); }

// A value or an Error.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {}  // NOLINT
  template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, Error> &&
                                              !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }
  Status status() const { return ok() ? Status() : Status(error()); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace base

#define TVK_CONCAT_INNER(a, b) a##b
#define TVK_CONCAT(a, b) TVK_CONCAT_INNER(a, b)

// TRY(auto x, expr): evaluates a Result; returns its Error from the enclosing function, else binds x.
#define TRY(decl, expr)                                     \
  auto TVK_CONCAT(tvk_try_, __LINE__) = (expr);             \
  if (!TVK_CONCAT(tvk_try_, __LINE__).ok())                 \
    return std::move(TVK_CONCAT(tvk_try_, __LINE__)).error(); \
  decl = std::move(TVK_CONCAT(tvk_try_, __LINE__)).value()

// TRY_VOID(expr): evaluates a Status; returns its Error from the enclosing function.
#define TRY_VOID(expr)                                   \
  do {                                                   \
    if (auto tvk_st_ = (expr); tvk_st_) return *tvk_st_; \
  } while (0)
