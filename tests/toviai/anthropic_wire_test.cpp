#include "toviai/anthropic_wire.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/text.h"
#include "fixtures/provider_server.h"
#include "toviai/providers.h"
#include "toviai/wire_testing.h"

namespace toviai {
namespace {

using namespace wiretest;

Model claude() {
  Model m;
  m.ID = "claude";
  m.Provider = "anthropic";
  m.Api = kAPIAnthropicMessages;
  return m;
}

Message msg(std::string role, std::string content, std::string toolCallID = "") {
  Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  m.ToolCallID = std::move(toolCallID);
  return m;
}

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

ContentBlock image(std::string url, std::string data, std::string mediaType,
                   std::string fileID = "") {
  ContentBlock b;
  b.Type = "image";
  b.URL = std::move(url);
  b.Data = std::move(data);
  b.MediaType = std::move(mediaType);
  b.FileID = std::move(fileID);
  return b;
}

std::string body(const std::vector<Message>& messages, const StreamOptions& opts = {},
                 const std::string& system = "", const std::vector<Tool>& tools = {}) {
  auto b = buildAnthropicRequest(system, messages, tools, claude(), opts);
  EXPECT_TRUE(b.ok());
  return b.ok() ? *b : "";
}

// The "messages" list of a body, as compact JSON.
std::string messagesOf(const std::vector<Message>& messages) {
  return base::Dump(base::OJson::parse(body(messages))["messages"]);
}

TEST(BuildAnthropicRequest, Envelope) {
  Tool t;
  t.Name = "read";
  t.Description = "d";
  t.Parameters = base::JsonValue(base::Json::parse(R"({"type":"object","properties":{}})"));
  StreamOptions opts;
  opts.MaxTokens = 4096;
  opts.Temperature = 0.5;
  opts.Thinking = "high";  // this wire sends no thinking settings
  EXPECT_EQ(
      body({msg("user", "hi")}),
      R"({"model":"claude","max_tokens":8192,"messages":[{"role":"user","content":"hi"}],"stream":true})");
  EXPECT_EQ(
      body({msg("user", "hi")}, opts, "sys", {t}),
      R"({"model":"claude","max_tokens":4096,"system":"sys",)"
      R"("messages":[{"role":"user","content":"hi"}],)"
      R"("tools":[{"name":"read","description":"d","input_schema":{"properties":{},"type":"object"}}],)"
      R"("stream":true,"temperature":0.5})");
  StreamOptions negative;
  negative.MaxTokens = -1;
  EXPECT_NE(body({msg("user", "hi")}, negative).find(R"("max_tokens":8192)"), std::string::npos);
}

TEST(BuildAnthropicRequest, Messages) {
  Message threeCalls = msg("assistant", "");
  threeCalls.Blocks = {callBlock("a", "x", R"({"z":1,"y":[true]})"), callBlock("b", "x", ""),
                       callBlock("c", "x", "{}")};
  Message textAndCall = msg("assistant", "I'll look");
  textAndCall.Blocks = {callBlock("a", "ls", "")};
  Message blocksWin = textAndCall;
  blocksWin.Blocks.insert(blocksWin.Blocks.begin(), ContentBlock{"text", "from the block"});
  blocksWin.ReasoningContent = "never sent";
  Message images = msg("user", "see");
  images.Blocks = {image("data:image/png;base64,iVBOR", "", ""),
                   image("https://x.test/a.png", "", ""),
                   image("", "QUJD", ""),
                   image("", "QUJD", "image/webp", "file-9"),
                   ContentBlock{"text", "and"},
                   image("data:image/png,notbase64", "", "")};
  Message blankWithImage = msg("user", " ");
  blankWithImage.Blocks = {image("", "QUJD", "image/gif")};
  Message toolWithImage = msg("tool", "shot taken", "c1");
  toolWithImage.Blocks = {image("", "QUJD", "image/png")};

  struct Case {
    std::string name;
    std::vector<Message> messages;
    std::string want;
  };
  std::vector<Case> cases = {
      {"three tool results become one user message",
       {threeCalls, msg("toolResult", "1", "a"), msg("tool", "2", "b"), msg("toolResult", "", "c")},
       R"([{"role":"assistant","content":[{"type":"tool_use","id":"a","name":"x","input":{"y":[true],"z":1}},)"
       R"({"type":"tool_use","id":"b","name":"x","input":{}},{"type":"tool_use","id":"c","name":"x","input":{}}]},)"
       R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":"1"},)"
       R"({"type":"tool_result","tool_use_id":"b","content":"2"},{"type":"tool_result","tool_use_id":"c","content":""}]}])"},
      {"a user message between tool results keeps them apart",
       {msg("toolResult", "1", "a"), msg("user", "wait"), msg("toolResult", "2", "b")},
       R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":"1"}]},)"
       R"({"role":"user","content":"wait"},)"
       R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"b","content":"2"}]}])"},
      {"assistant text without text blocks goes first",
       {textAndCall},
       R"([{"role":"assistant","content":[{"type":"text","text":"I'll look"},)"
       R"({"type":"tool_use","id":"a","name":"ls","input":{}}]}])"},
      {"a text block replaces the plain text; thinking is never sent",
       {blocksWin},
       R"([{"role":"assistant","content":[{"type":"text","text":"from the block"},)"
       R"({"type":"tool_use","id":"a","name":"ls","input":{}}]}])"},
      {"plain assistant text",
       {msg("assistant", "done")},
       R"([{"role":"assistant","content":[{"type":"text","text":"done"}]}])"},
      {"empty assistant turns are left out",
       {msg("user", "a"), msg("assistant", ""), msg("assistant", " \n"), msg("user", "b")},
       R"([{"role":"user","content":"a"},{"role":"user","content":"b"}])"},
      {"images by data URL, URL, data, file, and a data URL without base64",
       {images},
       R"([{"role":"user","content":[{"type":"text","text":"see"},)"
       R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBOR"}},)"
       R"({"type":"image","source":{"type":"url","url":"https://x.test/a.png"}},)"
       R"({"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":"QUJD"}},)"
       R"({"type":"image","source":{"type":"file","file_id":"file-9"}},)"
       R"({"type":"text","text":"and"},)"
       R"({"type":"image","source":{"type":"url","url":"data:image/png,notbase64"}}]}])"},
      {"blank text beside an image is not sent",
       {blankWithImage},
       R"([{"role":"user","content":[{"type":"image","source":{"type":"base64","media_type":"image/gif","data":"QUJD"}}]}])"},
      {"images of tool results are not sent",
       {toolWithImage},
       R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":"shot taken"}]}])"},
  };
  for (const auto& c : cases) EXPECT_EQ(messagesOf(c.messages), c.want) << c.name;
}

