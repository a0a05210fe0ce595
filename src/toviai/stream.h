// One running request: a producer task feeding a bounded event queue.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "toviai/provider.h"

namespace toviai {

class Stream : public std::enable_shared_from_this<Stream> {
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

  ~Stream();

 private:
  Stream() = default;
  void finish(std::optional<AssistantMessage> msg, base::Status err);
  Outcome final();
  void drainEvents();

  std::shared_ptr<EventQueue> events_ = std::make_shared<EventQueue>(kEventQueueCapacity);
  std::mutex mu_;
  std::optional<AssistantMessage> result_;  // GUARDED_BY(mu_)
  base::Status err_;                        // GUARDED_BY(mu_)
  bool done_ = false;                       // GUARDED_BY(mu_)
};

}  // namespace toviai
