// Small blocking pieces that wake on their context: a bounded queue, a one-slot hand-over and a
// one-shot signal.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "base/context.h"

namespace base {

namespace detail {
// Mutex and condition shared with the cancel callback, so a late callback never touches freed memory.
struct WaitCore {
  std::mutex mu;
  std::condition_variable cv;
};

// Waits on core->cv (lk holds core->mu) until pred() or ctx is done. Returns ctx's error when the
// context ended the wait (the context wins a race with a ready value only if pred is still false).
template <class Pred>
Status WaitFor(const Context& ctx, const std::shared_ptr<WaitCore>& core,
               std::unique_lock<std::mutex>& lk, Pred pred) {
  // The context is looked at before the predicate: a fired context wins over a ready value.
  if (auto err = ctx.Err()) return err;
  if (pred()) return std::nullopt;
  lk.unlock();
  auto reg = ctx.OnCancel([core] {
    std::lock_guard g(core->mu);
    core->cv.notify_all();
  });
  // Dropped, not Reset: the callback owns what it touches, and waiting for it here while holding
  // core->mu would deadlock with a callback blocked on that mutex.
  struct DropOnExit {
    CancelRegistration& r;
    ~DropOnExit() { r.Drop(); }
  } drop{reg};
  lk.lock();
  for (;;) {
    if (auto err = ctx.Err()) return err;
    if (pred()) return std::nullopt;
    core->cv.wait(lk);
  }
}
}  // namespace detail

inline const Error& QueueClosed() {
  static const Error e = Error::Sentinel("queue closed");
  return e;
}

// Bounded blocking queue. One or many writers and readers; Close() wakes everyone.
template <class T>
class Queue {
 public:
  explicit Queue(size_t capacity) : cap_(capacity ? capacity : 1) {}

  // Waits for room. Fails with the context's error, or QueueClosed() once closed.
  // When the context has already fired, the value is dropped even if there is room.
  Status Push(const Context& ctx, T v) {
    if (auto err = ctx.Err()) return err;
    std::unique_lock lk(core_->mu);
    if (auto err = detail::WaitFor(ctx, core_, lk, [&] { return closed_ || items_.size() < cap_; }))
      return err;
    if (closed_) return QueueClosed();
    items_.push_back(std::move(v));
    core_->cv.notify_all();
    return std::nullopt;
  }

  bool TryPush(T v) {
    std::lock_guard lk(core_->mu);
    if (closed_ || items_.size() >= cap_) return false;
    items_.push_back(std::move(v));
    core_->cv.notify_all();
    return true;
  }

  // Next item; nullopt when closed and empty (err left empty) or when ctx fired (err set).
  std::optional<T> Pop(const Context& ctx, Status* err = nullptr) {
    if (auto e = ctx.Err()) {
      if (err) *err = e;
      return std::nullopt;
    }
    std::unique_lock lk(core_->mu);
    if (auto e = detail::WaitFor(ctx, core_, lk, [&] { return closed_ || !items_.empty(); })) {
      if (err) *err = e;
      return std::nullopt;
    }
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    core_->cv.notify_all();
    return v;
  }

  void Close() {
    std::lock_guard lk(core_->mu);
    closed_ = true;
    core_->cv.notify_all();
  }

  bool Closed() const {
    std::lock_guard lk(core_->mu);
    return closed_;
  }

  size_t Size() const {
    std::lock_guard lk(core_->mu);
    return items_.size();
  }

 private:
  std::shared_ptr<detail::WaitCore> core_ = std::make_shared<detail::WaitCore>();
  const size_t cap_;
  std::deque<T> items_;  // GUARDED_BY(core_->mu)
  bool closed_ = false;  // GUARDED_BY(core_->mu)
};

// One slot: Offer never blocks (false when the slot is taken); Take waits.
template <class T>
class Handover {
 public:
  bool Offer(T v) {
    std::lock_guard lk(core_->mu);
    if (slot_) return false;
    slot_ = std::move(v);
    core_->cv.notify_all();
    return true;
  }

  Result<T> Take(const Context& ctx) {
    if (auto e = ctx.Err()) return *e;
    std::unique_lock lk(core_->mu);
    if (auto e = detail::WaitFor(ctx, core_, lk, [&] { return slot_.has_value(); })) return *e;
    T v = std::move(*slot_);
    slot_.reset();
    return v;
  }

 private:
  std::shared_ptr<detail::WaitCore> core_ = std::make_shared<detail::WaitCore>();
  std::optional<T> slot_;  // GUARDED_BY(core_->mu)
};

// Fires once; every Wait returns after that.
class Signal {
 public:
  void Fire() {
    std::lock_guard lk(core_->mu);
    fired_ = true;
    core_->cv.notify_all();
  }
  bool Fired() const {
    std::lock_guard lk(core_->mu);
    return fired_;
  }
  // Returns the context's error if it ends first.
  Status Wait(const Context& ctx) const {
    std::unique_lock lk(core_->mu);
    if (fired_) return std::nullopt;
    if (auto e = ctx.Err()) return e;
    return detail::WaitFor(ctx, core_, lk, [&] { return fired_; });
  }
  // Waits without a context, up to d; true when fired.
  bool WaitFor(Clock::duration d) const {
    std::unique_lock lk(core_->mu);
    return core_->cv.wait_for(lk, d, [&] { return fired_; });
  }

 private:
  std::shared_ptr<detail::WaitCore> core_ = std::make_shared<detail::WaitCore>();
  bool fired_ = false;  // GUARDED_BY(core_->mu)
};

}  // namespace base
