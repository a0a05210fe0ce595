// The session database: conversations stored as chains of message entries in SQLite.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "session/sqlite.h"
#include "types/types.h"

namespace session {

// Fixed error texts.
const base::Error& ErrSessionNotFound();    // "session not found"
const base::Error& ErrSessionIDRequired();  // "session id required"
const base::Error& ErrTitleRequired();      // "title required"
// "append conflicts with concurrent message; reload the session and retry"
const base::Error& ErrAppendConflict();

// Title of a session created without one.
inline constexpr const char* kDefaultTitle = "新会话";
// Title shown in the usage summary for a session without one.
inline constexpr const char* kUntitledTitle = "未命名会话";

class Store {
 public:
  // Opens (creating when missing) "sessions.db" in the data directory.
  static base::Result<std::unique_ptr<Store>> Open(const std::filesystem::path& dataDir);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  // Closes the database. Every later call fails; closing again does nothing.
  base::Status Close();

  base::Result<types::SessionInfo> CreateSession(std::string_view title);
  // Newest first.
  base::Result<std::vector<types::SessionInfo>> ListSessions();
  // Sessions whose open-turn flag is set, newest first.
  base::Result<std::vector<types::SessionInfo>> ListOpenTurnSessions();
  // Setting the flag records the folder the turn works in (empty: not known); clearing it forgets
  // the folder.
  base::Status SetOpenTurn(std::string_view sessionID, bool open, std::string_view workspace = {});
  // The folder recorded with the open-turn flag; empty when none was.
  base::Result<std::string> OpenTurnWorkspace(std::string_view sessionID);
  base::Status SetTitle(std::string_view sessionID, std::string_view title);
  // Sets the title only while the session still has a default one.
  base::Status SetTitleIfDefault(std::string_view sessionID, std::string_view title);
  base::Status Delete(std::string_view sessionID);
  base::Status ClearAll();

  // Appends msg after parentID, which must be the session's current leaf (empty for the first
  // message). Returns the new entry's ID.
  base::Result<std::string> AppendMessage(std::string_view sessionID, std::string_view parentID,
                                          const types::Message& msg);
  // The session's messages, oldest first.
  base::Result<std::vector<types::Message>> GetMessages(std::string_view sessionID);

  base::Result<types::UsageSummary> UsageSummary();

 private:
  explicit Store(sql::Conn db) : db_(std::move(db)) {}

  base::Result<std::vector<types::SessionInfo>> listLocked(std::string_view query,
                                                           std::string_view failure);
  base::Status setTitleLocked(const std::string& sessionID, const std::string& title);

  // Held for the whole of each operation, BEGIN to COMMIT included: one connection, one user.
  std::mutex mu_;
  sql::Conn db_;  // GUARDED_BY(mu_)
};

// Completes a conversation whose assistant messages have tool calls without a result: returns the
// whole list with one interrupted-result message appended per unanswered call, and those added
// messages alone (which the caller stores).
std::pair<std::vector<types::Message>, std::vector<types::Message>> SealUnpairedToolCalls(
    const std::vector<types::Message>& msgs);

// The tool-result message recorded for a call cut off before it produced a result.
types::Message InterruptedToolResult(std::string_view toolName, std::string_view toolCallID);

// A time as stored in the database: UTC, always nine fractional digits, so that the columns sort by
// text in time order.
std::string FormatStoredTime(base::Time t);

}  // namespace session
