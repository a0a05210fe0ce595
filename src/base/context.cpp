#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace base {

const Error& Canceled() {
  static const Error e = Error::Sentinel("context canceled");
  return e;
}

const Error& DeadlineExceeded() {
  static const Error e = Error::Sentinel("context deadline exceeded");
  return e;
}

// Callbacks live here (not in Context::State) so a registration can outlive its context.
struct CancelRegistration::State {
  std::mutex mu;
  std::condition_variable cv;
  std::map<uint64_t, std::function<void()>> callbacks;  // GUARDED_BY(mu)
  uint64_t nextId = 1;                                   // GUARDED_BY(mu)
  uint64_t runningId = 0;                                // GUARDED_BY(mu)
  std::thread::id runningThread;                         // GUARDED_BY(mu)
};

struct Context::State {
  std::mutex mu;
  Status err;  // GUARDED_BY(mu)
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<CancelRegistration::State> regs = std::make_shared<CancelRegistration::State>();
  CancelRegistration parentReg;  // keeps the link to the parent alive as long as this context
  bool cancellable = true;

  void cancel(const Error& why) {
    {
      std::lock_guard lk(mu);
      if (err) return;
      err = why;
    }
    // Run callbacks one at a time without holding our lock, so a callback may take any lock.
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lk(regs->mu);
        if (regs->callbacks.empty()) {
          regs->runningId = 0;
          regs->cv.notify_all();
          return;
        }
        auto it = regs->callbacks.begin();
        regs->runningId = it->first;
        regs->runningThread = std::this_thread::get_id();
        fn = std::move(it->second);
        regs->callbacks.erase(it);
      }
      try {
        fn();
      } catch (...) {
        // A cancel callback must never take the cancelling thread down.
      }
      {
        std::lock_guard lk(regs->mu);
        regs->runningId = 0;
        regs->cv.notify_all();
      }
    }
  }
};

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void CancelRegistration::Reset() {
  if (!state_) return;
  std::unique_lock lk(state_->mu);
  state_->callbacks.erase(id_);
  // Wait out a callback of ours that is running on another thread; on our own thread it is the
  // callback itself dropping its registration.
  state_->cv.wait(lk, [&] {
    return state_->runningId != id_ || state_->runningThread == std::this_thread::get_id();
  });
  lk.unlock();
  state_.reset();
  id_ = 0;
}

void CancelRegistration::Drop() {
  if (!state_) return;
  {
    std::lock_guard lk(state_->mu);
    state_->callbacks.erase(id_);
  }
  state_.reset();
  id_ = 0;
}

namespace {

// One thread fires every deadline of the process.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static auto* t = new DeadlineTimer();  // never destroyed: its thread lives as long as the process
    return *t;
  }

  void Add(Clock::time_point at, std::weak_ptr<Context::State> s) {
    std::lock_guard lk(mu_);
    if (!started_) {
      started_ = true;
      std::thread([this] { loop(); }).detach();
    }
    timers_.emplace(at, std::move(s));
    cv_.notify_all();
  }

 private:
  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (timers_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto at = timers_.begin()->first;
      if (Clock::now() < at) {
        cv_.wait_until(lk, at);
        continue;
      }
      auto s = timers_.begin()->second.lock();
      timers_.erase(timers_.begin());
      if (s) {
        lk.unlock();
        s->cancel(DeadlineExceeded());
        s.reset();
        lk.lock();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::weak_ptr<Context::State>> timers_;  // GUARDED_BY(mu_)
  bool started_ = false;                                                    // GUARDED_BY(mu_)
};

}  // namespace

Context Context::Background() {
  static const auto bg = [] {
    auto s = std::make_shared<State>();
    s->cancellable = false;
    return s;
  }();
  return Context(bg);
}

bool Context::Done() const {
  std::lock_guard lk(s_->mu);
  return s_->err.has_value();
}

Status Context::Err() const {
  std::lock_guard lk(s_->mu);
  return s_->err;
}

std::optional<Clock::time_point> Context::Deadline() const { return s_->deadline; }

CancelRegistration Context::OnCancel(std::function<void()> fn) const {
  CancelRegistration reg;
  if (!s_->cancellable) return reg;
  {
    std::unique_lock lk(s_->mu);
    if (!s_->err) {
      std::lock_guard rl(s_->regs->mu);
      reg.state_ = s_->regs;
      reg.id_ = s_->regs->nextId++;
      s_->regs->callbacks.emplace(reg.id_, std::move(fn));
      return reg;
    }
  }
  fn();
  return reg;
}

Status Context::Sleep(Clock::duration d) const {
  struct Waker {
    std::mutex mu;
    std::condition_variable cv;
    bool fired = false;
  };
  auto w = std::make_shared<Waker>();
  auto reg = OnCancel([w] {
    std::lock_guard lk(w->mu);
    w->fired = true;
    w->cv.notify_all();
  });
  std::unique_lock lk(w->mu);
  w->cv.wait_until(lk, Clock::now() + d, [&] { return w->fired; });
  lk.unlock();
  return Err();
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = std::make_shared<Context::State>();
  s->deadline = parent.s_->deadline;
  std::weak_ptr<Context::State> weak = s;
  // Weak both ways: the parent's callback list must not keep either context alive.
  std::weak_ptr<Context::State> weakParent = parent.s_;
  s->parentReg = parent.OnCancel([weak, weakParent] {
    auto c = weak.lock();
    auto p = weakParent.lock();
    if (!c) return;
    Error why = Canceled();
    if (p) {
      std::lock_guard lk(p->mu);
      if (p->err) why = *p->err;
    }
    c->cancel(why);
  });
  CancelFunc cancel = [weak] {
    if (auto c = weak.lock()) c->cancel(Canceled());
  };
  return {Context(s), cancel};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point at) {
  auto [ctx, cancel] = WithCancel(parent);
  if (parent.s_->deadline && *parent.s_->deadline <= at) return {ctx, cancel};
  ctx.s_->deadline = at;
  if (Clock::now() >= at) {
    ctx.s_->cancel(DeadlineExceeded());
  } else {
    DeadlineTimer::Get().Add(at, ctx.s_);
  }
  return {ctx, cancel};
}

}  // namespace base
