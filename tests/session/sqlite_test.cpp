/*
 * Checks the session::sql connection wrapper against a throwaway database file. SetUp gives each
 * test a fresh connection and a one-table schema. The tests check that bound values are stored
 * exactly as given, that malformed or mismatched statements fail with sqlite's own messages, that
 * Tx rolls back unless Commit runs, and that a closed or never-opened Conn refuses every call with
 * ErrClosed. count() reads the row count through QueryRow so a test can see whether a write took
 * effect.
 */
#include "session/sqlite.h"

#include <gtest/gtest.h>

#include "session/temp_dir.h"

namespace {

namespace sql = session::sql;

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = sql::Conn::Open(dir_.path() / "t.db");
    ASSERT_TRUE(c.ok()) << c.error().Message();
    db_ = std::move(c).value();
    // Column v has no declared type, so typeof(v) reports whatever storage class the bound value
    // had.
    ASSERT_FALSE(db_.ExecScript("CREATE TABLE t (k TEXT PRIMARY KEY, v)"));
  }
  int64_t count() {
    // Starts at -1 so a query whose callback never ran shows up as a mismatch rather than as an
    // empty table.
    int64_t n = -1;
    EXPECT_TRUE(db_.QueryRow("SELECT COUNT(*) FROM t", {},
                             [&](const sql::Row& r) -> base::Status {
                               n = r.Int(0);
                               return std::nullopt;
                             })
                    .ok());
    return n;
  }
  TempDir dir_;
  sql::Conn db_;
};

TEST_F(SqliteTest, ValuesBindAsTheyAre) {
  struct Case {
    std::string key;
    sql::Value v;
    bool null;
    std::string text;
  };
  // The quote case shows text is bound rather than spliced into SQL, the nul case shows the length
  // comes from the string_view, and the empty case shows empty text is not turned into NULL.
  for (const auto& c : std::vector<Case>{
           {"null", nullptr, true, ""},
           {"int", int64_t{-42}, false, "-42"},
           {"empty text stays text", std::string_view(), false, ""},
           {"quote", std::string_view("'); DROP TABLE t; --"), false, "'); DROP TABLE t; --"},
           {"nul inside", std::string_view("a\0b", 3), false, std::string("a\0b", 3)},
       }) {
    ASSERT_TRUE(db_.Exec("INSERT INTO t (k, v) VALUES (?, ?)", {c.key, c.v}).ok()) << c.key;
    bool found = false;
    auto r = db_.QueryRow("SELECT v, typeof(v) FROM t WHERE k = ?", {c.key},
                          [&](const sql::Row& row) -> base::Status {
                            found = true;
                            EXPECT_EQ(row.IsNull(0), c.null) << c.key;
                            EXPECT_EQ(row.Text(0), c.text) << c.key;
                            return std::nullopt;
                          });
    // *r is true only when a row matched; the lookup below shows a miss as an ok result holding
    // false.
    ASSERT_TRUE(r.ok() && *r && found) << c.key;
  }
  auto miss = db_.QueryRow("SELECT v FROM t WHERE k = ?", {"none"},
                           [](const sql::Row&) -> base::Status { return std::nullopt; });
  ASSERT_TRUE(miss.ok());
  EXPECT_FALSE(*miss);
}

TEST_F(SqliteTest, MisuseIsAnError) {
  struct Case {
    std::string stmt, want;
  };
  for (const auto& c : std::vector<Case>{
           {"INSERT INTO t (k) VALUES (?)", "wrong number of parameters"},
           {"INSERT INTO t (k) VALUES ('a'); DELETE FROM t", "more than one statement"},
           {"SELEC 1", "near \"SELEC\": syntax error"},
       }) {
    auto r = db_.Exec(c.stmt);
    ASSERT_FALSE(r.ok()) << c.stmt;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // None of the rejected statements inserted anything, not even the first INSERT of the
  // two-statement string.
  EXPECT_EQ(count(), 0);
  // A row callback's error stops the query and comes back unchanged.
  ASSERT_TRUE(db_.Exec("INSERT INTO t (k) VALUES ('a'), ('b')").ok());
  int seen = 0;
  auto err = db_.Query("SELECT k FROM t", {}, [&](const sql::Row&) -> base::Status {
    seen++;
    return base::Error("stop");
  });
  EXPECT_EQ(err ? err->Message() : "", "stop");
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(count(), 2);  // the statement was reset and can run again
}

TEST_F(SqliteTest, TransactionsRollBackUnlessCommitted) {
  auto fail = [&]() -> base::Status {
    // Each TRY returns the error early, so Commit is never reached and tx's destructor has to undo
    // the first insert.
    TRY(sql::Tx tx, sql::Tx::Begin(db_));
    TRY(auto n, db_.Exec("INSERT INTO t (k) VALUES ('x')"));
    (void)n;
    TRY(auto m, db_.Exec("INSERT INTO t (k) VALUES ('x')"));  // duplicate key
    (void)m;
    return tx.Commit();
  };
  auto err = fail();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(), "UNIQUE constraint failed: t.k");
  EXPECT_FALSE(db_.InTransaction());
  EXPECT_EQ(count(), 0);

  {
    auto tx = sql::Tx::Begin(db_);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(db_.Exec("INSERT INTO t (k) VALUES ('y')").ok());
    // An empty Status means success, so ASSERT_FALSE checks that Commit worked.
    ASSERT_FALSE(tx->Commit());
  }
  EXPECT_EQ(count(), 1);
}

TEST_F(SqliteTest, ClosedConnectionRefusesEverything) {
  ASSERT_TRUE(db_.Exec("INSERT INTO t (k) VALUES ('a')").ok());  // leaves a cached statement
  ASSERT_FALSE(db_.Close());
  EXPECT_FALSE(db_.IsOpen());
  // A second Close on a closed connection still reports success.
  EXPECT_FALSE(db_.Close());
  // Default-constructed and never opened; it must fail with the same error as a closed connection.
  sql::Conn never;
  for (sql::Conn* c : {&db_, &never}) {
    auto r = c->Exec("INSERT INTO t (k) VALUES ('a')");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(base::Is(r.error(), sql::ErrClosed()));
    auto s = c->ExecScript("SELECT 1");
    EXPECT_TRUE(s && base::Is(*s, sql::ErrClosed()));
    EXPECT_FALSE(sql::Tx::Begin(*c).ok());
  }
}

}  // namespace
