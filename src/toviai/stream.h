// One running request: a producer task feeding a bounded event queue.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "toviai/provider.h"
#include "toviai/transport.h"

namespace toviai {

// The events of one parser on their way to the request's queue (without a queue they are made and
// dropped). They go out in batches: when a batch is full, before every read of the body and when
// the parser is done, so that a burst of events costs one lock and at most one wake-up of the
// reader, and no event waits in the batch while the body waits for the network. The events are
// built in reused slots, so a batch allocates only for deltas too long to be kept in place.
class EventBatch {
 public:
  static constexpr size_t kSize = kEventQueueCapacity / 2;

  EventBatch(const base::Context& ctx, EventQueue* q) : ctx_(ctx), q_(q) {}

  // Adds one event (type is a literal). Fails, like SendEvent, with the token's error when it
  // fires while a full batch waits for room in the queue.
  template <size_t N>
  base::Status Add(const char (&type)[N], std::string_view delta = {}, int64_t index = 0,
                   std::shared_ptr<ToolCall> call = nullptr) {
    if (n_ == slots_.size()) slots_.emplace_back();
    Event& e = slots_[n_++];
    // Cleared and appended: the slot's strings keep their buffers, without assign's general path.
    e.Type.clear();
    e.Type.append(type, N - 1);
    e.Delta.clear();
    e.Delta.append(delta.data(), delta.size());
    e.ContentIndex = index;
    e.Call = std::move(call);
    if (n_ == kSize) return Flush();
    return std::nullopt;
  }

  // Hands on every batched event; the first failure is kept (Failed) and returned.
  base::Status Flush();
  const base::Status& Failed() const { return err_; }

  // The parser's body: every read first hands on the batch, and fails with its failure.
  class Body : public BodyReader {
   public:
    Body(BodyReader& body, EventBatch& batch) : body_(body), batch_(batch) {}
    base::Result<size_t> Read(const base::Context& ctx, char* buf, size_t cap) override;

   private:
    BodyReader& body_;
    EventBatch& batch_;
  };

 private:
  const base::Context& ctx_;
  EventQueue* const q_;
  std::vector<Event> slots_;  // the first n_ hold the batch
  size_t n_ = 0;
  base::Status err_;
};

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
