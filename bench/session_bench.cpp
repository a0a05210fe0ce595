// Session store cost against plain SQLite on the same rows, in the same run and on the same disk.
//
//   session_bench [DIR]     (DIR: where the database files go; default: a fresh temp folder)
//
// Appends: Store::AppendMessage (JSON encoding, BEGIN IMMEDIATE, leaf check, insert, leaf update,
// COMMIT) against one prepared INSERT per row in autocommit mode, both with WAL and
// synchronous=FULL, so each side pays one durable commit per message. The two run in alternating
// chunks so that disk and CPU noise from other work falls on both alike.
// Loads: Store::GetMessages (chain walk and JSON decoding) against a prepared SELECT copying the
// same rows' columns out.
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/ids.h"
#include "session/store.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "session_bench: %s\n", what.c_str());
  std::exit(1);
}

// A conversation shaped like real ones: prompts, answers with tool calls and usage, tool output.
std::vector<types::Message> Conversation(int n) {
  std::vector<types::Message> out;
  out.reserve(n);
  for (int i = 0; i < n; i++) {
    types::Message m;
    m.ID = base::NewUUID();
    m.CreatedAt = base::Now();
    switch (i % 3) {
      case 0:
        m.Role = "user";
        m.Content =
            "Please look at src/file" + std::to_string(i) + ".cpp and fix the failing test.";
        break;
      case 1:
        m.Role = "assistant";
        m.Content = std::string(300, 'a');
        m.ReasoningContent = std::string(200, 'r');
        m.ToolCalls = {{"call-" + std::to_string(i), "read",
                        R"({"path":"src/file)" + std::to_string(i) + R"(.cpp"})"}};
        m.StopReason = "tool_use";
        m.Usage = types::TokenUsage{1200 + i, 300, 1000, 0, 50};
        break;
      default:
        m.Role = "tool";
        m.ToolCallID = "call-" + std::to_string(i - 1);
        m.Content = std::string(1500, 'x');
        break;
    }
    out.push_back(std::move(m));
  }
  return out;
}

// The baseline: the same entries table on a connection with the same settings, raw C API.
struct Plain {
  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* select = nullptr;

  explicit Plain(const fs::path& file) {
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr)) {
      Die("open baseline");
    }
    exec(
        "PRAGMA busy_timeout = 5000; PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON;"
        "PRAGMA synchronous = FULL;"
        "CREATE TABLE entries (id TEXT PRIMARY KEY, session_id TEXT NOT NULL, parent_id TEXT,"
        " type TEXT NOT NULL, payload TEXT NOT NULL, created_at TEXT NOT NULL);"
        "CREATE INDEX idx_entries_session ON entries(session_id);");
    prepare(
        "INSERT INTO entries (id, session_id, parent_id, type, payload, created_at) "
        "VALUES (?, ?, ?, 'message', ?, ?)",
        &insert);
    prepare("SELECT id, parent_id, type, payload, created_at FROM entries WHERE session_id = ?",
            &select);
  }
  ~Plain() {
    sqlite3_finalize(insert);
    sqlite3_finalize(select);
    sqlite3_close_v2(db);
  }
  void exec(const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr)) Die(sqlite3_errmsg(db));
  }
  void prepare(const char* sql, sqlite3_stmt** s) {
    if (sqlite3_prepare_v2(db, sql, -1, s, nullptr)) Die(sqlite3_errmsg(db));
  }
  void bind(int i, const std::string& v) {
    sqlite3_bind_text(insert, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  void add(const std::string& id, const std::string& sid, const std::string& parent,
           const std::string& payload, const std::string& at) {
    bind(1, id);
    bind(2, sid);
    if (parent.empty()) {
      sqlite3_bind_null(insert, 3);
    } else {
      bind(3, parent);
    }
    bind(4, payload);
    bind(5, at);
    if (sqlite3_step(insert) != SQLITE_DONE) Die(sqlite3_errmsg(db));
    sqlite3_reset(insert);
  }
  size_t load(const std::string& sid) {
    struct Row {
      std::string id, parent, type, payload, at;
    };
    std::vector<Row> rows;
    sqlite3_bind_text(select, 1, sid.data(), static_cast<int>(sid.size()), SQLITE_TRANSIENT);
    auto col = [&](int c) {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(select, c));
      return p ? std::string(p, sqlite3_column_bytes(select, c)) : std::string();
    };
    while (sqlite3_step(select) == SQLITE_ROW) {
      rows.push_back({col(0), col(1), col(2), col(3), col(4)});
    }
    sqlite3_reset(select);
    return rows.size();
  }
};

