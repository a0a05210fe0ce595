/*
 * Pins the JSON forms of the records in types. Message output is compared byte for byte, written
 * and read back for a round trip, and read from loose input, where bad keys, types and times are
 * tolerated. AgentEvent output is compared exactly, including which empty fields drop out.
 * ToolDefinition, SessionInfo and QueueStatus go through to_json and the library's get.
 * TokenUsage::Empty is checked one field at a time.
 */
#include "types/types.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace types {
namespace {

// The tests pass only well-formed times, so the value is taken without a check.
base::Time at(const char* rfc3339) { return base::ParseRFC3339(rfc3339).value(); }

template <class T>
std::string dump(const T& v) {
  base::OJson j;
  to_json(j, v);
  return base::Dump(j);
}

// Fills every field, so the exact-bytes and round-trip tests cover each one; usage leaves
// CacheRead and Reasoning at zero, and the two images leave different fields empty, which shows
// zeros and empty strings being dropped.
Message fullMessage() {
  Message m;
  m.ID = "6f1c2a8e-0b5d-4e7a-9c3f-1d2e3f4a5b6c";
  m.Role = kRoleAssistant;
  m.Content = "done\n\"quoted\"";
  m.ReasoningContent = "think";
  m.ToolCallID = "call_0";
  m.ToolCalls = {{"call_1", "read", R"({"path":"a.txt"})"}, {"call_2", "ls", "{}"}};
  m.Images = {{"image/png", "iVBOR", "", "high"}, {"", "", "https://x.test/a.png", ""}};
  m.StopReason = "tool_use";
  m.Usage = TokenUsage{10, 20, 0, 4, 0};
  // The time carries 120 ms, which the expected text writes as ".12", with the trailing zero
  // trimmed.
  m.CreatedAt = at("2024-05-06T07:08:09.120Z");
  return m;
}

TEST(MessageJSON, ExactBytes) {
  struct Case {
    std::string name;
    Message msg;
    std::string want;
  };
  Message emptyUsage;
  emptyUsage.Role = kRoleUser;
  // Usage is set to all zeros, unlike in the default message, to show that present-but-zero usage
  // still writes an empty object while absent usage writes nothing.
  emptyUsage.Usage = TokenUsage{};
  Message badUTF8;
  badUTF8.Content = "a\xff";
  // The first case shows that id, role, content and createdAt are written even when empty, and
  // that the zero time prints as the Unix epoch.
  const std::vector<Case> cases{
      {"zero message keeps id, role, content and createdAt", Message{},
       R"({"id":"","role":"","content":"","createdAt":"1970-01-01T00:00:00Z"})"},
      {"every field, in declaration order", fullMessage(),
       R"({"id":"6f1c2a8e-0b5d-4e7a-9c3f-1d2e3f4a5b6c","role":"assistant",)"
       R"("content":"done\n\"quoted\"","reasoningContent":"think","toolCallId":"call_0",)"
       R"("toolCalls":[{"id":"call_1","name":"read","arguments":"{\"path\":\"a.txt\"}"},)"
       R"({"id":"call_2","name":"ls","arguments":"{}"}],)"
       R"("images":[{"mediaType":"image/png","data":"iVBOR","detail":"high"},)"
       R"({"url":"https://x.test/a.png"}],"stopReason":"tool_use",)"
       R"("usage":{"input":10,"output":20,"cacheWrite":4},"createdAt":"2024-05-06T07:08:09.12Z"})"},
      {"present but zero usage is an empty object", emptyUsage,
       R"({"id":"","role":"user","content":"","usage":{},"createdAt":"1970-01-01T00:00:00Z"})"},
      {"invalid UTF-8 is replaced, never thrown", badUTF8,
       "{\"id\":\"\",\"role\":\"\",\"content\":\"a\xef\xbf\xbd\",\"createdAt\":\"1970-01-01T00:00:"
       "00Z\"}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToJSONText(c.msg), c.want) << c.name;
  }
}

TEST(MessageJSON, RoundTrip) {
  // Both a zero message and a full one must come back equal after being written and read.
  for (const auto& m : std::vector<Message>{Message{}, fullMessage()}) {
    auto back = MessageFromJSONText(ToJSONText(m));
    ASSERT_TRUE(back.ok()) << back.error().Message();
    EXPECT_EQ(*back, m);
  }
}

