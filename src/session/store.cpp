#include "session/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <type_traits>
#include <unordered_map>

#include "base/ids.h"
#include "base/json.h"
#include "base/text.h"

namespace session {

namespace fs = std::filesystem;
using base::Error;
using base::Result;
using base::Status;

const Error& ErrSessionNotFound() {
  static const Error e = Error::Sentinel("session not found");
  return e;
}
const Error& ErrSessionIDRequired() {
  static const Error e = Error::Sentinel("session id required");
  return e;
}
const Error& ErrTitleRequired() {
  static const Error e = Error::Sentinel("title required");
  return e;
}
const Error& ErrAppendConflict() {
  static const Error e =
      Error::Sentinel("append conflicts with concurrent message; reload the session and retry");
  return e;
}

namespace {

constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS sessions (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL DEFAULT '',
  leaf_id TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS entries (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  parent_id TEXT,
  type TEXT NOT NULL,
  payload TEXT NOT NULL,
  created_at TEXT NOT NULL,
  FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_entries_session ON entries(session_id);
)";

constexpr const char* kAddOpenTurn =
    "ALTER TABLE sessions ADD COLUMN open_turn INTEGER NOT NULL DEFAULT 0";

// The folder an open turn works in: a turn cut off by a crash is repaired there, not in whatever
// folder the next start happens to open.
constexpr const char* kAddOpenTurnWorkspace =
    "ALTER TABLE sessions ADD COLUMN open_turn_workspace TEXT NOT NULL DEFAULT ''";

bool duplicateColumn(const Error& err) {
  return base::ToLowerASCII(err.Message()).find("duplicate column") != std::string::npos;
}

constexpr const char* kUsageQuery =
    "SELECT e.session_id, COALESCE(sess.title, ''), sess.updated_at, e.payload\n"
    "FROM entries e\n"
    "LEFT JOIN sessions sess ON sess.id = e.session_id\n"
    "WHERE e.type = 'message'";

Error sysError(const std::string& what) { return Error(what + ": " + std::strerror(errno)); }

// The folder is private to its user (0700 when we create it).
Status makeDir(const fs::path& dir) {
  std::error_code ec;
  if (fs::exists(dir, ec)) return std::nullopt;
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return sysError("mkdir " + dir.string());
  return std::nullopt;
}

// The database file is 0600 before sqlite ever writes to it; the write-ahead log and
// shared-memory files take the database file's mode.
Status prepareFile(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return sysError("open " + file.string());
  struct stat st {};
  Status err;
  if (::fstat(fd, &st) != 0) {
    err = sysError("stat " + file.string());
  } else if (!S_ISREG(st.st_mode)) {
    err = Error(file.string() + " is not a regular file");
  } else if ((st.st_mode & 0777) != 0600 && ::fchmod(fd, 0600) != 0) {
    err = sysError("chmod " + file.string());
  }
  ::close(fd);
  return err;
}

// Brings a database, new or from an older version, to the current schema.
Status applySchema(sql::Conn& db) {
  TRY_VOID(db.ExecScript(kSchema));
  if (auto r = db.Exec(kAddOpenTurn); !r.ok() && !duplicateColumn(r.error())) {
    return base::Wrap("add open_turn", r.error());
  }
  if (auto r = db.Exec(kAddOpenTurnWorkspace); !r.ok() && !duplicateColumn(r.error())) {
    return base::Wrap("add open_turn_workspace", r.error());
  }
  return std::nullopt;
}

Status syncDir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return sysError("open " + dir.string());
  Status err;
  if (::fsync(fd) != 0) err = sysError("sync " + dir.string());
  ::close(fd);
  return err;
}

Status writeAllAndSync(int fd, std::string_view data, const fs::path& shown) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? sysError("write " + shown.string()) : Error("write: no progress");
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::fdatasync(fd) != 0) return sysError("sync " + shown.string());
  return std::nullopt;
}

