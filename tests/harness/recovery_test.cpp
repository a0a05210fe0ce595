// Turns cut off by a crash: sealing, re-running the reading calls, parking the others, the notice
// and the continuation.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "harness/error.h"
#include "harness_fixture.h"

namespace harness_test {
namespace {

// Fixture for recovery tests; its helper stores sessions as they would look after the process died
// in the middle of a turn.
class RecoveryTest : public HarnessTest {
 protected:
  // What a killed process leaves: the chain as far as it got, and the open-turn mark.
  std::string Interrupted(const std::string& title, const std::vector<types::Message>& msgs) {
    // Builds the chain by appending each message with the previous entry's ID as its parent. The
    // first message has an empty parent and so becomes the root. Afterwards the open-turn mark is
    // set, the state that RecoverInterrupted and ResolveInterruptedSession look for.
    auto s = store->CreateSession(title);
    EXPECT_TRUE(s.ok());
    std::string parent;
    for (const auto& m : msgs) {
      auto e = store->AppendMessage(s->ID, parent, m);
      EXPECT_TRUE(e.ok()) << e.error().Message();
      // AppendMessage yields the new entry's ID, which becomes the parent of the next message.
      parent = *e;
    }
    // SetOpenTurn returns an optional error, so an empty optional means the mark was stored.
    EXPECT_FALSE(store->SetOpenTurn(s->ID, true).has_value());
    // updated_at orders the sessions; keep the later one visibly newer.
    std::this_thread::sleep_for(5ms);
    return s->ID;
  }
};

// recoveringTip builds the notice from the payload's two name lists. With both lists empty it
// gives only the base sentence. A nonempty Retried list adds the retried clause, and a nonempty
// Parked list then adds the parked clause. Repeated names collapse to their first appearance in
// order: {"grep","read","grep"} gives "grep、read", and three writes give "write" once.
TEST(RecoveringTip, NamesEachToolOnce) {
  struct Case {
    std::vector<std::string> retried, parked;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {{}, {}, "检测到未完成任务，正在自动恢复。"},
           {{"read"},
            {"bash"},
            "检测到未完成任务，正在自动恢复；已静默重试：read；写操作/命令已挂起待核对：bash。"},
           {{},
            {"write", "write", "write"},
            "检测到未完成任务，正在自动恢复；写操作/命令已挂起待核对：write。"},
           {{"grep", "read", "grep"},
            {},
            "检测到未完成任务，正在自动恢复；已静默重试：grep、read。"},
       }) {
    types::RecoveringPayload p;
    p.Retried = c.retried;
    p.Parked = c.parked;
    EXPECT_EQ(harness::recoveringTip(p), c.want);
  }
}

// The assistant left a read call (r1) and a bash call (b1) unanswered. Recovery re-runs only the
// read and gives bash a stored synthetic result. It publishes one notice naming both, then asks
// the model to continue with the repaired history.
TEST_F(RecoveryTest, RerunsReadsParksTheRestAndContinues) {
  // Gives the re-run read real content, so its result can be checked for "step one".
  std::ofstream(Workspace() + "/plan.md") << "step one";
  const std::string sid = Interrupted(
      "work", {Msg("user", "do it"), Msg("assistant", "",
                                         {{"r1", "read", R"({"path":"plan.md"})"},
                                          {"b1", "bash", R"({"command":"touch again"})"}})});
  // The only queued reply, consumed by the continuation; exactly one provider call is expected.
  provider->Add(TextReply("picking up"));
  Open();
  ASSERT_FALSE(h->RecoverInterrupted().has_value());
  // The continuation runs after RecoverInterrupted returns, so the checks below wait for the
  // harness to go quiet first.
  ASSERT_TRUE(WaitQuiet());

  const std::string notice =
      "检测到未完成任务，正在自动恢复；已静默重试：read；写操作/命令已挂起待核对：bash。";
  auto recovering = rec->Payloads<types::RecoveringPayload>("recovering");
  ASSERT_EQ(recovering.size(), 1u);
  EXPECT_EQ(recovering[0].SessionID, sid);
  EXPECT_EQ(recovering[0].Retried, std::vector<std::string>{"read"});
  EXPECT_EQ(recovering[0].Parked, std::vector<std::string>{"bash"});
  EXPECT_EQ(recovering[0].Message, notice);

  // Only the re-run read yields a tool_call_end; the parked bash has none. The two message_end
  // events are the two stored tool results. Then comes the notice, and after it the continuation's
  // reply and turn end.
  EXPECT_EQ(rec->Types(),
            (std::vector<std::string>{"tool_call_end", "message_end", "message_end", "recovering",
                                      "text_delta", "message_end", "turn_end"}));
  auto ends = rec->Payloads<types::ToolCallEndPayload>("tool_call_end");
  EXPECT_EQ(ends[0].ToolCallID, "r1");
  EXPECT_NE(ends[0].Result.find("step one"), std::string::npos) << ends[0].Result;
  // "touch again" would have created this file had bash been executed again.
  EXPECT_FALSE(std::filesystem::exists(Workspace() + "/again")) << "bash is never re-run";

  auto stored = Stored(sid);
  EXPECT_EQ(Roles(stored),
            (std::vector<std::string>{"user", "assistant", "tool", "tool", "assistant"}));
  // Results are stored in call order, so index 3 (after the read's result at 2) is bash's
  // synthetic result.
  EXPECT_EQ(stored[3].Content.rfind("tool call \"bash\" interrupted", 0), 0u);
  // The continuation sent the repaired history.
  ASSERT_EQ(provider->Calls(), 1u);
  // The request carries user, assistant and both tool results: four messages, without the
  // continuation's own reply.
  EXPECT_EQ(provider->Requests()[0].context.Messages.size(), 4u);

  auto active = h->ActiveSession();
  EXPECT_EQ(active.SessionID, sid);
  EXPECT_EQ(active.RecoveryNotice, notice);
  // The mark is cleared once the continuation has finished.
  EXPECT_FALSE(OpenTurn(sid));
  h->ClearRecoveryNotice();
  EXPECT_TRUE(h->ActiveSession().RecoveryNotice.empty());

  // A second start finds nothing left to do.
  Open();
  // With the mark gone, a second RecoverInterrupted publishes nothing and the chain keeps its five
  // entries.
  ASSERT_FALSE(h->RecoverInterrupted().has_value());
  EXPECT_TRUE(rec->Events().empty());
  EXPECT_EQ(Stored(sid).size(), 5u);
}

// Two sessions carry the mark. Only the one created last (kept newer by the helper's sleep) is
// continued, while the older one is repaired silently.
TEST_F(RecoveryTest, OnlyTheNewestSessionIsContinued) {
  const std::string older = Interrupted(
      "older", {Msg("user", "a"), Msg("assistant", "", {{"r0", "read", R"({"path":"x"})"}})});
  const std::string newer = Interrupted("newer", {Msg("user", "b")});
  provider->Add(TextReply("back"));
  Open();
  ASSERT_FALSE(h->RecoverInterrupted().has_value());
  ASSERT_TRUE(WaitQuiet());

  // The older one is only sealed, with nothing re-run and nothing published.
  auto olderMsgs = Stored(older);
  // The older session's read gets a synthetic result rather than a re-run, and no tool_call_end is
  // expected for it.
  EXPECT_EQ(Roles(olderMsgs), (std::vector<std::string>{"user", "assistant", "tool"}));
  EXPECT_EQ(olderMsgs[2].Content.rfind("tool call \"read\" interrupted", 0), 0u);
  EXPECT_FALSE(OpenTurn(older));
  // Events of type "queue" are left out of the session check; every other event must belong to the
  // newer session.
  for (const auto& ev : rec->Events()) {
    if (ev.Type != "queue") {
      EXPECT_EQ(ev.SessionID, newer) << ev.Type;
    }
  }

  // The crash came while the model was answering: nothing to pair, and the model is asked again.
  auto recovering = rec->Payloads<types::RecoveringPayload>("recovering");
  ASSERT_EQ(recovering.size(), 1u);
  EXPECT_EQ(recovering[0].Message, "检测到未完成任务，正在自动恢复。");
  // The newer session had no calls to answer, so the only addition is the continuation's assistant
  // reply.
  EXPECT_EQ(Roles(Stored(newer)), (std::vector<std::string>{"user", "assistant"}));
  EXPECT_EQ(BoundSession(), newer);
}

// ResolveInterruptedSession repairs a session without publishing or continuing. Parked keeps one
// entry per call (three "write"), while the notice text names write once.
TEST_F(RecoveryTest, ParkedCallsAreListedPerCall) {
  const std::string sid =
      Interrupted("w", {Msg("user", "write three"), Msg("assistant", "",
                                                        {{"w1", "write", R"({"path":"a"})"},
                                                         {"w2", "write", R"({"path":"b"})"},
                                                         {"w3", "write", R"({"path":"c"})"}})});
  auto repaired = h->ResolveInterruptedSession(sid);
  ASSERT_FALSE(repaired.Err) << repaired.Err->Message();
  const auto* payload = &repaired.Payload;
  EXPECT_EQ(payload->Parked, (std::vector<std::string>{"write", "write", "write"}));
  EXPECT_TRUE(payload->Retried.empty());
  EXPECT_EQ(payload->Message, "检测到未完成任务，正在自动恢复；写操作/命令已挂起待核对：write。");
  EXPECT_EQ(rec->Payloads<types::RecoveringPayload>("recovering").size(), 0u)
      << "the public repair publishes no notice";
  EXPECT_EQ(h->Phase(), "idle") << "and does not continue";
  // Five entries: user, assistant and one synthetic tool result per write call.
  EXPECT_EQ(Stored(sid).size(), 5u);
  // The binding's parent is the new newest entry: the next prompt appends cleanly.
  provider->Add(TextReply("ok"));
  RunPrompt("check the files");
  // The prompt appends a user message and a reply after the three results, giving seven entries.
  EXPECT_EQ(Stored(sid).size(), 7u);
}

// A failure halfway through the repair is returned together with the full payload. The entries
// stored before the failure are kept and shown.
TEST_F(RecoveryTest, AFailedStoreHandsBackWhatWasDoneWithTheError) {
  std::ofstream(Workspace() + "/plan.md") << "step one";
  const std::string sid =
      Interrupted("x", {Msg("user", "go"), Msg("assistant", "",
                                               {{"r1", "read", R"({"path":"plan.md"})"},
                                                {"w1", "write", R"({"path":"b","content":""})"}})});
  {
    // The disk fails on the second repair.
    auto db = session::sql::Conn::Open(dir.Path() + "/data/sessions.db");
    ASSERT_TRUE(db.ok());
    // The trigger aborts only inserts whose payload holds w1's call ID, so r1's result stores and
    // w1's fails. ExecScript returns an optional error, hence ASSERT_FALSE. The enclosing block
    // closes this extra connection before the repair runs.
    ASSERT_FALSE(
        db->ExecScript("CREATE TRIGGER lose_w1 BEFORE INSERT ON entries "
                       "WHEN instr(NEW.payload, '\"toolCallId\":\"w1\"') > 0 "
                       "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END;"));
  }
  auto out = h->ResolveInterruptedSession(sid);
  ASSERT_TRUE(out.Err.has_value());
  EXPECT_NE(out.Err->Message().find("disk I/O error"), std::string::npos) << out.Err->Message();
  // Even with Err set, the payload describes every call: r1 retried, w1 parked.
  EXPECT_EQ(out.Payload.SessionID, sid);
  EXPECT_EQ(out.Payload.Retried, std::vector<std::string>{"read"});
  EXPECT_EQ(out.Payload.Parked, std::vector<std::string>{"write"});
  EXPECT_EQ(out.Payload.Message,
            "检测到未完成任务，正在自动恢复；已静默重试：read；写操作/命令已挂起待核对：write。");
  // The repair that was stored stays, and was shown.
  auto stored = Stored(sid);
  // Only r1's result reached the store; w1's insert was aborted by the trigger.
  ASSERT_EQ(Roles(stored), (std::vector<std::string>{"user", "assistant", "tool"}));
  EXPECT_EQ(stored[2].ToolCallID, "r1");
  auto shown = rec->Payloads<types::MessageEndPayload>("message_end");
  ASSERT_EQ(shown.size(), 1u);
  // The single message_end is the stored r1 result, matched by ID.
  EXPECT_EQ(shown[0].Msg.ID, stored[2].ID);
}

// A re-run of reading calls resolves paths against the workspace recorded with the turn's mark,
// not the current workspace. If that folder is gone, the calls are parked.
TEST_F(RecoveryTest, ReadsRunAgainInTheFolderTheTurnWorkedIn) {
  namespace fs = std::filesystem;
  // A turn marks its folder with its open-turn mark, and its end forgets it.
  auto reached = std::make_shared<base::Signal>();
  provider->Add(HangingReply(reached));
  // The hanging reply keeps this turn running, so the mark can be inspected while the turn is
  // open.
  h->StartPrompt(base::Context::Background(), "long job", {}, nullptr);
  ASSERT_TRUE(reached->WaitFor(10s));
  const std::string running = BoundSession();
  // A live turn's mark records the harness's current WorkDir.
  EXPECT_EQ(store->OpenTurnWorkspace(running).value(), h->WorkDir());
  h->Abort();
  ASSERT_TRUE(WaitQuiet());
  // Abort ends the turn, and the recorded workspace reads back as empty.
  EXPECT_EQ(store->OpenTurnWorkspace(running).value(), "");

  // The cut-off turn read in its own folder; the next start opens another one.
  const std::string turnDir = dir.Path() + "/yesterday";
  fs::create_directories(turnDir);
  std::ofstream(turnDir + "/plan.md") << "the turn's plan";
  // Different contents in the two plan.md files show which folder a re-run read.
  std::ofstream(Workspace() + "/plan.md") << "another plan";
  // Stores an interrupted read plus grep, then sets the mark again with turnDir as its workspace.
  auto interrupted = [&](const std::string& title) {
    const std::string sid =
        Interrupted(title, {Msg("user", "go"), Msg("assistant", "",
                                                   {{"r1", "read", R"({"path":"plan.md"})"},
                                                    {"g1", "grep", R"({"pattern":"plan"})"}})});
    EXPECT_FALSE(store->SetOpenTurn(sid, true, turnDir).has_value());
    return sid;
  };

  const std::string there = interrupted("there");
  provider->Add(TextReply("picking up"));
  Open();
  ASSERT_FALSE(h->RecoverInterrupted().has_value());
  ASSERT_TRUE(WaitQuiet());
  auto ends = rec->Payloads<types::ToolCallEndPayload>("tool_call_end");
  ASSERT_EQ(ends.size(), 2u);
  // Both read and grep found the turn's folder content, and grep did not see the current
  // workspace's file.
  EXPECT_NE(ends[0].Result.find("the turn's plan"), std::string::npos) << ends[0].Result;
  EXPECT_NE(ends[1].Result.find("the turn's plan"), std::string::npos) << ends[1].Result;
  EXPECT_EQ(ends[1].Result.find("another plan"), std::string::npos) << ends[1].Result;
  // The continuation itself works in the folder opened now, and marks that one.
  EXPECT_EQ(store->OpenTurnWorkspace(there).value(), "");

  // Once that folder is gone, its reading calls are parked instead of answered from elsewhere.
  const std::string gone = interrupted("gone");
  // Deleting the recorded folder means the repair has nowhere valid to re-run reads.
  fs::remove_all(turnDir);
  Open();
  auto out = h->ResolveInterruptedSession(gone);
  ASSERT_FALSE(out.Err) << out.Err->Message();
  EXPECT_TRUE(out.Payload.Retried.empty());
  EXPECT_EQ(out.Payload.Parked, (std::vector<std::string>{"read", "grep"}));
  auto stored = Stored(gone);
  // user, assistant and two synthetic results; neither call was re-run.
  ASSERT_EQ(stored.size(), 4u);
  EXPECT_EQ(stored[2].Content.rfind("tool call \"read\" interrupted", 0), 0u) << stored[2].Content;
  EXPECT_FALSE(fs::exists(turnDir)) << "not made again by the repair";
}

// During the continuation the session's mark stays set, so a kill at that point would still be
// recovered on the next start. Abort clears it.
TEST_F(RecoveryTest, ACrashDuringTheContinuationLeavesTheMarkForTheNextStart) {
  const std::string sid = Interrupted("c", {Msg("user", "long job")});
  auto reached = std::make_shared<base::Signal>();
  provider->Add(HangingReply(reached));
  Open();
  ASSERT_FALSE(h->RecoverInterrupted().has_value());
  ASSERT_TRUE(reached->WaitFor(10s));
  // The hanging reply holds the continuation inside its turn.
  EXPECT_EQ(h->Phase(), "turn");
  EXPECT_TRUE(OpenTurn(sid)) << "a kill now must find the session again";

  // Prompts sent meanwhile wait for approval, as during any turn.
  h->StartPrompt(base::Context::Background(), "meanwhile", {}, nullptr);
  // A prompt sent during the continuation is queued unapproved, as during an ordinary turn.
  ASSERT_EQ(h->QueueStatus().Pending.size(), 1u);
  EXPECT_FALSE(h->QueueStatus().Pending[0].Approved);

  h->Abort();
  ASSERT_TRUE(WaitQuiet());
  EXPECT_FALSE(OpenTurn(sid));
}

// A session whose stored entries cannot be parsed is reported as an error. Its mark is cleared and
// it is not continued or left bound.
TEST_F(RecoveryTest, ADamagedSessionIsClosedAndReported) {
  const std::string sid = Interrupted("broken", {Msg("user", "x")});
  {
    auto db = session::sql::Conn::Open(dir.Path() + "/data/sessions.db");
    ASSERT_TRUE(db.ok());
    // Every entry of the session gets the payload '{', so reading the chain fails while decoding.
    ASSERT_TRUE(db->Exec("UPDATE entries SET payload = '{' WHERE session_id = ?", {sid}).ok());
  }
  Open();
  auto err = h->RecoverInterrupted();
  ASSERT_TRUE(err.has_value());
  // rfind with position 0 tests that the message starts with this prefix.
  EXPECT_EQ(err->Message().rfind("unmarshal message: ", 0), 0u) << err->Message();
  EXPECT_FALSE(OpenTurn(sid)) << "not tried again at every start";
  EXPECT_EQ(h->Phase(), "idle");
  EXPECT_EQ(provider->Calls(), 0u);
  EXPECT_EQ(rec->Payloads<types::RecoveringPayload>("recovering").size(), 0u);
  // Not left bound: the next prompt starts a session of its own instead of failing on this one.
  EXPECT_TRUE(BoundSession().empty());
  provider->Add(TextReply("fresh start"));
  ErrorSink errs;
  // The prompt is expected to start a new session without reporting errors.
  RunPrompt("hello", &errs);
  EXPECT_TRUE(errs.Errors().empty());
  EXPECT_NE(BoundSession(), sid);
}

// Both re-run calls fail: grep gets an unclosed group as its pattern, and read gets a file that
// does not exist. Each error text is also the call's result. Both still count as retried, and the
// continuation runs.
TEST_F(RecoveryTest, ReRunFailuresBecomeTheResult) {
  const std::string sid =
      Interrupted("g", {Msg("user", "look"), Msg("assistant", "",
                                                 {{"g1", "grep", R"({"pattern":"(unclosed"})"},
                                                  {"r1", "read", R"({"path":"missing.txt"})"}})});
  provider->Add(TextReply("fine"));
  Open();
  ASSERT_FALSE(h->RecoverInterrupted().has_value());
  ASSERT_TRUE(WaitQuiet());
  auto ends = rec->Payloads<types::ToolCallEndPayload>("tool_call_end");
  ASSERT_EQ(ends.size(), 2u);
  for (const auto& e : ends) {
    EXPECT_FALSE(e.Error.empty()) << e.Name;
    EXPECT_EQ(e.Result, e.Error);
  }
  auto recovering = rec->Payloads<types::RecoveringPayload>("recovering");
  EXPECT_EQ(recovering[0].Retried, (std::vector<std::string>{"grep", "read"}));
  EXPECT_EQ(Roles(Stored(sid)),
            (std::vector<std::string>{"user", "assistant", "tool", "tool", "assistant"}));
}

}  // namespace
}  // namespace harness_test
