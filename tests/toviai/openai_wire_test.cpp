/*
 * Tests the chat completions wire at three levels: the JSON bodies from buildOpenAIRequest,
 * parseOpenAIStream over recorded and hand-made server-sent event streams, and the whole client
 * over a local HTTP server. The parsing tests replay bytes through the wiretest helpers. These
 * feed the parser in reads of a chosen size and collect the events it queues, then compare a
 * compact event summary, the joined deltas, the tool calls and the usage against expectations. The
 * HTTP fixture also checks connection reuse, header merging, the retry of a refused temperature,
 * and that each failure ends with an error event after start.
 */
#include "toviai/openai_wire.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/json.h"
#include "base/text.h"
#include "fixtures/provider_server.h"
#include "toviai/catalog.h"
#include "toviai/providers.h"
#include "toviai/wire_testing.h"

namespace toviai {
namespace {

using namespace wiretest;

// The provider decides provider-specific shaping of the request, such as deepseek's thinking
// switch. The model id defaults to m1, which every expected body names.
Model modelOf(const std::string& provider, const std::string& id = "m1") {
  Model m;
  m.ID = id;
  m.Provider = provider;
  m.Api = kAPIOpenAICompletions;
  return m;
}

Message msg(std::string role, std::string content) {
  Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  return m;
}

// An empty argsJSON leaves Arguments at its default, which the request writes as the string {}.
ContentBlock callBlock(std::string id, std::string name, std::string argsJSON) {
  auto c = std::make_shared<ToolCall>();
  c->ID = std::move(id);
  c->Name = std::move(name);
  if (!argsJSON.empty()) c->Arguments = base::JsonValue(base::Json::parse(argsJSON));
  ContentBlock b;
  b.Type = "toolCall";
  b.Call = c;
  return b;
}

// Each source field is optional. The request builder chooses the content form from whichever
// fields are set, as the image cases below show.
ContentBlock image(std::string url, std::string data, std::string mediaType,
                   std::string fileID = "", std::string detail = "") {
  ContentBlock b;
  b.Type = "image";
  b.URL = std::move(url);
  b.Data = std::move(data);
  b.MediaType = std::move(mediaType);
  b.FileID = std::move(fileID);
  b.Detail = std::move(detail);
  return b;
}

Tool tool(std::string name) {
  Tool t;
  t.Name = std::move(name);
  t.Description = "d";
  t.Parameters = base::JsonValue(base::Json::parse(R"({"type":"object","properties":{}})"));
  return t;
}

// Every streaming body ends with these two keys, and include_usage is set so the stream reports
// token counts.
constexpr const char* kStreamTail = R"("stream":true,"stream_options":{"include_usage":true})";

TEST(BuildOpenAIRequest, Bodies) {
  struct Case {
    std::string name;
    std::string provider;
    std::string system;
    std::vector<Message> messages;
    std::vector<Tool> tools;
    StreamOptions opts;
    std::string want;
  };
  // An assistant turn with empty text and two calls, where c2 has no arguments.
  Message twoCalls = msg("assistant", "");
  twoCalls.Blocks = {callBlock("c1", "read", R"({"b":1,"a":"x"})"), callBlock("c2", "ls", "")};
  Message toolResult = msg("toolResult", "out");
  toolResult.ToolCallID = "c1";
  Message thought = msg("assistant", "ok");
  thought.ReasoningContent = "thinking it over";
  // Text made only of blanks and a newline is dropped, leaving the image as the only content part.
  Message dataOnly = msg("user", "  \n");
  // Data with no media type is sent as a data URL labelled image/jpeg.
  dataOnly.Blocks = {image("", "AAAA", "")};
  Message mixed = msg("user", "look");
  mixed.Blocks = {image("https://x.test/a.png", "", "", "", "low"), image("", "", "", "file-1"),
                  ContentBlock{"text", "more"}, ContentBlock{"text", ""}};
  StreamOptions warm;
  warm.Temperature = 0.7;
  // medium and off both derive from warm, so the deepseek cases show whether the temperature
  // survives each thinking setting.
  StreamOptions medium = warm;
  medium.Thinking = "medium";
  StreamOptions off = warm;
  off.Thinking = "off";

  // Reading the bodies: a blank system prompt sends no system message. Tool arguments are
  // rewritten with sorted keys and sent as a JSON string. A toolResult becomes role tool with
  // tool_call_id, and tool parameter keys come out sorted too. For deepseek with tools, every
  // assistant message carries reasoning_content, empty when there is none. Level medium becomes
  // effort high and drops the temperature, and the thinking object is appended after the stream
  // keys.
  std::vector<Case> cases = {
      {"blank system prompt, no temperature",
       "openai",
       " \n",
       {msg("user", "hi")},
       {},
       {},
       R"({"model":"m1","messages":[{"role":"user","content":"hi"}],)" + std::string(kStreamTail) +
           "}"},
      {"system prompt and temperature",
       "openai",
       "be brief",
       {msg("user", "hi")},
       {},
       warm,
       R"({"model":"m1","messages":[{"role":"system","content":"be brief"},)"
       R"({"role":"user","content":"hi"}],"temperature":0.7,)" +
           std::string(kStreamTail) + "}"},
      {"tool calls without text, sorted arguments, tool result",
       "openai",
       "",
       {twoCalls, toolResult},
       {tool("read")},
       {},
       R"({"model":"m1","messages":[{"role":"assistant","content":"","tool_calls":[)"
       R"({"id":"c1","type":"function","function":{"name":"read","arguments":"{\"a\":\"x\",\"b\":1}"}},)"
       R"({"id":"c2","type":"function","function":{"name":"ls","arguments":"{}"}}]},)"
       R"({"role":"tool","content":"out","tool_call_id":"c1"}],)"
       R"("tools":[{"type":"function","function":{"name":"read","description":"d",)"
       R"("parameters":{"properties":{},"type":"object"}}}],)" +
           std::string(kStreamTail) + "}"},
      {"earlier thinking is sent back",
       "openai",
       "",
       {thought},
       {},
       {},
       R"({"model":"m1","messages":[{"role":"assistant","content":"ok","reasoning_content":"thinking it over"}],)" +
           std::string(kStreamTail) + "}"},
      {"deepseek with tools: empty reasoning_content, thinking on, no temperature",
       "deepseek",
       "",
       {msg("user", "hi"), msg("assistant", "ok")},
       {tool("t")},
       medium,
       R"({"model":"m1","messages":[{"role":"user","content":"hi"},)"
       R"({"role":"assistant","content":"ok","reasoning_content":""}],)"
       R"("tools":[{"type":"function","function":{"name":"t","description":"d",)"
       R"("parameters":{"properties":{},"type":"object"}}}],)" +
           std::string(kStreamTail) +
           R"(,"reasoning_effort":"high","thinking":{"type":"enabled"}})"},
      {"deepseek without tools, thinking off keeps the temperature",
       "deepseek",
       "",
       {msg("assistant", "ok")},
       {},
       off,
       R"({"model":"m1","messages":[{"role":"assistant","content":"ok"}],"temperature":0.7,)" +
           std::string(kStreamTail) + R"(,"thinking":{"type":"disabled"}})"},
      {"image given by data alone, blank text",
       "openai",
       "",
       {dataOnly},
       {},
       {},
       R"({"model":"m1","messages":[{"role":"user","content":[)"
       R"({"type":"image_url","image_url":{"url":"data:image/jpeg;base64,AAAA"}}]}],)" +
           std::string(kStreamTail) + "}"},
      {"text, url image with detail, file, text block",
       "openai",
       "",
       {mixed},
       {},
       {},
       R"({"model":"m1","messages":[{"role":"user","content":[{"type":"text","text":"look"},)"
       R"({"type":"image_url","image_url":{"url":"https://x.test/a.png","detail":"low"}},)"
       R"({"type":"file","file_id":"file-1"},{"type":"text","text":"more"}]}],)" +
           std::string(kStreamTail) + "}"},
  };
  for (const auto& c : cases) {
    // Every case passes true for the fourth argument, and every expected body ends with the
    // streaming keys.
    auto body =
        buildOpenAIRequest(c.system, c.messages, c.tools, true, modelOf(c.provider), c.opts);
    ASSERT_TRUE(body.ok()) << c.name;
    EXPECT_EQ(*body, c.want) << c.name;
  }
}