// A database that does not exist yet is built in memory and put in place whole: one write, one
// sync, a link and a sync of the folder. Made in place, sqlite syncs its rollback journal, the
// folder and the write-ahead log around the switch to WAL and around every schema statement, and
// deletes two journals whose blocks a file system mounted with discard then trims before unlink
// returns: a first start spent most of its time there. A crash at any point leaves either no
// database (and a temporary file, removed at the next start) or the whole one.
// Returns false when there was a file already (made meanwhile by another process, or left empty
// by a crash), which the ordinary open then takes as it is.
Result<bool> createWhole(const fs::path& dir, const fs::path& file) {
  struct stat st {};
  // Anything but a plain absence (a folder in the way, no permission) is for the ordinary open
  // to report.
  if (::lstat(file.c_str(), &st) == 0 || errno != ENOENT) return false;

  TRY(sql::Conn mem, sql::Conn::OpenInMemory());
  TRY_VOID(applySchema(mem));
  TRY(std::string image, mem.Image());
  // The header keeps the journal mode: format versions 2 at bytes 18 and 19 open the file in
  // write-ahead-log mode, as "PRAGMA journal_mode = WAL" would have left it.
  if (image.size() < 100) return Error("serialize database: short header");
  image[18] = image[19] = 2;

  std::string tmp = (dir / "sessions-XXXXXX.tmp.db").string();
  int fd = ::mkostemps(tmp.data(), 7, O_CLOEXEC);  // 0600
  if (fd < 0) return sysError("create " + tmp);
  Status err = writeAllAndSync(fd, image, tmp);
  ::close(fd);
  if (err) {
    ::unlink(tmp.c_str());
    return *err;
  }
  // Journals of a database that is gone would be replayed onto the new one; sqlite itself
  // deletes them when it finds the database empty.
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    ::unlink((file.string() + suffix).c_str());
  }
  // link, unlike rename, never replaces a database another process made meanwhile.
  bool linked = ::link(tmp.c_str(), file.c_str()) == 0;
  int linkErr = errno;
  ::unlink(tmp.c_str());
  if (!linked) {
    if (linkErr == EEXIST || linkErr == EPERM || linkErr == ENOTSUP || linkErr == EXDEV) {
      return false;  // someone else's database, or no hard links here: opened as it is
    }
    errno = linkErr;
    return sysError("link " + file.string());
  }
  TRY_VOID(syncDir(dir));
  return true;
}

// Settings every connection runs with. synchronous=FULL is sqlite's default; it is set anyway so
// that a build with another default cannot weaken what a committed append promises.
Status configure(sql::Conn& db) {
  TRY_VOID(db.ExecScript("PRAGMA busy_timeout = 5000"));
  std::string mode;
  auto r = db.QueryRow("PRAGMA journal_mode = WAL", {}, [&](const sql::Row& row) -> Status {
    mode = base::ToLowerASCII(row.Text(0));
    return std::nullopt;
  });
  if (!r.ok()) return r.error();
  if (mode != "wal") return Error("journal mode " + mode + " instead of wal");
  TRY_VOID(db.ExecScript("PRAGMA foreign_keys = ON; PRAGMA synchronous = FULL"));
  return std::nullopt;
}

// A stored payload must be a JSON object (null reads as an empty message); fields of the wrong type
// are skipped by the lenient reader.
Result<types::Message> decodeMessage(std::string_view text) {
  TRY(base::Json j, base::ParseJson(text));
  if (!j.is_object() && !j.is_null()) {
    return Error(std::string("cannot decode a JSON ") + j.type_name() + " as a message");
  }
  types::Message m;
  types::from_json(j, m);
  return m;
}

base::Time parseTime(std::string_view s) { return base::ParseRFC3339(s).value_or(base::Time{}); }

bool isDefaultTitle(const std::string& t) {
  return t.empty() || t == kDefaultTitle || t == kUntitledTitle;
}

// Runs one store operation: no exception leaves the store.
template <class F>
auto guarded(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

}  // namespace

std::string FormatStoredTime(base::Time t) {
  auto ns = t.time_since_epoch().count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  std::string out = base::FormatRFC3339(base::Time(std::chrono::seconds(secs)));
  out.pop_back();  // the "Z"
  char buf[16];
  std::snprintf(buf, sizeof buf, ".%09lldZ", static_cast<long long>(frac));
  return out + buf;
}

Result<std::unique_ptr<Store>> Store::Open(const fs::path& dataDir) {
  return guarded([&]() -> Result<std::unique_ptr<Store>> {
    fs::path file = dataDir / "sessions.db";
    if (auto err = makeDir(dataDir)) return base::Wrap("open db", *err);
    auto created = createWhole(dataDir, file);
    if (!created.ok()) return base::Wrap("open db", created.error());
    if (auto err = prepareFile(file)) return base::Wrap("open db", *err);
    auto conn = sql::Conn::Open(file);
    if (!conn.ok()) return base::Wrap("open db", conn.error());
    sql::Conn db = std::move(conn).value();
    if (auto err = configure(db)) return base::Wrap("open db", *err);
    if (!*created) {
      TRY_VOID(applySchema(db));
    }
    return std::unique_ptr<Store>(new Store(std::move(db)));
  });
}

Store::~Store() { Close(); }

