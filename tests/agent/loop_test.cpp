/*
 * Tests agent::RunLoop and the agent's message converters against a ScriptedProvider that plays
 * queued replies in order. Harness wires that provider and two RecordingTools into a LoopConfig
 * whose hooks collect events, stored messages and approval requests. Each test queues replies,
 * runs the loop, and compares the collected lists with the returned Messages. Cases cover event
 * order, the turn budget, stop reasons, refused and failing tools, configuration and persistence
 * errors, and cancellation before a round, during a stream and during a tool.
 */
#include "agent/loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/json.h"
#include "toviai/scripted_provider.h"

using namespace std::chrono_literals;
using toviai::scripted::ScriptedCall;
using toviai::scripted::ScriptedProvider;
using toviai::scripted::TextReply;
using toviai::scripted::ToolCallReply;

namespace {

// A real in-process tool that records what it ran.
class RecordingTool : public tools::Tool {
 public:
  // Without fn the tool answers "ran <name> <args>", text the tests compare directly; with fn that
  // function decides the result.
  explicit RecordingTool(std::string name, std::function<base::Result<std::string>(
                                               const base::Context&, const std::string&)> fn = nullptr)
      : name_(std::move(name)), fn_(std::move(fn)) {}
  types::ToolDefinition Definition() const override {
    return {name_, "test tool " + name_, base::JsonValue(base::Json{{"type", "object"}})};
  }
  base::Result<std::string> Execute(const base::Context& ctx, const std::string& args) override {
    // Args are recorded before fn runs, so a call counts as run even when fn fails.
    runs.push_back(args);
    if (fn_) return fn_(ctx, args);
    return "ran " + name_ + " " + args;
  }
  std::vector<std::string> runs;

 private:
  std::string name_;
  std::function<base::Result<std::string>(const base::Context&, const std::string&)> fn_;
};

struct Harness {
  std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>("openai");
  std::shared_ptr<RecordingTool> read = std::make_shared<RecordingTool>("read");
  std::shared_ptr<RecordingTool> bash = std::make_shared<RecordingTool>("bash");
  std::vector<types::AgentEvent> events;
  std::vector<types::Message> stored;
  std::vector<std::string> approvals;

  // Each call builds a new Client and registry from the current members, so a test that replaces
  // read or bash must do so before calling Config.
  agent::LoopConfig Config() {
    auto client = std::make_shared<toviai::Client>();
    client->Register(provider);
    agent::LoopConfig cfg;
    cfg.Client = client;
    cfg.Model = toviai::Model{"gpt-4o", "GPT-4o", "openai", "openai-completions"};
    cfg.Tools = std::make_shared<tools::Registry>(std::vector<std::shared_ptr<tools::Tool>>{read, bash});
    cfg.APIKey = "test-key";
    cfg.OnEvent = [this](const types::AgentEvent& ev) { events.push_back(ev); };
    // Returning std::nullopt reports success; PersistFailureStopsBeforeTools swaps in a hook that
    // fails.
    cfg.OnMessage = [this](const types::Message& m) -> base::Status {
      stored.push_back(m);
      return std::nullopt;
    };
    // Approves every call and records only the tool name, in the order the loop asks.
    cfg.ApproveTool = [this](const base::Context&, const std::string& id, const std::string& name,
                             const std::string&) -> base::Status {
      approvals.push_back(name);
      return std::nullopt;
    };
    return cfg;
  }

  std::vector<std::string> EventTypes() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.Type);
    return out;
  }
};

types::Message userMessage(const std::string& text) {
  types::Message m;
  m.ID = "u1";
  m.Role = "user";
  m.Content = text;
  return m;
}

