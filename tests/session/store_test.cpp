/*
 * Tests session::Store, which keeps chat sessions in a sqlite file. Each session row holds a
 * leaf_id, and messages are entries linked by parent_id; GetMessages walks from the leaf back to
 * the root and returns the messages root first. The StoreTest fixture opens a store in a temporary
 * directory for each test. raw() opens a second connection to the same sessions.db so a test can
 * count rows, or plant damaged rows and triggers, without going through the store. The tests cover
 * file modes and schema upgrades on open, list order and title rules, append conflicts on the
 * leaf, payload round trips, usage totals, sealing unanswered tool calls, concurrent writers and
 * calls after Close.
 */
#include "session/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/ids.h"
#include "session/temp_dir.h"

namespace {

using session::Store;
namespace sql = session::sql;
using namespace std::chrono_literals;

// Gives every message a fresh UUID and the current time, so separate calls never collide on entry
// IDs.
types::Message Msg(std::string role, std::string content) {
  types::Message m;
  m.ID = base::NewUUID();
  m.Role = std::move(role);
  m.Content = std::move(content);
  m.CreatedAt = base::Now();
  return m;
}

types::Message Assistant(int64_t in, int64_t out) {
  auto m = Msg("assistant", "answer");
  // UsageSummary shows the trailing 1, 2, 3 land in cache read, cache write and reasoning: four
  // counted requests give totals of 4, 8 and 12.
  m.Usage = types::TokenUsage{in, out, 1, 2, 3};
  return m;
}

// Renders success as "<ok>" so an expectation can compare one string whether or not the call
// failed.
std::string Text(const base::Status& s) { return s ? s->Message() : "<ok>"; }
template <class T>
std::string Text(const base::Result<T>& r) {
  return r.ok() ? "<ok>" : r.error().Message();
}

// Returns only the permission bits, or -1 when stat fails, so a missing file never matches a real
// mode.
int Mode(const std::filesystem::path& p) {
  struct stat st {};
  if (stat(p.c_str(), &st) != 0) return -1;
  return st.st_mode & 0777;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { open(); }

  void open() {
    auto r = Store::Open(dir_.path());
    // A fatal ASSERT here returns only from open(), but gtest still skips the test body after a
    // fatal failure in SetUp.
    ASSERT_TRUE(r.ok()) << r.error().Message();
    store_ = std::move(r).value();
  }

  // A second connection that inspects or damages the file behind the store's back.
  sql::Conn raw() {
    auto c = sql::Conn::Open(dir_.path() / "sessions.db");
    EXPECT_TRUE(c.ok());
    // Lets this connection wait for the store's locks instead of failing at once while the store
    // is writing.
    EXPECT_FALSE(c->ExecScript("PRAGMA busy_timeout = 5000"));
    return std::move(c).value();
  }
  void rawExec(std::string_view stmt, std::initializer_list<sql::Value> args = {}) {
    // Each helper call opens its own connection, which goes away when the helper returns.
    auto c = raw();
    auto r = c.Exec(stmt, args);
    ASSERT_TRUE(r.ok()) << r.error().Message();
  }
  int64_t rawCount(std::string_view query, std::initializer_list<sql::Value> args = {}) {
    auto c = raw();
    // Stays -1 when the query fails or finds no row.
    int64_t n = -1;
    auto r = c.QueryRow(query, args, [&](const sql::Row& row) -> base::Status {
      n = row.Int(0);
      return std::nullopt;
    });
    EXPECT_TRUE(r.ok() && *r);
    return n;
  }

  std::string newSession(std::string_view title = "t") {
    auto r = store_->CreateSession(title);
    EXPECT_TRUE(r.ok()) << Text(r);
    // An empty ID on failure makes later store calls fail with "session not found" instead of
    // crashing the test.
    return r.ok() ? r->ID : "";
  }

  // Appends the messages in order and returns their entry IDs.
  std::vector<std::string> appendAll(const std::string& sid, const std::vector<types::Message>& ms,
                                     std::string parent = "") {
    std::vector<std::string> ids;
    for (const auto& m : ms) {
      auto r = store_->AppendMessage(sid, parent, m);
      EXPECT_TRUE(r.ok()) << Text(r);
      if (!r.ok()) break;
      // Each append names the previous entry as its parent, which is what the store demands once a
      // session has messages.
      parent = *r;
      ids.push_back(parent);
    }
    return ids;
  }

  std::vector<std::string> titles() {
    auto list = store_->ListSessions();
    EXPECT_TRUE(list.ok()) << Text(list);
    std::vector<std::string> out;
    if (list.ok()) {
      for (const auto& s : *list) out.push_back(s.Title);
    }
    return out;
  }

  TempDir dir_;
  std::unique_ptr<Store> store_;
};

TEST_F(StoreTest, FilesArePrivateAndReopeningKeepsEverything) {
  TempDir parent;
  // Neither directory exists yet, so Open has to create the whole path.
  auto dataDir = parent.path() / "a" / "tvk";
  auto opened = Store::Open(dataDir);
  ASSERT_TRUE(opened.ok()) << Text(opened);
  // s refers into opened, which must stay alive while s is used.
  auto& s = *opened.value();
  auto created = s.CreateSession("kept");
  ASSERT_TRUE(created.ok());
  ASSERT_TRUE(s.AppendMessage(created->ID, "", Msg("user", "hi")).ok());

  EXPECT_EQ(Mode(dataDir), 0700);
  EXPECT_EQ(Mode(dataDir / "sessions.db"), 0600);
  // The WAL and shared-memory files sqlite creates next to the database must be private as well.
  EXPECT_EQ(Mode(dataDir / "sessions.db-wal"), 0600);
  EXPECT_EQ(Mode(dataDir / "sessions.db-shm"), 0600);
  ASSERT_FALSE(s.Close());

  // A file left with a looser mode is tightened on open; the schema runs again harmlessly.
  ASSERT_EQ(chmod((dataDir / "sessions.db").c_str(), 0644), 0);
  auto again = Store::Open(dataDir);
  ASSERT_TRUE(again.ok()) << Text(again);
  EXPECT_EQ(Mode(dataDir / "sessions.db"), 0600);
  auto msgs = again.value()->GetMessages(created->ID);
  ASSERT_TRUE(msgs.ok()) << Text(msgs);
  ASSERT_EQ(msgs->size(), 1u);
  EXPECT_EQ(msgs->at(0).Content, "hi");

  // A fresh connection reads the journal mode stored in the file, showing WAL was set persistently
  // rather than only on the store's connection.
  auto c = sql::Conn::Open(dataDir / "sessions.db");
  std::string mode;
  ASSERT_TRUE(c->QueryRow("PRAGMA journal_mode", {}, [&](const sql::Row& r) -> base::Status {
                 mode = r.Text(0);
                 return std::nullopt;
               }).ok());
  EXPECT_EQ(mode, "wal");
}

TEST(StoreOpen, OldSchemaGainsOpenTurnColumn) {
  TempDir dir;
  {
    auto c = sql::Conn::Open(dir.path() / "sessions.db");
    ASSERT_TRUE(c.ok());
    // Builds a sessions table without the open-turn columns, with timestamps in the
    // variable-length form, for Open to upgrade.
    ASSERT_FALSE(c->ExecScript(
        "CREATE TABLE sessions (id TEXT PRIMARY KEY, title TEXT NOT NULL DEFAULT '', leaf_id TEXT, "
        "created_at TEXT NOT NULL, updated_at TEXT NOT NULL);"
        "INSERT INTO sessions (id, title, created_at, updated_at) VALUES "
        "('old-1', 'first', '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z'), "
        "('old-2', 'second', '2024-01-02T00:00:00.5Z', '2024-01-02T00:00:00.5Z');"));
  }
  auto s = Store::Open(dir.path());
  ASSERT_TRUE(s.ok()) << Text(s);
  auto open = s.value()->ListOpenTurnSessions();
  ASSERT_TRUE(open.ok()) << Text(open);
  // The added flag column must default to off for existing rows.
  EXPECT_TRUE(open->empty());
  auto all = s.value()->ListSessions();
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ(all->at(0).ID, "old-2");
  // The variable-length timestamp of the old row reads back unchanged.
  EXPECT_EQ(base::FormatRFC3339(all->at(0).UpdatedAt), "2024-01-02T00:00:00.5Z");
  EXPECT_EQ(s.value()->OpenTurnWorkspace("old-1").value(), "");
  ASSERT_FALSE(s.value()->SetOpenTurn("old-1", true, "/work/there"));
  open = s.value()->ListOpenTurnSessions();
  ASSERT_EQ(open->size(), 1u);
  EXPECT_EQ(open->at(0).ID, "old-1");
  EXPECT_EQ(s.value()->OpenTurnWorkspace("old-1").value(), "/work/there");
  // Opening again finds both columns there.
  s.value().reset();
  auto again = Store::Open(dir.path());
  ASSERT_TRUE(again.ok()) << Text(again);
  EXPECT_EQ(again.value()->OpenTurnWorkspace("old-1").value(), "/work/there");
}

// A new database is built in memory and put in place whole; it must be the database that sqlite
// makes in place (an empty file left by a crash still takes that way), with nothing left beside
// it, and journals of a database deleted meanwhile must not be replayed onto it.
TEST(StoreOpen, NewDatabaseIsTheOneMadeInPlace) {
  // whole starts with no database, inPlace with an empty file, and ghost supplies a WAL file from
  // another database.
  TempDir whole, inPlace, ghost;
  std::ofstream(inPlace.path() / "sessions.db").flush();  // empty: sqlite creates it in place
  {
    // The log of a database that has since gone, with a session in it.
    auto s = Store::Open(ghost.path());
    ASSERT_TRUE(s.ok()) << Text(s);
    ASSERT_TRUE(s.value()->CreateSession("ghost").ok());
    // Only the WAL is copied, so whole holds a journal with no database beside it.
    std::filesystem::copy_file(ghost.path() / "sessions.db-wal", whole.path() / "sessions.db-wal");
  }
  auto describe = [](const std::filesystem::path& dir) {
    auto s = Store::Open(dir);
    EXPECT_TRUE(s.ok()) << Text(s);
    if (!s.ok()) return std::string();
    auto created = s.value()->CreateSession("kept");
    EXPECT_TRUE(created.ok() && s.value()->AppendMessage(created->ID, "", Msg("user", "hi")).ok());
    EXPECT_FALSE(s.value()->Close());
    auto c = sql::Conn::Open(dir / "sessions.db");
    std::string out;
    // Journal mode, page size, user_version, schema text, entry count and titles are dumped as
    // text so two databases compare with one string check.
    for (const char* q : {"PRAGMA journal_mode", "PRAGMA page_size", "PRAGMA user_version",
                          "SELECT group_concat(type || name || sql, ';') FROM sqlite_master",
                          "SELECT count(*) FROM entries", "SELECT group_concat(title) FROM sessions"}) {
      EXPECT_TRUE(c->QueryRow(q, {}, [&](const sql::Row& r) -> base::Status {
                     out += std::string(r.Text(0)) + "\n";
                     return std::nullopt;
                   }).ok())
          << q;
    }
    return out;
  };
  std::string want = describe(inPlace.path());
  EXPECT_NE(want.find("wal\n"), std::string::npos) << want;
  // Equal output also means the ghost session's title is absent, so the copied WAL was not
  // replayed.
  EXPECT_EQ(describe(whole.path()), want);
  EXPECT_EQ(Mode(whole.path() / "sessions.db"), 0600);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(whole.path())) {
    names.push_back(e.path().filename().string());
  }
  // After Close only sessions.db remains: no journal, shared-memory or build file is left in the
  // directory.
  EXPECT_EQ(names, std::vector<std::string>{"sessions.db"});
}