struct Expect {
  std::string file;
  std::string summary;
  std::string text;
  std::string calls;
  std::string stop;
  std::string usage;
};

const std::vector<Expect>& recorded() {
  static const std::vector<Expect> cases = {
      {"anthropic-text-ping.sse", "text_start text_delta*3 text_end", "Hello there!", "",
       "end_turn", "in=11 out=6 cr=0 cw=0 rs=0"},
      {"anthropic-text-then-tool-use.sse",
       "text_start text_delta*2 text_end toolcall_start toolcall_delta*5 toolcall_end",
       "I'll check the current weather in Paris for you.",
       R"(toolu_01NRLabsLyVHZPKxbKvkfSMn get_weather {"location":"Paris"})", "tool_use",
       "in=377 out=65 cr=0 cw=0 rs=0"},
      // Thinking blocks and their deltas are not read.
      {"anthropic-thinking-then-text.sse", "text_start text_delta*95 text_end", "", "", "end_turn",
       "in=43 out=282 cr=0 cw=0 rs=0"},
      // The server tool's own JSON deltas and result block are not calls of ours.
      {"anthropic-server-tools-then-tool-use.sse",
       "text_start text_delta*2 text_end text_start text_delta*2 text_end toolcall_start "
       "toolcall_delta*9 toolcall_end",
       "Let me search for a tool that can provide current exchange rate information.I found the "
       "right tool! Let me fetch the current USD to EUR exchange rate for you.",
       R"(toolu_01EFn5wTNBYA8Reni8rbmnHT get_exchange_rate {"from_currency":"USD","to_currency":"EUR"})",
       "tool_use", "in=1591 out=175 cr=0 cw=0 rs=0"},
      {"anthropic-parallel-tool-use-empty-input.sse",
       "toolcall_start toolcall_delta toolcall_end toolcall_start toolcall_delta toolcall_end", "",
       "toolu_01LtHJmixrs9NcWQkK8hu8hj pelican_name_generator {}; "
       "toolu_01N8a4jWyf116qKTMqKKmjyt pelican_name_generator {}",
       "tool_use", "in=542 out=62 cr=0 cw=0 rs=0"},
  };
  return cases;
}