TEST(BuildOpenAIRequest, DeepSeekThinkingLevels) {
  // Empty and off disable thinking and keep the temperature. low stays low, medium and high both
  // become high, and max stays max. Any enabled level drops the temperature.
  for (const auto& [level, wantEffort, wantThinking] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"", "", "disabled"},
           {"off", "", "disabled"},
           {"low", "low", "enabled"},
           {"medium", "high", "enabled"},
           {"high", "high", "enabled"},
           {"max", "max", "enabled"},
       }) {
    StreamOptions opts;
    opts.Thinking = level;
    opts.Temperature = 0.5;
    auto body = buildOpenAIRequest("", {msg("user", "hi")}, {}, true, modelOf("deepseek"), opts);
    ASSERT_TRUE(body.ok());
    auto j = base::Json::parse(*body);
    EXPECT_EQ(base::GetString(j, "reasoning_effort"), wantEffort) << level;
    EXPECT_EQ(j["thinking"]["type"], wantThinking) << level;
    EXPECT_EQ(j.contains("temperature"), wantThinking == "disabled") << level;
  }
  // Other providers never get the switch, whatever the level.
  StreamOptions opts;
  opts.Thinking = "high";
  auto body = buildOpenAIRequest("", {msg("user", "hi")}, {}, true, modelOf("openai"), opts);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(body->find("thinking"), std::string::npos);
  EXPECT_EQ(body->find("reasoning_effort"), std::string::npos);
  // A non-deepseek model with thinking set also gets no max_tokens.
  EXPECT_EQ(body->find("max_tokens"), std::string::npos);
}

// Expectations for one recorded fixture. An error case fills only file, error and the summary of
// events before the failure.
struct Expect {
  std::string file;
  std::string error;  // empty: success
  std::string summary;
  std::string text;
  // Byte length of the joined reasoning text, not a count of deltas.
  size_t thinkingSize = 0;
  // In CallsText form: id, name and arguments JSON for each call, with calls joined by a
  // semicolon.
  std::string calls;
  std::string stop;
  // In UsageText form: input, output, cache read, cache write and reasoning tokens.
  std::string usage;
};

// Built once and shared by the replay tests and the HTTP test that compares its first text.
const std::vector<Expect>& recorded() {
  static const std::vector<Expect> cases = {
      {"openai-gpt4o-text-usage.sse", "", "text_start text_delta*30 text_end",
       "I'm unable to provide real-time weather updates. To get the current weather in San "
       "Francisco, I recommend checking a reliable weather website or a weather app.",
       0, "", "end_turn", "in=14 out=30 cr=0 cw=0 rs=0"},
      {"openai-gpt4o-tool-one.sse", "", "toolcall_start toolcall_delta*10 toolcall_end", "", 0,
       R"(call_CTf1nWJLqSeRgDqaCG27xZ74 get_weather {"city":"San Francisco","state":"CA"})",
       "tool_use", "in=48 out=19 cr=0 cw=0 rs=0"},
      {"openai-gpt4o-tools-parallel.sse", "",
       "toolcall_start toolcall_delta*11 toolcall_start toolcall_delta*9 toolcall_end*2", "", 0,
       R"(call_JMW1whyEaYG438VE1OIflxA2 GetWeatherArgs {"city":"Edinburgh","country":"GB","units":"c"}; )"
       R"(call_DNYTawLBoN8fj3KN6qU9N1Ou get_stock_price {"exchange":"NASDAQ","ticker":"AAPL"})",
       "tool_use", "in=149 out=60 cr=0 cw=0 rs=0"},
      {"openai-error-first-chunk.sse",
       "provider: The server had an error while processing your request. Sorry about that!", ""},
      {"openai-deepseek-reasoning.sse", "",
       "thinking_start thinking_delta*198 thinking_end text_start text_delta*11 text_end",
       "Hello there! 😊 How can I help you today?", 882, "", "end_turn",
       "in=6 out=212 cr=0 cw=0 rs=198"},
      // Thinking under "reasoning" (not "reasoning_content") is read as well; comment lines are
      // ignored.
      {"openai-openrouter-reasoning.sse", "",
       "thinking_start thinking_delta*3 thinking_end text_start text_delta*2 text_end", "2 + 2 = 4",
       51, "", "end_turn", "in=43 out=36 cr=0 cw=0 rs=13"},
      {"openai-openrouter-error.sse", "provider: Token limit reached",
       "thinking_start thinking_delta*2"},
      {"openai-groq-tool-one-chunk.sse", "",
       "thinking_start thinking_delta*22 thinking_end toolcall_start toolcall_delta toolcall_end", "",
       92,
       R"(fc_bfb39741-3748-4def-9886-a93fc9c64a90 get_something_by_name {"name":"example"})",
       "tool_use", "in=304 out=49 cr=0 cw=0 rs=23"},
      {"openai-groq-error-after-text.sse",
       "provider: Tool choice is required, but model did not call a tool",
       "thinking_start thinking_delta*83 thinking_end text_start text_delta"},
      {"openai-vllm-text-usage.sse", "", "text_start text_delta*13 text_end", "1, 2, 3, 4, 5", 0,
       "", "end_turn", "in=46 out=14 cr=0 cw=0 rs=0"},
  };
  return cases;
}

