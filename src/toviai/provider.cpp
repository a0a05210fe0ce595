/*
 * Forwards an event to a queue; a missing queue counts as success.
 */
#include "toviai/provider.h"

namespace toviai {

base::Status SendEvent(const base::Context& ctx, EventQueue* q, Event ev) {
  if (!q) return std::nullopt;
  return q->Push(ctx, std::move(ev));
}

}  // namespace toviai