TEST(ParseAnthropicStream, RecordedStreams) {
  for (const auto& c : recorded()) {
    auto data = fixtures::LoadWireFixture(c.file);
    for (size_t chunk : {size_t(0), size_t(1), size_t(13)}) {
      SCOPED_TRACE(c.file + " reads of " + std::to_string(chunk));
      auto p = Replay(&parseAnthropicStream, data, chunk);
      ASSERT_TRUE(p.result.ok()) << p.result.error().Message();
      EXPECT_EQ(Summary(p.events), c.summary);
      const auto& m = *p.result;
      if (!c.text.empty()) EXPECT_EQ(m.TextContent(), c.text);
      EXPECT_EQ(Deltas(p.events, "text_delta"), m.TextContent());
      EXPECT_EQ(CallsText(m.ToolCalls()), c.calls);
      EXPECT_EQ(m.Reason, c.stop);
      EXPECT_EQ(UsageText(m.Use), c.usage);
      EXPECT_TRUE(m.ReasoningContent.empty());
    }
  }
}

std::string sse(const std::vector<std::string>& payloads) {
  std::string out;
  for (const auto& p : payloads) out += "event: x\ndata: " + p + "\n\n";
  return out;
}

std::string textStart(int i, const std::string& text = "") {
  return R"({"type":"content_block_start","index":)" + std::to_string(i) +
         R"(,"content_block":{"type":"text","text":)" + base::Dump(base::Json(text)) + "}}";
}
std::string textDelta(int i, const std::string& text) {
  return R"({"type":"content_block_delta","index":)" + std::to_string(i) +
         R"(,"delta":{"type":"text_delta","text":)" + base::Dump(base::Json(text)) + "}}";
}
std::string toolStart(int i, const std::string& id, const std::string& input = "{}") {
  return R"({"type":"content_block_start","index":)" + std::to_string(i) +
         R"(,"content_block":{"type":"tool_use","id":")" + id + R"(","name":"f","input":)" + input +
         "}}";
}
std::string jsonDelta(int i, const std::string& piece) {
  return R"({"type":"content_block_delta","index":)" + std::to_string(i) +
         R"(,"delta":{"type":"input_json_delta","partial_json":)" + base::Dump(base::Json(piece)) +
         "}}";
}
std::string stop(int i) {
  return R"({"type":"content_block_stop","index":)" + std::to_string(i) + "}";
}
std::string messageDelta(const std::string& reason, const std::string& usage = "") {
  return R"({"type":"message_delta","delta":{"stop_reason":)" +
         (reason.empty() ? std::string("null") : "\"" + reason + "\"") + "}" +
         (usage.empty() ? "" : R"(,"usage":)" + usage) + "}";
}