// how labels the read size in failure messages. Error cases compare only the summary and the
// message, because there is no message to inspect.
void checkParsed(const Expect& c, const Parsed& p, const std::string& how) {
  SCOPED_TRACE(c.file + " " + how);
  EXPECT_EQ(Summary(p.events), c.summary);
  if (!c.error.empty()) {
    ASSERT_FALSE(p.result.ok());
    EXPECT_EQ(p.result.error().Message(), c.error);
    return;
  }
  ASSERT_TRUE(p.result.ok()) << p.result.error().Message();
  const auto& m = *p.result;
  EXPECT_EQ(m.TextContent(), c.text);
  // The text is checked twice, in the final message and as the joined text_delta events, so a
  // delta that is lost or repeated shows up.
  EXPECT_EQ(Deltas(p.events, "text_delta"), c.text);
  EXPECT_EQ(m.ReasoningContent.size(), c.thinkingSize);
  // The reasoning deltas must join to exactly the final reasoning text.
  EXPECT_EQ(Deltas(p.events, "thinking_delta"), m.ReasoningContent);
  EXPECT_EQ(CallsText(m.ToolCalls()), c.calls);
  EXPECT_EQ(m.Reason, c.stop);
  EXPECT_EQ(UsageText(m.Use), c.usage);
  EXPECT_EQ(m.Role, "assistant");
  // The text block, when there is one, comes first.
  if (!c.text.empty()) EXPECT_EQ(m.Content.front().Type, "text");
}

TEST(ParseOpenAIStream, RecordedStreams) {
  for (const auto& c : recorded()) {
    auto data = fixtures::LoadWireFixture(c.file);
    // Without a size the whole fixture is fed at once. The sizes 1 and 7 force reads that split
    // every boundary the existing comment names.
    checkParsed(c, Replay(&parseOpenAIStream, data), "whole");
    // Reads that split lines, UTF-8 sequences and CR LF pairs change nothing.
    checkParsed(c, Replay(&parseOpenAIStream, data, 1), "1-byte reads");
    checkParsed(c, Replay(&parseOpenAIStream, data, 7), "7-byte reads");
  }
}

TEST(ParseOpenAIStream, RecordedToolCallEvents) {
  auto p = Replay(&parseOpenAIStream, fixtures::LoadWireFixture("openai-gpt4o-tools-parallel.sse"));
  ASSERT_TRUE(p.result.ok());
  std::string args0, args1;
  for (const auto& e : p.events) {
    if (e.Type == "toolcall_start") {
      ASSERT_TRUE(e.Call);
      // A call starts with empty arguments, and the JSON arrives only through the deltas.
      EXPECT_EQ(base::Dump(e.Call->Arguments.get()), "{}");
    }
    // ContentIndex tells which call a delta belongs to. The raw deltas keep the server's spacing
    // and key order, unlike the parsed call.
    if (e.Type == "toolcall_delta") (e.ContentIndex == 0 ? args0 : args1) += e.Delta;
  }
  EXPECT_EQ(args0, R"({"city": "Edinburgh", "country": "GB", "units": "c"})");
  EXPECT_EQ(args1, R"({"ticker": "AAPL", "exchange": "NASDAQ"})");
  // The last event closes the second call, whose arguments have been parsed by the time
  // toolcall_end is sent.
  const auto& end = p.events.back();
  EXPECT_EQ(end.Type, "toolcall_end");
  EXPECT_EQ(end.ContentIndex, 1);
  EXPECT_EQ(end.Call->Name, "get_stock_price");
  EXPECT_EQ(base::GetString(end.Call->Arguments.get(), "ticker"), "AAPL");
}

// Frames each payload as one data line followed by the blank line that ends an event.
std::string sse(const std::vector<std::string>& payloads) {
  std::string out;
  for (const auto& p : payloads) out += "data: " + p + "\n\n";
  return out;
}

// finish is inserted as raw JSON, so a reason must be passed already quoted, such as "stop". The
// default null leaves the reason unset.
std::string delta(const std::string& d, const std::string& finish = "null") {
  return R"({"choices":[{"index":0,"delta":)" + d + R"(,"finish_reason":)" + finish + "}]}";
}

// A chunk with one more field at its end.
std::string padded(const std::string& chunk, const std::string& value) {
  // Drops the chunk's closing brace and appends the field before a new brace, so the new field
  // comes after everything else in the chunk.
  return chunk.substr(0, chunk.size() - 1) + R"(,"obfuscation":)" + value + "}";
}

