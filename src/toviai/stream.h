// One running request: a producer task feeding a bounded event queue.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "toviai/provider.h"

namespace toviai {

// The handle of one request. The producer task shares the request's state, not this handle, so
// dropping the handle while the request runs is safe: the rest of its events are drained.
class Stream {
 public:
  using Outcome = base::Result<std::optional<AssistantMessage>>;
  using EventCallback = std::function<base::Status(const Event&)>;

  // Starts the producer task at once; the request runs on it.
  static std::shared_ptr<Stream> Start(const base::Context& ctx, std::shared_ptr<Provider> provider,
                                       Model model, Context c, AuthResult auth, StreamOptions opts);

  // Every event, in order, to cb (may be empty); then the final answer or error. Returns the
  // token's error as soon as it fires; a callback error stops at once. Either way the producer is
  // never left blocked on a full queue.
  Outcome Collect(const base::Context& ctx, const EventCallback& cb);
  // Waits for the end, discarding events.
  Outcome Result(const base::Context& ctx);
  // True once the producer has finished (answer and error are final).
  bool Done() const;

  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream();

  struct State;  // shared with the producer task; defined in stream.cpp

 private:
  explicit Stream(std::shared_ptr<State> st) : st_(std::move(st)) {}
  void drainEvents();

  std::shared_ptr<State> st_;
};

// Producer and drain tasks still running. A producer whose reader went away still runs to its end;
// shut-down and tests wait for them with WaitStreamTasks.
size_t LiveStreamTasks();
// Waits up to d for every producer and drain task to end; true when none is left.
bool WaitStreamTasks(std::chrono::steady_clock::duration d);

}  // namespace toviai
