/*
 * Pins the JSON form of the model records: field names and their order on output, leaving out
 * empty or zero fields, lenient reading of input, and the helpers on AssistantMessage and Usage.
 * dumpOf converts through OJson and Dump, and expected strings are compared byte for byte, so
 * field order is part of what is tested.
 */
#include "toviai/model.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace toviai {
namespace {

using base::Dump;
using base::OJson;

// The parse result is dereferenced without a check, so callers must pass a valid timestamp.
base::Time at(const char* rfc3339) { return *base::ParseRFC3339(rfc3339); }

template <class T>
std::string dumpOf(const T& v) {
  OJson j = v;
  return Dump(j);
}

TEST(ModelJSON, WritesInOrderAndLeavesOutEmpties) {
  Model bare{"m", "M", "ollama", kAPIOpenAICompletions, "", 0, false, false};
  // An empty baseUrl, a zero contextWindow and false flags are all left out. The four identifying
  // fields come first, in a fixed order.
  EXPECT_EQ(dumpOf(bare),
            R"({"id":"m","name":"M","provider":"ollama","api":"openai-completions"})");
  Model full{"m", "M", "deepseek", kAPIOpenAICompletions, "https://x", 1000000, true, true};
  // With every field set, the optional fields follow in the order baseUrl, contextWindow,
  // reasoning, vision.
  EXPECT_EQ(dumpOf(full),
            R"({"id":"m","name":"M","provider":"deepseek","api":"openai-completions",)"
            R"("baseUrl":"https://x","contextWindow":1000000,"reasoning":true,"vision":true})");
}

TEST(ModelJSON, ReadsLeniently) {
  // Keys match in any case (ID, API, baseurl), a null flag reads as false, and unknown keys are
  // ignored.
  auto j = base::ParseJson(
      R"({"ID":"m","Name":"M","provider":"p","API":"anthropic-messages","baseurl":"u",)"
      R"("contextWindow":200000,"vision":true,"reasoning":null,"unknown":[1]})");
  ASSERT_TRUE(j.ok());
  Model got = j->get<Model>();
  EXPECT_EQ(got, (Model{"m", "M", "p", kAPIAnthropicMessages, "u", 200000, false, true}));
}

TEST(AssistantMessage, TextContentToolCallsAndJSON) {
  auto call = std::make_shared<ToolCall>(
      ToolCall{"c1", "write", base::JsonValue(base::Json::parse(R"({"z":1.0,"a":"x"})"))});
  AssistantMessage msg;
  ContentBlock text;
  text.Type = "text";
  text.Text = "Hello";
  ContentBlock callBlock;
  callBlock.Type = "toolCall";
  callBlock.Call = call;
  ContentBlock emptyCall;  // a toolCall block without its call is skipped
  emptyCall.Type = "toolCall";
  ContentBlock more = text;
  more.Text = " again";
  // The empty toolCall block sits between text blocks. TextContent joins only text blocks and
  // ToolCalls skips it, yet serialisation keeps it as a bare type.
  msg.Content = {text, callBlock, emptyCall, more};
  msg.Reason = "tool_use";
  // Only nonzero usage fields reach the JSON, so only input and cacheRead appear.
  msg.Use.Input = 10;
  msg.Use.CacheRead = 4;
  msg.Timestamp = at("2025-01-02T03:04:05.5Z");

  EXPECT_EQ(msg.TextContent(), "Hello again");
  auto calls = msg.ToolCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].ID, "c1");
  EXPECT_TRUE(calls[0].Arguments.SameAs(call->Arguments));

  EXPECT_EQ(
      dumpOf(msg),
      R"({"role":"assistant","content":[{"type":"text","text":"Hello"},)"
      R"({"type":"toolCall","toolCall":{"id":"c1","name":"write","arguments":{"a":"x","z":1}}},)"
      R"({"type":"toolCall"},{"type":"text","text":" again"}],"stopReason":"tool_use",)"
      R"("usage":{"input":10,"cacheRead":4},"timestamp":"2025-01-02T03:04:05.5Z"})");
}

TEST(RecordsJSON, LeaveOutEmptyFields) {
  Event start;
  start.Type = "start";
  // An event with only a type set writes only the type.
  EXPECT_EQ(dumpOf(start), R"({"type":"start"})");

  Event end;
  end.Type = "toolcall_end";
  end.ContentIndex = 2;
  // Default arguments are still written as an empty object.
  end.Call = std::make_shared<ToolCall>(ToolCall{"id", "bash", {}});
  EXPECT_EQ(dumpOf(end), R"({"type":"toolcall_end","contentIndex":2,)"
                         R"("toolCall":{"id":"id","name":"bash","arguments":{}}})");

  Event failed;
  failed.Type = "error";
  failed.Reason = "error";
  failed.ErrorMessage = "boom";
  EXPECT_EQ(dumpOf(failed), R"({"type":"error","reason":"error","errorMessage":"boom"})");

  Message user;
  user.Role = "user";
  user.Timestamp = at("2025-01-02T03:04:05Z");
  ContentBlock image;
  image.Type = "image";
  image.MediaType = "image/png";
  image.Data = "AAAA";
  // An image block writes mediaType and data, and its unset fields stay absent.
  user.Blocks = {image};
  Context ctx;
  ctx.SystemPrompt = "sys";
  ctx.Messages = {user};
  EXPECT_EQ(dumpOf(ctx),
            R"({"systemPrompt":"sys","messages":[{"role":"user","blocks":[{"type":"image",)"
            R"("mediaType":"image/png","data":"AAAA"}],"timestamp":"2025-01-02T03:04:05Z"}]})");

  Tool tool{"read", "Reads.", base::JsonValue(base::Json::parse(R"({"type":"object"})"))};
  ctx.Tools = {tool};
  // messages is written even when empty, while tools appears only once it is set.
  ctx.Messages.clear();
  EXPECT_EQ(dumpOf(ctx),
            R"({"systemPrompt":"sys","messages":[],"tools":[{"name":"read","description":"Reads.",)"
            R"("parameters":{"type":"object"}}]})");
}

TEST(Usage, AddAndEmpty) {
  Usage u;
  EXPECT_TRUE(u.Empty());
  // The fields in order are Input, Output, CacheRead, CacheWrite, Reasoning, then inputBase.
  // Adding the same usage twice doubles the first five, to 2, 4, 6, 8 and 10.
  Usage more{1, 2, 3, 4, 5, 6};
  u.Add(more);
  u.Add(more);
  EXPECT_EQ(u.Input, 2);
  EXPECT_EQ(u.Output, 4);
  EXPECT_EQ(u.CacheRead, 6);
  EXPECT_EQ(u.CacheWrite, 8);
  EXPECT_EQ(u.Reasoning, 10);
  EXPECT_EQ(u.inputBase, 0);  // the wire's own bookkeeping is not summed
  EXPECT_FALSE(u.Empty());
  // The sixth value (inputBase 9) never reaches the JSON and zero fields are left out, so only
  // output remains.
  EXPECT_EQ(dumpOf(Usage{0, 7, 0, 0, 0, 9}), R"({"output":7})");
}

}  // namespace
}  // namespace toviai