TEST(RunLoop, RoundEventOrderAndStorage) {
  Harness h;
  // One reply with text and two calls, then a final reply streamed as two deltas.
  h.provider->Add(ToolCallReply({{"c1", "read", R"({"path":"a.txt"})"}, {"c2", "bash", R"({"command":"ls"})"}},
                                "let me look"));
  h.provider->Add(TextReply(std::vector<std::string>{"do", "ne"}));
  std::vector<types::Message> history{userMessage("hi")};
  auto res = agent::RunLoop(base::Context::Background(), history, h.Config());
  ASSERT_FALSE(res.Err) << res.Err->Message();
  ASSERT_TRUE(res.Messages);
  const auto& list = *res.Messages;
  ASSERT_EQ(list.size(), 5u);  // user, assistant, tool, tool, final
  EXPECT_EQ(history.size(), 1u);  // the caller's list is untouched
  // The first reply's single delta comes before its message_end; each call then yields start, end
  // and its tool message's message_end before the next call begins.
  EXPECT_EQ(h.EventTypes(), (std::vector<std::string>{
                                "text_delta", "message_end", "tool_call_start", "tool_call_end",
                                "message_end", "tool_call_start", "tool_call_end", "message_end",
                                "text_delta", "text_delta", "message_end"}));
  // Deltas carry the id of the assistant message they belong to.
  const auto& firstDelta = std::get<types::TextDeltaPayload>(h.events[0].Payload);
  EXPECT_EQ(firstDelta.MessageID, list[1].ID);
  EXPECT_EQ(list[1].Content, "let me look");
  EXPECT_EQ(list[1].ToolCalls.size(), 2u);
  EXPECT_EQ(list[2].Role, "tool");
  EXPECT_EQ(list[2].ToolCallID, "c1");
  EXPECT_EQ(list[2].Content, R"(ran read {"path":"a.txt"})");
  EXPECT_EQ(list[4].Content, "done");
  // Messages the loop creates get 36-character ids, distinct per message.
  EXPECT_EQ(list[4].ID.size(), 36u);
  EXPECT_NE(list[1].ID, list[4].ID);
  // The store sees the appended messages in list order.
  ASSERT_EQ(h.stored.size(), 4u);
  // stored begins at the assistant reply: the caller's user message is not stored again.
  for (size_t i = 0; i < 4; i++) EXPECT_EQ(h.stored[i].ID, list[i + 1].ID);
  // Only the bash call needs the approval hook's say, but the hook is asked for every call.
  EXPECT_EQ(h.approvals, (std::vector<std::string>{"read", "bash"}));
  // The second request resends the whole conversation, tool results as "toolResult".
  auto reqs = h.provider->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // User, assistant and two tool results, with the tool messages sent under the role "toolResult".
  ASSERT_EQ(reqs[1].context.Messages.size(), 4u);
  EXPECT_EQ(reqs[1].context.Messages[2].Role, "toolResult");
  EXPECT_EQ(reqs[1].context.Tools.size(), 2u);
  EXPECT_EQ(reqs[1].opts.APIKey, "test-key");
  // The harness never sets a thinking level, and the unset value maps to "off".
  EXPECT_EQ(reqs[1].opts.Thinking, "off");
}

TEST(RunLoop, RoundBudget) {
  struct Case {
    int maxTurns;
    int toolRounds;  // replies asking for a tool before a final answer
    int wantRequests;
    std::string wantErr;
  };
  // Rows trace the budget. Three turns allow two tool rounds plus the final answer in 3 requests,
  // while a third tool round uses up the last turn and fails. Both 0 and -4 fall back to 100
  // turns, so 99 tool rounds plus the final answer just fit, and 100 do not.
  for (const auto& c : std::vector<Case>{
           {1, 5, 1, "max turns (1) exceeded"},
           {3, 2, 3, ""},
           {3, 3, 3, "max turns (3) exceeded"},
           {0, 100, 100, "max turns (100) exceeded"},
           {-4, 99, 100, ""},
       }) {
    Harness h;
    for (int i = 0; i < c.toolRounds; i++) {
      h.provider->Add(ToolCallReply({{"c" + std::to_string(i), "read", "{}"}}));
    }
    h.provider->Add(TextReply("final"));
    auto cfg = h.Config();
    cfg.MaxTurns = c.maxTurns;
    auto res = agent::RunLoop(base::Context::Background(), {userMessage("go")}, cfg);
    EXPECT_EQ(static_cast<int>(h.provider->Calls()), c.wantRequests) << c.maxTurns;
    EXPECT_EQ(res.Err ? res.Err->Message() : "", c.wantErr) << c.maxTurns;
    if (c.maxTurns == 1) {
      // The last reply's tools still ran before the budget check.
      ASSERT_EQ(res.Messages->size(), 3u);
      // The list ends in the tool result, so the call is answered even though no further request
      // is made.
      EXPECT_EQ(res.Messages->back().Role, "tool");
      EXPECT_EQ(h.read->runs.size(), 1u);
    }
  }
}