TEST(StoreOpen, FailuresNameTheDatabase) {
  TempDir dir;
  auto garbage = dir.path() / "garbage";
  std::filesystem::create_directory(garbage);
  std::ofstream(garbage / "sessions.db") << std::string(8192, 'x');
  auto notDir = dir.path() / "plainfile";
  std::ofstream(notDir) << "x";
  auto dbIsDir = dir.path() / "dbdir";
  // Three failure shapes: a file of non-database bytes, a data directory that is a plain file, and
  // a database path that is a directory.
  std::filesystem::create_directories(dbIsDir / "sessions.db");

  struct Case {
    std::filesystem::path dataDir;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {garbage, "open db: file is not a database"},
           {notDir, "open db: "},
           {dbIsDir, "open db: "},
       }) {
    auto r = Store::Open(c.dataDir);
    ASSERT_FALSE(r.ok()) << c.dataDir;
    // rfind(want, 0) == 0 is a prefix test, since the OS error text after "open db: " can differ
    // between systems.
    EXPECT_EQ(r.error().Message().rfind(c.want, 0), 0u) << r.error().Message();
  }
  // The damaged file is left as it was.
  std::ifstream in(garbage / "sessions.db");
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, std::string(8192, 'x'));
}

TEST(StoredTime, FixedFractionSortsAsText) {
  base::Time whole(std::chrono::seconds(1700000000));
  struct Case {
    base::Time t;
    std::string want;
  };
  // Nine fractional digits are always written; -1ns formats as the previous second with
  // .999999999, and parsing each string gives back the same time.
  for (const auto& c : std::vector<Case>{
           {whole, "2023-11-14T22:13:20.000000000Z"},
           {whole + 500ms, "2023-11-14T22:13:20.500000000Z"},
           {whole + 1ns, "2023-11-14T22:13:20.000000001Z"},
           {base::Time(-1ns), "1969-12-31T23:59:59.999999999Z"},
       }) {
    EXPECT_EQ(session::FormatStoredTime(c.t), c.want);
    EXPECT_EQ(base::ParseRFC3339(c.want), c.t);
  }
  // The variable-length form would put "...20Z" after "...20.5Z".
  EXPECT_LT(session::FormatStoredTime(whole), session::FormatStoredTime(whole + 500ms));
}