TEST(ParseOpenAIStream, SyntheticStreams) {
  struct Case {
    std::string name;
    std::string data;
    std::string summary;
    std::string text;
    std::string calls;
    std::string stop;
    // A stream without a usage object ends with all-zero usage.
    std::string usage = "in=0 out=0 cr=0 cw=0 rs=0";
  };
  // The first chunk names the call with empty arguments. Ten argument fragments follow, then an
  // empty delta that carries the finish reason tool_calls.
  std::vector<std::string> tenPieces = {delta(
      R"({"tool_calls":[{"index":0,"id":"c1","type":"function","function":{"name":"write","arguments":""}}]})")};
  for (const char* piece : {"{\"", "pa", "th\":", "\"a", ".t", "xt\"", ",\"n", "\":", "2", "}"}) {
    tenPieces.push_back(delta(std::string(R"({"tool_calls":[{"index":0,"function":{"arguments":)") +
                              base::Dump(base::Json(piece)) + "}}]}"));
  }
  tenPieces.push_back(delta("{}", "\"tool_calls\""));
  // Stop reasons: length becomes max_tokens, tool_calls becomes tool_use, and stop or any other
  // reason becomes end_turn. The last finish reason seen wins, and a call with no finish reason
  // still ends as tool_use. Cached tokens are capped at the prompt tokens, so 1200 cached of 1000
  // gives cr=1000. Each later usage object replaces the earlier one instead of adding to it. A
  // chunk that fails to decode, has a wrong type or has trailing bytes is dropped whole. Nothing
  // after [DONE] is read, and a body cut off mid-chunk keeps the text read so far.
  std::vector<Case> cases = {
      {"name in the first delta, arguments in ten", sse(tenPieces) + "data: [DONE]\n",
       "toolcall_start toolcall_delta*10 toolcall_end", "", R"(c1 write {"n":2,"path":"a.txt"})",
       "tool_use"},
      {"indexes first seen as 1 then 0 keep that order",
       sse({delta(
                R"({"tool_calls":[{"index":1,"id":"b","function":{"name":"two","arguments":"{}"}}]})"),
            delta(R"({"tool_calls":[{"index":0,"id":"a","function":{"name":"one"}}]})")}),
       "toolcall_start toolcall_delta toolcall_start toolcall_end*2", "", "b two {}; a one {}",
       "tool_use"},
      {"id and name arriving late replace the empty ones",
       sse({delta(R"({"tool_calls":[{"index":0,"function":{"arguments":"{\"x\":"}}]})"),
            delta(
                R"({"tool_calls":[{"index":0,"id":"late","function":{"name":"n","arguments":"true}"}}]})")}),
       "toolcall_start toolcall_delta*2 toolcall_end", "", R"(late n {"x":true})", "tool_use"},
      {"cut-off arguments become the marker map",
       sse({delta(
           R"({"tool_calls":[{"id":"c","function":{"name":"write","arguments":"{\"path\":\"a\\\"b\",\"content\":\"abc"}}]})")}),
       "toolcall_start toolcall_delta toolcall_end", "",
       R"(c write {"__tvk_incomplete_args":true,"path":"a\"b"})", "tool_use"},
      {"finish reason length", sse({delta(R"({"content":"ab"})", "\"length\"")}),
       "text_start text_delta text_end", "ab", "", "max_tokens"},
      {"other finish reasons end the turn",
       sse({delta(R"({"content":"ab"})", "\"content_filter\"")}), "text_start text_delta text_end",
       "ab", "", "end_turn"},
      {"a later finish reason wins",
       sse({delta("{}", "\"tool_calls\""), delta(R"({"content":"x"})", "\"stop\"")}),
       "text_start text_delta text_end", "x", "", "end_turn"},
      {"thinking then text",
       sse({delta(R"({"reasoning_content":"hm"})"), delta(R"({"content":"a"})")}),
       "thinking_start thinking_delta thinking_end text_start text_delta text_end", "a", "",
       "end_turn"},
      {"thinking and text in one chunk",
       sse({delta(R"({"reasoning_content":"hm","content":"a"})"),
            delta(R"({"reasoning_content":"again"})")}),
       "thinking_start thinking_delta thinking_end text_start text_delta thinking_start "
       "thinking_delta thinking_end text_end",
       "a", "", "end_turn"},
      {"thinking closed by a tool call",
       sse({delta(R"({"reasoning_content":"hm"})"),
            delta(
                R"({"tool_calls":[{"id":"c","function":{"name":"n"}},{"index":1,"id":"d","function":{"name":"m"}}]})")}),
       "thinking_start thinking_delta thinking_end toolcall_start*2 toolcall_end*2", "",
       "c n {}; d m {}", "tool_use"},
      {"cached tokens are capped at the prompt tokens",
       sse({delta(R"({"content":"a"})", "\"stop\""),
            R"({"choices":[],"usage":{"prompt_tokens":1000,"completion_tokens":5,"prompt_tokens_details":{"cached_tokens":1200},"completion_tokens_details":{"reasoning_tokens":3}}})"}),
       "text_start text_delta text_end", "a", "", "end_turn", "in=1000 out=5 cr=1000 cw=0 rs=3"},
      {"a later usage replaces an earlier one",
       sse({R"({"usage":{"prompt_tokens":10,"completion_tokens":1,"prompt_tokens_details":{"cached_tokens":4}}})",
            R"({"usage":{"prompt_tokens":12,"completion_tokens":2}})", R"({"usage":null})"}),
       "", "", "", "end_turn", "in=12 out=2 cr=0 cw=0 rs=0"},
      {"null fields read as absent",
       sse({R"({"id":null,"choices":[{"index":0,"delta":{"role":"assistant","content":null,"reasoning_content":null,"tool_calls":null,"refusal":null},"logprobs":null,"finish_reason":null}],"usage":null,"error":null})",
            R"({"choices":null})", "null", delta(R"({"content":"ok"})")}),
       "text_start text_delta text_end", "ok", "", "end_turn"},
      {"undecodable and ill-typed chunks are skipped whole",
       sse({delta(R"({"content":"a"})"), "{not json", delta(R"({"content":5})"),
            R"({"choices":[{"delta":{"content":"lost"}},{"delta":"x"}]})",
            R"({"choices":[{"delta":{"content":"lost"}}],"usage":{"prompt_tokens":"many"}})",
            R"({"choices":{"delta":{"content":"lost"}}})", R"(["a"])", R"("text")",
            delta(R"({"content":"b"})") + " trailing", delta(R"({"content":"c"})")}),
       "text_start text_delta*2 text_end", "ac", "", "end_turn"},
      {"only the first choice is read",
       sse({R"({"choices":[{"delta":{"content":"first"}},{"delta":{"content":"second"}}]})"}),
       "text_start text_delta text_end", "first", "", "end_turn"},
      {"keys match regardless of case",
       sse({R"({"Choices":[{"Delta":{"Content":"a"},"Finish_Reason":"length"}],"USAGE":{"Prompt_Tokens":3}})"}),
       "text_start text_delta text_end", "a", "", "max_tokens", "in=3 out=0 cr=0 cw=0 rs=0"},
      {"no [DONE], no finish reason, one tool call",
       sse({delta(R"({"tool_calls":[{"id":"c","function":{"name":"n","arguments":"{}"}}]})")}),
       "toolcall_start toolcall_delta toolcall_end", "", "c n {}", "tool_use"},
      {"the rest of the body after [DONE] is not read",
       sse({delta(R"({"content":"a"})"), "[DONE]", delta(R"({"content":"never"})")}),
       "text_start text_delta text_end", "a", "", "end_turn"},
      {"data lines without a space, CR LF endings, other fields ignored",
       "event: x\r\n: comment\r\nid: 1\r\ndata:" + delta(R"({"content":"a"})") + "\r\n\r\n",
       "text_start text_delta text_end", "a", "", "end_turn"},
      {"an empty body", "", "", "", "", "end_turn"},
      {"invalid UTF-8 inside a text becomes U+FFFD",
       sse({delta("{\"content\":\"a\xff\xfe"
                  "b\"}")}),
       "text_start text_delta text_end",
       "a\xEF\xBF\xBD\xEF\xBF\xBD"
       "b",
       "", "end_turn"},
      {"a body cut off inside a chunk",
       sse({delta(R"({"content":"a"})")}) + "data: {\"choices\":[{\"delta\":{\"content\":\"b",
       "text_start text_delta text_end", "a", "", "end_turn"},
      // Chunks that repeat the bytes of the last one around a new text, and chunks that nearly do.
      {"escaped texts between repeated bytes, a finish reason after the text",
       sse({delta(R"({"content":"a"})"), delta(R"({"content":"b\n\u00e9\""})"),
            delta(R"({"content":"c"})", "\"length\""), delta(R"({"content":"d"})")}),
       "text_start text_delta*4 text_end", "ab\n\u00e9\"cd", "", "max_tokens"},
      {"other spacing before the closing brackets, never other brackets",
       sse({R"({"choices":[{"delta":{"content":"a"}}]})",
            "{\"choices\":[{\"delta\":{\"content\":\"b\"} }\t]\t} ",
            R"({"choices":[{"delta":{"content":"x"}}}])",
            R"({"choices":[{"delta":{"content":"x"}}])",
            R"({"choices":[{"delta":{"content":"x"}}]}])",
            R"({"choices":[{"delta":{"content":"c"}}]})"}),
       "text_start text_delta*3 text_end", "abc", "", "end_turn"},
      {"a repeated text key: the last one counts, in every chunk",
       sse({R"({"choices":[{"delta":{"content":"a","content":"b"}}]})",
            R"({"choices":[{"delta":{"content":"c","content":"b"}}]})"}),
       "text_start text_delta*2 text_end", "bb", "", "end_turn"},
      {"a second choices list drops what the first one wrote",
       sse({R"({"choices":[{"delta":{"content":"a"}}],"choices":[{"delta":{}}]})",
            R"({"choices":[{"delta":{"content":"x"}}],"choices":[{"delta":{}}]})",
            R"({"choices":[{"delta":{"content":"y"}}]})"}),
       "text_start text_delta text_end", "y", "", "end_turn"},
      {"a random field after the text, well-formed or not",
       sse({padded(delta(R"({"content":"a"})"), R"("xy")"),
            padded(delta(R"({"content":"b"})"), R"("zz1\"")"),
            padded(delta(R"({"content":"x"})"), "\"bad\x01\""),
            padded(delta(R"({"content":"x"})"), R"("open)"),
            padded(delta(R"({"content":"c"})"), "12"), padded(delta(R"({"content":"x"})"), "nul"),
            padded(delta(R"({"content":"d"})", R"("length")"), R"("q")")}),
       "text_start text_delta*4 text_end", "abcd", "", "max_tokens"},
      {"the text turns null, a number, then thinking",
       sse({delta(R"({"content":"a"})"), delta(R"({"content":null})"), delta(R"({"content":7})"),
            delta(R"({"content":null,"reasoning_content":"r"})"),
            delta(R"({"content":null,"reasoning_content":"s"})"), delta(R"({"content":"b"})")}),
       "text_start text_delta thinking_start thinking_delta*2 thinking_end text_delta text_end",
       "ab", "", "end_turn"},
  };
  // Every synthetic stream must parse without error, however malformed its chunks.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Replay(&parseOpenAIStream, c.data);
    ASSERT_TRUE(p.result.ok()) << p.result.error().Message();
    EXPECT_EQ(Summary(p.events), c.summary);
    EXPECT_EQ(p.result->TextContent(), c.text);
    EXPECT_EQ(CallsText(p.result->ToolCalls()), c.calls);
    EXPECT_EQ(p.result->Reason, c.stop);
    EXPECT_EQ(UsageText(p.result->Use), c.usage);
  }
}

