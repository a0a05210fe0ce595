// Asking before "bash" runs: answers by ID, denial, automatic approval, and aborting a wait.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "harness/error.h"
#include "harness_fixture.h"

namespace harness_test {
namespace {

// ApprovalTest wraps HarnessTest: "provider" returns scripted replies in order, "rec" records the
// emitted events, and "h" is the harness under test.
class ApprovalTest : public HarnessTest {
 protected:
  // A reply asking to run a shell command that leaves a marker file, then a closing answer.
  void ScriptBash(const std::string& callID, const std::string& marker) {
    // The marker is a path relative to the workspace, which is where Ran looks for it.
    provider->Add(ToolCallReply({{callID, "bash", R"({"command":"touch )" + marker + R"("})"}}))
        .Add(TextReply("done"));
  }
  bool Ran(const std::string& marker) {
    return std::filesystem::exists(Workspace() + "/" + marker);
  }
  // Waits until n "tool_approval" events are recorded and returns the nth (counting from 1). If
  // the wait failed, at() throws instead of reading past the list.
  types::ToolApprovalPayload WaitApproval(size_t n = 1) {
    EXPECT_TRUE(rec->WaitFor("tool_approval", n));
    return rec->Payloads<types::ToolApprovalPayload>("tool_approval").at(n - 1);
  }
  types::ToolCallEndPayload LastToolEnd() {
    return rec->Payloads<types::ToolCallEndPayload>("tool_call_end").back();
  }
};

// Every way an approval can end is run from the same starting state.
TEST_F(ApprovalTest, TheWaitingQuestionIsPartOfTheActiveSession) {
  // Each way an approval ends takes it out of the snapshot again.
  struct Case {
    std::string name;
    std::function<void()> answer;
  };
  int n = 0;
  for (const auto& c : std::vector<Case>{
           {"approved", [&] { ASSERT_FALSE(h->ResolveToolApproval("", true).has_value()); }},
           {"auto-approval switched on", [&] { h->SetAutoApproveTools(true); }},
           {"aborted", [&] { h->Abort(); }},
       }) {
    // A distinct call ID and marker per case keep one case's events and files from satisfying the
    // next.
    const std::string callID = "ask-" + std::to_string(++n);
    rec->Clear();
    // Auto-approval is switched off at the start of each case so a question is asked again after
    // the previous case turned it on.
    h->SetAutoApproveTools(false);
    ScriptBash(callID, "m" + std::to_string(n));
    h->StartPrompt(base::Context::Background(), c.name, {}, nullptr);
    WaitApproval();
    // What a page that starts listening only now gets: the question beside the messages that
    // led to it.
    auto snap = h->ActiveSession();
    // The snapshot shows the waiting call together with the assistant message that made it, while
    // the phase stays "turn".
    ASSERT_TRUE(snap.PendingApproval.has_value()) << c.name;
    EXPECT_EQ(snap.PendingApproval->ToolCallID, callID);
    EXPECT_EQ(snap.PendingApproval->Name, "bash");
    EXPECT_EQ(snap.PendingApproval->Arguments,
              R"({"command":"touch m)" + std::to_string(n) + R"("})");
    EXPECT_EQ(snap.Phase, "turn");
    ASSERT_FALSE(snap.Messages.empty());
    EXPECT_EQ(snap.Messages.back().ToolCalls.at(0).ID, callID);

    c.answer();
    // Checked before WaitQuiet: the pending question clears as soon as it is answered, not only
    // when the turn ends.
    EXPECT_FALSE(h->ActiveSession().PendingApproval.has_value()) << c.name << ", not yet taken";
    ASSERT_TRUE(WaitQuiet());
    EXPECT_FALSE(h->ActiveSession().PendingApproval.has_value()) << c.name;
  }
}

// "read" runs without a question even though auto-approval starts off.
TEST_F(ApprovalTest, ReadNeverAsks) {
  std::ofstream(Workspace() + "/notes.txt") << "hello";
  provider->Add(ToolCallReply({{"c1", "read", R"({"path":"notes.txt"})"}})).Add(TextReply("ok"));
  RunPrompt("read it");
  EXPECT_EQ(rec->Payloads<types::ToolApprovalPayload>("tool_approval").size(), 0u);
  EXPECT_NE(LastToolEnd().Result.find("hello"), std::string::npos) << LastToolEnd().Result;
}

TEST_F(ApprovalTest, AnswersByIDEmptyIDAndDenial) {
  struct Case {
    std::string name;
    // Returns the ID to answer with, computed from the ID that was actually asked.
    std::function<std::string(const std::string& id)> answerID;  // the ID to answer with
    bool approve;
    bool wantRun;
  };
  int n = 0;
  for (const auto& c : std::vector<Case>{
           {"approve by id", [](const std::string& id) { return id; }, true, true},
           {"approve with empty id", [](const std::string&) { return std::string(); }, true, true},
           {"deny", [](const std::string& id) { return id; }, false, false},
       }) {
    const std::string callID = "call-" + std::to_string(++n);
    const std::string marker = "ran-" + std::to_string(n);
    rec->Clear();
    ScriptBash(callID, marker);
    h->StartPrompt(base::Context::Background(), c.name, {}, nullptr);
    auto asked = WaitApproval();
    EXPECT_EQ(asked.ToolCallID, callID) << c.name;
    EXPECT_EQ(asked.Name, "bash");
    EXPECT_EQ(asked.Arguments, R"({"command":"touch )" + marker + R"("})");
    auto ev = rec->Events();
    // Approval events carry no session ID.
    for (const auto& e : ev) {
      if (e.Type == "tool_approval") {
        EXPECT_TRUE(e.SessionID.empty()) << "approvals carry none";
      }
    }

    // The answer is accepted, and the case then waits for the turn to finish.
    ASSERT_FALSE(h->ResolveToolApproval(c.answerID(callID), c.approve).has_value()) << c.name;
    ASSERT_TRUE(WaitQuiet());
    EXPECT_EQ(Ran(marker), c.wantRun) << c.name;
    auto end = LastToolEnd();
    if (c.wantRun) {
      EXPECT_TRUE(end.Error.empty()) << c.name << ": " << end.Error;
    } else {
      // A denial becomes both the error and the result of the tool call. It is also the last
      // message of the next provider request, and the turn still ends with "turn_end".
      EXPECT_EQ(end.Error, "user denied bash");
      EXPECT_EQ(end.Result, "user denied bash");
      // The model reads the denial and the turn goes on.
      auto last = provider->Requests().back().context.Messages.back();
      EXPECT_EQ(last.Content, "user denied bash");
    }
    EXPECT_EQ(rec->Types().back(), "turn_end") << c.name;
  }
}

TEST_F(ApprovalTest, WrongIDKeepsWaitingAndLateAnswersAreRefused) {
  // Answering when nothing waits is refused and classed under the "tool" error code.
  auto err = h->ResolveToolApproval("", true);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message(), "no pending tool approval");
  EXPECT_EQ(harness::ErrorCode(err), "tool");

