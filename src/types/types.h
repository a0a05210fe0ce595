// Shared application records and their JSON.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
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
  std::vector<std::string> Retried;  // tool name per re-run call; omitted when empty
  std::vector<std::string> Parked;   // tool name per call closed unrun; omitted when empty
};

struct QueueItem {  // "id", "text", "approved"
  std::string ID;
  std::string Text;
  bool Approved = false;
};

struct QueueStatus {  // "running", "pending" (an empty list is written, never left out)
  bool Running = false;
  std::vector<QueueItem> Pending;
};

// The payload of an AgentEvent; std::monostate is "absent". QueueStatus rides on "queue" events.
using EventPayload =
    std::variant<std::monostate, TextDeltaPayload, MessageEndPayload, ToolCallStartPayload,
                 ToolCallEndPayload, ToolApprovalPayload, TurnEndPayload, ErrorPayload,
                 CompactedPayload, RecoveringPayload, QueueStatus>;

struct AgentEvent {
  std::string Type;
  std::string SessionID;  // omitted when empty
  EventPayload Payload;   // omitted when absent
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
void from_json(const nlohmann::json& j, ToolDefinition& v);
void from_json(const nlohmann::json& j, QueueItem& v);
void from_json(const nlohmann::json& j, QueueStatus& v);
void from_json(const nlohmann::json& j, SessionInfo& v);

// Compact JSON text of a record.
std::string ToJSONText(const Message& v);
std::string ToJSONText(const AgentEvent& v);
std::string PayloadJSONText(const EventPayload& v);  // "null" when absent

// Reads a stored message; fails only when the text is no JSON at all.
base::Result<Message> MessageFromJSONText(std::string_view text);

}  // namespace types

// Session store records (JSON in session_records.cpp).
namespace types {

// One stored entry of a session's chain.
struct SessionEntry {
  std::string ID;          // "id"
  std::string ParentID;    // "parentId"; empty for the first entry
  std::string Type;        // "type": "message"
  std::string Payload;     // "payload": the entry's record as JSON text
  base::Time Timestamp{};  // "timestamp"
};

// Token totals of one session.
struct SessionUsage {
  std::string SessionID;   // "sessionId"
  std::string Title;       // "title"
  int64_t Input = 0;       // "input"
  int64_t Output = 0;      // "output"
  int64_t CacheRead = 0;   // "cacheRead"
  int64_t CacheWrite = 0;  // "cacheWrite"
  int64_t Reasoning = 0;   // "reasoning"
  int64_t Requests = 0;    // "requests"
  base::Time UpdatedAt{};  // "updatedAt"
};

// Token totals over every session; Sessions is written as a list even when empty.
struct UsageSummary {
  int64_t TotalInput = 0;              // "totalInput"
  int64_t TotalOutput = 0;             // "totalOutput"
  int64_t TotalCacheRead = 0;          // "totalCacheRead"
  int64_t TotalCacheWrite = 0;         // "totalCacheWrite"
  int64_t TotalReasoning = 0;          // "totalReasoning"
  int64_t RequestCount = 0;            // "requestCount"
  std::vector<SessionUsage> Sessions;  // "sessions"
};

void to_json(nlohmann::ordered_json& j, const SessionEntry& v);
void to_json(nlohmann::ordered_json& j, const SessionUsage& v);
void to_json(nlohmann::ordered_json& j, const UsageSummary& v);

}  // namespace types