TEST(ParseAnthropicStream, SyntheticStreams) {
  struct Case {
    std::string name;
    std::vector<std::string> payloads;
    std::string summary;
    std::string text;
    std::string calls;
    std::string stop;
    std::string usage = "in=0 out=0 cr=0 cw=0 rs=0";
  };
  std::vector<Case> cases = {
      {"cache reads count as input",
       {R"({"type":"message_start","message":{"usage":{"input_tokens":10,"cache_read_input_tokens":90,"cache_creation_input_tokens":0,"output_tokens":1}}})",
        messageDelta("end_turn", R"({"output_tokens":50})")},
       "",
       "",
       "",
       "end_turn",
       "in=100 out=50 cr=90 cw=0 rs=0"},
      {"later counts raise earlier ones, never lower them",
       {R"({"type":"message_start","message":{"usage":{"input_tokens":10,"cache_creation_input_tokens":5,"output_tokens":3}}})",
        messageDelta("", R"({"input_tokens":0,"cache_read_input_tokens":7,"output_tokens":2})"),
        messageDelta("", R"({"input_tokens":12,"output_tokens":40})")},
       "",
       "",
       "",
       "end_turn",
       "in=24 out=40 cr=7 cw=5 rs=0"},
      {"two text blocks around a tool call",
       {textStart(0), textDelta(0, "a"), stop(0), toolStart(1, "t1"), jsonDelta(1, "{\"k\":"),
        jsonDelta(1, "1}"), stop(1), textStart(2), textDelta(2, "b"), stop(2)},
       "text_start text_delta text_end toolcall_start toolcall_delta*2 toolcall_end text_start "
       "text_delta text_end",
       "ab",
       R"(t1 f {"k":1})",
       "tool_use"},
      {"a tool block closes an open text run",
       {textDelta(0, "a"), toolStart(1, "t1"), stop(1), messageDelta("stop_sequence")},
       "text_start text_delta text_end toolcall_start toolcall_end",
       "a",
       "t1 f {}",
       "end_turn"},
      {"text carried by the block start",
       {textStart(0, "pre"), textDelta(0, "post"), stop(0), messageDelta("max_tokens")},
       "text_start text_delta*2 text_end",
       "prepost",
       "",
       "max_tokens"},
      {"the message's stop reason when the delta has none",
       {textDelta(0, "a"),
        R"({"type":"message_delta","delta":{},"message":{"stop_reason":"tool_use"}})"},
       "text_start text_delta text_end",
       "a",
       "",
       "tool_use"},
      {"arguments of the block start, kept without deltas; null and non-objects give {}",
       {toolStart(0, "a", R"({"n":2,"s":"x"})"), stop(0), toolStart(1, "b", "null"), stop(1),
        toolStart(2, "c", R"("text")"), stop(2), toolStart(3, "d", "[1]"), stop(3)},
       "toolcall_start toolcall_end toolcall_start toolcall_end toolcall_start toolcall_end "
       "toolcall_start toolcall_end",
       "",
       R"(a f {"n":2,"s":"x"}; b f {}; c f {}; d f {})",
       "tool_use"},
      // The stream was cut inside the call: its arguments may lack the rest even where they
      // parse, so the call is marked to be refused, as a cut-off call of the OpenAI wire is.
      {"a call whose block never stops is marked incomplete and gets no end",
       {toolStart(0, "a", R"({"v":1})"), jsonDelta(0, R"({"path":"notes.md"})"), toolStart(1, "b"),
        stop(1)},
       "toolcall_start toolcall_delta toolcall_start toolcall_end",
       "",
       R"(a f {"__tvk_incomplete_args":true,"path":"notes.md"}; b f {})",
       "tool_use"},
      {"cut-off arguments become the marker map",
       {toolStart(0, "a"), jsonDelta(0, R"({"path":"x.md","content":"unfinis)"), stop(0)},
       "toolcall_start toolcall_delta toolcall_end",
       "",
       R"(a f {"__tvk_incomplete_args":true,"path":"x.md"})",
       "tool_use"},
      {"deltas of unknown blocks and kinds are ignored",
       {R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"hm"}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"s"}})",
        jsonDelta(0, "{}"), stop(0), jsonDelta(5, "{}"), stop(7), R"({"type":"ping"})",
        R"({"type":"message_stop"})"},
       "",
       "",
       "",
       "end_turn"},
      {"undecodable, ill-typed and null payloads are skipped",
       {textDelta(0, "a"), "{oops",
        R"({"type":"content_block_delta","index":"0","delta":{"type":"text_delta","text":"x"}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":7}})",
        "null", R"({"type":null,"index":null,"delta":null})",
        R"({"Type":"content_block_delta","INDEX":0,"Delta":{"Type":"text_delta","Text":"b"}})"},
       "text_start text_delta*2 text_end",
       "ab",
       "",
       "end_turn"},
      // Events that repeat the bytes of the last one around a new text, and events that nearly do.
      {"texts padded and escaped differently, a repeated text key, other delta types between",
       {textStart(0),
        R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a"}   })",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"b\"\n"}} )",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"x"}}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"c","text":"d"}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"e","text":"d"}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","text":"t"}})",
        R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"f"}})",
        textDelta(0, "g"), stop(0), toolStart(1, "t1"), jsonDelta(1, "{\"k\""), jsonDelta(1, ":2}"),
        stop(1)},
       "text_start text_delta*6 text_end toolcall_start toolcall_delta*2 toolcall_end",
       "ab\"\nddfg",
       R"(t1 f {"k":2})",
       "tool_use"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Replay(&parseAnthropicStream, sse(c.payloads));
    ASSERT_TRUE(p.result.ok()) << p.result.error().Message();
    EXPECT_EQ(Summary(p.events), c.summary);
    EXPECT_EQ(p.result->TextContent(), c.text);
    EXPECT_EQ(CallsText(p.result->ToolCalls()), c.calls);
    EXPECT_EQ(p.result->Reason, c.stop);
    EXPECT_EQ(UsageText(p.result->Use), c.usage);
  }
}