// Servers that send each parallel call whole in one piece give them all index 0 (Ollama today)
// or no index at all (Ollama before): a new ID there is a new call, not more of the last one.
TEST(ParseOpenAIStream, ParallelCallsSharingAnIndex) {
  // Builds a chunk with a server's full set of chunk fields around the given tool_calls entries.
  auto chunk = [](const std::string& calls) {
    return R"({"id":"chatcmpl-513","object":"chat.completion.chunk","created":1754000000,"model":"llama3.2","system_fingerprint":"fp_ollama","choices":[{"index":0,"delta":{"role":"assistant","content":"","tool_calls":[)" +
           calls + R"(]},"finish_reason":null}]})";
  };
  const std::string finish =
      R"({"id":"chatcmpl-513","object":"chat.completion.chunk","created":1754000000,"model":"llama3.2","system_fingerprint":"fp_ollama","choices":[{"index":0,"delta":{"role":"assistant","content":""},"finish_reason":"tool_calls"}]})";
  // index is inserted raw, so an empty string gives a call with no index field.
  auto call = [](const std::string& id, const std::string& path, const std::string& index) {
    return R"({"id":")" + id + "\"," + index +
           R"("type":"function","function":{"name":"read","arguments":"{\"path\":\")" + path +
           R"(\"}"}})";
  };
  struct Case {
    std::string name;
    std::vector<std::string> payloads;
  };
  for (const auto& c : std::vector<Case>{
           {"one chunk per call, both at index 0",
            {chunk(call("call_x0a1", "a.txt", R"("index":0,)")),
             chunk(call("call_x0b2", "b.txt", R"("index":0,)")), finish}},
           {"both calls in one chunk without indexes",
            {chunk(call("call_x0a1", "a.txt", "") + "," + call("call_x0b2", "b.txt", "")),
             finish}},
           {"one chunk per call without indexes",
            {chunk(call("call_x0a1", "a.txt", "")), chunk(call("call_x0b2", "b.txt", "")),
             finish}},
       }) {
    SCOPED_TRACE(c.name);
    // The trailing [DONE] makes each stream end normally rather than at the end of the body.
    auto p = Replay(&parseOpenAIStream, sse(c.payloads) + "data: [DONE]\n\n");
    ASSERT_TRUE(p.result.ok()) << p.result.error().Message();
    EXPECT_EQ(CallsText(p.result->ToolCalls()),
              R"(call_x0a1 read {"path":"a.txt"}; call_x0b2 read {"path":"b.txt"})");
    EXPECT_EQ(Summary(p.events),
              "toolcall_start toolcall_delta toolcall_start toolcall_delta toolcall_end*2");
    // Each call has its own content index, so the pieces of one never land on the other.
    std::vector<int64_t> ends;
    for (const auto& e : p.events) {
      if (e.Type == "toolcall_end") ends.push_back(e.ContentIndex);
    }
    ASSERT_EQ(ends.size(), 2u);
    EXPECT_NE(ends[0], ends[1]);
    EXPECT_EQ(p.result->Reason, "tool_use");
  }
  // A server repeating a call's ID in each piece still builds one call; so does a piece without
  // an index that follows a call that had one.
  auto same = Replay(
      &parseOpenAIStream,
      sse({delta(R"({"tool_calls":[{"index":0,"id":"c1","function":{"name":"read","arguments":"{\"pa"}}]})"),
           delta(R"({"tool_calls":[{"index":0,"id":"c1","function":{"arguments":"th\":"}}]})"),
           delta(R"({"tool_calls":[{"function":{"arguments":"\"x\"}"}}]})")}));
  // The three pieces join to {"path":"x"}. The repeated c1 and the third piece without an index
  // both continue the same call.
  ASSERT_TRUE(same.result.ok());
  EXPECT_EQ(CallsText(same.result->ToolCalls()), R"(c1 read {"path":"x"})");
}

