// JSON of the session store's records.
#include "base/json.h"
#include "types/types.h"

namespace types {

// Keys go into an ordered_json in insertion order, so the written object lists them in the order
// they are set here.
void to_json(nlohmann::ordered_json& j, const SessionEntry& v) {
  j = nlohmann::ordered_json::object();
  j["id"] = v.ID;
  j["parentId"] = v.ParentID;
  j["type"] = v.Type;
  // The payload is JSON already: embed it as a value, not as a quoted string.
  auto payload = base::ParseOrderedJson(v.Payload);
  // A payload text that fails to parse is written as JSON null instead of failing the record, so
  // "payload" is always present.
  j["payload"] = payload.ok() ? std::move(payload).value() : nlohmann::ordered_json();
  j["timestamp"] = base::FormatRFC3339(v.Timestamp);
}

void to_json(nlohmann::ordered_json& j, const SessionUsage& v) {
  j = nlohmann::ordered_json::object();
  j["sessionId"] = v.SessionID;
  j["title"] = v.Title;
  j["input"] = v.Input;
  j["output"] = v.Output;
  j["cacheRead"] = v.CacheRead;
  j["cacheWrite"] = v.CacheWrite;
  j["reasoning"] = v.Reasoning;
  j["requests"] = v.Requests;
  j["updatedAt"] = base::FormatRFC3339(v.UpdatedAt);
}

void to_json(nlohmann::ordered_json& j, const UsageSummary& v) {
  j = nlohmann::ordered_json::object();
  j["totalInput"] = v.TotalInput;
  j["totalOutput"] = v.TotalOutput;
  j["totalCacheRead"] = v.TotalCacheRead;
  j["totalCacheWrite"] = v.TotalCacheWrite;
  j["totalReasoning"] = v.TotalReasoning;
  j["requestCount"] = v.RequestCount;
  // The array is created before the loop, so a summary with no sessions still writes "sessions":
  // [] and never null; each entry goes through the SessionUsage overload above.
  auto& list = j["sessions"] = nlohmann::ordered_json::array();
  for (const auto& s : v.Sessions) list.push_back(s);
}

}  // namespace types
