// A small RAII layer over the sqlite3 C API: one connection, cached prepared statements, bound
// parameters only, and transactions that roll back unless committed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace session::sql {

// Every call on a closed (or never opened) connection fails with this.
const base::Error& ErrClosed();

// A bound parameter: NULL, an integer or text. SQL text never carries values.
using Value = std::variant<std::nullptr_t, int64_t, std::string_view>;

// One result row; valid only inside the row callback that receives it.
class Row {
 public:
  bool IsNull(int col) const;
  std::string_view Text(int col) const;  // "" for NULL
  int64_t Int(int col) const;

 private:
  friend class Conn;
  explicit Row(sqlite3_stmt* s) : s_(s) {}
  sqlite3_stmt* s_;
};

using RowFn = std::function<base::Status(const Row&)>;

class Conn {
 public:
  // Opens (creating when missing) the database file for reading and writing. The caller serialises
  // all use of one Conn; sqlite's own per-connection mutex is left out.
  static base::Result<Conn> Open(const std::filesystem::path& file);
  // A private database in memory, to build a file's contents before any of it is written.
  static base::Result<Conn> OpenInMemory();

  Conn() = default;
  Conn(Conn&& o) noexcept;
  Conn& operator=(Conn&& o) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  bool IsOpen() const { return db_ != nullptr; }
  // Finalises every statement and closes the handle; a second Close does nothing.
  base::Status Close();

  // Runs a parameterless script of one or more statements (schema, pragmas).
  base::Status ExecScript(const std::string& script);
  // Runs one statement with bound parameters and returns the number of rows it changed.
  base::Result<int64_t> Exec(std::string_view sql, std::initializer_list<Value> args = {});
  // Runs a query, handing each row to onRow; an error from onRow stops and is returned as is. onRow
  // must not run the same SQL text again: the cached statement is busy until it returns.
  base::Status Query(std::string_view sql, std::initializer_list<Value> args, const RowFn& onRow);
  // Runs a query for at most one row: false when there was none.
  base::Result<bool> QueryRow(std::string_view sql, std::initializer_list<Value> args,
                              const RowFn& onRow);

  // True while a transaction is open on this connection.
  bool InTransaction() const;

  // The bytes of the main database file as they stand.
  base::Result<std::string> Image() const;

 private:
  explicit Conn(sqlite3* db) : db_(db) {}
  base::Error lastError() const;
  base::Result<sqlite3_stmt*> prepare(std::string_view sql);
  base::Status bindAll(sqlite3_stmt* s, std::initializer_list<Value> args);
  void finalizeAll();

  sqlite3* db_ = nullptr;
  // Prepared once per SQL text and reused: the same handful of statements run all the time.
  std::map<std::string, sqlite3_stmt*, std::less<>> cache_;
};

// BEGIN IMMEDIATE ... COMMIT. Destroying a transaction that was not committed rolls it back, so
// every early return on an error leaves the database as it was.
class Tx {
 public:
  static base::Result<Tx> Begin(Conn& c);
  Tx(Tx&& o) noexcept : c_(o.c_) { o.c_ = nullptr; }
  Tx& operator=(Tx&&) = delete;
  Tx(const Tx&) = delete;
  ~Tx();

  base::Status Commit();

 private:
  explicit Tx(Conn* c) : c_(c) {}
  void rollback();
  Conn* c_;
};

}  // namespace session::sql