TEST_F(StoreTest, CreateListAndOrder) {
  struct Case {
    std::string title, stored;
  };
  // An empty title is stored as the default string, while a whitespace-only title is kept as given
  // at creation.
  std::vector<Case> cases{{"", "新会话"}, {"   ", "   "}, {" a'b\" ", " a'b\" "}};
  std::vector<std::string> ids;
  for (const auto& c : cases) {
    auto r = store_->CreateSession(c.title);
    ASSERT_TRUE(r.ok()) << Text(r);
    EXPECT_EQ(r->Title, c.stored);
    // 36 characters is the length of a hyphenated UUID.
    EXPECT_EQ(r->ID.size(), 36u);
    ids.push_back(r->ID);
  }
  auto list = store_->ListSessions();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 3u);
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(list->at(i).ID, ids[2 - i]);  // newest first
    EXPECT_EQ(list->at(i).Title, cases[2 - i].stored);
  }

  // The open-turn flag leaves the order alone; a title change or a message moves it to the top.
  ASSERT_FALSE(store_->SetOpenTurn(ids[0], true, "/w"));
  EXPECT_EQ(store_->OpenTurnWorkspace(ids[0]).value(), "/w");
  EXPECT_EQ(store_->ListSessions()->at(2).ID, ids[0]);
  auto open = store_->ListOpenTurnSessions();
  ASSERT_EQ(open->size(), 1u);
  EXPECT_EQ(open->at(0).ID, ids[0]);
  // The workspace argument is left out here, and clearing the flag empties the stored workspace as
  // well.
  ASSERT_FALSE(store_->SetOpenTurn(ids[0], false));
  EXPECT_TRUE(store_->ListOpenTurnSessions()->empty());
  EXPECT_EQ(store_->OpenTurnWorkspace(ids[0]).value(), "") << "cleared with the flag";
  EXPECT_EQ(Text(store_->SetOpenTurn("missing", true)), "session not found");
  EXPECT_EQ(Text(store_->OpenTurnWorkspace("missing")), "session not found");

  // SetTitle trims the new title and moves the session to the top of the list.
  ASSERT_FALSE(store_->SetTitle(ids[0], "  renamed  "));
  EXPECT_EQ(store_->ListSessions()->at(0).Title, "renamed");
  ASSERT_TRUE(store_->AppendMessage(ids[1], "", Msg("user", "x")).ok());
  EXPECT_EQ(store_->ListSessions()->at(0).ID, ids[1]);
}