Status Store::Close() {
  std::lock_guard lock(mu_);
  return db_.Close();
}

Result<types::SessionInfo> Store::CreateSession(std::string_view title) {
  return guarded([&]() -> Result<types::SessionInfo> {
    std::lock_guard lock(mu_);
    types::SessionInfo info{base::NewUUID(), title.empty() ? kDefaultTitle : std::string(title),
                            base::Now()};
    std::string at = FormatStoredTime(info.UpdatedAt);
    auto r =
        db_.Exec("INSERT INTO sessions (id, title, created_at, updated_at) VALUES (?, ?, ?, ?)",
                 {info.ID, info.Title, at, at});
    if (!r.ok()) return base::Wrap("create session", r.error());
    return info;
  });
}

Result<std::vector<types::SessionInfo>> Store::listLocked(std::string_view query,
                                                          std::string_view failure) {
  std::vector<types::SessionInfo> out;
  auto err = db_.Query(query, {}, [&](const sql::Row& row) -> Status {
    out.push_back({std::string(row.Text(0)), std::string(row.Text(1)), parseTime(row.Text(2))});
    return std::nullopt;
  });
  if (err) return base::Wrap(failure, *err);
  return out;
}

Result<std::vector<types::SessionInfo>> Store::ListSessions() {
  return guarded([&]() -> Result<std::vector<types::SessionInfo>> {
    std::lock_guard lock(mu_);
    return listLocked("SELECT id, title, updated_at FROM sessions ORDER BY updated_at DESC",
                      "list sessions");
  });
}

Result<std::vector<types::SessionInfo>> Store::ListOpenTurnSessions() {
  return guarded([&]() -> Result<std::vector<types::SessionInfo>> {
    std::lock_guard lock(mu_);
    return listLocked(
        "SELECT id, title, updated_at FROM sessions WHERE open_turn = 1 ORDER BY updated_at DESC",
        "list open turns");
  });
}

Status Store::SetOpenTurn(std::string_view sessionID, bool open, std::string_view workspace) {
  return guarded([&]() -> Status {
    std::lock_guard lock(mu_);
    auto r = db_.Exec("UPDATE sessions SET open_turn = ?, open_turn_workspace = ? WHERE id = ?",
                      {int64_t{open ? 1 : 0}, open ? workspace : std::string_view(), sessionID});
    if (!r.ok()) return base::Wrap("set open_turn", r.error());
    if (*r == 0) return ErrSessionNotFound();
    return std::nullopt;
  });
}

Result<std::string> Store::OpenTurnWorkspace(std::string_view sessionID) {
  return guarded([&]() -> Result<std::string> {
    std::lock_guard lock(mu_);
    std::string out;
    auto r = db_.QueryRow("SELECT open_turn_workspace FROM sessions WHERE id = ?", {sessionID},
                          [&](const sql::Row& row) -> Status {
                            out = std::string(row.Text(0));
                            return std::nullopt;
                          });
    if (!r.ok()) return base::Wrap("get open_turn_workspace", r.error());
    if (!*r) return ErrSessionNotFound();
    return out;
  });
}

Status Store::setTitleLocked(const std::string& sessionID, const std::string& title) {
  std::string now = FormatStoredTime(base::Now());
  auto r = db_.Exec("UPDATE sessions SET title = ?, updated_at = ? WHERE id = ?",
                    {title, now, sessionID});
  if (!r.ok()) return base::Wrap("set title", r.error());
  if (*r == 0) return ErrSessionNotFound();
  return std::nullopt;
}

Status Store::SetTitle(std::string_view sessionID, std::string_view title) {
  return guarded([&]() -> Status {
    std::string id = base::TrimSpace(sessionID);
    std::string t = base::TrimSpace(title);
    if (id.empty()) return ErrSessionIDRequired();
    if (t.empty()) return ErrTitleRequired();
    std::lock_guard lock(mu_);
    return setTitleLocked(id, t);
  });
}

Status Store::SetTitleIfDefault(std::string_view sessionID, std::string_view title) {
  return guarded([&]() -> Status {
    std::string id = base::TrimSpace(sessionID);
    std::string t = base::TrimSpace(title);
    if (id.empty() || t.empty()) return std::nullopt;
    // One lock over the read and the write: a title the user sets in between is never lost.
    std::lock_guard lock(mu_);
    std::string current;
    auto r = db_.QueryRow("SELECT title FROM sessions WHERE id = ?", {id},
                          [&](const sql::Row& row) -> Status {
                            current = base::TrimSpace(row.Text(0));
                            return std::nullopt;
                          });
    if (!r.ok()) return base::Wrap("get title", r.error());
    if (!*r) return ErrSessionNotFound();
    if (!isDefaultTitle(current)) return std::nullopt;
    return setTitleLocked(id, t);
  });
}