TEST(RunLoop, StopReasons) {
  struct Case {
    toviai::scripted::ScriptedReply reply;
    std::string wantErr;
  };
  // max_tokens counts as truncation; tool_use with no calls and any other non-empty reason are
  // unexpected; an empty reason ends the turn normally.
  auto truncated = TextReply(std::vector<std::string>{"partial"}, "max_tokens");
  auto toolUseNoCalls = TextReply(std::vector<std::string>{"hm"}, "tool_use");
  auto emptyReason = TextReply(std::vector<std::string>{"ok"}, "");
  auto weird = TextReply(std::vector<std::string>{"ok"}, "stop_sequence");
  for (auto& c : std::vector<Case>{
           {truncated, "response truncated (max_tokens); increase max_tokens or compress context"},
           {toolUseNoCalls, "unexpected stop reason \"tool_use\" with no tool calls"},
           {emptyReason, ""},
           {weird, "unexpected stop reason \"stop_sequence\" with no tool calls"},
       }) {
    Harness h;
    h.provider->Add(c.reply);
    auto res = agent::RunLoop(base::Context::Background(), {userMessage("q")}, h.Config());
    EXPECT_EQ(res.Err ? res.Err->Message() : "", c.wantErr);
    // The reply was published and stored before the verdict.
    ASSERT_EQ(h.stored.size(), 1u);
    EXPECT_EQ(h.EventTypes().back(), "message_end");
    // The user message plus the reply, whatever the verdict.
    EXPECT_EQ(res.Messages->size(), 2u);
  }
}