TEST_F(StoreTest, TitleRules) {
  std::string id = newSession("chosen");
  struct SetCase {
    std::string id, title, wantErr;
  };
  // Session IDs are trimmed before the check, so a whitespace-only ID counts as missing, and a
  // blank title is rejected.
  for (const auto& c : std::vector<SetCase>{
           {"", "x", "session id required"},
           {" \t", "x", "session id required"},
           {id, " ", "title required"},
           {"missing", "x", "session not found"},
       }) {
    auto err = store_->SetTitle(c.id, c.title);
    EXPECT_EQ(Text(err), c.wantErr) << c.id << "/" << c.title;
  }

  struct DefaultCase {
    std::string created;
    bool replaced;
  };
  // Only a title that is empty, blank, or one of the two default strings after trimming gets
  // replaced; the session ID and new title are trimmed too.
  for (const auto& c : std::vector<DefaultCase>{
           {"", true},  // stored as the default title
           {"新会话", true},
           {" 未命名会话 ", true},
           {"  ", true},
           {"my plan", false},
       }) {
    std::string sid = newSession(c.created);
    ASSERT_FALSE(store_->SetTitleIfDefault(" " + sid + " ", "  from prompt "));
    std::string want = c.replaced ? "from prompt" : c.created;
    EXPECT_EQ(store_->ListSessions()->at(0).Title, want) << "[" << c.created << "]";
  }
  // Unlike SetTitle, a blank ID or title makes SetTitleIfDefault succeed without changing
  // anything, while an unknown ID still fails.
  EXPECT_FALSE(store_->SetTitleIfDefault("", "x"));
  EXPECT_FALSE(store_->SetTitleIfDefault(id, " "));
  EXPECT_EQ(Text(store_->SetTitleIfDefault("missing", "x")), "session not found");
}

TEST_F(StoreTest, DeleteCascadesToEntries) {
  std::string a = newSession("a"), b = newSession("b");
  appendAll(a, {Msg("user", "1"), Msg("assistant", "2")});
  appendAll(b, {Msg("user", "3")});
  EXPECT_EQ(rawCount("SELECT COUNT(*) FROM entries"), 3);

  // Delete trims the ID and removes that session's entries, leaving the other session's entries in
  // place.
  ASSERT_FALSE(store_->Delete(" " + a + " "));
  EXPECT_EQ(rawCount("SELECT COUNT(*) FROM entries WHERE session_id = ?", {a}), 0);
  EXPECT_EQ(rawCount("SELECT COUNT(*) FROM entries WHERE session_id = ?", {b}), 1);
  EXPECT_EQ(Text(store_->Delete(a)), "session not found");
  EXPECT_EQ(Text(store_->Delete("  ")), "session id required");

  ASSERT_FALSE(store_->ClearAll());
  EXPECT_EQ(rawCount("SELECT COUNT(*) FROM entries"), 0);
  EXPECT_TRUE(store_->ListSessions()->empty());
}

