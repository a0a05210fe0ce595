// What each wire implements, and the queue through which a running request reports progress.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "toviai/model.h"

namespace toviai {

inline constexpr size_t kEventQueueCapacity = 64;
using EventQueue = base::Queue<Event>;

// Offers an event to the queue (absent queue: nothing is sent). Fails with the token's error if it
// fires before the queue accepts the event.
base::Status SendEvent(const base::Context& ctx, EventQueue* q, Event ev);

class Provider {
 public:
  virtual ~Provider() = default;
  virtual ProviderID ID() const = 0;
  virtual std::string Name() const = 0;
  virtual std::vector<Model> Models() const = 0;
  // One request. The answer, an error, or (a faulty provider) neither: nullopt.
  virtual base::Result<std::optional<AssistantMessage>> Stream(const base::Context& ctx,
                                                               const Model& model, const Context& c,
                                                               const AuthResult& auth,
                                                               const StreamOptions& opts,
                                                               EventQueue* events) = 0;
};

}  // namespace toviai
