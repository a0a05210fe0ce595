#include "platform/linux_desktop/main_context_call.h"

#include <glib.h>

#include <condition_variable>
#include <memory>
#include <mutex>

namespace platform::linux_desktop {
namespace {

struct Call {
  std::function<void(const std::atomic<bool>&)> fn;
  std::atomic<bool> stop{false};   // the waiter gave up
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;  // GUARDED_BY(mu)
  bool done = false;     // GUARDED_BY(mu)
};

}  // namespace

base::Status RunOnMainContext(GMainContext* context,
                              std::function<void(const std::atomic<bool>& stop)> fn,
                              std::chrono::milliseconds startBound,
                              std::chrono::milliseconds runBound, MainLoopWatch* watch) {
  // A loop owns its context for as long as it runs (g_main_loop_run acquires it): a context
  // nobody owns, after a call has run on it, is one whose loop has quit and whose calls would
  // wait for ever.
  // One that has never run (a program that does not iterate it, or whose loop has not started
  // yet) is taken over for the call, which then runs here.
  if (g_main_context_acquire(context)) {
    if (watch && watch->seenRunning) {
      g_main_context_release(context);
      return base::Error("the window's main loop has ended");
    }
    std::atomic<bool> never{false};
    fn(never);
    g_main_context_release(context);
    return std::nullopt;
  }
  auto call = std::make_shared<Call>();
  call->fn = std::move(fn);
  // A source of its own rather than g_main_context_invoke, which runs the call at once on the
  // calling thread when nobody owns the context.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer p) -> gboolean {
        auto& c = **static_cast<std::shared_ptr<Call>*>(p);
        {
          std::lock_guard lk(c.mu);
          if (c.stop) return G_SOURCE_REMOVE;  // abandoned before it began
          c.started = true;
          c.cv.notify_all();
        }
        c.fn(c.stop);
        std::lock_guard lk(c.mu);
        c.done = true;
        c.cv.notify_all();
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<Call>(call), [](gpointer p) { delete static_cast<std::shared_ptr<Call>*>(p); });
  g_source_attach(source, context);
  g_source_unref(source);

  std::unique_lock lk(call->mu);
  if (!call->cv.wait_for(lk, startBound, [&] { return call->started; })) {
    call->stop = true;
    return base::Error("the window's main loop does not answer");
  }
  if (watch) watch->seenRunning = true;
  if (!call->cv.wait_for(lk, runBound, [&] { return call->done; })) {
    call->stop = true;
    return base::Error("the window's main loop is busy for too long");
  }
  return std::nullopt;
}

}  // namespace platform::linux_desktop