TEST(RunLoop, TruncatedArgumentsAreRefusedWithoutAskingOrRunning) {
  Harness h;
  // The arguments stop mid-string, and with a max_tokens reason the call is refused before
  // approval or execution.
  auto reply = ToolCallReply({{"c1", "bash", R"({"path":"notes/big.md","content":"aaaa)"}});
  reply.message->Reason = "max_tokens";
  h.provider->Add(reply);
  h.provider->Add(TextReply("ok"));
  auto res = agent::RunLoop(base::Context::Background(), {userMessage("write")}, h.Config());
  ASSERT_FALSE(res.Err);
  EXPECT_TRUE(h.bash->runs.empty());
  EXPECT_TRUE(h.approvals.empty());
  const auto& tool = (*res.Messages)[2];
  // The refusal text ends with the path read from the cut-off arguments.
  EXPECT_EQ(tool.Content,
            "tool arguments incomplete/truncated (often oversized write content or max_tokens). "
            "Prefer edit for partial changes; for new files write a small stub then expand with "
            "edit, or split into smaller writes. (path=notes/big.md)");
  // The reply has no text, so events run message_end, tool_call_start, tool_call_end and index 2
  // is the end; the refusal is both its result and its error.
  auto end = std::get<types::ToolCallEndPayload>(h.events[2].Payload);
  EXPECT_EQ(end.Result, end.Error);
}

TEST(RunLoop, ToolFailuresBecomeResults) {
  Harness h;
  h.provider->Add(ToolCallReply({{"c1", "nope", "{}"}, {"c2", "Read", "{}"}}));
  h.provider->Add(TextReply("fine"));
  auto cfg = h.Config();
  // The denying hook wins even over an unknown tool: "nope" gets the denial text, so approval is
  // asked before the name is looked up.
  cfg.ApproveTool = [](const base::Context&, const std::string&, const std::string& name,
                       const std::string&) -> base::Status { return base::Error("user denied " + name); };
  auto res = agent::RunLoop(base::Context::Background(), {userMessage("x")}, cfg);
  ASSERT_FALSE(res.Err);
  EXPECT_EQ((*res.Messages)[2].Content, "user denied nope");

  Harness h2;
  h2.provider->Add(ToolCallReply({{"c1", "nope", "{}"}, {"c2", "Read", "{}"}}));
  h2.provider->Add(TextReply("fine"));
  // With approval granted, both names are unknown: the lookup is case-sensitive, so "Read" does
  // not find "read".
  auto res2 = agent::RunLoop(base::Context::Background(), {userMessage("x")}, h2.Config());
  ASSERT_FALSE(res2.Err);
  EXPECT_EQ((*res2.Messages)[2].Content, "unknown tool: nope");
  EXPECT_EQ((*res2.Messages)[3].Content, "unknown tool: Read");
  auto end = std::get<types::ToolCallEndPayload>(h2.events[2].Payload);
  // The same text also goes out as the tool_call_end event's error.
  EXPECT_EQ(end.Error, "unknown tool: nope");
}

TEST(RunLoop, ConfigurationErrorsReturnNoList) {
  Harness h;
  auto cfg = h.Config();
  cfg.Client = nullptr;
  // A missing client or registry fails before any round, and Messages stays unset rather than
  // echoing the input.
  auto r1 = agent::RunLoop(base::Context::Background(), {}, cfg);
  EXPECT_FALSE(r1.Messages);
  EXPECT_EQ(r1.Err->Message(), "llm client is required");
  // A fresh config, so only Tools is null in the second run.
  cfg = h.Config();
  cfg.Tools = nullptr;
  auto r2 = agent::RunLoop(base::Context::Background(), {}, cfg);
  EXPECT_FALSE(r2.Messages);
  EXPECT_EQ(r2.Err->Message(), "tool registry is required");
}

TEST(RunLoop, ProviderFailureReportedTwice) {
  Harness h;
  h.provider->Add(toviai::scripted::ErrorReply("provider: overloaded"));
  auto res = agent::RunLoop(base::Context::Background(), {userMessage("x")}, h.Config());
  ASSERT_TRUE(res.Err);
  // The returned error is prefixed "llm chat: ", while the single error event carries code
  // "provider" and the provider's own text.
  EXPECT_EQ(res.Err->Message(), "llm chat: provider: overloaded");
  ASSERT_EQ(h.events.size(), 1u);
  EXPECT_EQ(h.events[0].Type, "error");
  auto p = std::get<types::ErrorPayload>(h.events[0].Payload);
  EXPECT_EQ(p.Code, "provider");
  EXPECT_EQ(p.Message, "provider: overloaded");
  // Nothing was stored, and the list holds only the user message.
  EXPECT_TRUE(h.stored.empty());
  EXPECT_EQ(res.Messages->size(), 1u);
}

TEST(RunLoop, PersistFailureStopsBeforeTools) {
  Harness h;
  h.provider->Add(ToolCallReply({{"c1", "read", "{}"}}));
  auto cfg = h.Config();
  cfg.OnMessage = [](const types::Message&) -> base::Status { return base::Error("disk full"); };
  auto res = agent::RunLoop(base::Context::Background(), {userMessage("x")}, cfg);
  // The failed store of the assistant reply stops the loop before its tool call runs; the reply
  // stays in the returned list.
  EXPECT_EQ(res.Err->Message(), "persist assistant message: disk full");
  EXPECT_TRUE(h.read->runs.empty());
  EXPECT_EQ(res.Messages->size(), 2u);
}

TEST(RunLoop, CancelledBeforeFirstRound) {
  Harness h;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto res = agent::RunLoop(ctx, {userMessage("x")}, h.Config());
  ASSERT_TRUE(res.Err);
  // An already-cancelled context makes no request and returns the unchanged history.
  EXPECT_EQ(res.Err->Message(), "context canceled");
  EXPECT_EQ(res.Messages->size(), 1u);
  EXPECT_EQ(h.provider->Calls(), 0u);
}

TEST(RunLoop, CancelDuringStreamLeavesNoPartialMessage) {
  Harness h;
  auto reply = TextReply(std::vector<std::string>{"half"});
  // The scripted stream blocks until cancellation, and reached lets the thread wait until the
  // stream is under way before cancelling; WaitFor caps that wait at 5s.
  reply.blockUntilCancelled = true;
  reply.reached = std::make_shared<base::Signal>();
  auto reached = reply.reached;
  h.provider->Add(reply);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread t([&, c = cancel] {
    reached->WaitFor(5s);
    c();
  });
  auto start = base::Clock::now();
  auto res = agent::RunLoop(ctx, {userMessage("x")}, h.Config());
  t.join();
  // Cancellation must unblock the stream promptly, well before the thread's 5s cap.
  EXPECT_LT(base::Clock::now() - start, 3s);
  ASSERT_TRUE(res.Err);
  EXPECT_TRUE(base::Is(*res.Err, base::Canceled()));
  EXPECT_EQ(res.Err->Message(), "llm chat: context canceled");
  EXPECT_EQ(res.Messages->size(), 1u);
  EXPECT_TRUE(h.stored.empty());
  for (const auto& e : h.events) EXPECT_NE(e.Type, "error");  // an abort is no provider error
  // Waits up to 5s for the provider's stream tasks to finish before the test returns.
  toviai::WaitStreamTasks(5s);
}

TEST(RunLoop, CancelDuringToolSkipsTheRestButKeepsPairs) {
  Harness h;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The tool cancels the loop's context from inside its own run and then returns its own context's
  // error.
  auto slow = std::make_shared<RecordingTool>("read", [c = cancel](const base::Context& tctx, const std::string&)
                                                          -> base::Result<std::string> {
    c();  // the user presses stop while this tool runs
    if (auto err = tctx.Err()) return *err;
    return std::string("finished");
  });
  // Replaced before Config, which builds the registry from h.read.
  h.read = slow;
  h.provider->Add(ToolCallReply({{"c1", "read", "{}"}, {"c2", "bash", "{}"}, {"c3", "read", "{}"}}));
  auto res = agent::RunLoop(ctx, {userMessage("x")}, h.Config());
  ASSERT_TRUE(res.Err);
  EXPECT_TRUE(base::Is(*res.Err, base::Canceled()));
  EXPECT_EQ(slow->runs.size(), 1u);  // c3 never ran
  EXPECT_TRUE(h.bash->runs.empty());
  EXPECT_EQ(h.approvals, (std::vector<std::string>{"read"}));  // bash was never put to the user
  // Every call is answered, published and stored, so the conversation stays paired.
  ASSERT_EQ(res.Messages->size(), 5u);
  // c1 reports its own cancellation; c2 and c3 are answered with the cancel text without running.
  for (size_t i = 2; i < 5; i++) EXPECT_EQ((*res.Messages)[i].Content, "context canceled");
  // The assistant reply and three tool results; the cancelled run makes no second request.
  EXPECT_EQ(h.stored.size(), 4u);
  EXPECT_EQ(h.provider->Calls(), 1u);
}

TEST(Converters, MessageFromApp) {
  types::Message tool;
  tool.Role = "tool";
  tool.Content = "result";
  tool.ToolCallID = "c1";
  // An app tool message becomes role "toolResult" and keeps its call id.
  auto m = *agent::MessageFromApp(tool);
  EXPECT_EQ(m.Role, "toolResult");
  EXPECT_EQ(m.ToolCallID, "c1");

  types::Message user;
  user.Role = "user";
  // One image given by URL with a detail, and one inline base64 image with a media type.
  user.Images = {{"", "", "https://x/img.png", "high"}, {"image/png", "QUJD", "", ""}};
  user.ToolCalls = {{"c9", "write", R"({"path":"a","content":"tru)"}};
  auto u = *agent::MessageFromApp(user);
  // Tool calls come first, then images in their order; the empty content adds no block.
  ASSERT_EQ(u.Blocks.size(), 3u);
  EXPECT_EQ(u.Blocks[0].Type, "toolCall");
  // Unparseable arguments become an object flagged with "__tvk_incomplete_args" that keeps what
  // could be recovered, here "path".
  EXPECT_EQ((*u.Blocks[0].Call->Arguments)["__tvk_incomplete_args"], true);
  EXPECT_EQ((*u.Blocks[0].Call->Arguments)["path"], "a");
  EXPECT_EQ(u.Blocks[1].Type, "image");
  EXPECT_EQ(u.Blocks[1].URL, "https://x/img.png");
  EXPECT_EQ(u.Blocks[1].Detail, "high");
  EXPECT_TRUE(u.Blocks[1].MediaType.empty());
  EXPECT_EQ(u.Blocks[2].MediaType, "image/png");
  EXPECT_EQ(u.Blocks[2].Data, "QUJD");
}

TEST(Converters, AppMessageFromAssistant) {
  toviai::AssistantMessage a;
  a.Content.push_back(toviai::scripted::TextBlock("ab"));
  a.Content.push_back(toviai::scripted::CallBlock(std::make_shared<toviai::ToolCall>(
      toviai::ToolCall{"c1", "edit", base::JsonValue(*base::ParseJson(R"({"z":1.0,"a":[2.5]})"))})));
  a.Content.push_back(toviai::scripted::TextBlock("cd"));
  a.Reason = "tool_use";
  auto m = agent::AppMessageFromAssistant("id-1", &a);
  EXPECT_EQ(m.ID, "id-1");
  // Text blocks are joined in order across the call block: "ab" + "cd".
  EXPECT_EQ(m.Content, "abcd");
  EXPECT_FALSE(m.Usage);  // all counters zero
  ASSERT_EQ(m.ToolCalls.size(), 1u);
  // Arguments are rewritten compact with sorted keys, and 1.0 comes out as 1.
  EXPECT_EQ(m.ToolCalls[0].Arguments, R"({"a":[2.5],"z":1})");
  a.Use.Output = 3;
  EXPECT_EQ(agent::AppMessageFromAssistant("x", &a).Usage->Output, 3);
  // A null assistant message still yields an empty message with role assistant.
  auto empty = agent::AppMessageFromAssistant("x", nullptr);
  EXPECT_EQ(empty.Role, "assistant");
  EXPECT_TRUE(empty.Content.empty());
}

TEST(Converters, MapThinking) {
  // Only exact lowercase level names pass; a different case, a leading space or an unknown name
  // maps to "off".
  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"low", "low"}, {"medium", "medium"}, {"high", "high"}, {"max", "max"},
           {"off", "off"}, {"", "off"}, {"High", "off"}, {" low", "off"}, {"extreme", "off"}}) {
    EXPECT_EQ(agent::mapThinking(in), want) << in;
  }
}

}  // namespace