TEST(ParseAnthropicStream, ErrorEventFailsTheAnswer) {
  auto p =
      Replay(&parseAnthropicStream,
             sse({textStart(0), textDelta(0, "partial"), toolStart(1, "t"), jsonDelta(1, "{\"a\":"),
                  R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
                  textDelta(0, "never")}));
  ASSERT_FALSE(p.result.ok());
  EXPECT_EQ(p.result.error().Message(), "provider: Overloaded");
  EXPECT_EQ(Summary(p.events), "text_start text_delta text_end toolcall_start toolcall_delta");

  auto typeOnly =
      Replay(&parseAnthropicStream, sse({R"({"type":"error","error":{"type":"api_error"}})"}));
  ASSERT_FALSE(typeOnly.result.ok());
  EXPECT_EQ(typeOnly.result.error().Message(), "provider: api_error");
}

TEST(ParseAnthropicStream, HostileBodies) {
  // Over-long line, binary noise, a body cut inside a payload.
  std::string longLine = "data: " + std::string(LineReader::kMaxLine, 'x') + "\n";
  auto tooLong = Replay(&parseAnthropicStream, sse({textDelta(0, "a")}) + longLine);
  ASSERT_FALSE(tooLong.result.ok());
  EXPECT_EQ(tooLong.result.error().Message().rfind("read stream: ", 0), 0u);

  std::string noise;
  for (int i = 0; i < 4096; ++i) noise.push_back(static_cast<char>((i * 131) % 256));
  auto p = Replay(
      &parseAnthropicStream,
      noise + "\n" +
          sse({R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")"
               "\xff ok\"}}"}) +
          "data: "
          "{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\","
          "\"text\":\"cut");
  ASSERT_TRUE(p.result.ok());
  EXPECT_EQ(p.result->TextContent(), "\xEF\xBF\xBD ok");
}

// Over real HTTP: the assembled client, the transport and the scripted provider server.
class AnthropicWireHTTP : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_TRUE(WaitStreamTasks(std::chrono::seconds(10))); }

  struct Collected {
    Stream::Outcome outcome;
    std::vector<Event> events;
  };

  Collected collect(Client& client, const Context& c, const StreamOptions& opts) {
    Model model = client.ResolveModel("anthropic", "claude-sonnet-4-20250514", server_.BaseURL());
    auto ctx = base::Context::Background();
    auto s = client.Stream(ctx, model, c, opts);
    if (!s.ok()) return {s.error(), {}};
    std::vector<Event> events;
    auto out = (*s)->Collect(ctx, [&](const Event& e) -> base::Status {
      events.push_back(e);
      return std::nullopt;
    });
    return {std::move(out), std::move(events)};
  }

  fixtures::ProviderServer server_;
};

TEST_F(AnthropicWireHTTP, StreamsARecordedAnswer) {
  server_.Enqueue("/v1/messages",
                  fixtures::Response::SSEFile("anthropic-text-then-tool-use.sse", 64));
  auto store = std::make_shared<SecretStore>();
  store->Set("anthropic", {"sk-ant-test", "", std::nullopt});
  auto client = DefaultClient(store);
  Context c;
  c.SystemPrompt = "sys";
  c.Messages = {msg("user", "weather in Paris?")};
  auto got = collect(*client, c, {});
  ASSERT_TRUE(got.outcome.ok()) << got.outcome.error().Message();
  EXPECT_EQ(Summary(got.events),
            "start text_start text_delta*2 text_end toolcall_start toolcall_delta*5 toolcall_end "
            "done");
  EXPECT_EQ(got.events.back().Reason, "tool_use");
  EXPECT_EQ(CallsText((*got.outcome)->ToolCalls()), recorded()[1].calls);

  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1/messages");
  EXPECT_EQ(reqs[0].Header("X-Api-Key"), "sk-ant-test");
  EXPECT_EQ(reqs[0].Header("Anthropic-Version"), "2023-06-01");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Header("Authorization"), "");
  Model model = client->ResolveModel("anthropic", "claude-sonnet-4-20250514", server_.BaseURL());
  EXPECT_EQ(reqs[0].body, *buildAnthropicRequest("sys", c.Messages, {}, model, {}));
}