Status Store::Delete(std::string_view sessionID) {
  return guarded([&]() -> Status {
    std::string id = base::TrimSpace(sessionID);
    if (id.empty()) return ErrSessionIDRequired();
    std::lock_guard lock(mu_);
    auto r = db_.Exec("DELETE FROM sessions WHERE id = ?", {id});
    if (!r.ok()) return base::Wrap("delete session", r.error());
    if (*r == 0) return ErrSessionNotFound();
    return std::nullopt;
  });
}

Status Store::ClearAll() {
  return guarded([&]() -> Status {
    std::lock_guard lock(mu_);
    auto r = db_.Exec("DELETE FROM sessions");
    if (!r.ok()) return base::Wrap("clear sessions", r.error());
    return std::nullopt;
  });
}

Result<std::string> Store::AppendMessage(std::string_view sessionID, std::string_view parentID,
                                         const types::Message& msg) {
  return guarded([&]() -> Result<std::string> {
    std::string entryID = msg.ID.empty() ? base::NewUUID() : msg.ID;
    // Encoded before the lock: it is the costly part and needs no database.
    std::string payload;
    try {
      payload = types::ToJSONText(msg);
    } catch (const std::exception& e) {
      return base::Wrap("marshal message", Error(e.what()));
    }

    std::lock_guard lock(mu_);
    // Taken under the lock so that updated_at follows the order of the writes.
    std::string now = FormatStoredTime(base::Now());
    TRY(sql::Tx tx, sql::Tx::Begin(db_));

    std::optional<std::string> leaf;
    auto found = db_.QueryRow("SELECT leaf_id FROM sessions WHERE id = ?", {sessionID},
                              [&](const sql::Row& row) -> Status {
                                if (!row.IsNull(0)) leaf = std::string(row.Text(0));
                                return std::nullopt;
                              });
    if (!found.ok()) return base::Wrap("get session", found.error());
    if (!*found) return ErrSessionNotFound();

    if (leaf && !leaf->empty()) {
      const Error& conflict = ErrAppendConflict();
      if (parentID.empty()) {
        return base::WrapText(conflict.Message() + ": parent required once a session has messages",
                              conflict);
      }
      if (parentID != *leaf) {
        return base::WrapText(
            conflict.Message() + " (leaf=" + *leaf + " parent=" + std::string(parentID) + ")",
            conflict);
      }
    }

    sql::Value parent = parentID.empty() ? sql::Value(nullptr) : sql::Value(parentID);
    auto ins = db_.Exec(
        "INSERT INTO entries (id, session_id, parent_id, type, payload, created_at) "
        "VALUES (?, ?, ?, 'message', ?, ?)",
        {entryID, sessionID, parent, payload, now});
    if (!ins.ok()) return base::Wrap("insert entry", ins.error());

    auto upd = db_.Exec("UPDATE sessions SET leaf_id = ?, updated_at = ? WHERE id = ?",
                        {entryID, now, sessionID});
    if (!upd.ok()) return base::Wrap("update session", upd.error());

    TRY_VOID(tx.Commit());
    return entryID;
  });
}

Result<std::vector<types::Message>> Store::GetMessages(std::string_view sessionID) {
  return guarded([&]() -> Result<std::vector<types::Message>> {
    std::lock_guard lock(mu_);
    std::optional<std::string> leaf;
    auto found = db_.QueryRow("SELECT leaf_id FROM sessions WHERE id = ?", {sessionID},
                              [&](const sql::Row& row) -> Status {
                                if (!row.IsNull(0)) leaf = std::string(row.Text(0));
                                return std::nullopt;
                              });
    if (!found.ok()) return base::Wrap("get session", found.error());
    if (!*found) return base::Wrap("get session", ErrSessionNotFound());
    if (!leaf || leaf->empty()) return std::vector<types::Message>{};

    struct Node {
      types::SessionEntry entry;
      bool onPath = false;
    };
    std::unordered_map<std::string, Node> byID;
    TRY_VOID(db_.Query(
        "SELECT id, parent_id, type, payload, created_at FROM entries WHERE session_id = ?",
        {sessionID}, [&](const sql::Row& row) -> Status {
          std::string id(row.Text(0));
          byID[id].entry =
              types::SessionEntry{id, std::string(row.Text(1)), std::string(row.Text(2)),
                                  std::string(row.Text(3)), parseTime(row.Text(4))};
          return std::nullopt;
        }));

    // Walk from the leaf to the root. Appends cannot make a cycle, but a damaged or hand-edited
    // file can: an entry met a second time ends the walk.
    std::vector<const types::SessionEntry*> path;
    for (auto it = byID.find(*leaf); it != byID.end() && !it->second.onPath;) {
      it->second.onPath = true;
      path.push_back(&it->second.entry);
      const std::string& parent = it->second.entry.ParentID;
      if (parent.empty()) break;
      it = byID.find(parent);
    }

    std::vector<types::Message> out;
    out.reserve(path.size());
    for (auto p = path.rbegin(); p != path.rend(); ++p) {
      if ((*p)->Type != "message") continue;
      auto msg = decodeMessage((*p)->Payload);
      if (!msg.ok()) return base::Wrap("unmarshal message", msg.error());
      out.push_back(std::move(msg).value());
    }
    return out;
  });
}