  ScriptBash("c1", "ran");
  h->StartPrompt(base::Context::Background(), "go", {}, nullptr);
  WaitApproval();
  // A wrong ID is refused while the call keeps waiting, so the phase stays "turn" and the command
  // has not run.
  err = h->ResolveToolApproval("someone-else", true);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message(), "tool approval id mismatch");
  EXPECT_EQ(h->Phase(), "turn");
  EXPECT_FALSE(Ran("ran"));

  ASSERT_FALSE(h->ResolveToolApproval("c1", true).has_value());
  // A second answer right after: refused, whether or not the call has taken the first yet.
  err = h->ResolveToolApproval("c1", false);
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->Message() == "tool approval already resolved" ||
              err->Message() == "no pending tool approval")
      << err->Message();
  ASSERT_TRUE(WaitQuiet());
  EXPECT_TRUE(Ran("ran"));
}

TEST_F(ApprovalTest, AutoApproveReleasesAWaitingCallAndSkipsLaterQuestions) {
  provider->Add(ToolCallReply({{"c1", "bash", R"({"command":"touch one"})"}}))
      .Add(ToolCallReply({{"c2", "bash", R"({"command":"touch two"})"}}))
      .Add(TextReply("done"));
  h->StartPrompt(base::Context::Background(), "go", {}, nullptr);
  WaitApproval();
  EXPECT_FALSE(h->AutoApproveTools());
  // Turning auto-approval on releases the call that is already waiting. The second bash call is
  // never asked about, so only one question is recorded.
  h->SetAutoApproveTools(true);
  EXPECT_TRUE(h->AutoApproveTools());
  ASSERT_TRUE(WaitQuiet());
  EXPECT_TRUE(Ran("one"));
  EXPECT_TRUE(Ran("two"));
  EXPECT_EQ(rec->Payloads<types::ToolApprovalPayload>("tool_approval").size(), 1u);

  // Switching off again asks again.
  h->SetAutoApproveTools(false);
  // The recorder was not cleared, so the new question is the second event, hence WaitApproval(2).
  ScriptBash("c3", "three");
  h->StartPrompt(base::Context::Background(), "again", {}, nullptr);
  WaitApproval(2);
  ASSERT_FALSE(h->ResolveToolApproval("", true).has_value());
  ASSERT_TRUE(WaitQuiet());
  EXPECT_TRUE(Ran("three"));
}