// Servers that take liberties with the types of fields: the common shapes are read, and an answer
// of which nothing could be read fails instead of passing for an empty reply.
TEST(ParseOpenAIStream, FieldsOfOtherShapes) {
  struct Case {
    std::string name;
    std::string data;
    std::string text;
    std::string calls;
  };
  // Non-text parts such as image_url are skipped while text parts are joined. An index given as a
  // numeric string is read as a number, and object arguments are rewritten with sorted keys.
  for (const auto& c : std::vector<Case>{
           {"content as a list of text parts",
            sse({delta(R"({"content":[{"type":"text","text":"Hello"},{"type":"text","text":", "}]})"),
                 delta(R"({"content":[{"type":"image_url","image_url":{"url":"x"}},{"type":"text","text":"world"}]})")}),
            "Hello, world", ""},
           {"arguments as an object, index as a numeric string",
            sse({delta(R"({"tool_calls":[{"index":"0","id":"c1","function":{"name":"read","arguments":{"path":"a.txt","limit":5}}}]})"),
                 delta(R"({"tool_calls":[{"index":"1","id":"c2","function":{"name":"glob","arguments":"{\"pattern\":\"*\"}"}}]})")}),
            "", R"(c1 read {"limit":5,"path":"a.txt"}; c2 glob {"pattern":"*"})"},
       }) {
    SCOPED_TRACE(c.name);
    auto p = Replay(&parseOpenAIStream, c.data);
    ASSERT_TRUE(p.result.ok()) << p.result.error().Message();
    EXPECT_EQ(p.result->TextContent(), c.text);
    EXPECT_EQ(Deltas(p.events, "text_delta"), c.text);
    EXPECT_EQ(CallsText(p.result->ToolCalls()), c.calls);
  }

  struct Failure {
    std::string name;
    std::string data;
    std::string error;
  };
  // When no chunk could be read at all, the error quotes the first unreadable chunk, or the first
  // line of a body that is no stream. A line starting with error: is read as a provider error even
  // though it is no data line.
  for (const auto& c : std::vector<Failure>{
           {"only chunks of unreadable shapes",
            sse({delta(R"({"content":{"parts":"x"}})"), delta(R"({"content":{"parts":"y"}})")}),
            R"(unreadable answer: {"choices":[{"index":0,"delta":{"content":{"parts":"x"}},"finish_reason":null}]})"},
           {"a web page where the stream should be",
            "<!DOCTYPE html>\n<html><head><title>Sign in</title></head>\n<body>…</body></html>\n",
            "unreadable answer: <!DOCTYPE html>"},
           {"llama.cpp's error line before [DONE]",
            sse({delta(R"({"content":"par"})")}) +
                "error: {\"code\":500,\"message\":\"context size exceeded\",\"type\":\"server_error\"}\n\n"
                "data: [DONE]\n\n",
            "provider: context size exceeded"},
       }) {
    SCOPED_TRACE(c.name);
    auto p = Replay(&parseOpenAIStream, c.data);
    ASSERT_FALSE(p.result.ok());
    EXPECT_EQ(p.result.error().Message(), c.error);
  }
}

TEST(ParseOpenAIStream, ErrorChunkDropsThePartialAnswer) {
  auto p =
      Replay(&parseOpenAIStream, sse({delta(R"({"content":"partial"})"),
                                      R"({"error":{"message":"overloaded","type":"server_error"}})",
                                      delta(R"({"content":"never"})")}));
  ASSERT_FALSE(p.result.ok());
  EXPECT_EQ(p.result.error().Message(), "provider: overloaded");
  EXPECT_EQ(Summary(p.events), "text_start text_delta");
}

TEST(ParseOpenAIStream, OverlongLinesAndHugeChunks) {
  // A data line of exactly the limit is read; one byte more ends the stream.
  std::string prefix = R"(data: {"choices":[{"delta":{"content":")";
  std::string suffix = "\"}}]}";
  // Sizes the text so that prefix, text and suffix together are exactly kMaxLine bytes, not
  // counting the newline.
  std::string big(LineReader::kMaxLine - prefix.size() - suffix.size(), 'x');
  auto ok = Replay(&parseOpenAIStream, prefix + big + suffix + "\n");
  ASSERT_TRUE(ok.result.ok()) << ok.result.error().Message();
  EXPECT_EQ(ok.result->TextContent().size(), big.size());

  auto tooLong = Replay(&parseOpenAIStream, prefix + big + "x" + suffix + "\n");
  ASSERT_FALSE(tooLong.result.ok());
  // rfind at position 0 checks that the message starts with read stream:.
  EXPECT_EQ(tooLong.result.error().Message().rfind("read stream: ", 0), 0u)
      << tooLong.result.error().Message();

  // Deep nesting inside a chunk is checked without recursion and skipped.
  std::string deep =
      "data: {\"x\":" + std::string(500000, '[') + "\n" + sse({delta(R"({"content":"a"})")});
  auto d = Replay(&parseOpenAIStream, deep);
  ASSERT_TRUE(d.result.ok());
  EXPECT_EQ(d.result->TextContent(), "a");
}

TEST(ParseOpenAIStream, CancelledWhileTheQueueIsFull) {
  std::vector<std::string> chunks;
  for (int i = 0; i < 10; ++i) chunks.push_back(delta(R"({"content":"a"})"));
  StringReader body(sse(chunks));
  EventQueue q(2);  // nobody reads: the parser blocks on the third event
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancels after 50 ms, while the parser is blocked putting its third event.
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel();
  });
  auto res = parseOpenAIStream(ctx, body, &q);
  t.join();
  ASSERT_FALSE(res.ok());
  // Cancellation comes back as the Canceled error, and the two events already queued stay queued.
  EXPECT_TRUE(base::Is(res.error(), base::Canceled())) << res.error().Message();
  EXPECT_EQ(q.Size(), 2u);
}

// Over real HTTP: the assembled client, the transport and the scripted provider server.
class OpenAIWireHTTP : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_TRUE(WaitStreamTasks(std::chrono::seconds(10))); }

  // A local HTTP server. Responses are queued and served in order, and each request it receives is
  // recorded for inspection.
  fixtures::ProviderServer server_;
};

struct Collected {
  // Either the final message or the error the stream ended with.
  Stream::Outcome outcome;
  std::vector<Event> events;
};

Collected collect(Client& client, const Model& model, const Context& c, const StreamOptions& opts) {
  auto ctx = base::Context::Background();
  auto s = client.Stream(ctx, model, c, opts);
  // A Stream failure before any event yields an empty event list.
  if (!s.ok()) return {s.error(), {}};
  std::vector<Event> events;
  // The callback sees every event in order and returns an empty status for each one.
  auto out = (*s)->Collect(ctx, [&](const Event& e) -> base::Status {
    events.push_back(e);
    return std::nullopt;
  });
  return {std::move(out), std::move(events)};
}