TEST_F(StoreTest, AppendRoundTripsAndGuardsTheLeaf) {
  std::string sid = newSession();
  auto user = Msg("user", "look at this");
  // Images, reasoning, tool calls, stop reason and usage must all survive the round trip, compared
  // whole below.
  user.Images = {{"image/png", "iVBORw0KGgo=", "", "high"}};
  auto assistant = Msg("assistant", "");
  assistant.ReasoningContent = "thinking";
  assistant.ToolCalls = {{"call-1", "read", R"({"path":"a.txt"})"}};
  assistant.StopReason = "tool_use";
  assistant.Usage = types::TokenUsage{10, 20, 0, 0, 5};
  auto tool = Msg("tool", "contents\x01 \xff");
  tool.ToolCallID = "call-1";
  auto ids = appendAll(sid, {user, assistant, tool});
  ASSERT_EQ(ids.size(), 3u);
  // The entry ID returned is the message's own ID when it has one.
  EXPECT_EQ(ids[0], user.ID);

  const std::string conflict =
      "append conflicts with concurrent message; reload the session and retry";
  struct Case {
    std::string session, parent, want;
  };
  // An empty parent after history exists, a stale parent, a missing session, and a quoted parent
  // that must be compared as a plain value.
  for (const auto& c : std::vector<Case>{
           {sid, "", conflict + ": parent required once a session has messages"},
           {sid, ids[1], conflict + " (leaf=" + ids[2] + " parent=" + ids[1] + ")"},
           {"missing", "", "session not found"},
           {sid, ids[2] + "' OR '1'='1",
            conflict + " (leaf=" + ids[2] + " parent=" + ids[2] + "' OR '1'='1)"},
       }) {
    auto r = store_->AppendMessage(c.session, c.parent, Msg("user", "stale"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.want);
    if (c.session == sid) {
      // Only the leaf mismatches carry ErrAppendConflict; the missing session reports a different
      // error.
      EXPECT_TRUE(base::Is(r.error(), session::ErrAppendConflict()));
    }
  }
  // A message ID that is taken already fails inside the transaction and changes nothing.
  auto dup = store_->AppendMessage(sid, ids[2], user);
  // The "insert entry: " prefix shows which step of the transaction failed.
  EXPECT_EQ(Text(dup), "insert entry: UNIQUE constraint failed: entries.id");
  EXPECT_EQ(rawCount("SELECT COUNT(*) FROM entries"), 3);

  auto got = store_->GetMessages(sid);
  ASSERT_TRUE(got.ok()) << Text(got);
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ(got->at(0), user);
  EXPECT_EQ(got->at(1), assistant);
  EXPECT_EQ(got->at(2).Content,
            "contents\x01 \xef\xbf\xbd");  // invalid UTF-8 stored replaced
  EXPECT_EQ(got->at(2).ToolCallID, "call-1");

  // Without an ID the entry gets a fresh one while the payload keeps the empty "id".
  auto anon = Msg("user", "anonymous");
  anon.ID.clear();
  auto r = store_->AppendMessage(sid, ids[2], anon);
  ASSERT_TRUE(r.ok()) << Text(r);
  // The generated entry ID is 36 characters long, and it becomes the leaf that the next append
  // must name as its parent.
  EXPECT_EQ(r->size(), 36u);
  got = store_->GetMessages(sid);
  ASSERT_EQ(got->size(), 4u);
  EXPECT_EQ(got->back().ID, "");
  EXPECT_EQ(got->back().Content, "anonymous");
  EXPECT_TRUE(store_->AppendMessage(sid, *r, Msg("user", "next")).ok());
}

// A trigger on the raw connection makes the leaf update fail after the entry insert, so the append
// has to roll back both steps.
TEST_F(StoreTest, FailedAppendChangesNothing) {
  std::string sid = newSession();
  auto first = appendAll(sid, {Msg("user", "kept")});
  // The entry insert succeeds and the leaf update after it fails: both must be undone.
  rawExec(
      "CREATE TRIGGER block_leaf BEFORE UPDATE OF leaf_id ON sessions "
      "BEGIN SELECT RAISE(ABORT, 'leaf locked'); END");
  auto r = store_->AppendMessage(sid, first[0], Msg("user", "lost"));
  EXPECT_EQ(Text(r), "update session: leaf locked");
  EXPECT_EQ(rawCount("SELECT COUNT(*) FROM entries"), 1);
  rawExec("DROP TRIGGER block_leaf");
  // The store is still usable and the chain still ends at the first message.
  ASSERT_TRUE(store_->AppendMessage(sid, first[0], Msg("user", "next")).ok());
  auto msgs = store_->GetMessages(sid);
  ASSERT_TRUE(msgs.ok());
  ASSERT_EQ(msgs->size(), 2u);
  EXPECT_EQ(msgs->at(1).Content, "next");
}

TEST_F(StoreTest, GetMessagesOnEmptyAndMissingSessions) {
  // A session with no entries returns an empty list, not an error.
  auto empty = store_->GetMessages(newSession());
  ASSERT_TRUE(empty.ok()) << Text(empty);
  EXPECT_TRUE(empty->empty());
  // An unknown ID, SQL-like text and the empty string all get the same wrapped not-found error.
  for (std::string id : {"missing", "' OR 1=1 --", ""}) {
    auto r = store_->GetMessages(id);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "get session: session not found");
  }
}

