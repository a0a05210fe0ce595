// Session operations: binding, sealing on load, deleting and clearing.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include "harness/error.h"
#include "harness_fixture.h"

namespace harness_test {
namespace {

using SessionsTest = HarnessTest;

// Stores msgs as a chain and returns the session's ID.
std::string storeChain(session::Store& store, const std::string& title,
                       const std::vector<types::Message>& msgs) {
  // Same chain building as the recovery helper, but no open-turn mark is set.
  auto s = store.CreateSession(title);
  EXPECT_TRUE(s.ok());
  std::string parent;
  for (const auto& m : msgs) {
    auto e = store.AppendMessage(s->ID, parent, m);
    EXPECT_TRUE(e.ok()) << e.error().Message();
    parent = *e;
  }
  return s->ID;
}

// Call a has a stored result and call b does not. Loading appends a synthetic result for b only,
// stores it and binds the session.
TEST_F(SessionsTest, LoadSealsUnansweredCallsOnceAndBinds) {
  auto asked = Msg("assistant", "", {{"a", "read", "{}"}, {"b", "bash", "{}"}});
  const std::string sid =
      storeChain(*store, "t", {Msg("user", "go"), asked, Msg("tool", "read ok", {}, "a")});
  auto loaded = h->LoadSession(sid);
  ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
  ASSERT_EQ(loaded->size(), 4u);
  EXPECT_EQ(loaded->back().ToolCallID, "b");
  EXPECT_EQ(loaded->back().Content,
            "tool call \"bash\" interrupted before a result was recorded; do not assume side "
            "effects succeeded or failed — re-check workspace state before retrying");
  // The returned history equals what is now in the store, synthetic result included.
  EXPECT_EQ(Stored(sid), *loaded) << "the synthetic result is stored";
  EXPECT_EQ(BoundSession(), sid);

  // Loading again adds nothing; the next prompt extends the chain from its newest entry.
  ASSERT_EQ(h->LoadSession(sid)->size(), 4u);
  provider->Add(TextReply("continuing"));
  RunPrompt("and now?");
  // The new user message follows the synthetic result, so the prompt used the newest entry as its
  // parent.
  EXPECT_EQ(Roles(Stored(sid)),
            (std::vector<std::string>{"user", "assistant", "tool", "tool", "user", "assistant"}));
}

// Covers the empty state, creation with a default title, naming by first prompt, unbinding with
// NewSession and renaming.
TEST_F(SessionsTest, CreateNewAndActiveSession) {
  auto none = h->ActiveSession();
  EXPECT_TRUE(none.SessionID.empty());
  EXPECT_EQ(none.Phase, "idle");
  EXPECT_TRUE(none.Messages.empty());
  EXPECT_FALSE(none.Err.has_value());

  auto created = h->CreateSession("");
  ASSERT_TRUE(created.ok());
  // An empty title gets the default title.
  EXPECT_EQ(created->Title, "新会话");
  EXPECT_EQ(BoundSession(), created->ID);

  // The first prompt of an untitled session names it.
  provider->Add(TextReply("hi"));
  RunPrompt("plan the trip");
  auto list = h->ListSessions();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().Title, "plan the trip");
  auto active = h->ActiveSession();
  EXPECT_EQ(active.SessionID, created->ID);
  EXPECT_EQ(Roles(active.Messages), (std::vector<std::string>{"user", "assistant"}));

  // NewSession only unbinds; the next prompt creates the second session.
  ASSERT_FALSE(h->NewSession().has_value());
  EXPECT_TRUE(BoundSession().empty());
  provider->Add(TextReply("fresh"));
  RunPrompt("something else");
  EXPECT_NE(BoundSession(), created->ID);
  EXPECT_EQ(h->ListSessions()->size(), 2u);

