// Small blocking pieces that wake on their context: a bounded queue, a one-slot hand-over and a
// one-shot signal.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/context.h"

#if defined(__x86_64__) || defined(__i386__) || defined(_M_X64) || defined(_M_IX86)
#include <emmintrin.h>
#endif

namespace base {

namespace detail {
// Mutex and condition shared with the cancel callback, so a late callback never touches freed
// memory.
struct WaitCore {
  std::mutex mu;
  std::condition_variable cv;
};

// Polls ready() for up to about 20 microseconds: first pausing the core between looks, then, should
// the wait go on, yielding it, so that on a busy machine the thread awaited can have it.
template <class Ready>
void SpinUntil(Ready ready) {
  for (int i = 0; i < 64; ++i) {
    if (ready()) return;
#if defined(__x86_64__) || defined(__i386__) || defined(_M_X64) || defined(_M_IX86)
    _mm_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }
  const auto until = Clock::now() + std::chrono::microseconds(20);
  for (;;) {
    for (int i = 0; i < 8; ++i) {
      if (ready()) return;
      std::this_thread::yield();
    }
    if (Clock::now() >= until) return;
  }
}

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
//
// A waiting side is woken only when someone waits on it, the batch calls move many items under one
// lock with at most one wake-up, and a batch reader that finds the queue empty looks again for a
// few microseconds before it sleeps: a busy producer and consumer pay neither a lock nor a trip
// through the kernel per item. The items live in a ring that grows up to the capacity and is then
// reused.
template <class T>
class Queue {
 public:
  explicit Queue(size_t capacity) : cap_(capacity ? capacity : 1) {}

  // Waits for room. Fails with the context's error, or QueueClosed() once closed.
  // When the context has already fired, the value is dropped even if there is room.
  Status Push(const Context& ctx, T v) {
    if (auto err = ctx.Err()) return err;
    std::unique_lock lk(core_->mu);
    if (auto err = waitRoom(ctx, lk)) return err;
    if (closed_) return QueueClosed();
    put(std::move(v));
    wakeReaders();
    return std::nullopt;
  }

  // Moves every item of [first, last) in, in order: as many as there is room for under one lock,
  // waiting for room for the rest. Fails like Push; the items not moved in are left where they
  // are (an item that went in is never taken back).
  template <class It>
  Status PushAll(const Context& ctx, It first, It last) {
    if (first == last) return std::nullopt;
    if (auto err = ctx.Err()) return err;
    std::unique_lock lk(core_->mu, std::defer_lock);
    lockSoon(lk);
    for (;;) {
      if (auto err = waitRoom(ctx, lk)) return err;
      if (closed_) return QueueClosed();
      while (first != last && count_ < cap_) put(std::move(*first++));
      wakeReaders();
      if (first == last) return std::nullopt;
    }
  }

  bool TryPush(T v) {
    std::lock_guard lk(core_->mu);
    if (closed_ || count_ >= cap_) return false;
    put(std::move(v));
    wakeReaders();
    return true;
  }

  // Next item; nullopt when closed and empty (err left empty) or when ctx fired (err set).
  std::optional<T> Pop(const Context& ctx, Status* err = nullptr) {
    if (auto e = ctx.Err()) {
      if (err) *err = e;
      return std::nullopt;
    }
    std::unique_lock lk(core_->mu);
    if (auto e = waitItem(ctx, lk)) {
      if (err) *err = e;
      return std::nullopt;
    }
    if (count_ == 0) return std::nullopt;
    T v = take();
    wakeWriters();
    return v;
  }