Context chat(const std::string& text) {
  Context c;
  c.SystemPrompt = "sys";
  c.Messages = {msg("user", text)};
  return c;
}

TEST_F(OpenAIWireHTTP, StreamsARecordedAnswer) {
  server_.Enqueue("/v1/chat/completions",
                  fixtures::Response::SSEFile("openai-gpt4o-text-usage.sse", 97));
  // nullptr gives no secret store, so the key comes from the options.
  auto client = DefaultClient(nullptr);
  // Trailing slashes of the base URL are dropped.
  Model model = client->ResolveModel("openai", "gpt-4o-mini", server_.BaseURL() + "/v1//");
  StreamOptions opts;
  opts.APIKey = "sk-test";
  auto got = collect(*client, model, chat("weather?"), opts);
  ASSERT_TRUE(got.outcome.ok()) << got.outcome.error().Message();
  ASSERT_TRUE(*got.outcome);
  // Over the client, the parser's events are framed by start and done.
  EXPECT_EQ(Summary(got.events), "start text_start text_delta*30 text_end done");
  EXPECT_EQ(got.events.back().Reason, "end_turn");
  EXPECT_EQ((*got.outcome)->TextContent(), recorded()[0].text);
  EXPECT_EQ(UsageText((*got.outcome)->Use), "in=14 out=30 cr=0 cw=0 rs=0");

  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/v1/chat/completions");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer sk-test");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  // The body sent over the wire must equal the builder's output for the same inputs, byte for
  // byte.
  auto want = buildOpenAIRequest("sys", {msg("user", "weather?")}, {}, true, model, opts);
  EXPECT_EQ(reqs[0].body, *want);
}

TEST_F(OpenAIWireHTTP, AnswersEndingAtDoneKeepTheirConnection) {
  // The parser stops at "[DONE]"; the body's closing bytes still follow it. Dropping the
  // connection there would cost a new connection (and TLS handshake) for every round of a turn.
  for (int i = 0; i < 3; ++i) {
    auto r = fixtures::Response::SSEFile("openai-gpt4o-text-usage.sse", 97);
    // An empty piece sent after a delay holds back the end of the body, so the client has to read
    // past [DONE] to reuse the connection.
    r.body.push_back({"", std::chrono::milliseconds(40)});  // the closing bytes come a bit later
    server_.Enqueue(std::move(r));
  }
  auto client = DefaultClient(nullptr);
  Model model = client->ResolveModel("openai", "gpt-4o-mini", server_.BaseURL() + "/v1");
  StreamOptions opts;
  opts.APIKey = "sk-test";
  for (int i = 0; i < 3; ++i) {
    auto got = collect(*client, model, chat("again"), opts);
    ASSERT_TRUE(got.outcome.ok()) << got.outcome.error().Message();
  }
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  // The third request went out on the first request's connection, as the third request on it
  // (index 2).
  EXPECT_EQ(reqs[2].connection, reqs[0].connection);
  EXPECT_EQ(reqs[2].indexOnConnection, 2);
}

TEST_F(OpenAIWireHTTP, ProfileHeadersReplaceTheirNamesakesInAnyCase) {
  server_.Enqueue(fixtures::Response::SSEFile("openai-gpt4o-tool-one.sse"));
  auto store = std::make_shared<SecretStore>();
  // The profile's authorization header competes with the bearer header built from the profile key,
  // and only one may be sent.
  store->Set("groq", {"gsk-secret", server_.BaseURL(),
                      std::map<std::string, std::string>{{"authorization", "Bearer gateway"},
                                                         {"x-trace-id", "t1"}}});
  auto client = DefaultClient(store);
  // The base URL has no /v1, so the request path is /chat/completions right under it.
  Model model = client->ResolveModel("groq", "some-model", server_.BaseURL());
  auto got = collect(*client, model, chat("hi"), {});
  ASSERT_TRUE(got.outcome.ok()) << got.outcome.error().Message();
  EXPECT_EQ(Summary(got.events), "start toolcall_start toolcall_delta*10 toolcall_end done");
  EXPECT_EQ(got.events.back().Reason, "tool_use");
  EXPECT_EQ(CallsText((*got.outcome)->ToolCalls()),
            R"(call_CTf1nWJLqSeRgDqaCG27xZ74 get_weather {"city":"San Francisco","state":"CA"})");

  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  size_t auths = 0;
  // Counts authorization headers in any case, so a duplicate that differs only in case would also
  // fail.
  for (const auto& [name, value] : reqs[0].headers)
    auths += base::EqualFoldASCII(name, "authorization");
  EXPECT_EQ(auths, 1u);
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer gateway");
  EXPECT_EQ(reqs[0].Header("X-Trace-Id"), "t1");
  EXPECT_EQ(reqs[0].path, "/chat/completions");
}

// A server that ignores "stream" and answers with one whole completion: read as the one chunk it
// stands for.
TEST_F(OpenAIWireHTTP, AWholeCompletionIsReadAsOne) {
  // A plain JSON body instead of an event stream, with message in place of delta and carrying
  // text, reasoning and two calls.
  server_.Enqueue(fixtures::Response::Status(
      200,
      R"({"id":"chatcmpl-9","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":"Reading both.","reasoning_content":"two files","tool_calls":[{"id":"call_1","type":"function","function":{"name":"read","arguments":"{\"path\":\"a.txt\"}"}},{"id":"call_2","type":"function","function":{"name":"read","arguments":"{\"path\":\"b.txt\"}"}}]},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":20,"completion_tokens":9}})"));
  auto client = DefaultClient(nullptr);
  Model model = client->ResolveModel("custom", "m", server_.BaseURL());
  StreamOptions opts;
  opts.APIKey = "sk-test";
  auto got = collect(*client, model, chat("hi"), opts);
  ASSERT_TRUE(got.outcome.ok()) << got.outcome.error().Message();
  const auto& m = **got.outcome;
  EXPECT_EQ(m.TextContent(), "Reading both.");
  EXPECT_EQ(m.ReasoningContent, "two files");
  EXPECT_EQ(CallsText(m.ToolCalls()),
            R"(call_1 read {"path":"a.txt"}; call_2 read {"path":"b.txt"})");
  EXPECT_EQ(m.Reason, "tool_use");
  EXPECT_EQ(UsageText(m.Use), "in=20 out=9 cr=0 cw=0 rs=0");
  // Even a whole completion reaches listeners as text deltas.
  EXPECT_EQ(Deltas(got.events, "text_delta"), "Reading both.");
}