  ASSERT_FALSE(h->RenameSession(created->ID, "Trip").has_value());
  auto renamed = h->ListSessions();
  bool found = false;
  for (const auto& s : *renamed) found |= s.ID == created->ID && s.Title == "Trip";
  EXPECT_TRUE(found);
}

// Deleting clears the binding and the recovery notice only when the deleted session is the bound
// one.
TEST_F(SessionsTest, DeletingTheBoundSessionClearsBindingAndNotice) {
  // A recovered session gives a notice to clear.
  const std::string older = storeChain(*store, "older", {Msg("user", "a")});
  const std::string sid = storeChain(*store, "interrupted", {Msg("user", "b")});
  // Marks only the newer session, so recovery continues it and leaves a notice.
  ASSERT_FALSE(store->SetOpenTurn(sid, true).has_value());
  provider->Add(TextReply("recovered"));
  Open();
  ASSERT_FALSE(h->RecoverInterrupted().has_value());
  ASSERT_TRUE(WaitQuiet());
  ASSERT_EQ(BoundSession(), sid);
  ASSERT_FALSE(h->ActiveSession().RecoveryNotice.empty());

  ASSERT_FALSE(h->DeleteSession(older).has_value());
  EXPECT_EQ(BoundSession(), sid) << "deleting another session keeps the binding";
  EXPECT_FALSE(h->ActiveSession().RecoveryNotice.empty());

  ASSERT_FALSE(h->DeleteSession(sid).has_value());
  auto active = h->ActiveSession();
  EXPECT_TRUE(active.SessionID.empty());
  EXPECT_TRUE(active.RecoveryNotice.empty());

  // A second delete of the same ID reports "session not found".
  auto err = h->DeleteSession(sid);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message(), "session not found");
}

TEST_F(SessionsTest, ClearSessionsUnbindsEverything) {
  provider->Add(TextReply("one"));
  RunPrompt("first");
  ASSERT_FALSE(BoundSession().empty());
  // ClearSessions removes every stored session and drops the binding.
  ASSERT_FALSE(h->ClearSessions().has_value());
  EXPECT_TRUE(BoundSession().empty());
  EXPECT_TRUE(h->ListSessions()->empty());
}

TEST_F(SessionsTest, LoadingAMissingOrDamagedSessionFailsWithoutBinding) {
  auto missing = h->LoadSession("no-such-session");
  ASSERT_FALSE(missing.ok());
  // A missing ID fails with a "get session: " prefix and leaves nothing bound.
  EXPECT_EQ(missing.error().Message().rfind("get session: ", 0), 0u) << missing.error().Message();
  EXPECT_TRUE(BoundSession().empty());

  const std::string sid = storeChain(*store, "t", {Msg("user", "fine")});
  {
    auto db = session::sql::Conn::Open(dir.Path() + "/data/sessions.db");
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(
        db->Exec("UPDATE entries SET payload = 'not json' WHERE session_id = ?", {sid}).ok());
  }
  auto damaged = h->LoadSession(sid);
  ASSERT_FALSE(damaged.ok());
  EXPECT_TRUE(BoundSession().empty());
}

// True when every assistant message's calls are answered by the tool messages right after it,
// before anything else: the order strict providers insist on.
::testing::AssertionResult ProviderOrder(const std::vector<types::Message>& msgs) {
  // A tool message at index 0 or right after a user message fails at once. For each assistant
  // message, its call IDs are collected and each one answered by the run of tool messages directly
  // after it is crossed off. Results for other IDs erase nothing. Example: assistant(a,b),
  // tool(a), user fails on b.
  for (size_t i = 0; i < msgs.size(); i++) {
    if (msgs[i].Role == "tool" && (i == 0 || msgs[i - 1].Role == "user")) {
      return ::testing::AssertionFailure() << "tool result after a user message at " << i;
    }
    if (msgs[i].Role != "assistant") continue;
    std::set<std::string> open;
    for (const auto& c : msgs[i].ToolCalls) open.insert(c.ID);
    for (size_t k = i + 1; k < msgs.size() && msgs[k].Role == "tool"; k++) {
      open.erase(msgs[k].ToolCallID);
    }
    if (!open.empty()) {
      return ::testing::AssertionFailure()
             << "call " << *open.begin() << " of message " << i << " has no result right after it";
    }
  }
  return ::testing::AssertionSuccess();
}

// Fixture whose turns lose their tool result, leaving a call unanswered in the store.
class UnansweredCallTest : public SessionsTest {
 protected:
  // A turn whose tool result cannot be stored (a failing disk, played by a trigger on the real
  // database file): it ends with the model's call unanswered in the store.
  void TurnWithLostToolResult(const std::string& prompt) {
    // The trigger rejects every insert whose payload has role "tool". The model's call is stored
    // but its result is not, and the prompt reports one error.
    auto db = session::sql::Conn::Open(dir.Path() + "/data/sessions.db");
    ASSERT_TRUE(db.ok());
    ASSERT_FALSE(
        db->ExecScript("CREATE TRIGGER lose_tool BEFORE INSERT ON entries "
                       "WHEN instr(NEW.payload, '\"role\":\"tool\"') > 0 "
                       "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END;"));
    // The call ID includes the prompt, so each round's call is distinct.
    provider->Add(ToolCallReply({{"c-" + prompt, "read", R"({"path":"a.txt"})"}}));
    ErrorSink errs;
    RunPrompt(prompt, &errs);
    ASSERT_EQ(errs.Errors().size(), 1u);
    EXPECT_NE(errs.Errors()[0].Message().find("persist tool message"), std::string::npos)
        << errs.Errors()[0].Message();
    // Dropping the trigger lets later turns store tool messages normally.
    ASSERT_FALSE(db->ExecScript("DROP TRIGGER lose_tool"));
  }
  // The session just used, read from the store: asking the harness would load it, and loading
  // answers the call.
  std::string NewestSession() { return store->ListSessions().value().at(0).ID; }
};