TEST_F(StoreTest, ValuesNeverBecomeSQL) {
  const std::string evil = "x'); DROP TABLE sessions; --";
  std::string sid = newSession(evil);
  ASSERT_FALSE(store_->SetTitle(sid, evil + " \"2\""));
  EXPECT_EQ(Text(store_->Delete("' OR '1'='1")), "session not found");
  EXPECT_EQ(Text(store_->SetOpenTurn("' OR '1'='1", true)), "session not found");
  auto m = Msg("user", evil);
  m.ID = "id'; DELETE FROM entries; --";
  // The quoted message ID is bound as a value and comes back unchanged as the entry ID.
  auto r = store_->AppendMessage(sid, "", m);
  ASSERT_TRUE(r.ok()) << Text(r);
  EXPECT_EQ(*r, m.ID);
  EXPECT_EQ(titles(), std::vector<std::string>{evil + " \"2\""});
  EXPECT_EQ(store_->GetMessages(sid)->at(0), m);
}

// Rows written behind the store's back: damaged chains and payloads must neither loop nor crash.
TEST_F(StoreTest, DamagedChains) {
  struct Entry {
    std::string id, parent, type, payload;
  };
  auto payload = [](const std::string& content) {
    // The payload has an empty id and a createdAt of "x"; the cases that expect success show
    // neither stops decoding.
    return R"({"id":"","role":"user","content":")" + content + R"(","createdAt":"x"})";
  };
  struct Case {
    std::string name;
    std::vector<Entry> entries;
    std::string leaf;
    std::vector<std::string> want;  // contents, root first
    std::string wantErr;
  };
  // From the cases: the walk stops at the first repeated entry, so the two-cycle from a gives B,
  // A; a missing parent ends the chain; entries not of type message are left out, but their parent
  // link is still followed; branches off the path are ignored; an unknown leaf gives an empty
  // list; a payload that is not a JSON object fails with "unmarshal message: ".
  for (const auto& c : std::vector<Case>{
           {"two-cycle",
            {{"a", "b", "message", payload("A")}, {"b", "a", "message", payload("B")}},
            "a",
            {"B", "A"},
            ""},
           {"self-loop", {{"a", "a", "message", payload("A")}}, "a", {"A"}, ""},
           {"cycle below the leaf",
            {{"c", "b", "message", payload("C")},
             {"b", "a", "message", payload("B")},
             {"a", "b", "message", payload("A")}},
            "c",
            {"A", "B", "C"},
            ""},
           {"missing parent ends the chain",
            {{"c", "b", "message", payload("C")}, {"b", "gone", "message", payload("B")}},
            "c",
            {"B", "C"},
            ""},
           {"branch and other kinds ignored",
            {{"a", "", "message", payload("A")},
             {"x", "a", "message", payload("X")},
             {"n", "a", "note", "not json at all"},
             {"b", "n", "message", payload("B")}},
            "b",
            {"A", "B"},
            ""},
           {"leaf not stored", {{"a", "", "message", payload("A")}}, "zzz", {}, ""},
           {"undecodable payload",
            {{"a", "", "message", payload("A")}, {"b", "a", "message", "{\"id\": tru"}},
            "b",
            {},
            "unmarshal message: "},
           {"payload not an object",
            {{"a", "", "message", "[1, 2]"}},
            "a",
            {},
            "unmarshal message: "},
       }) {
    std::string sid = newSession(c.name);
    for (const auto& e : c.entries) {
      // Entry IDs are global; keep each case's apart.
      std::string parent = e.parent.empty() ? "" : sid + e.parent;
      rawExec(
          "INSERT INTO entries (id, session_id, parent_id, type, payload, created_at) "
          "VALUES (?, ?, ?, ?, ?, 'garbage')",
          {sid + e.id, sid, parent.empty() ? sql::Value(nullptr) : sql::Value(parent), e.type,
           e.payload});
    }
    // The leaf gets the same session prefix as the entry IDs.
    rawExec("UPDATE sessions SET leaf_id = ? WHERE id = ?", {sid + c.leaf, sid});
    auto got = store_->GetMessages(sid);
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().Message().rfind(c.wantErr, 0), 0u) << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name << ": " << Text(got);
    std::vector<std::string> contents;
    for (const auto& m : *got) contents.push_back(m.Content);
    EXPECT_EQ(contents, c.want) << c.name;
  }
  // The summary skips what it cannot read; a bad time reads as the zero time.
  EXPECT_TRUE(store_->UsageSummary().ok());
  // Every updated_at is made unparseable; listing still succeeds and reads each as the zero time.
  rawExec("UPDATE sessions SET updated_at = 'not a time'");
  auto list = store_->ListSessions();
  ASSERT_TRUE(list.ok());
  for (const auto& s : *list) EXPECT_EQ(s.UpdatedAt, base::Time{});
}

