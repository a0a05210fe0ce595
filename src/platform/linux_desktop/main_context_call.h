// Calls made on the thread that iterates a GLib main context, with a bounded wait.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>

#include "base/error.h"

typedef struct _GMainContext GMainContext;

namespace platform::linux_desktop {

// What is known of the loop that iterates a context, across calls.
struct MainLoopWatch {
  // A call has run on it: from then on a context that nobody owns is one whose loop has ended.
  std::atomic<bool> seenRunning{false};
};

// Runs fn on the thread that iterates `context` (nullptr: GLib's default context) and waits for
// it: at most `startBound` for the loop to take it up, then at most `runBound` for it to finish.
// A call that is not finished in time is abandoned: its state lives on the heap, so the loop may
// still take it up later (it then does nothing) or finish it (fn sees `stop` set and should end
// early); the waiter returns an error meanwhile. A context that nobody owns runs fn on the calling
// thread, owning the context meanwhile, until a loop has been seen running on it; from then on it
// refuses calls at once (its loop has quit).
base::Status RunOnMainContext(GMainContext* context,
                              std::function<void(const std::atomic<bool>& stop)> fn,
                              std::chrono::milliseconds startBound,
                              std::chrono::milliseconds runBound, MainLoopWatch* watch);

}  // namespace platform::linux_desktop
