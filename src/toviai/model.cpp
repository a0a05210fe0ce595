/*
 * Serialises the provider-neutral records to ordered JSON, so keys come out in the order they are
 * written. Optional fields go in only when non-empty, non-zero or true, while role, type,
 * timestamps and maps are always written. Only Model is read back, by from_json.
 * AssistantMessage's two accessors gather its text and its tool calls from its content blocks.
 */
#include "toviai/model.h"

#include "base/json.h"

namespace toviai {

using base::OJson;

namespace {

// A map-valued field: an object whose keys come out sorted; an absent map is written as {}.
OJson mapValue(const base::JsonValue& v) {
  if (v.IsNull()) return OJson::object();
  return base::ToOrdered(v.get());
}

}  // namespace

// Joins the text of every "text" block in order, with no separator. An answer made only of tool
// calls gives an empty string.
std::string AssistantMessage::TextContent() const {
  std::string out;
  for (const auto& b : Content) {
    if (b.Type == "text") out += b.Text;
  }
  return out;
}

std::vector<ToolCall> AssistantMessage::ToolCalls() const {
  std::vector<ToolCall> out;
  for (const auto& b : Content) {
    // A "toolCall" block without a Call is skipped; each call found is copied out of its shared
    // pointer.
    if (b.Type == "toolCall" && b.Call) out.push_back(*b.Call);
  }
  return out;
}

void to_json(OJson& j, const Model& v) {
  j = OJson::object();
  j["id"] = v.ID;
  j["name"] = v.Name;
  j["provider"] = v.Provider;
  j["api"] = v.Api;
  base::SetNonEmpty(j, "baseUrl", v.BaseURL);
  base::SetNonZero(j, "contextWindow", v.ContextWindow);
  base::SetTrue(j, "reasoning", v.Reasoning);
  base::SetTrue(j, "vision", v.Vision);
}

void from_json(const nlohmann::json& j, Model& v) {
  v = Model{};
  v.ID = base::GetString(j, "id");
  v.Name = base::GetString(j, "name");
  v.Provider = base::GetString(j, "provider");
  v.Api = base::GetString(j, "api");
  v.BaseURL = base::GetString(j, "baseUrl");
  v.ContextWindow = base::GetInt(j, "contextWindow");
  v.Reasoning = base::GetBool(j, "reasoning");
  v.Vision = base::GetBool(j, "vision");
}

void to_json(OJson& j, const ToolCall& v) {
  j = OJson::object();
  j["id"] = v.ID;
  j["name"] = v.Name;
  // Always present: a null Arguments is written as {}.
  j["arguments"] = mapValue(v.Arguments);
}

void to_json(OJson& j, const ContentBlock& v) {
  j = OJson::object();
  j["type"] = v.Type;
  base::SetNonEmpty(j, "text", v.Text);
  if (v.Call) j["toolCall"] = *v.Call;
  base::SetNonEmpty(j, "url", v.URL);
  base::SetNonEmpty(j, "mediaType", v.MediaType);
  base::SetNonEmpty(j, "data", v.Data);
  base::SetNonEmpty(j, "fileId", v.FileID);
  base::SetNonEmpty(j, "detail", v.Detail);
}

void to_json(OJson& j, const Message& v) {
  j = OJson::object();
  j["role"] = v.Role;
  base::SetNonEmpty(j, "content", v.Content);
  base::SetNonEmpty(j, "reasoningContent", v.ReasoningContent);
  if (!v.Blocks.empty()) j["blocks"] = v.Blocks;
  base::SetNonEmpty(j, "toolCallId", v.ToolCallID);
  base::SetNonEmpty(j, "toolName", v.ToolName);
  // Written even for a default Timestamp, unlike the optional fields above.
  j["timestamp"] = base::FormatRFC3339(v.Timestamp);
}

void to_json(OJson& j, const Tool& v) {
  j = OJson::object();
  j["name"] = v.Name;
  j["description"] = v.Description;
  j["parameters"] = mapValue(v.Parameters);
}

void to_json(OJson& j, const Context& v) {
  j = OJson::object();
  j["systemPrompt"] = v.SystemPrompt;
  // Messages is always written as an array, even when empty, while tools are left out when there
  // are none.
  j["messages"] = v.Messages.empty() ? OJson::array() : OJson(v.Messages);
  if (!v.Tools.empty()) j["tools"] = v.Tools;
}

void to_json(OJson& j, const Usage& v) {
  j = OJson::object();
  base::SetNonZero(j, "input", v.Input);
  base::SetNonZero(j, "output", v.Output);
  base::SetNonZero(j, "cacheRead", v.CacheRead);
  base::SetNonZero(j, "cacheWrite", v.CacheWrite);
  // With all five counters at zero this writes {}, which AssistantMessage still includes under
  // "usage".
  base::SetNonZero(j, "reasoning", v.Reasoning);
}

void to_json(OJson& j, const AssistantMessage& v) {
  j = OJson::object();
  j["role"] = v.Role;
  j["content"] = v.Content.empty() ? OJson::array() : OJson(v.Content);
  base::SetNonEmpty(j, "reasoningContent", v.ReasoningContent);
  j["stopReason"] = v.Reason;
  j["usage"] = v.Use;
  j["timestamp"] = base::FormatRFC3339(v.Timestamp);
}

void to_json(OJson& j, const Event& v) {
  j = OJson::object();
  j["type"] = v.Type;
  base::SetNonEmpty(j, "delta", v.Delta);
  // An index of 0 is left out, so a reader cannot tell the first content index from an absent one.
  base::SetNonZero(j, "contentIndex", v.ContentIndex);
  if (v.Call) j["toolCall"] = *v.Call;
  base::SetNonEmpty(j, "reason", v.Reason);
  base::SetNonEmpty(j, "errorMessage", v.ErrorMessage);
}

}  // namespace toviai