TEST_F(StoreTest, UsageSummary) {
  auto empty = store_->UsageSummary();
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(nlohmann::ordered_json(*empty).dump(),
            R"({"totalInput":0,"totalOutput":0,"totalCacheRead":0,"totalCacheWrite":0,)"
            R"("totalReasoning":0,"requestCount":0,"sessions":[]})");

  std::string small = newSession("small"), older = newSession("older"), newer = newSession("newer");
  auto zero = Msg("assistant", "no tokens");
  zero.Usage = types::TokenUsage{};
  // Only the assistant messages with non-zero usage count as requests, one in small, and the
  // hand-written '{oops' entry is skipped.
  appendAll(small, {Msg("user", "q"), Assistant(1, 1), Msg("tool", "r"), zero,
                    Msg("assistant", "no usage")});
  appendAll(older, {Assistant(30, 10), Assistant(5, 5)});
  appendAll(newer, {Assistant(40, 10)});  // same input + output as "older", written later
  rawExec("UPDATE sessions SET title = '' WHERE id = ?", {newer});
  rawExec(
      "INSERT INTO entries (id, session_id, parent_id, type, payload, created_at) "
      "VALUES ('bad', ?, NULL, 'message', '{oops', 'x')",
      {small});

  auto sum = store_->UsageSummary();
  ASSERT_TRUE(sum.ok()) << Text(sum);
  // Input is 1 + 30 + 5 + 40 = 76 and output is 1 + 10 + 5 + 10 = 26, from four counted requests.
  EXPECT_EQ(sum->TotalInput, 76);
  EXPECT_EQ(sum->TotalOutput, 26);
  EXPECT_EQ(sum->TotalCacheRead, 4);
  EXPECT_EQ(sum->TotalCacheWrite, 8);
  EXPECT_EQ(sum->TotalReasoning, 12);
  EXPECT_EQ(sum->RequestCount, 4);
  ASSERT_EQ(sum->Sessions.size(), 3u);
  // Sessions come newest-updated first here; newer and older also tie at 50 on input plus output,
  // so the order cannot come from those totals alone.
  EXPECT_EQ(sum->Sessions[0].SessionID, newer);
  // The title emptied through the raw connection is reported as the default string.
  EXPECT_EQ(sum->Sessions[0].Title, "未命名会话");
  EXPECT_EQ(sum->Sessions[1].SessionID, older);
  EXPECT_EQ(sum->Sessions[1].Requests, 2);
  EXPECT_EQ(sum->Sessions[2].SessionID, small);
  EXPECT_EQ(sum->Sessions[2].Requests, 1);

  auto j = nlohmann::ordered_json(sum->Sessions[1]);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  // JSON keys come in this fixed order when serialized with ordered_json.
  EXPECT_EQ(keys, (std::vector<std::string>{"sessionId", "title", "input", "output", "cacheRead",
                                            "cacheWrite", "reasoning", "requests", "updatedAt"}));
  // older holds 30 + 5 input and two requests with cache write 2 each.
  EXPECT_EQ(j["input"], 35);
  EXPECT_EQ(j["cacheWrite"], 4);
  EXPECT_EQ(j["updatedAt"], base::FormatRFC3339(store_->ListSessions()->at(1).UpdatedAt));
}