struct Timing {
  double ours = 0, plain = 0;  // seconds in total
};

// Appends msgs to a new session of the store and the same rows to the baseline, in alternating
// chunks. Returns the time each side spent.
Timing AppendBoth(session::Store& store, Plain& plain, const std::vector<types::Message>& msgs,
                  std::string& sid) {
  auto created = store.CreateSession("bench");
  if (!created.ok()) Die(created.error().Message());
  sid = created->ID;
  // The baseline inserts the rows exactly as stored: payloads encoded up front, as they would
  // already be in an application that keeps plain rows.
  std::vector<std::string> payloads;
  payloads.reserve(msgs.size());
  for (const auto& m : msgs) payloads.push_back(types::ToJSONText(m));

  Timing t;
  constexpr size_t kChunk = 250;
  std::string leaf, plainParent;
  for (size_t start = 0; start < msgs.size(); start += kChunk) {
    size_t end = std::min(msgs.size(), start + kChunk);
    auto t0 = Clock::now();
    for (size_t i = start; i < end; i++) {
      auto r = store.AppendMessage(sid, leaf, msgs[i]);
      if (!r.ok()) Die(r.error().Message());
      leaf = *r;
    }
    auto t1 = Clock::now();
    for (size_t i = start; i < end; i++) {
      plain.add(msgs[i].ID, sid, plainParent, payloads[i], session::FormatStoredTime(base::Now()));
      plainParent = msgs[i].ID;
    }
    auto t2 = Clock::now();
    t.ours += Seconds(t1 - t0);
    t.plain += Seconds(t2 - t1);
  }
  return t;
}

// Best of several loads of the same session (the first run warms the page cache): about 100,000
// messages' worth for each size.
Timing LoadBoth(session::Store& store, Plain& plain, const std::string& sid, size_t want) {
  Timing best{1e9, 1e9};
  for (size_t run = 0; run < std::max<size_t>(5, 100000 / want); run++) {
    auto t0 = Clock::now();
    auto msgs = store.GetMessages(sid);
    auto t1 = Clock::now();
    size_t rows = plain.load(sid);
    auto t2 = Clock::now();
    if (!msgs.ok()) Die(msgs.error().Message());
    if (msgs->size() != want || rows != want) Die("wrong row count");
    best.ours = std::min(best.ours, Seconds(t1 - t0));
    best.plain = std::min(best.plain, Seconds(t2 - t1));
  }
  return best;
}

void Print(const char* what, const Timing& t, size_t n) {
  double ours = t.ours / n * 1e6, plain = t.plain / n * 1e6;
  std::printf("%-24s %8zu %14.2f %14.2f %8.2fx\n", what, n, ours, plain, ours / plain);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir;
  bool own = argc < 2;
  if (own) {
    std::string tmpl = (fs::temp_directory_path() / "tovi-session-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) Die("mkdtemp");
    dir = tmpl;
  } else {
    dir = argv[1];
    fs::create_directories(dir);
  }
  {
    auto opened = session::Store::Open(dir / "store");
    if (!opened.ok()) Die(opened.error().Message());
    auto& store = *opened.value();
    Plain plain(dir / "plain.db");

    std::printf("session store against plain SQLite (WAL, synchronous=FULL) in %s\n", dir.c_str());
    std::printf("%-24s %8s %14s %14s %9s\n", "operation", "messages", "ours us/msg", "plain us/msg",
                "ratio");

    std::string big, small;
    auto bigMsgs = Conversation(10000);
    Print("append", AppendBoth(store, plain, bigMsgs, big), bigMsgs.size());
    auto smallMsgs = Conversation(1000);
    Print("append", AppendBoth(store, plain, smallMsgs, small), smallMsgs.size());

    auto loadSmall = LoadBoth(store, plain, small, smallMsgs.size());
    auto loadBig = LoadBoth(store, plain, big, bigMsgs.size());
    Print("load", loadSmall, smallMsgs.size());
    Print("load", loadBig, bigMsgs.size());
    std::printf("load of the whole session: %.2f ms at 1,000, %.2f ms at 10,000 (%.1fx for 10x)\n",
                loadSmall.ours * 1e3, loadBig.ours * 1e3, loadBig.ours / loadSmall.ours);
  }
  if (own) fs::remove_all(dir);
  return 0;
}