  // Every item that is ready, at most max, appended to out in order; waits while there is none.
  // False, with nothing appended, when closed and empty (err left empty) or when ctx fired (err
  // set), as Pop.
  bool PopBatch(const Context& ctx, std::vector<T>& out, size_t max, Status* err = nullptr) {
    if (auto e = ctx.Err()) {
      if (err) *err = e;
      return false;
    }
    std::unique_lock lk(core_->mu, std::defer_lock);
    lockSoon(lk);
    if (count_ == 0 && !closed_) {
      // A producer in full flow refills the queue within microseconds: looking again for a short
      // while before sleeping spares both sides a wake-up through the kernel. The lock is taken
      // back only when it is free, so that the producer never has to wake us to hand it over.
      lk.unlock();
      detail::SpinUntil(
          [&] { return ready_.load(std::memory_order_relaxed) > 0 && lk.try_lock(); });
      if (!lk.owns_lock()) lk.lock();
    }
    if (auto e = waitItem(ctx, lk)) {
      if (err) *err = e;
      return false;
    }
    if (count_ == 0) return false;
    for (size_t n = 0; count_ > 0 && n < max; ++n) out.push_back(take());
    wakeWriters();
    return true;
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
    return count_;
  }

 private:
  // Waiters are counted from before their first look at the queue to after their last, all under
  // the lock, so a change made while nobody is counted is always seen by the next waiter's look.
  // The callers looked at the context before taking the lock, so a ready queue is not asked again.
  Status waitRoom(const Context& ctx, std::unique_lock<std::mutex>& lk) {
    if (closed_ || count_ < cap_) return std::nullopt;
    ++writers_;
    auto err = detail::WaitFor(ctx, core_, lk, [&] { return closed_ || count_ < cap_; });
    --writers_;
    return err;
  }
  Status waitItem(const Context& ctx, std::unique_lock<std::mutex>& lk) {
    if (closed_ || count_ > 0) return std::nullopt;
    ++readers_;
    auto err = detail::WaitFor(ctx, core_, lk, [&] { return closed_ || count_ > 0; });
    --readers_;
    return err;
  }
  // The batch calls hold the lock for a few moves only: one that finds it taken tries again for a
  // short while before it blocks, so that neither side has to wake the other to hand it over.
  void lockSoon(std::unique_lock<std::mutex>& lk) {
    if (!lk.try_lock()) detail::SpinUntil([&] { return lk.try_lock(); });
    if (!lk.owns_lock()) lk.lock();
  }
  // Called under the lock once a run of puts or takes is done.
  void wakeReaders() {
    ready_.store(count_, std::memory_order_relaxed);
    if (readers_ > 0) core_->cv.notify_all();
  }
  void wakeWriters() {
    ready_.store(count_, std::memory_order_relaxed);
    if (writers_ > 0) core_->cv.notify_all();
  }

  // The ring: count_ items from head_ on, wrapping at ring_.size().
  void put(T&& v) {
    if (count_ == ring_.size()) grow();
    size_t at = head_ + count_;
    if (at >= ring_.size()) at -= ring_.size();
    ring_[at].emplace(std::move(v));
    ++count_;
  }
  T take() {
    T v = std::move(*ring_[head_]);
    ring_[head_].reset();
    if (++head_ == ring_.size()) head_ = 0;
    --count_;
    return v;
  }
  void grow() {
    size_t size = std::min(cap_, std::max<size_t>(8, ring_.size() * 2));
    std::vector<std::optional<T>> bigger(size);
    for (size_t i = 0; i < count_; ++i) bigger[i] = std::move(ring_[(head_ + i) % ring_.size()]);
    ring_ = std::move(bigger);
    head_ = 0;
  }

  std::shared_ptr<detail::WaitCore> core_ = std::make_shared<detail::WaitCore>();
  const size_t cap_;
  std::vector<std::optional<T>> ring_;  // GUARDED_BY(core_->mu)
  size_t head_ = 0;                     // GUARDED_BY(core_->mu)
  size_t count_ = 0;                    // GUARDED_BY(core_->mu)
  size_t readers_ = 0;                  // GUARDED_BY(core_->mu); waiting in Pop, PopBatch
  size_t writers_ = 0;                  // GUARDED_BY(core_->mu); waiting in Push, PushAll
  bool closed_ = false;                 // GUARDED_BY(core_->mu)
  // count_, for a reader's look without the lock; on a cache line of its own, so that looking
  // does not disturb the writer.
  alignas(64) std::atomic<size_t> ready_{0};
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