TEST_F(ApprovalTest, AbortWhileWaitingRunsNothingMoreOfThatReply) {
  // A reply with two calls: a bash call that waits for approval, then a write. After the abort
  // neither may run.
  provider->Add(ToolCallReply({{"c1", "bash", R"({"command":"touch first"})"},
                               {"c2", "write", R"({"content":"x","path":"second.txt"})"}}));
  ErrorSink errs;
  h->StartPrompt(base::Context::Background(), "go", {}, errs.Callback());
  WaitApproval();
  h->Abort();
  ASSERT_TRUE(WaitQuiet());

  EXPECT_FALSE(Ran("first"));
  EXPECT_FALSE(Ran("second.txt"));
  // An abort is not reported as an error, neither through the callback nor as an "error" event.
  EXPECT_TRUE(errs.Errors().empty());
  auto types = rec->Types();
  EXPECT_EQ(types.back(), "turn_end");
  EXPECT_EQ(std::count(types.begin(), types.end(), "error"), 0);
  // Both calls are still answered, so the stored conversation stays paired.
  auto stored = Stored(BoundSession());
  // Each of the two tool calls gets a tool message. The bash one reads either "context canceled"
  // or "user denied bash", and the never-run write always reads "context canceled".
  EXPECT_EQ(Roles(stored), (std::vector<std::string>{"user", "assistant", "tool", "tool"}));
  for (size_t i = 2; i < stored.size(); i++) {
    EXPECT_TRUE(stored[i].Content == "context canceled" || stored[i].Content == "user denied bash")
        << stored[i].Content;
  }
  EXPECT_EQ(stored[3].Content, "context canceled");
  // Only one provider request is made, so the aborted reply is not sent back to the model.
  EXPECT_EQ(provider->Calls(), 1u);
  // After the turn the approval is gone, so a late answer finds nothing pending.
  auto late = h->ResolveToolApproval("c1", true);
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(late->Message(), "no pending tool approval");
}

TEST_F(ApprovalTest, AbortDuringARunningToolStopsItAndTheRestOfTheReply) {
  // Auto-approval lets the bash call start without a question.
  h->SetAutoApproveTools(true);
  provider->Add(ToolCallReply({{"c1", "bash", R"({"command":"touch started; sleep 30"})"},
                               {"c2", "write", R"({"content":"x","path":"after.txt"})"}}));
  h->StartPrompt(base::Context::Background(), "go", {}, nullptr);
  // Waits up to 1000 × 10 ms = 10 s for the command to start before aborting.
  for (int i = 0; i < 1000 && !Ran("started"); i++) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(Ran("started"));
  auto t0 = std::chrono::steady_clock::now();
  h->Abort();
  ASSERT_TRUE(WaitQuiet());
  // The 30 s sleep is cut short: the turn ends within 20 s, and the later write never runs.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  EXPECT_FALSE(Ran("after.txt"));
  auto types = rec->Types();
  EXPECT_EQ(types.back(), "turn_end");
  EXPECT_EQ(std::count(types.begin(), types.end(), "error"), 0);
  auto stored = Stored(BoundSession());
  EXPECT_EQ(Roles(stored), (std::vector<std::string>{"user", "assistant", "tool", "tool"}));
  EXPECT_EQ(stored[3].Content, "context canceled");
}

}  // namespace
}  // namespace harness_test
