// An in-process provider whose replies are scripted: lists of events and a final answer or error,
// with optional delays and blocking. For tests of the stream machinery and of the agent loop.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/sync.h"
#include "toviai/provider.h"
#include "toviai/tool_args.h"

namespace toviai::scripted {

struct ScriptedReply {
  std::vector<Event> events;
  // The answer. With neither answer nor error the provider returns nothing (an empty response).
  std::optional<AssistantMessage> message;
  // Fails with this text once the events are sent (and after any blocking below).
  std::optional<std::string> error;
  // Waited before each event, watching the token.
  std::chrono::milliseconds eventDelay{0};
  // After the events: wait for the token, then fail with `error` if set, else with the token's
  // error wrapped the way a transport would.
  bool blockUntilCancelled = false;
  // After the events: wait for this signal without watching the token (a provider that is slow to
  // notice an abort).
  std::shared_ptr<base::Signal> gate;
  // Fired once every event was sent, before any blocking.
  std::shared_ptr<base::Signal> reached;
};

struct ScriptedRequest {
  Model model;
  Context context;
  AuthResult auth;
  StreamOptions opts;
};

class ScriptedProvider : public Provider {
 public:
  explicit ScriptedProvider(ProviderID id = "openai", std::vector<Model> models = {})
      : id_(std::move(id)), models_(std::move(models)) {}

  ScriptedProvider& Add(ScriptedReply r) {
    std::lock_guard lk(mu_);
    replies_.push_back(std::move(r));
    return *this;
  }

  ProviderID ID() const override { return id_; }
  std::string Name() const override { return "Scripted " + id_; }
  std::vector<Model> Models() const override { return models_; }

  base::Result<std::optional<AssistantMessage>> Stream(const base::Context& ctx, const Model& model,
                                                       const Context& c, const AuthResult& auth,
                                                       const StreamOptions& opts,
                                                       EventQueue* events) override {
    ScriptedReply r;
    {
      std::lock_guard lk(mu_);
      requests_.push_back({model, c, auth, opts});
      if (replies_.empty()) return base::Error("scripted provider: no reply left");
      r = std::move(replies_.front());
      replies_.pop_front();
    }
    for (auto& ev : r.events) {
      if (r.eventDelay.count() > 0) {
        if (auto err = ctx.Sleep(r.eventDelay)) return base::Wrap("read stream", *err);
      }
      if (auto err = SendEvent(ctx, events, std::move(ev))) return *err;
    }
    if (r.reached) r.reached->Fire();
    if (r.gate) r.gate->WaitFor(std::chrono::seconds(30));
    if (r.blockUntilCancelled) {
      base::Signal never;
      auto err = never.Wait(ctx);
      if (r.error) return base::Error(*r.error);
      return base::Wrap("read stream", err ? *err : base::Error("unblocked without a token"));
    }
    if (r.error) return base::Error(*r.error);
    return r.message;
  }

  std::vector<ScriptedRequest> Requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }
  size_t Calls() const {
    std::lock_guard lk(mu_);
    return requests_.size();
  }
  size_t RepliesLeft() const {
    std::lock_guard lk(mu_);
    return replies_.size();
  }

 private:
  const ProviderID id_;
  const std::vector<Model> models_;
  mutable std::mutex mu_;
  std::deque<ScriptedReply> replies_;      // GUARDED_BY(mu_)
  std::vector<ScriptedRequest> requests_;  // GUARDED_BY(mu_)
};

inline Event MakeEvent(EventType type, std::string delta = "") {
  Event ev;
  ev.Type = std::move(type);
  ev.Delta = std::move(delta);
  return ev;
}

inline ContentBlock TextBlock(std::string text) {
  ContentBlock b;
  b.Type = "text";
  b.Text = std::move(text);
  return b;
}

inline ContentBlock CallBlock(std::shared_ptr<ToolCall> call) {
  ContentBlock b;
  b.Type = "toolCall";
  b.Call = std::move(call);
  return b;
}

// A reply streaming text in the given pieces, answered with the joined text.
inline ScriptedReply TextReply(std::vector<std::string> pieces, StopReason reason = "end_turn",
                               Usage usage = {}) {
  ScriptedReply r;
  AssistantMessage msg;
  std::string all;
  r.events.push_back(MakeEvent("text_start"));
  for (auto& p : pieces) {
    all += p;
    r.events.push_back(MakeEvent("text_delta", std::move(p)));
  }
  r.events.push_back(MakeEvent("text_end"));
  if (!all.empty()) msg.Content.push_back(TextBlock(all));
  msg.Reason = std::move(reason);
  msg.Use = usage;
  msg.Timestamp = base::Now();
  r.message = std::move(msg);
  return r;
}
inline ScriptedReply TextReply(std::string text) {
  return TextReply(std::vector<std::string>{std::move(text)});
}

struct ScriptedCall {
  std::string id;
  std::string name;
  std::string argsJSON;  // argument text as streamed; may be truncated
};

// A reply with optional leading text and tool calls, stop reason "tool_use".
inline ScriptedReply ToolCallReply(const std::vector<ScriptedCall>& calls,
                                   const std::string& text = "") {
  ScriptedReply r;
  AssistantMessage msg;
  if (!text.empty()) {
    r.events.push_back(MakeEvent("text_start"));
    r.events.push_back(MakeEvent("text_delta", text));
    r.events.push_back(MakeEvent("text_end"));
    msg.Content.push_back(TextBlock(text));
  }
  int64_t index = 0;
  for (const auto& c : calls) {
    auto started = std::make_shared<ToolCall>(ToolCall{c.id, c.name, {}});
    Event start = MakeEvent("toolcall_start");
    start.ContentIndex = index;
    start.Call = started;
    r.events.push_back(std::move(start));
    Event delta = MakeEvent("toolcall_delta", c.argsJSON);
    delta.ContentIndex = index;
    r.events.push_back(std::move(delta));
    auto finished =
        std::make_shared<ToolCall>(ToolCall{c.id, c.name, FinalizeToolCallArguments(c.argsJSON)});
    Event end = MakeEvent("toolcall_end");
    end.ContentIndex = index;
    end.Call = finished;
    r.events.push_back(std::move(end));
    msg.Content.push_back(CallBlock(finished));
    ++index;
  }
  msg.Reason = "tool_use";
  msg.Timestamp = base::Now();
  r.message = std::move(msg);
  return r;
}

inline ScriptedReply ErrorReply(std::string text) {
  ScriptedReply r;
  r.error = std::move(text);
  return r;
}

}  // namespace toviai::scripted
