// Provider-neutral records of one model request and its answer.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/json_value.h"
#include "base/timeutil.h"

namespace toviai {

using ProviderID = std::string;
using API = std::string;  // "openai-completions" or "anthropic-messages"
using ThinkingLevel = std::string;
using StopReason = std::string;
using EventType = std::string;
using AuthSource = std::string;  // "explicit", "config", "env"

// The two wire names. DefaultWire and the catalogue choose between them, and Model::Api holds one
// of them.
inline constexpr const char* kAPIOpenAICompletions = "openai-completions";
inline constexpr const char* kAPIAnthropicMessages = "anthropic-messages";

// Compared field by field, all eight fields included. Serialised by to_json and read back by
// from_json.
struct Model {
  std::string ID;
  std::string Name;
  ProviderID Provider;
  API Api;  // "api"
  // Empty, or equal to its provider's default address, lets Client::Stream keep the credentials'
  // base URL.
  std::string BaseURL;
  int64_t ContextWindow = 0;
  bool Reasoning = false;
  bool Vision = false;
  bool operator==(const Model&) const = default;
};

struct ToolCall {
  std::string ID;
  std::string Name;
  base::JsonValue Arguments;  // a JSON object; null reads as an empty map
};

struct ContentBlock {
  std::string Type;  // "text", "image", "toolCall"
  std::string Text;
  // Copying a block shares this ToolCall rather than duplicating it.
  std::shared_ptr<ToolCall> Call;  // "toolCall"
  std::string URL;
  std::string MediaType;
  std::string Data;
  std::string FileID;
  std::string Detail;
};

struct Message {
  std::string Role;  // "user", "assistant", "toolResult" ("tool" accepted)
  std::string Content;
  std::string ReasoningContent;
  std::vector<ContentBlock> Blocks;
  std::string ToolCallID;
  std::string ToolName;
  base::Time Timestamp{};
};

struct Tool {
  std::string Name;
  std::string Description;
  base::JsonValue Parameters;
};

struct Context {
  std::string SystemPrompt;
  std::vector<Message> Messages;
  std::vector<Tool> Tools;
};

// A Temperature of 0 means none is sent on the completions wire. A Thinking that is empty or "off"
// keeps thinking disabled for the "deepseek" provider.
struct StreamOptions {
  std::string APIKey;
  std::string BaseURL;
  double Temperature = 0;
  int64_t MaxTokens = 0;
  ThinkingLevel Thinking;
  std::map<std::string, std::string> Headers;
};

// Filled by ResolveAuth. Client::Stream may replace BaseURL with the model's own before the stream
// starts, and Headers, when set, are merged into the request's headers.
struct AuthResult {
  std::string APIKey;
  std::string BaseURL;
  std::optional<std::map<std::string, std::string>> Headers;
  AuthSource Source;
};

struct Usage {
  int64_t Input = 0;
  int64_t Output = 0;
  int64_t CacheRead = 0;
  int64_t CacheWrite = 0;
  int64_t Reasoning = 0;
  int64_t inputBase = 0;  // uncached input as the Anthropic wire reports it; never serialised

  // Sums the five reported counters; inputBase is not carried over.
  void Add(const Usage& o) {
    Input += o.Input;
    Output += o.Output;
    CacheRead += o.CacheRead;
    CacheWrite += o.CacheWrite;
    Reasoning += o.Reasoning;
  }
  // True when all five counters are zero, whatever inputBase holds.
  bool Empty() const { return !Input && !Output && !CacheRead && !CacheWrite && !Reasoning; }
};

// Role starts as "assistant", so a default-built answer already serialises with that role.
struct AssistantMessage {
  std::string Role = "assistant";
  std::vector<ContentBlock> Content;
  std::string ReasoningContent;
  StopReason Reason;  // "stopReason"
  Usage Use;          // "usage"
  base::Time Timestamp{};

  std::string TextContent() const;
  std::vector<ToolCall> ToolCalls() const;
};

// One streamed event: Type names it (such as "text_delta" or "toolcall_start"), Delta carries its
// text, and ContentIndex places a tool call.
struct Event {
  EventType Type;
  std::string Delta;
  int64_t ContentIndex = 0;
  std::shared_ptr<ToolCall> Call;  // "toolCall"
  StopReason Reason;
  std::string ErrorMessage;
};

// JSON forms (field order, empty fields left out, maps sorted).
void to_json(nlohmann::ordered_json& j, const Model& v);
void to_json(nlohmann::ordered_json& j, const ToolCall& v);
void to_json(nlohmann::ordered_json& j, const ContentBlock& v);
void to_json(nlohmann::ordered_json& j, const Message& v);
void to_json(nlohmann::ordered_json& j, const Tool& v);
void to_json(nlohmann::ordered_json& j, const Context& v);
void to_json(nlohmann::ordered_json& j, const Usage& v);
void to_json(nlohmann::ordered_json& j, const AssistantMessage& v);
void to_json(nlohmann::ordered_json& j, const Event& v);
// Only Model can be read back from JSON.
void from_json(const nlohmann::json& j, Model& v);

}  // namespace toviai
