// Session operations: binding, sealing on load, deleting and clearing.
#include <gtest/gtest.h>

#include "harness/error.h"
#include "harness_fixture.h"

namespace harness_test {
namespace {

using SessionsTest = HarnessTest;

// Stores msgs as a chain and returns the session's ID.
std::string storeChain(session::Store& store, const std::string& title,
                       const std::vector<types::Message>& msgs) {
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
  EXPECT_EQ(Stored(sid), *loaded) << "the synthetic result is stored";
  EXPECT_EQ(BoundSession(), sid);

  // Loading again adds nothing; the next prompt extends the chain from its newest entry.
  ASSERT_EQ(h->LoadSession(sid)->size(), 4u);
  provider->Add(TextReply("continuing"));
  RunPrompt("and now?");
  EXPECT_EQ(Roles(Stored(sid)),
            (std::vector<std::string>{"user", "assistant", "tool", "tool", "user", "assistant"}));
}

TEST_F(SessionsTest, CreateNewAndActiveSession) {
  auto none = h->ActiveSession();
  EXPECT_TRUE(none.SessionID.empty());
  EXPECT_EQ(none.Phase, "idle");
  EXPECT_TRUE(none.Messages.empty());
  EXPECT_FALSE(none.Err.has_value());

  auto created = h->CreateSession("");
  ASSERT_TRUE(created.ok());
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

TEST_F(SessionsTest, DeletingTheBoundSessionClearsBindingAndNotice) {
  // A recovered session gives a notice to clear.
  const std::string older = storeChain(*store, "older", {Msg("user", "a")});
  const std::string sid = storeChain(*store, "interrupted", {Msg("user", "b")});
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

  auto err = h->DeleteSession(sid);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message(), "session not found");
}

TEST_F(SessionsTest, ClearSessionsUnbindsEverything) {
  provider->Add(TextReply("one"));
  RunPrompt("first");
  ASSERT_FALSE(BoundSession().empty());
  ASSERT_FALSE(h->ClearSessions().has_value());
  EXPECT_TRUE(BoundSession().empty());
  EXPECT_TRUE(h->ListSessions()->empty());
}

TEST_F(SessionsTest, LoadingAMissingOrDamagedSessionFailsWithoutBinding) {
  auto missing = h->LoadSession("no-such-session");
  ASSERT_FALSE(missing.ok());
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

}  // namespace
}  // namespace harness_test