// Reading does not fail on a well-formed document: key case, nulls, wrong types, unknown keys and
// unparsable times each leave the field at its zero value.
TEST(MessageJSON, LenientReading) {
  struct Case {
    std::string name, text;
    Message want;
  };
  Message upper;
  upper.ID = "x";
  upper.Role = "tool";
  upper.ToolCallID = "c";
  Message oneCall;
  oneCall.ToolCalls = {{"a", "", ""}};
  Message usage;
  // Only output is set to 2, since "3" is a string, 2.0 is integral and 1.5 is not.
  usage.Usage = TokenUsage{0, 2, 0, 0, 0};
  Message offset;
  // 03:04:05 at +02:00 is 01:04:05 UTC, so the same instant compares equal.
  offset.CreatedAt = at("2024-01-02T01:04:05Z");
  Message keep;
  keep.Content = "kept";
  const std::vector<Case> cases{
      {"key case is ignored", R"({"ID":"x","ROLE":"tool","toolcallid":"c"})", upper},
      {"null is absent", R"({"id":null,"toolCalls":null,"usage":null,"createdAt":null})",
       Message{}},
      {"wrong types are skipped",
       R"({"id":5,"role":true,"content":["a"],"toolCalls":"x","images":{},"usage":"x"})",
       Message{}},
      {"non-object list items are skipped", R"({"toolCalls":[1,"s",{"id":"a"},null]})", oneCall},
      {"usage counts accept integral numbers only",
       R"({"usage":{"input":"3","output":2.0,"cacheRead":1.5}})", usage},
      {"a time with an offset reads as the same instant",
       R"({"createdAt":"2024-01-02T03:04:05+02:00"})", offset},
      {"a time that does not parse is the zero time", R"({"createdAt":"yesterday"})", Message{}},
      {"unknown keys are ignored", R"({"content":"kept","colour":"red","nested":{"a":1}})", keep},
      {"a document that is no object gives an empty message", R"([1,2])", Message{}},
  };
  for (const auto& c : cases) {
    auto got = MessageFromJSONText(c.text);
    ASSERT_TRUE(got.ok()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // Only malformed JSON, here a truncated object or an empty text, makes reading fail.
  EXPECT_FALSE(MessageFromJSONText("{\"id\":").ok());
  EXPECT_FALSE(MessageFromJSONText("").ok());
}

TEST(AgentEventJSON, ExactBytes) {
  Message msg;
  msg.ID = "m1";
  msg.Role = kRoleUser;
  msg.Content = "hi";
  msg.CreatedAt = at("2024-05-06T07:08:09Z");
  struct Case {
    AgentEvent event;
    std::string want;
  };
  // An empty sessionId, payload, error, retried list or parked list is left out, while empty
  // strings such as delta and result, and an empty pending list, are kept.
  const std::vector<Case> cases{
      {{"turn_end", "", {}}, R"({"type":"turn_end"})"},
      {{"text_delta", "s1", TextDeltaPayload{"m1", ""}},
       R"({"type":"text_delta","sessionId":"s1","payload":{"messageId":"m1","delta":""}})"},
      {{"message_end", "s1", MessageEndPayload{msg}},
       R"({"type":"message_end","sessionId":"s1","payload":{"message":{"id":"m1","role":"user",)"
       R"("content":"hi","createdAt":"2024-05-06T07:08:09Z"}}})"},
      {{"tool_call_start", "s1", ToolCallStartPayload{{"c1", "read", "{}"}}},
       R"({"type":"tool_call_start","sessionId":"s1","payload":{"toolCall":)"
       R"({"id":"c1","name":"read","arguments":"{}"}}})"},
      {{"tool_call_end", "s1", ToolCallEndPayload{"c1", "read", "", ""}},
       R"({"type":"tool_call_end","sessionId":"s1","payload":)"
       R"({"toolCallId":"c1","name":"read","result":""}})"},
      {{"tool_call_end", "s1", ToolCallEndPayload{"c1", "read", "", "boom"}},
       R"({"type":"tool_call_end","sessionId":"s1","payload":)"
       R"({"toolCallId":"c1","name":"read","result":"","error":"boom"}})"},
      {{"tool_approval", "", ToolApprovalPayload{"c2", "bash", R"({"command":"ls"})"}},
       R"({"type":"tool_approval","payload":{"toolCallId":"c2","name":"bash",)"
       R"("arguments":"{\"command\":\"ls\"}"}})"},
      {{"turn_end", "s1", TurnEndPayload{"s1"}},
       R"({"type":"turn_end","sessionId":"s1","payload":{"sessionId":"s1"}})"},
      {{"error", "s1", ErrorPayload{"provider", "rate limited"}},
       R"({"type":"error","sessionId":"s1","payload":{"code":"provider","message":"rate limited"}})"},
      {{"compacted", "s1", CompactedPayload{0, 0, ""}},
       R"({"type":"compacted","sessionId":"s1","payload":{"dropped":0,"kept":0,"summary":""}})"},
      {{"recovering", "s1", RecoveringPayload{"s1", "resumed", {"read", "read"}, {}}},
       R"({"type":"recovering","sessionId":"s1","payload":{"sessionId":"s1",)"
       R"("message":"resumed","retried":["read","read"]}})"},
      {{"recovering", "s1", RecoveringPayload{"s1", "resumed", {}, {"bash"}}},
       R"({"type":"recovering","sessionId":"s1","payload":{"sessionId":"s1",)"
       R"("message":"resumed","parked":["bash"]}})"},
      {{"queue", "", QueueStatus{}},
       R"({"type":"queue","payload":{"running":false,"pending":[]}})"},
      {{"queue", "", QueueStatus{true, {{"q1", "next", false}, {"q2", "", true}}}},
       R"({"type":"queue","payload":{"running":true,"pending":[)"
       R"({"id":"q1","text":"next","approved":false},{"id":"q2","text":"","approved":true}]}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToJSONText(c.event), c.want) << c.event.Type;
  }
  // An empty EventPayload writes null.
  EXPECT_EQ(PayloadJSONText(EventPayload{}), "null");
  EXPECT_EQ(PayloadJSONText(TurnEndPayload{"s9"}), R"({"sessionId":"s9"})");
}

TEST(RecordJSON, ExactBytesAndRoundTrip) {
  ToolDefinition def{
      "read", "Read a file.",
      base::JsonValue(base::Json::parse(
          R"({"type":"object","required":["path"],"properties":{"path":{"type":"string"}}})"))};
  // Schema maps are written with sorted keys.
  EXPECT_EQ(dump(def),
            R"({"name":"read","description":"Read a file.","parameters":)"
            R"({"properties":{"path":{"type":"string"}},"required":["path"],"type":"object"}})");
  // The schema reads back as the same value, compared by content rather than by key order.
  auto defBack = base::Json::parse(dump(def)).get<ToolDefinition>();
  EXPECT_EQ(defBack.Name, "read");
  EXPECT_EQ(*defBack.Parameters, *def.Parameters);

  // Nanosecond precision must survive writing and reading.
  SessionInfo info{"s1", "标题", at("2024-05-06T07:08:09.000000001Z")};
  EXPECT_EQ(dump(info),
            R"({"id":"s1","title":"标题","updatedAt":"2024-05-06T07:08:09.000000001Z"})");
  auto infoBack = base::Json::parse(dump(info)).get<SessionInfo>();
  EXPECT_EQ(infoBack.Title, info.Title);
  EXPECT_EQ(infoBack.UpdatedAt, info.UpdatedAt);

  QueueStatus qs{true, {{"q1", "a", true}}};
  auto qsBack = base::Json::parse(dump(qs)).get<QueueStatus>();
  EXPECT_TRUE(qsBack.Running);
  ASSERT_EQ(qsBack.Pending.size(), 1u);
  EXPECT_EQ(qsBack.Pending[0].ID, "q1");
  EXPECT_TRUE(qsBack.Pending[0].Approved);
  // A running value of the wrong type reads as false rather than failing.
  EXPECT_FALSE(base::Json::parse(R"({"running":"yes"})").get<QueueStatus>().Running);
}

TEST(TokenUsage, Empty) {
  EXPECT_TRUE(TokenUsage{}.Empty());
  // Setting each of the five counts alone to 1 must make Empty false; the pointer array lets one
  // loop reach every field.
  for (int i = 0; i < 5; i++) {
    TokenUsage u;
    int64_t* fields[] = {&u.Input, &u.Output, &u.CacheRead, &u.CacheWrite, &u.Reasoning};
    *fields[i] = 1;
    EXPECT_FALSE(u.Empty()) << i;
  }
}

}  // namespace
}  // namespace types
