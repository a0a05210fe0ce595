// Shared application records and their JSON.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json_value.h"
#include "base/timeutil.h"

namespace types {

// Role of a Message: "user", "assistant" or "tool".
inline constexpr const char* kRoleUser = "user";
inline constexpr const char* kRoleAssistant = "assistant";
inline constexpr const char* kRoleTool = "tool";

// Phase: "idle" or "turn".
inline constexpr const char* kPhaseIdle = "idle";
inline constexpr const char* kPhaseTurn = "turn";

// ThinkingLevel: "off", "low", "medium", "high", "max"; any other text counts as "off".
using ThinkingLevel = std::string;

struct ToolCall {
  std::string ID;
  std::string Name;
  std::string Arguments;  // compact JSON text of the argument object, keys sorted
  bool operator==(const ToolCall&) const = default;
};

struct ImageAttachment {
  std::string MediaType;
  std::string Data;  // base64
  std::string URL;
  std::string Detail;
  bool operator==(const ImageAttachment&) const = default;
};

struct TokenUsage {
  int64_t Input = 0;
  int64_t Output = 0;
  int64_t CacheRead = 0;
  int64_t CacheWrite = 0;
  int64_t Reasoning = 0;
  bool Empty() const { return !Input && !Output && !CacheRead && !CacheWrite && !Reasoning; }
  bool operator==(const TokenUsage&) const = default;
};

struct Message {
  std::string ID;
  std::string Role;
  std::string Content;
  std::string ReasoningContent;
  std::string ToolCallID;
  std::vector<ToolCall> ToolCalls;
  std::vector<ImageAttachment> Images;
  std::string StopReason;
  std::optional<TokenUsage> Usage;
  base::Time CreatedAt{};
  bool operator==(const Message&) const = default;
};

struct ToolDefinition {
  std::string Name;
  std::string Description;
  base::JsonValue Parameters;  // JSON-schema object
};

struct TextDeltaPayload {
  std::string MessageID;
  std::string Delta;
};
struct MessageEndPayload {
  Message Msg;  // "message"
};
struct ToolCallStartPayload {
  ToolCall Call;  // "toolCall"
};
struct ToolCallEndPayload {
  std::string ToolCallID;
  std::string Name;
  std::string Result;
  std::string Error;  // omitted when empty
};
struct ToolApprovalPayload {
  std::string ToolCallID;
  std::string Name;
  std::string Arguments;
};
struct TurnEndPayload {
  std::string SessionID;
};
struct ErrorPayload {
  std::string Code;
  std::string Message;
};
struct CompactedPayload {
  int64_t Dropped = 0;
  int64_t Kept = 0;
  std::string Summary;
};
struct RecoveringPayload {
  std::string SessionID;
  std::string Message;
  int64_t Retried = 0;
  int64_t Parked = 0;
};

using EventPayload =
    std::variant<std::monostate, TextDeltaPayload, MessageEndPayload, ToolCallStartPayload,
                 ToolCallEndPayload, ToolApprovalPayload, TurnEndPayload, ErrorPayload,
                 CompactedPayload, RecoveringPayload>;

struct AgentEvent {
  std::string Type;
  std::string SessionID;  // omitted when empty
  EventPayload Payload;   // omitted when absent
};

struct QueueItem {
  std::string ID;
  std::string Text;
  bool Approved = false;
};

struct QueueStatus {
  std::vector<QueueItem> Running;
  std::vector<QueueItem> Pending;
};

struct SessionInfo {
  std::string ID;
  std::string Title;
  base::Time UpdatedAt{};
};

// JSON: written in field order with the documented omissions; read leniently (key case ignored,
// null is absent, unknown keys skipped).
void to_json(nlohmann::ordered_json& j, const ToolCall& v);
void to_json(nlohmann::ordered_json& j, const ImageAttachment& v);
void to_json(nlohmann::ordered_json& j, const TokenUsage& v);
void to_json(nlohmann::ordered_json& j, const Message& v);
void to_json(nlohmann::ordered_json& j, const ToolDefinition& v);
void to_json(nlohmann::ordered_json& j, const EventPayload& v);
void to_json(nlohmann::ordered_json& j, const AgentEvent& v);
void to_json(nlohmann::ordered_json& j, const QueueItem& v);
void to_json(nlohmann::ordered_json& j, const QueueStatus& v);
void to_json(nlohmann::ordered_json& j, const SessionInfo& v);

void from_json(const nlohmann::json& j, ToolCall& v);
void from_json(const nlohmann::json& j, ImageAttachment& v);
void from_json(const nlohmann::json& j, TokenUsage& v);
void from_json(const nlohmann::json& j, Message& v);  // throws nothing; bad fields are skipped

// Compact JSON text of a record.
std::string ToJSONText(const Message& v);
std::string ToJSONText(const AgentEvent& v);
std::string PayloadJSONText(const EventPayload& v);  // "null" when absent

}  // namespace types