// The next prompt first stores a synthetic result for the lost call. The user message then follows
// it rather than sitting between the call and its result.
TEST_F(UnansweredCallTest, AreAnsweredBeforeTheNextQuestion) {
  std::ofstream(Workspace() + "/a.txt") << "alpha";
  TurnWithLostToolResult("read a");
  const std::string sid = NewestSession();
  ASSERT_EQ(Roles(Stored(sid)), (std::vector<std::string>{"user", "assistant"}));

  provider->Add(TextReply("fine")).Add(TextReply("still fine"));
  ErrorSink errs;
  RunPrompt("and now?", &errs);
  RunPrompt("once more", &errs);
  EXPECT_TRUE(errs.Errors().empty());
  auto stored = Stored(sid);
  // The synthetic result sits at index 2, directly after the assistant message that made the call.
  ASSERT_EQ(Roles(stored), (std::vector<std::string>{"user", "assistant", "tool", "user",
                                                     "assistant", "user", "assistant"}));
  EXPECT_EQ(stored[2].ToolCallID, "c-read a");
  EXPECT_EQ(stored[2].Content.rfind("tool call \"read\" interrupted", 0), 0u) << stored[2].Content;
  EXPECT_TRUE(ProviderOrder(stored));
  // Every later request carries the same order.
  for (const auto& req : provider->Requests()) {
    std::vector<std::string> roles;
    for (const auto& m : req.context.Messages) roles.push_back(m.Role);
    for (size_t i = 1; i < roles.size(); i++) {
      EXPECT_FALSE(roles[i - 1] == "user" && (roles[i] == "toolResult" || roles[i] == "tool"))
          << "request with " << roles.size() << " messages";
    }
  }
}

// Runs 25 rounds so that different interleavings of the page and the prompt occur.
TEST_F(UnansweredCallTest, APromptAndAPageLoadingTheSessionDoNotCollide) {
  // A page that (re)loads the session seals the unanswered call while the user's next prompt is
  // being stored: whichever comes first, both succeed and the history stays in provider order.
  std::ofstream(Workspace() + "/a.txt") << "alpha";
  for (int round = 0; round < 25; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    TurnWithLostToolResult("read " + std::to_string(round));
    const std::string sid = NewestSession();
    ASSERT_EQ(Roles(Stored(sid)), (std::vector<std::string>{"user", "assistant"}));
    provider->Add(TextReply("ok"));
    ErrorSink errs;
    std::optional<base::Error> pageErr;
    std::thread page([&] {
      // Odd rounds read the state through ActiveSession, even rounds load the session; both can
      // seal the unanswered call.
      auto snap = round % 2 ? h->ActiveSession().Err : h->LoadSession(sid).status();
      if (snap) pageErr = *snap;
    });
    h->StartPrompt(base::Context::Background(), "next " + std::to_string(round), {},
                   errs.Callback());
    page.join();
    ASSERT_TRUE(WaitQuiet());
    // The page may be refused as busy when the prompt's turn had started; nothing else.
    if (pageErr) {
      // The only error the page may see is the busy refusal.
      EXPECT_EQ(pageErr->Message(), "harness is busy");
    }
    for (const auto& e : errs.Errors()) ADD_FAILURE() << e.Message();
    auto stored = Stored(sid);
    ASSERT_TRUE(ProviderOrder(stored));
    ASSERT_EQ(stored.back().Role, "assistant");
    // The round's prompt is the last user message, followed by the model's reply.
    ASSERT_EQ(stored[stored.size() - 2].Content, "next " + std::to_string(round));
    // Unbinds so that the next round's turn starts in a session of its own.
    ASSERT_TRUE(h->NewSession() == std::nullopt);
  }
}

}  // namespace
}  // namespace harness_test
