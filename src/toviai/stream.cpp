#include "toviai/stream.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "base/text.h"

namespace toviai {

namespace {

// Counts the detached producer and drain tasks, so that shut-down and tests can wait for them.
// Never destroyed: a task may still be ending while static destructors run.
struct TaskCounter {
  std::mutex mu;
  std::condition_variable cv;
  size_t live = 0;  // GUARDED_BY(mu)
};

TaskCounter& taskCounter() {
  static auto* counter = new TaskCounter;
  return *counter;
}

void taskEnded() {
  auto& t = taskCounter();
  {
    std::lock_guard lk(t.mu);
    --t.live;
  }
  t.cv.notify_all();
}

// Runs fn on a detached thread. Everything fn captured is released before the task counts as
// ended. False when no thread could be started.
bool spawnTask(std::function<void()> fn) {
  {
    auto& t = taskCounter();
    std::lock_guard lk(t.mu);
    ++t.live;
  }
  try {
    std::thread([fn = std::move(fn)]() mutable {
      try {
        fn();
      } catch (...) {
        // Nothing may leave a thread; fn reports its own failures.
      }
      try {
        fn = nullptr;
      } catch (...) {
      }
      taskEnded();
    }).detach();
    return true;
  } catch (...) {
    taskEnded();
    return false;
  }
}

std::string describe(const std::exception_ptr& ex) {
  try {
    std::rethrow_exception(ex);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

base::Status EventBatch::Flush() {
  if (err_) return err_;
  const size_t n = std::exchange(n_, 0);
  if (q_ && n > 0) {
    err_ = q_->PushAll(ctx_, slots_.begin(), slots_.begin() + static_cast<ptrdiff_t>(n));
  }
  return err_;
}

base::Result<size_t> EventBatch::Body::Read(const base::Context& ctx, char* buf, size_t cap) {
  if (auto err = batch_.Flush()) return *err;
  return body_.Read(ctx, buf, cap);
}

struct Stream::State {
  std::shared_ptr<EventQueue> events = std::make_shared<EventQueue>(kEventQueueCapacity);
  std::mutex mu;
  std::optional<AssistantMessage> result;  // GUARDED_BY(mu)
  base::Status err;                        // GUARDED_BY(mu)
  bool done = false;                       // GUARDED_BY(mu)
  std::atomic<bool> draining{false};

  // Sets the final values, then closes the queue: a reader that sees the queue closed always finds
  // them. Only the first call counts.
  void finish(std::optional<AssistantMessage> msg, base::Status e) {
    {
      std::lock_guard lk(mu);
      if (!done) {
        result = std::move(msg);
        err = std::move(e);
        done = true;
      }
    }
    events->Close();
  }

  Outcome final() {
    std::lock_guard lk(mu);
    if (!done) return base::Error("model stream ended without a result");
    if (err) return *err;
    return result;
  }
};

namespace {

Stream::Outcome callProvider(Provider& p, const base::Context& ctx, const Model& model,
                             const Context& c, const AuthResult& auth, const StreamOptions& opts,
                             EventQueue* q) {
  try {
    return p.Stream(ctx, model, c, auth, opts, q);
  } catch (...) {
    return base::Error("provider " + base::Quote(model.Provider) + ": " +
                       describe(std::current_exception()));
  }
}

void produce(Stream::State& st, const base::Context& ctx, Provider& p, const Model& model,
             const Context& c, const AuthResult& auth, const StreamOptions& opts) {
  EventQueue* q = st.events.get();
  Event start;
  start.Type = "start";
  if (auto err = SendEvent(ctx, q, std::move(start))) {
    st.finish(std::nullopt, *err);
    return;
  }

  Stream::Outcome out = callProvider(p, ctx, model, c, auth, opts, q);
  base::Status failure;
  if (!out.ok()) {
    failure = out.error();
  } else if (!out->has_value()) {
    failure =
        base::Error("provider " + base::Quote(model.Provider) + " returned an empty response");
  }
  if (failure) {
    // An abort must never surface as a provider failure: once the token has fired, whatever the
    // provider returned is the echo of the abort, and the token's error is the outcome.
    if (auto tokenErr = ctx.Err()) {
      st.finish(std::nullopt, *tokenErr);
      return;
    }
    Event ev;
    ev.Type = "error";
    ev.Reason = "error";
    ev.ErrorMessage = failure->Message();
    if (auto sendErr = SendEvent(ctx, q, std::move(ev))) {
      st.finish(std::nullopt, *sendErr);  // the token fired while the event was offered
      return;
    }
    st.finish(std::nullopt, failure);
    return;
  }

  AssistantMessage msg = std::move(**out);
  Event done;
  done.Type = "done";
  done.Reason = msg.Reason.empty() ? StopReason("end_turn") : msg.Reason;
  auto sendErr = SendEvent(ctx, q, std::move(done));
  st.finish(std::move(msg), sendErr);
}

}  // namespace

std::shared_ptr<Stream> Stream::Start(const base::Context& ctx, std::shared_ptr<Provider> provider,
                                      Model model, Context c, AuthResult auth, StreamOptions opts) {
  auto st = std::make_shared<State>();
  std::shared_ptr<Stream> s(new Stream(st));
  if (!provider) {
    st->finish(std::nullopt, base::Error("model stream: no provider"));
    return s;
  }
  bool started = spawnTask([st, ctx, provider = std::move(provider), model = std::move(model),
                            c = std::move(c), auth = std::move(auth), opts = std::move(opts)] {
    try {
      produce(*st, ctx, *provider, model, c, auth, opts);
    } catch (...) {
      st->finish(std::nullopt, base::Error("model stream: " + describe(std::current_exception())));
    }
    // Whatever happened above, the reader must not wait for ever.
    st->events->Close();
  });
  if (!started) st->finish(std::nullopt, base::Error("model stream: cannot start a task"));
  return s;
}

Stream::Outcome Stream::Collect(const base::Context& ctx, const EventCallback& cb) {
  // Events are taken from the queue as many as are ready at a time: one lock per batch. Between
  // the events in hand the token is watched through a flag its cancellation sets, which costs no
  // lock per event.
  std::vector<Event> batch;
  batch.reserve(kEventQueueCapacity);
  auto fired = std::make_shared<std::atomic<bool>>(false);
  auto watch = ctx.OnCancel([fired] { fired->store(true, std::memory_order_relaxed); });
  for (;;) {
    batch.clear();
    base::Status err;
    if (!st_->events->PopBatch(ctx, batch, kEventQueueCapacity, &err)) {
      if (err) {
        drainEvents();
        return *err;
      }
      return st_->final();
    }
    if (!cb) continue;
    for (size_t i = 0; i < batch.size(); ++i) {
      // A token that fires wins over the events in hand, as over those still queued.
      if (i > 0 && fired->load(std::memory_order_relaxed)) {
        if (auto tokenErr = ctx.Err()) {
          drainEvents();
          return *tokenErr;
        }
      }
      base::Status cbErr;
      try {
        cbErr = cb(batch[i]);
      } catch (...) {
        cbErr = base::Error("stream callback: " + describe(std::current_exception()));
      }
      if (cbErr) {
        drainEvents();
        return *cbErr;
      }
    }
  }
}

Stream::Outcome Stream::Result(const base::Context& ctx) {
  std::vector<Event> batch;
  for (;;) {
    if (Done()) return st_->final();
    batch.clear();
    base::Status err;
    if (!st_->events->PopBatch(ctx, batch, kEventQueueCapacity, &err)) {
      if (err) {
        drainEvents();
        return *err;
      }
      return st_->final();
    }
  }
}

bool Stream::Done() const {
  std::lock_guard lk(st_->mu);
  return st_->done;
}

void Stream::drainEvents() {
  if (st_->draining.exchange(true)) return;
  auto q = st_->events;
  if (!spawnTask([q] {
        std::vector<Event> batch;
        auto bg = base::Context::Background();
        do {
          batch.clear();
        } while (q->PopBatch(bg, batch, kEventQueueCapacity));
      })) {
    st_->draining = false;
  }
}

Stream::~Stream() {
  // A reader that never read to the end: keep the producer from blocking on a full queue.
  try {
    if (st_ && !st_->events->Closed()) drainEvents();
  } catch (...) {
  }
}

size_t LiveStreamTasks() {
  auto& t = taskCounter();
  std::lock_guard lk(t.mu);
  return t.live;
}

bool WaitStreamTasks(std::chrono::steady_clock::duration d) {
  auto& t = taskCounter();
  std::unique_lock lk(t.mu);
  return t.cv.wait_for(lk, d, [&] { return t.live == 0; });
}

}  // namespace toviai