TEST(SealUnpairedToolCalls, AddsOneResultPerUnansweredCall) {
  auto call = [](std::string id, std::string name) { return types::ToolCall{id, name, "{}"}; };
  auto a1 = Msg("assistant", "");
  // The call with an empty ID is never sealed, and "b" reappears in a2, yet it gets only one
  // result.
  a1.ToolCalls = {call("a", "read"), call("b", "say \"hi\""), call("", "ignored")};
  auto answer = Msg("tool", "ok");
  answer.ToolCallID = "a";
  auto a2 = Msg("assistant", "");
  a2.ToolCalls = {call("b", "again"), call("c", "bash")};
  std::vector<types::Message> in{Msg("user", "go"), a1, answer, a2};

  auto [all, added] = session::SealUnpairedToolCalls(in);
  ASSERT_EQ(added.size(), 2u);
  ASSERT_EQ(all.size(), in.size() + 2);
  EXPECT_TRUE(std::equal(in.begin(), in.end(), all.begin()));
  EXPECT_EQ(all[4], added[0]);
  EXPECT_EQ(all[5], added[1]);
  // Results are appended in order of the first unanswered call for each ID, after all existing
  // messages.
  EXPECT_EQ(added[0].ToolCallID, "b");
  EXPECT_EQ(added[1].ToolCallID, "c");
  EXPECT_EQ(added[0].Role, "tool");
  EXPECT_EQ(added[0].ID.size(), 36u);
  EXPECT_NE(added[0].ID, added[1].ID);
  // The content quotes the name from the first call with that ID, JSON-escaped, rather than the
  // later "again".
  EXPECT_EQ(added[0].Content,
            "tool call \"say \\\"hi\\\"\" interrupted before a result was recorded; do not assume "
            "side effects succeeded or failed — re-check workspace state before retrying");

  // Sealing an already sealed history adds nothing and returns it unchanged.
  auto [same, none] = session::SealUnpairedToolCalls(all);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(same, all);
}

TEST_F(StoreTest, ConcurrentWritersNeverForkTheChain) {
  std::string sid = newSession();
  // Four threads start from an empty leaf and race to append 25 messages each; a conflict reloads
  // the last message as the new leaf.
  constexpr int kThreads = 4, kEach = 25;
  std::atomic<int> appended{0}, conflicts{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      std::string leaf;
      for (int done = 0; done < kEach;) {
        auto r = store_->AppendMessage(sid, leaf, Msg("user", std::to_string(t)));
        if (r.ok()) {
          leaf = *r;
          done++;
          appended++;
          continue;
        }
        ASSERT_TRUE(base::Is(r.error(), session::ErrAppendConflict())) << r.error().Message();
        conflicts++;
        auto msgs = store_->GetMessages(sid);
        ASSERT_TRUE(msgs.ok());
        leaf = msgs->empty() ? "" : msgs->back().ID;
      }
    });
  }
  // A reader keeps listing and summarising throughout, so reads also run against concurrent
  // writes.
  std::thread reader([&] {
    while (!stop) {
      EXPECT_TRUE(store_->ListSessions().ok());
      EXPECT_TRUE(store_->UsageSummary().ok());
    }
  });
  for (auto& th : threads) th.join();
  stop = true;
  reader.join();

  auto msgs = store_->GetMessages(sid);
  ASSERT_TRUE(msgs.ok());
  // A chain that is exactly as long as the entry table means no two appends ever took the same
  // parent.
  EXPECT_EQ(msgs->size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(rawCount("SELECT COUNT(*) FROM entries"), kThreads * kEach);
  // At least one conflict must have happened, or the race was never exercised.
  EXPECT_GT(conflicts, 0);
}

TEST_F(StoreTest, EveryCallFailsAfterClose) {
  std::string sid = newSession();
  std::atomic<bool> closed{false};
  // Callers racing the close get either a result or the closed error, never a freed handle.
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; t++) {
    threads.emplace_back([&] {
      std::string leaf;
      while (!closed) {
        auto r = store_->AppendMessage(sid, leaf, Msg("user", "x"));
        if (r.ok()) {
          leaf = *r;
        } else if (!base::Is(r.error(), session::ErrAppendConflict())) {
          EXPECT_TRUE(base::Is(r.error(), sql::ErrClosed())) << r.error().Message();
        }
        (void)store_->GetMessages(sid);
      }
    });
  }
  // The pause gives the threads time to start calling before Close runs.
  std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(store_->Close());
  closed = true;
  for (auto& th : threads) th.join();

  auto closedErr = [](const base::Status& s) { return s && base::Is(*s, sql::ErrClosed()); };
  EXPECT_TRUE(closedErr(store_->CreateSession("x").status()));
  EXPECT_TRUE(closedErr(store_->ListSessions().status()));
  EXPECT_TRUE(closedErr(store_->ListOpenTurnSessions().status()));
  EXPECT_TRUE(closedErr(store_->SetOpenTurn(sid, true)));
  EXPECT_TRUE(closedErr(store_->SetTitle(sid, "x")));
  EXPECT_TRUE(closedErr(store_->SetTitleIfDefault(sid, "x")));
  EXPECT_TRUE(closedErr(store_->Delete(sid)));
  EXPECT_TRUE(closedErr(store_->ClearAll()));
  EXPECT_TRUE(closedErr(store_->AppendMessage(sid, "", Msg("user", "x")).status()));
  EXPECT_TRUE(closedErr(store_->GetMessages(sid).status()));
  EXPECT_TRUE(closedErr(store_->UsageSummary().status()));
  // The closed error is wrapped with the name of the operation that failed.
  EXPECT_EQ(Text(store_->CreateSession("x")), "create session: database is closed");
  EXPECT_FALSE(store_->Close());  // closing twice is harmless
}

}  // namespace
