// Cancellation and deadlines, passed to every operation that may wait.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include "base/error.h"

namespace base {

// "context canceled" and "context deadline exceeded".
const Error& Canceled();
const Error& DeadlineExceeded();

using Clock = std::chrono::steady_clock;
using CancelFunc = std::function<void()>;

// A registration made with OnCancel; unregisters when destroyed. Once Reset() returns, the
// callback is not running and will never run.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&& o) noexcept { *this = std::move(o); }
  CancelRegistration& operator=(CancelRegistration&& o) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration() { Reset(); }
  void Reset();
  // Unregisters without waiting for a callback that is running right now; for callbacks that own
  // (share) everything they touch.
  void Drop();

 private:
  friend class Context;
  struct State;
  std::shared_ptr<State> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // A context that is never cancelled.
  static Context Background();

  bool Done() const;
  // Canceled(), DeadlineExceeded() (or the parent's reason), or nothing while live.
  Status Err() const;
  // The deadline, if this context or an ancestor has one.
  std::optional<Clock::time_point> Deadline() const;

  // Runs fn once when the context is cancelled (at once, on this thread, if it already is).
  // Callbacks run without any context lock held, on the cancelling thread.
  [[nodiscard]] CancelRegistration OnCancel(std::function<void()> fn) const;

  // Sleeps for d; returns early with Err() when cancelled.
  Status Sleep(Clock::duration d) const;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point at);
  friend class CancelRegistration;

 public:
  struct State;  // defined in context.cpp

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point at);
inline std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration d) {
  return WithDeadline(parent, Clock::now() + d);
}

}  // namespace base