Result<types::UsageSummary> Store::UsageSummary() {
  return guarded([&]() -> Result<types::UsageSummary> {
    types::UsageSummary sum;
    std::unordered_map<std::string, size_t> index;
    {
      std::lock_guard lock(mu_);
      auto err = db_.Query(kUsageQuery, {}, [&](const sql::Row& row) -> Status {
        auto msg = decodeMessage(row.Text(3));
        if (!msg.ok() || msg->Role != types::kRoleAssistant || !msg->Usage || msg->Usage->Empty()) {
          return std::nullopt;
        }
        std::string id(row.Text(0));
        auto [it, isNew] = index.try_emplace(id, sum.Sessions.size());
        if (isNew) {
          types::SessionUsage s;
          s.SessionID = id;
          s.Title = std::string(row.Text(1));
          s.UpdatedAt = parseTime(row.Text(2));
          sum.Sessions.push_back(std::move(s));
        }
        types::SessionUsage& s = sum.Sessions[it->second];
        const types::TokenUsage& u = *msg->Usage;
        s.Input += u.Input;
        s.Output += u.Output;
        s.CacheRead += u.CacheRead;
        s.CacheWrite += u.CacheWrite;
        s.Reasoning += u.Reasoning;
        s.Requests++;
        sum.TotalInput += u.Input;
        sum.TotalOutput += u.Output;
        sum.TotalCacheRead += u.CacheRead;
        sum.TotalCacheWrite += u.CacheWrite;
        sum.TotalReasoning += u.Reasoning;
        sum.RequestCount++;
        return std::nullopt;
      });
      if (err) return base::Wrap("query usage", *err);
    }
    for (auto& s : sum.Sessions) {
      if (s.Title.empty()) s.Title = kUntitledTitle;
    }
    std::stable_sort(sum.Sessions.begin(), sum.Sessions.end(),
                     [](const types::SessionUsage& a, const types::SessionUsage& b) {
                       int64_t ta = a.Input + a.Output, tb = b.Input + b.Output;
                       if (ta != tb) return ta > tb;
                       return a.UpdatedAt > b.UpdatedAt;
                     });
    return sum;
  });
}

types::Message InterruptedToolResult(std::string_view toolName, std::string_view toolCallID) {
  types::Message m;
  m.ID = base::NewUUID();
  m.Role = types::kRoleTool;
  m.ToolCallID = std::string(toolCallID);
  m.CreatedAt = base::Now();
  m.Content = "tool call " + base::Quote(toolName) +
              " interrupted before a result was recorded; do not assume side effects succeeded or "
              "failed — re-check workspace state before retrying";
  return m;
}

std::pair<std::vector<types::Message>, std::vector<types::Message>> SealUnpairedToolCalls(
    const std::vector<types::Message>& msgs) {
  std::vector<types::Message> all = msgs;
  std::vector<types::Message> added;
  std::unordered_map<std::string, bool> answered;
  for (const auto& m : msgs) {
    if (m.Role == types::kRoleTool && !m.ToolCallID.empty()) answered[m.ToolCallID] = true;
  }
  std::vector<const types::ToolCall*> unpaired;
  for (const auto& m : msgs) {
    if (m.Role != types::kRoleAssistant) continue;
    for (const auto& call : m.ToolCalls) {
      if (call.ID.empty() || answered[call.ID]) continue;
      answered[call.ID] = true;  // a call ID repeated in a later message is sealed once
      unpaired.push_back(&call);
    }
  }
  for (const auto* call : unpaired) {
    types::Message m = InterruptedToolResult(call->Name, call->ID);
    all.push_back(m);
    added.push_back(std::move(m));
  }
  return {std::move(all), std::move(added)};
}

}  // namespace session
