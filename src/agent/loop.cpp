/*
 * Converts the app's messages to and from the model library's types and runs the agent loop. Each
 * round builds a request from the growing history and the current tool definitions, then streams
 * the answer while passing its deltas on as events. It appends the assistant message, then answers
 * every tool call with a tool message, and starts the next round. The loop ends on a turn without
 * tool calls, a failed step, cancellation or the turn limit. The returned result always carries
 * the messages gathered so far.
 */
#include "agent/loop.h"

#include <exception>

#include "base/ids.h"
#include "base/json.h"
#include "base/text.h"
#include "toviai/tool_args.h"

namespace agent {

namespace {

void publish(const LoopConfig& cfg, std::string type, types::EventPayload payload) {
  if (!cfg.OnEvent) return;
  types::AgentEvent ev;
  ev.Type = std::move(type);
  ev.Payload = std::move(payload);
  try {
    cfg.OnEvent(ev);
  } catch (const std::exception&) {
    // A failing listener must not end the turn; the message is still stored.
  }
}

// No OnMessage counts as success; an exception becomes an error, which RunLoop wraps and returns.
base::Status callOnMessage(const LoopConfig& cfg, const types::Message& m) {
  if (!cfg.OnMessage) return std::nullopt;
  try {
    return cfg.OnMessage(m);
  } catch (const std::exception& e) {
    return base::Error(e.what());
  }
}

// Only reached when ApproveTool is set; an exception counts as a denial, and its text becomes the
// tool's answer.
base::Status approve(const LoopConfig& cfg, const base::Context& ctx, const types::ToolCall& call) {
  try {
    return cfg.ApproveTool(ctx, call.ID, call.Name, call.Arguments);
  } catch (const std::exception& e) {
    return base::Error(e.what());
  }
}

}  // namespace

// Any other value, empty included, turns thinking off.
toviai::ThinkingLevel mapThinking(const types::ThinkingLevel& level) {
  if (level == "low" || level == "medium" || level == "high" || level == "max") return level;
  return "off";
}

std::vector<toviai::Tool> ToolsFromDefinitions(const std::vector<types::ToolDefinition>& defs) {
  std::vector<toviai::Tool> out;
  out.reserve(defs.size());
  for (const auto& d : defs) out.push_back(toviai::Tool{d.Name, d.Description, d.Parameters});
  return out;
}

toviai::ContentBlock imageBlockFromApp(const types::ImageAttachment& img) {
  toviai::ContentBlock b;
  b.Type = "image";
  b.URL = img.URL;
  b.Detail = img.Detail;
  // A URL-only image keeps just its URL and detail; otherwise the block also carries the data and
  // media type.
  if (!img.URL.empty() && img.Data.empty()) return b;
  b.MediaType = img.MediaType;
  b.Data = img.Data;
  return b;
}

base::Result<toviai::Message> MessageFromApp(const types::Message& m) {
  toviai::Message out;
  // Only the tool role is renamed; every other role passes as it is.
  out.Role = m.Role == types::kRoleTool ? "toolResult" : m.Role;
  out.Content = m.Content;
  out.ReasoningContent = m.ReasoningContent;
  out.ToolCallID = m.ToolCallID;
  out.Timestamp = m.CreatedAt;
  for (const auto& tc : m.ToolCalls) {
    toviai::ContentBlock b;
    b.Type = "toolCall";
    b.Call = std::make_shared<toviai::ToolCall>(
        toviai::ToolCall{tc.ID, tc.Name, toviai::FinalizeToolCallArguments(tc.Arguments)});
    out.Blocks.push_back(std::move(b));
  }
  // Tool-call blocks come first, then images, whatever their order in the app message.
  for (const auto& img : m.Images) out.Blocks.push_back(imageBlockFromApp(img));
  return out;
}

base::Result<toviai::Context> ContextFromMessages(const std::string& systemPrompt,
                                                  const std::vector<types::Message>& msgs,
                                                  const std::vector<types::ToolDefinition>& defs) {
  toviai::Context c;
  c.SystemPrompt = systemPrompt;
  c.Tools = ToolsFromDefinitions(defs);
  c.Messages.reserve(msgs.size());
  for (const auto& m : msgs) {
    TRY(auto converted, MessageFromApp(m));
    c.Messages.push_back(std::move(converted));
  }
  return c;
}

types::Message AppMessageFromAssistant(const std::string& id, const toviai::AssistantMessage* answer) {
  types::Message m;
  m.ID = id;
  m.Role = types::kRoleAssistant;
  if (!answer) return m;
  for (const auto& b : answer->Content) {
    // Text blocks are joined in order; toolCall blocks are read below, and other types are
    // ignored.
    if (b.Type == "text") m.Content += b.Text;
  }
  m.ReasoningContent = answer->ReasoningContent;
  m.StopReason = answer->Reason;
  m.CreatedAt = answer->Timestamp;
  const auto& u = answer->Use;
  if (!u.Empty()) m.Usage = types::TokenUsage{u.Input, u.Output, u.CacheRead, u.CacheWrite, u.Reasoning};
  for (const auto& b : answer->Content) {
    if (b.Type != "toolCall" || !b.Call) continue;
    // Sorted keys: the stored text must not depend on the order the model wrote them in.
    const auto& args = *b.Call->Arguments;
    // Missing (null) arguments are stored as "{}".
    std::string text = args.is_null() ? "{}" : base::Dump(args);
    m.ToolCalls.push_back(types::ToolCall{b.Call->ID, b.Call->Name, std::move(text)});
  }
  return m;
}

base::Status handleStreamEvent(const std::string& messageID, const LoopConfig& cfg,
                               const toviai::Event& ev) {
  // Only text, thinking and error events are forwarded. The result is always success, so events
  // never stop Collect.
  if (!cfg.OnEvent) return std::nullopt;
  if (ev.Type == "text_delta") {
    publish(cfg, "text_delta", types::TextDeltaPayload{messageID, ev.Delta});
  } else if (ev.Type == "thinking_delta") {
    publish(cfg, "thinking_delta", types::TextDeltaPayload{messageID, ev.Delta});
  } else if (ev.Type == "error") {
    publish(cfg, "error", types::ErrorPayload{"provider", ev.ErrorMessage});
  }
  return std::nullopt;
}

LoopResult RunLoop(const base::Context& ctx, const std::vector<types::Message>& history,
                   LoopConfig cfg) {
  if (cfg.MaxTurns <= 0) cfg.MaxTurns = kDefaultMaxTurns;
  if (!cfg.Client) return {std::nullopt, base::Error("llm client is required")};
  if (!cfg.Tools) return {std::nullopt, base::Error("tool registry is required")};

  LoopResult out;
  out.Messages = history;
  auto& list = *out.Messages;
  // fail keeps every message appended so far, so callers get the partial history with the error.
  auto fail = [&](base::Error err) {
    out.Err = std::move(err);
    return std::move(out);
  };

  // With MaxTurns 3, rounds 0 to 2 each send a request, and round 3 fails before a fourth, even
  // when the last round's tool calls were all answered.
  for (int round = 0;; round++) {
    if (round >= cfg.MaxTurns) {
      return fail(base::Error("max turns (" + std::to_string(cfg.MaxTurns) + ") exceeded"));
    }
    if (auto err = ctx.Err()) return fail(*err);

    // The ID is made before streaming, so the deltas and the final message share it.
    const std::string assistantID = base::NewUUID();
    auto defs = cfg.Tools->Definitions();
    auto request = ContextFromMessages(cfg.SystemPrompt, list, defs);
    if (!request.ok()) return fail(base::Wrap("build context", request.error()));

    toviai::StreamOptions opts;
    opts.APIKey = cfg.APIKey;
    opts.BaseURL = cfg.BaseURL;
    opts.Temperature = cfg.Temperature;
    opts.MaxTokens = 0;
    opts.Thinking = mapThinking(cfg.Thinking);

    auto stream = cfg.Client->Stream(ctx, cfg.Model, *request, opts);
    if (!stream.ok()) return fail(base::Wrap("llm stream", stream.error()));

    auto answer = (*stream)->Collect(
        ctx, [&](const toviai::Event& ev) { return handleStreamEvent(assistantID, cfg, ev); });
    if (!answer.ok()) return fail(base::Wrap("llm chat", answer.error()));
    if (!answer->has_value()) return fail(base::Error("provider returned an empty response"));

    types::Message assistant = AppMessageFromAssistant(assistantID, &**answer);
    // The message is kept in the list and published before OnMessage persists it, so it stays in
    // the result even if persisting fails.
    list.push_back(assistant);
    publish(cfg, "message_end", types::MessageEndPayload{assistant});
    if (auto err = callOnMessage(cfg, assistant)) {
      return fail(base::Wrap("persist assistant message", *err));
    }

    // A truncated answer that still holds tool calls goes on to run them.
    if (assistant.StopReason == "max_tokens" && assistant.ToolCalls.empty()) {
      return fail(base::Error(
          "response truncated (max_tokens); increase max_tokens or compress context"));
    }

    if (assistant.ToolCalls.empty()) {
      // Only an empty or "end_turn" reason ends the loop with success; any other reason without
      // tool calls is an error.
      if (assistant.StopReason.empty() || assistant.StopReason == "end_turn") return out;
      return fail(base::Error("unexpected stop reason " + base::Quote(assistant.StopReason) +
                              " with no tool calls"));
    }

    for (const auto& call : assistant.ToolCalls) {
      publish(cfg, "tool_call_start", types::ToolCallStartPayload{call});

      base::Result<std::string> outcome = std::string();
      // Incomplete arguments are checked first, so such a call is neither approved nor run; the
      // message becomes its answer.
      auto [incompleteMsg, incomplete] = toviai::IncompleteToolArgs(call.Arguments);
      if (incomplete) {
        outcome = base::Error(incompleteMsg);
      } else if (auto cancelled = ctx.Err()) {
        // Once the user pressed stop nothing more asks or runs (write and edit would still change
        // files); the call is still answered so the conversation stays paired.
        outcome = *cancelled;
      } else if (auto denied = cfg.ApproveTool ? approve(cfg, ctx, call) : std::nullopt) {
        outcome = *denied;
      } else if (auto cancelledWhileAsking = ctx.Err()) {
        // Checked again because the user may press stop while an approval is pending.
        outcome = *cancelledWhileAsking;
      } else {
        outcome = cfg.Tools->Execute(ctx, call.Name, call.Arguments);
      }

      types::Message toolMsg;
      toolMsg.ID = base::NewUUID();
      toolMsg.Role = types::kRoleTool;
      toolMsg.ToolCallID = call.ID;
      toolMsg.CreatedAt = base::Now();
      std::string errText;
      // A failed outcome still becomes the tool message's content, so the model sees the error
      // next round; errText is also sent separately in tool_call_end.
      if (outcome.ok()) {
        toolMsg.Content = *outcome;
      } else {
        errText = outcome.error().Message();
        toolMsg.Content = errText;
      }
      list.push_back(toolMsg);

      publish(cfg, "tool_call_end",
              types::ToolCallEndPayload{call.ID, call.Name, toolMsg.Content, errText});
      publish(cfg, "message_end", types::MessageEndPayload{toolMsg});
      // A persisting failure stops the remaining calls in this round unanswered.
      if (auto err = callOnMessage(cfg, toolMsg)) {
        return fail(base::Wrap("persist tool message", *err));
      }
    }
  }
}

}  // namespace agent
