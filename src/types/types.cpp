/*
 * Converts the shared records to and from JSON. Writers fill an ordered_json key by key in field
 * order, leaving keys out only where SetNonEmpty, SetNonZero or an explicit emptiness test is
 * used. Readers take a plain json and copy a key only when it is present and of a usable type, so
 * a damaged record keeps whatever it can. Nested lists and records go through listJson, recordJson
 * and readList, which call the per-type overloads, so each record type needs both a to_json and a
 * from_json. The text functions either dump the ordered form or parse text before the lenient
 * read.
 */
#include "types/types.h"

#include <type_traits>

#include "base/json.h"

namespace types {

using base::Json;
using base::OJson;

namespace {

// Reading helpers: whatever is absent, null or of another type leaves the target untouched, so a
// damaged stored record still loads with everything that is readable.
void readString(const Json& j, std::string_view key, std::string& out) {
  // Only a JSON string is taken; a number under a string key is ignored rather than converted.
  if (auto* v = base::Find(j, key); v && v->is_string()) out = v->get<std::string>();
}

// The current value is passed as GetInt's default, and an absent key skips the call entirely, so
// out changes only through what GetInt returns for a present key.
void readInt(const Json& j, std::string_view key, int64_t& out) {
  if (base::Find(j, key)) out = base::GetInt(j, key, out);
}

void readBool(const Json& j, std::string_view key, bool& out) {
  // A number such as 1 is not a boolean here and leaves out unchanged.
  if (auto* v = base::Find(j, key); v && v->is_boolean()) out = v->get<bool>();
}

void readTime(const Json& j, std::string_view key, base::Time& out) {
  auto* v = base::Find(j, key);
  if (!v || !v->is_string()) return;
  // A time that does not parse is the zero time, not the previous value.
  out = base::ParseRFC3339(v->get_ref<const std::string&>()).value_or(base::Time{});
}

template <class T>
void readList(const Json& j, std::string_view key, std::vector<T>& out) {
  auto* v = base::Find(j, key);
  if (!v || !v->is_array()) return;
  // A present array replaces the whole list, even when none of its elements survives; an absent or
  // non-array key keeps the old list.
  out.clear();
  for (const auto& e : *v) {
    // Elements that are not objects are skipped, so [1, {"id":"a"}] gives one item.
    if (!e.is_object()) continue;
    T item;
    from_json(e, item);
    out.push_back(std::move(item));
  }
}

// Each element goes through its own to_json; an empty vector gives [] rather than an omitted key,
// so callers that want omission test for emptiness first.
template <class T>
OJson listJson(const std::vector<T>& items) {
  OJson arr = OJson::array();
  for (const auto& item : items) {
    OJson e;
    to_json(e, item);
    arr.push_back(std::move(e));
  }
  return arr;
}

template <class T>
OJson recordJson(const T& v) {
  OJson j;
  to_json(j, v);
  return j;
}

}  // namespace

void to_json(OJson& j, const ToolCall& v) {
  j = OJson::object();
  j["id"] = v.ID;
  j["name"] = v.Name;
  j["arguments"] = v.Arguments;
}

void to_json(OJson& j, const ImageAttachment& v) {
  j = OJson::object();
  base::SetNonEmpty(j, "mediaType", v.MediaType);
  base::SetNonEmpty(j, "data", v.Data);
  base::SetNonEmpty(j, "url", v.URL);
  base::SetNonEmpty(j, "detail", v.Detail);
}

void to_json(OJson& j, const TokenUsage& v) {
  j = OJson::object();
  base::SetNonZero(j, "input", v.Input);
  base::SetNonZero(j, "output", v.Output);
  base::SetNonZero(j, "cacheRead", v.CacheRead);
  base::SetNonZero(j, "cacheWrite", v.CacheWrite);
  base::SetNonZero(j, "reasoning", v.Reasoning);
}

void to_json(OJson& j, const Message& v) {
  j = OJson::object();
  j["id"] = v.ID;
  j["role"] = v.Role;
  j["content"] = v.Content;
  base::SetNonEmpty(j, "reasoningContent", v.ReasoningContent);
  base::SetNonEmpty(j, "toolCallId", v.ToolCallID);
  if (!v.ToolCalls.empty()) j["toolCalls"] = listJson(v.ToolCalls);
  if (!v.Images.empty()) j["images"] = listJson(v.Images);
  base::SetNonEmpty(j, "stopReason", v.StopReason);
  // Usage is written whenever the optional is set; a set but all-zero usage writes {} because
  // SetNonZero drops every counter.
  if (v.Usage) j["usage"] = recordJson(*v.Usage);
  // createdAt is always present, even for a zero time.
  j["createdAt"] = base::FormatRFC3339(v.CreatedAt);
}

void to_json(OJson& j, const ToolDefinition& v) {
  j = OJson::object();
  j["name"] = v.Name;
  j["description"] = v.Description;
  j["parameters"] = base::ToOrdered(v.Parameters.get());
}

void to_json(OJson& j, const QueueItem& v) {
  j = OJson::object();
  j["id"] = v.ID;
  j["text"] = v.Text;
  j["approved"] = v.Approved;
}

void to_json(OJson& j, const QueueStatus& v) {
  j = OJson::object();
  j["running"] = v.Running;
  j["pending"] = listJson(v.Pending);
}

void to_json(OJson& j, const SessionInfo& v) {
  j = OJson::object();
  j["id"] = v.ID;
  j["title"] = v.Title;
  j["updatedAt"] = base::FormatRFC3339(v.UpdatedAt);
}

void to_json(OJson& j, const EventPayload& v) {
  // The front end reads every key of a payload, so only the documented optional keys ("error" of
  // a tool call's end, the name lists of a recovery) are ever left out.
  j = std::visit(
      [](const auto& p) -> OJson {
        using P = std::decay_t<decltype(p)>;
        OJson o = OJson::object();
        if constexpr (std::is_same_v<P, std::monostate>) {
          // An absent payload becomes JSON null, which is what PayloadJSONText then dumps for it.
          return nullptr;
        } else if constexpr (std::is_same_v<P, TextDeltaPayload>) {
          o["messageId"] = p.MessageID;
          o["delta"] = p.Delta;
        } else if constexpr (std::is_same_v<P, MessageEndPayload>) {
          o["message"] = recordJson(p.Msg);
        } else if constexpr (std::is_same_v<P, ToolCallStartPayload>) {
          o["toolCall"] = recordJson(p.Call);
        } else if constexpr (std::is_same_v<P, ToolCallEndPayload>) {
          o["toolCallId"] = p.ToolCallID;
          o["name"] = p.Name;
          o["result"] = p.Result;
          base::SetNonEmpty(o, "error", p.Error);
        } else if constexpr (std::is_same_v<P, ToolApprovalPayload>) {
          o["toolCallId"] = p.ToolCallID;
          o["name"] = p.Name;
          o["arguments"] = p.Arguments;
        } else if constexpr (std::is_same_v<P, TurnEndPayload>) {
          o["sessionId"] = p.SessionID;
        } else if constexpr (std::is_same_v<P, ErrorPayload>) {
          o["code"] = p.Code;
          o["message"] = p.Message;
        } else if constexpr (std::is_same_v<P, CompactedPayload>) {
          o["dropped"] = p.Dropped;
          o["kept"] = p.Kept;
          o["summary"] = p.Summary;
        } else if constexpr (std::is_same_v<P, RecoveringPayload>) {
          o["sessionId"] = p.SessionID;
          o["message"] = p.Message;
          if (!p.Retried.empty()) o["retried"] = p.Retried;
          if (!p.Parked.empty()) o["parked"] = p.Parked;
        } else {
          // QueueStatus is the only alternative left; the static_assert turns a new alternative
          // without its own branch into a compile error instead of wrong output.
          static_assert(std::is_same_v<P, QueueStatus>, "every payload needs its JSON");
          o = recordJson(p);
        }
        return o;
      },
      v);
}

void to_json(OJson& j, const AgentEvent& v) {
  j = OJson::object();
  j["type"] = v.Type;
  base::SetNonEmpty(j, "sessionId", v.SessionID);
  // type is always written, but payload only for a non-monostate variant, so an event without one
  // has no payload key rather than null.
  if (!std::holds_alternative<std::monostate>(v.Payload)) {
    OJson p;
    to_json(p, v.Payload);
    j["payload"] = std::move(p);
  }
}

void from_json(const Json& j, ToolCall& v) {
  readString(j, "id", v.ID);
  readString(j, "name", v.Name);
  readString(j, "arguments", v.Arguments);
}

void from_json(const Json& j, ImageAttachment& v) {
  readString(j, "mediaType", v.MediaType);
  readString(j, "data", v.Data);
  readString(j, "url", v.URL);
  readString(j, "detail", v.Detail);
}

void from_json(const Json& j, TokenUsage& v) {
  readInt(j, "input", v.Input);
  readInt(j, "output", v.Output);
  readInt(j, "cacheRead", v.CacheRead);
  readInt(j, "cacheWrite", v.CacheWrite);
  readInt(j, "reasoning", v.Reasoning);
}

void from_json(const Json& j, Message& v) {
  readString(j, "id", v.ID);
  readString(j, "role", v.Role);
  readString(j, "content", v.Content);
  readString(j, "reasoningContent", v.ReasoningContent);
  readString(j, "toolCallId", v.ToolCallID);
  readList(j, "toolCalls", v.ToolCalls);
  readList(j, "images", v.Images);
  readString(j, "stopReason", v.StopReason);
  // Usage becomes set only when "usage" is an object; an empty object still sets it, with every
  // counter zero.
  if (auto* u = base::Find(j, "usage"); u && u->is_object()) {
    TokenUsage usage;
    from_json(*u, usage);
    v.Usage = usage;
  }
  readTime(j, "createdAt", v.CreatedAt);
}

void from_json(const Json& j, ToolDefinition& v) {
  readString(j, "name", v.Name);
  readString(j, "description", v.Description);
  // A missing or non-object parameters leaves the existing schema value.
  if (auto* p = base::Find(j, "parameters"); p && p->is_object())
    v.Parameters = base::JsonValue(*p);
}

void from_json(const Json& j, QueueItem& v) {
  readString(j, "id", v.ID);
  readString(j, "text", v.Text);
  readBool(j, "approved", v.Approved);
}

void from_json(const Json& j, QueueStatus& v) {
  readBool(j, "running", v.Running);
  readList(j, "pending", v.Pending);
}

void from_json(const Json& j, SessionInfo& v) {
  readString(j, "id", v.ID);
  readString(j, "title", v.Title);
  readTime(j, "updatedAt", v.UpdatedAt);
}

// These dump the same ordered form the writers build, so key order is stable between calls.
std::string ToJSONText(const Message& v) { return base::Dump(recordJson(v)); }
std::string ToJSONText(const AgentEvent& v) { return base::Dump(recordJson(v)); }
std::string PayloadJSONText(const EventPayload& v) {
  OJson j;
  to_json(j, v);
  return base::Dump(j);
}

// Only a parse failure is an error: once TRY has passed, every field is read leniently and
// unreadable ones stay at Message's defaults.
base::Result<Message> MessageFromJSONText(std::string_view text) {
  TRY(auto j, base::ParseJson(text));
  Message m;
  from_json(j, m);
  return m;
}

}  // namespace types