// A server that ignores "stream" and answers with the whole message: read as the events it
// stands for.
TEST_F(AnthropicWireHTTP, AWholeMessageIsReadAsOne) {
  server_.Enqueue(fixtures::Response::Status(
      200,
      R"({"id":"msg_1","type":"message","role":"assistant","content":[{"type":"text","text":"Reading it."},{"type":"tool_use","id":"toolu_1","name":"read","input":{"path":"a.txt"}}],"stop_reason":"tool_use","usage":{"input_tokens":12,"output_tokens":7}})"));
  auto client = DefaultClient(nullptr);
  StreamOptions opts;
  opts.APIKey = "sk-ant";
  Context ctx;
  ctx.Messages = {msg("user", "hi")};
  auto got = collect(*client, ctx, opts);
  ASSERT_TRUE(got.outcome.ok()) << got.outcome.error().Message();
  const auto& m = **got.outcome;
  EXPECT_EQ(m.TextContent(), "Reading it.");
  EXPECT_EQ(CallsText(m.ToolCalls()), R"(toolu_1 read {"path":"a.txt"})");
  EXPECT_EQ(m.Reason, "tool_use");
  EXPECT_EQ(UsageText(m.Use), "in=12 out=7 cr=0 cw=0 rs=0");
  EXPECT_EQ(Summary(got.events),
            "start text_start text_delta text_end toolcall_start toolcall_end done");
}

TEST_F(AnthropicWireHTTP, Failures) {
  struct Case {
    std::string name;
    fixtures::Response response;
    std::string error;
    std::string summary;
  };
  std::vector<Case> cases = {
      {"error event mid-stream",
       fixtures::Response::Stream(
           {{"event: content_block_delta\ndata: " + textDelta(0, "Hel") + "\n\n"},
            {"event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\","
             "\"message\":\"Overloaded\"}}\n\n",
             std::chrono::milliseconds(20)}}),
       "provider: Overloaded", "start text_start text_delta error"},
      {"refused key",
       fixtures::Response::Status(401,
                                  R"({"type":"error","error":{"message":"invalid x-api-key"}})"),
       R"(anthropic request: provider error 401: {"type":"error","error":{"message":"invalid x-api-key"}})",
       "start error"},
      {"an error as one JSON answer of 200",
       fixtures::Response::Status(200,
                                  R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"),
       "provider: Overloaded", "start error"},
      {"a web page of 200",
       fixtures::Response::Status(200, "<html><body>gateway login</body></html>",
                                  {{"Content-Type", "text/html"}}),
       R"(answer of content type "text/html" is not an event stream: <html><body>gateway login</body></html>)",
       "start error"},
  };
  auto client = DefaultClient(nullptr);
  StreamOptions opts;
  opts.APIKey = "sk-ant-hidden";
  // A header given in another letter case replaces the wire's own.
  opts.Headers = {{"ANTHROPIC-VERSION", "2099-01-01"}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Enqueue(std::move(c.response));
    Context ctx;
    ctx.Messages = {msg("user", "hi")};
    auto got = collect(*client, ctx, opts);
    ASSERT_FALSE(got.outcome.ok());
    EXPECT_EQ(got.outcome.error().Message(), c.error);
    EXPECT_EQ(Summary(got.events), c.summary);
    EXPECT_EQ(got.events.back().ErrorMessage, c.error);
    EXPECT_EQ(got.outcome.error().Message().find("sk-ant-hidden"), std::string::npos);
  }
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[1].Header("Anthropic-Version"), "2099-01-01");
  size_t versions = 0;
  for (const auto& [name, value] : reqs[1].headers) {
    versions += base::EqualFoldASCII(name, "anthropic-version");
  }
  EXPECT_EQ(versions, 1u);
}

}  // namespace
}  // namespace toviai
