#include "session/sqlite.h"

#include <sqlite3.h>

#include <climits>
#include <utility>

namespace session::sql {

const base::Error& ErrClosed() {
  static const base::Error e = base::Error::Sentinel("database is closed");
  return e;
}

bool Row::IsNull(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }

std::string_view Row::Text(int col) const {
  // sqlite3_column_text first, then _bytes: the documented order for a stable pointer.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
  if (!p) return {};
  return {p, static_cast<size_t>(sqlite3_column_bytes(s_, col))};
}

int64_t Row::Int(int col) const { return sqlite3_column_int64(s_, col); }

namespace {

// Puts a borrowed cached statement back in its pristine state, however the caller leaves.
class StmtUse {
 public:
  explicit StmtUse(sqlite3_stmt* s) : s_(s) {}
  StmtUse(const StmtUse&) = delete;
  StmtUse& operator=(const StmtUse&) = delete;
  ~StmtUse() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }

 private:
  sqlite3_stmt* s_;
};

}  // namespace

base::Result<Conn> Conn::Open(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  // NOMUTEX: the owner serialises every call itself, so sqlite's own lock would only cost time.
  int flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  int rc = sqlite3_open_v2(file.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return base::Error(msg);
  }
  // The file may come from anywhere (a restored backup, a damaged disk): refuse the schema tricks
  // that let a crafted file corrupt itself further.
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  return Conn(db);
}

base::Result<Conn> Conn::OpenInMemory() { return Open(":memory:"); }

base::Result<std::string> Conn::Image() const {
  if (!db_) return ErrClosed();
  sqlite3_int64 size = 0;
  unsigned char* bytes = sqlite3_serialize(db_, "main", &size, 0);
  if (!bytes) return base::Error("serialize database: out of memory");
  std::string out(reinterpret_cast<const char*>(bytes), static_cast<size_t>(size));
  sqlite3_free(bytes);
  return out;
}

Conn::Conn(Conn&& o) noexcept : db_(std::exchange(o.db_, nullptr)), cache_(std::move(o.cache_)) {
  o.cache_.clear();
}

Conn& Conn::operator=(Conn&& o) noexcept {
  if (this != &o) {
    Close();
    db_ = std::exchange(o.db_, nullptr);
    cache_ = std::move(o.cache_);
    o.cache_.clear();
  }
  return *this;
}

Conn::~Conn() { Close(); }

void Conn::finalizeAll() {
  for (auto& [sql, s] : cache_) sqlite3_finalize(s);
  cache_.clear();
}

base::Status Conn::Close() {
  if (!db_) return std::nullopt;
  finalizeAll();
  // Every statement is finalised above, so close_v2 releases the handle at once.
  int rc = sqlite3_close_v2(db_);
  db_ = nullptr;
  if (rc != SQLITE_OK) return base::Error(sqlite3_errstr(rc));
  return std::nullopt;
}

base::Error Conn::lastError() const { return base::Error(sqlite3_errmsg(db_)); }

base::Result<sqlite3_stmt*> Conn::prepare(std::string_view sql) {
  if (!db_) return ErrClosed();
  if (auto it = cache_.find(sql); it != cache_.end()) return it->second;
  if (sql.size() > static_cast<size_t>(INT_MAX)) return base::Error("statement too long");
  sqlite3_stmt* s = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &s, &tail);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(s);
    return lastError();
  }
  if (!s) return base::Error("empty statement");
  // One statement per call: anything after it would be silently ignored.
  for (; tail && *tail; ++tail) {
    if (*tail != ' ' && *tail != '\n' && *tail != '\t' && *tail != '\r' && *tail != ';') {
      sqlite3_finalize(s);
      return base::Error("more than one statement");
    }
  }
  cache_.emplace(std::string(sql), s);
  return s;
}

base::Status Conn::bindAll(sqlite3_stmt* s, std::initializer_list<Value> args) {
  if (static_cast<int>(args.size()) != sqlite3_bind_parameter_count(s)) {
    return base::Error("wrong number of parameters");
  }
  int i = 1;
  for (const Value& v : args) {
    int rc = SQLITE_OK;
    if (const auto* n = std::get_if<int64_t>(&v)) {
      rc = sqlite3_bind_int64(s, i, *n);
    } else if (const auto* t = std::get_if<std::string_view>(&v)) {
      // A null data pointer would bind NULL: an empty text must stay an empty text.
      rc = sqlite3_bind_text64(s, i, t->data() ? t->data() : "", t->size(), SQLITE_TRANSIENT,
                               SQLITE_UTF8);
    } else {
      rc = sqlite3_bind_null(s, i);
    }
    if (rc != SQLITE_OK) return lastError();
    i++;
  }
  return std::nullopt;
}

base::Status Conn::ExecScript(const std::string& script) {
  if (!db_) return ErrClosed();
  char* err = nullptr;
  int rc = sqlite3_exec(db_, script.c_str(), nullptr, nullptr, &err);
  if (rc == SQLITE_OK) return std::nullopt;
  base::Error e(err ? err : sqlite3_errstr(rc));
  sqlite3_free(err);
  return e;
}

base::Result<int64_t> Conn::Exec(std::string_view sql, std::initializer_list<Value> args) {
  TRY(sqlite3_stmt * s, prepare(sql));
  StmtUse use(s);
  TRY_VOID(bindAll(s, args));
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return lastError();
  return static_cast<int64_t>(sqlite3_changes64(db_));
}

base::Status Conn::Query(std::string_view sql, std::initializer_list<Value> args,
                         const RowFn& onRow) {
  TRY(sqlite3_stmt * s, prepare(sql));
  StmtUse use(s);
  TRY_VOID(bindAll(s, args));
  Row row(s);
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    TRY_VOID(onRow(row));
  }
  if (rc != SQLITE_DONE) return lastError();
  return std::nullopt;
}

base::Result<bool> Conn::QueryRow(std::string_view sql, std::initializer_list<Value> args,
                                  const RowFn& onRow) {
  TRY(sqlite3_stmt * s, prepare(sql));
  StmtUse use(s);
  TRY_VOID(bindAll(s, args));
  int rc = sqlite3_step(s);
  if (rc == SQLITE_DONE) return false;
  if (rc != SQLITE_ROW) return lastError();
  TRY_VOID(onRow(Row(s)));
  return true;
}

bool Conn::InTransaction() const { return db_ && !sqlite3_get_autocommit(db_); }

base::Result<Tx> Tx::Begin(Conn& c) {
  // IMMEDIATE takes the write lock now: a reader upgrading later could fail with SQLITE_BUSY
  // without the busy wait ever applying.
  TRY(auto n, c.Exec("BEGIN IMMEDIATE"));
  (void)n;
  return Tx(&c);
}

Tx::~Tx() { rollback(); }

void Tx::rollback() {
  if (!c_) return;
  Conn* c = std::exchange(c_, nullptr);
  // Some failures (a full disk, an interrupted commit) already ended the transaction.
  if (c->InTransaction()) (void)c->Exec("ROLLBACK");
}

base::Status Tx::Commit() {
  if (!c_) return base::Error("transaction already finished");
  auto r = c_->Exec("COMMIT");
  if (!r.ok()) {
    rollback();
    return r.error();
  }
  c_ = nullptr;
  return std::nullopt;
}

}  // namespace session::sql