// A model that refuses a temperature (OpenAI's reasoning models) is asked again without one, and
// its later requests go without one from the start.
TEST_F(OpenAIWireHTTP, ARefusedTemperatureIsDroppedForTheModel) {
  const std::string refusal =
      R"({"error":{"message":"Unsupported value: 'temperature' does not support 0.7 with this model. Only the default (1) value is supported.","type":"invalid_request_error","param":"temperature","code":"unsupported_value"}})";
  // The queue holds the refusal, then answers for the retry, the second request to the reasoning
  // model, and the request to the other model.
  server_.Enqueue(fixtures::Response::Status(400, refusal));
  server_.Enqueue(fixtures::Response::SSEFile("openai-gpt4o-text-usage.sse"));
  server_.Enqueue(fixtures::Response::SSEFile("openai-gpt4o-text-usage.sse"));
  server_.Enqueue(fixtures::Response::SSEFile("openai-gpt4o-text-usage.sse"));
  auto client = DefaultClient(nullptr);
  Model reasoning = client->ResolveModel("openai", "o4-mini", server_.BaseURL() + "/v1");
  Model other = client->ResolveModel("openai", "gpt-4o", server_.BaseURL() + "/v1");
  StreamOptions opts;
  opts.APIKey = "sk-test";
  opts.Temperature = 0.7;
  for (int i = 0; i < 2; ++i) {
    auto got = collect(*client, reasoning, chat("hi"), opts);
    ASSERT_TRUE(got.outcome.ok()) << got.outcome.error().Message();
    EXPECT_EQ(Summary(got.events), "start text_start text_delta*30 text_end done");
  }
  ASSERT_TRUE(collect(*client, other, chat("hi"), opts).outcome.ok());
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  // Reports whether request i's body carries a temperature key.
  auto temperature = [&](size_t i) { return base::ParseJson(reqs[i].body)->contains("temperature"); };
  EXPECT_TRUE(temperature(0));
  EXPECT_FALSE(temperature(1));  // the same request again, without it
  EXPECT_FALSE(temperature(2));  // remembered for the model
  EXPECT_TRUE(temperature(3));   // other models keep theirs

  // Any other refusal is reported as it came, without a second request.
  server_.Enqueue(fixtures::Response::Status(400, R"({"error":{"message":"bad model"}})"));
  auto bad = collect(*client, other, chat("hi"), opts);
  ASSERT_FALSE(bad.outcome.ok());
  // A 400 that does not name the temperature is not retried, so the server sees one more request,
  // five in all.
  EXPECT_EQ(server_.RequestCount(), 5u);
}

TEST_F(OpenAIWireHTTP, Failures) {
  struct Case {
    std::string name;
    fixtures::Response response;
    std::string error;  // the whole text, or its start when it ends in "..."
    std::string summary;
  };
  auto whole = fixtures::LoadWireFixture("openai-gpt4o-text-usage.sse");
  // Sends the first 3000 bytes, then resets the connection.
  fixtures::Response reset = fixtures::Response::Stream({{whole.substr(0, 3000)}});
  reset.ending = fixtures::Response::Ending::kReset;
  fixtures::Response truncated = fixtures::Response::Status(
      200, whole.substr(0, 3000), {{"Content-Type", "text/event-stream"}});
  // Announces the full length but sends only 3000 bytes, so the client sees the body end early.
  truncated.contentLength = whole.size();
  // Every failure below, whether in the transport, from the provider or in the content, ends in an
  // error event with reason error. The body of a 400 is quoted in the message. A 200 answer that
  // is HTML, or JSON that is no completion, is reported by what it is instead of being read as an
  // empty reply.
  std::vector<Case> cases = {
      // A reset may discard bytes still in flight, so what arrived before it varies.
      {"connection reset mid-stream", std::move(reset), "read stream: ...", ""},
      {"body shorter than announced", std::move(truncated), "read stream: ...",
       "start text_start text_delta*10 error"},
      {"error chunk", fixtures::Response::SSEFile("openai-error-first-chunk.sse"),
       "provider: The server had an error while processing your request. Sorry about that!",
       "start error"},
      {"error after some text",
       fixtures::Response::SSEFile("openai-groq-error-after-text.sse", 500),
       "provider: Tool choice is required, but model did not call a tool",
       "start thinking_start thinking_delta*83 thinking_end text_start text_delta error"},
      {"a refused request is not retried",
       fixtures::Response::Status(400, R"({"error":{"message":"bad model"}})"),
       R"(openai request: provider error 400: {"error":{"message":"bad model"}})", "start error"},
      // Answers of 200 that are no event stream name what came instead of passing for an empty
      // reply.
      {"a web page",
       fixtures::Response::Status(200, "<!doctype html>\n<html><body>Please sign in</body></html>",
                                  {{"Content-Type", "text/html; charset=utf-8"}}),
       R"(answer of content type "text/html; charset=utf-8" is not an event stream: <!doctype html>)",
       "start error"},
      {"an error as one JSON answer",
       fixtures::Response::Status(200, R"({"error":{"message":"model \"x\" not found"}})"),
       R"(provider: model "x" not found)", "start error"},
      {"JSON that is no completion",
       fixtures::Response::Status(200, R"({"status":"ok"})"),
       R"(answer is neither an event stream nor a chat completion: {"status":"ok"})",
       "start error"},
  };
  auto client = DefaultClient(nullptr);
  Model model = client->ResolveModel("custom", "m", server_.BaseURL());
  StreamOptions opts;
  // A distinctive key, so the test can check that it never appears in any error message.
  opts.APIKey = "sk-never-shown";
  size_t requests = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Enqueue(std::move(c.response));
    auto got = collect(*client, model, chat("hi"), opts);
    ASSERT_FALSE(got.outcome.ok());
    const std::string& text = got.outcome.error().Message();
    // An expectation ending in ... asks only for a prefix match.
    if (c.error.size() > 3 && c.error.compare(c.error.size() - 3, 3, "...") == 0) {
      EXPECT_EQ(text.rfind(c.error.substr(0, c.error.size() - 3), 0), 0u) << text;
    } else {
      EXPECT_EQ(text, c.error);
    }
    // An empty summary skips the event check, for the reset case whose events vary.
    if (!c.summary.empty()) EXPECT_EQ(Summary(got.events), c.summary);
    EXPECT_EQ(got.events.front().Type, "start");
    EXPECT_EQ(got.events.back().ErrorMessage, text);
    EXPECT_EQ(got.events.back().Reason, "error");
    EXPECT_EQ(text.find("sk-never-shown"), std::string::npos);
    // One request per case, so none of these failures is retried.
    EXPECT_EQ(server_.RequestCount(), ++requests);
  }
}

}  // namespace
}  // namespace toviai
