// Turns cut off for real: `tovi exec` is killed with SIGKILL at a chosen point of a turn, and the
// next `tovi exec` on the same data directory must repair the stored conversation, continue it,
// lose nothing that was stored before the kill and store nothing twice. Everything is checked
// through the database file the processes leave behind and the requests the provider server saw.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "app/exec_process.h"
#include "base/json.h"
#include "fixtures/provider_server.h"
#include "session/sqlite.h"
#include "session/store.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using apptest::ExecProcess;
using apptest::ExecRun;
using fixtures::Response;

constexpr auto kLimit = 20s;  // generous: the machine may be busy

std::string sse(const std::vector<std::string>& payloads) {
  std::string out;
  for (const auto& p : payloads) out += "data: " + p + "\n\n";
  return out;
}

std::string deltaEvent(const std::string& text) {
  return R"({"choices":[{"index":0,"delta":{"content":)" + base::Dump(base::Json(text)) + "}}]}";
}

Response answer(const std::string& text) {
  return Response::Stream(fixtures::Rechunk(
      sse({deltaEvent(text), R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})",
           "[DONE]"}),
      0));
}

struct Call {
  std::string id, name, args;
};

Response toolCalls(const std::vector<Call>& calls) {
  base::Json list = base::Json::array();
  for (size_t i = 0; i < calls.size(); i++) {
    list.push_back({{"index", i},
                    {"id", calls[i].id},
                    {"type", "function"},
                    {"function", {{"name", calls[i].name}, {"arguments", calls[i].args}}}});
  }
  base::Json ev = {{"choices",
                    {{{"index", 0},
                      {"delta", {{"role", "assistant"}, {"tool_calls", list}}},
                      {"finish_reason", "tool_calls"}}}}};
  return Response::Stream(fixtures::Rechunk(sse({base::Dump(ev), "[DONE]"}), 0));
}

// Streams these deltas a moment apart, then sends nothing more.
Response deltasThenHang(const std::vector<std::string>& deltas) {
  std::vector<fixtures::Chunk> chunks;
  for (const auto& d : deltas) chunks.push_back({"data: " + deltaEvent(d) + "\n\n", 30ms});
  Response r = Response::Stream(chunks);
  r.ending = Response::Ending::kHang;
  return r;
}

// Takes the request and never answers: not even a status line.
Response silence() {
  Response r;
  r.sendHeaders = false;
  r.ending = Response::Ending::kHang;
  return r;
}

std::string interruptedResult(const std::string& tool) {
  return "tool call \"" + tool +
         "\" interrupted before a result was recorded; do not assume side effects succeeded or "
         "failed — re-check workspace state before retrying";
}

const std::string kNotice = "检测到未完成任务，正在自动恢复";

// What the database file holds once no process has it open.
struct StoreView {
  std::vector<types::SessionInfo> sessions;
  std::vector<std::string> openTurn;
  std::map<std::string, std::vector<types::Message>> messages;
  std::map<std::string, int64_t> entries;  // rows of the entries table, per session
};

std::vector<std::string> roles(const std::vector<types::Message>& msgs) {
  std::vector<std::string> out;
  for (const auto& m : msgs) out.push_back(m.Role);
  return out;
}

std::vector<std::string> strings(const base::Json& j) {
  std::vector<std::string> out;
  if (!j.is_array()) return out;
  for (const auto& s : j) out.push_back(s.get<std::string>());
  return out;
}

// The IDs of the messages a run showed in "agent:message_end" events.
std::vector<std::string> shownIDs(const ExecRun& r) {
  std::vector<std::string> out;
  for (const auto& d : r.All("agent:message_end")) out.push_back(d["payload"]["message"]["id"]);
  return out;
}

class ReliabilityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '-');  // parameterised names have one
    dir_ =
        fs::temp_directory_path() / ("tovi-reliability-" + std::to_string(getpid()) + "-" + name);
    fs::remove_all(dir_);
    fs::create_directories(ws());
    fs::create_directories(dir_ / "data");
    std::ofstream(ws() / "notes.txt") << "the answer is 42\n";
  }
  void TearDown() override {
    // A command of a killed run lives on in a session of its own; it must not outlast the test.
    std::ifstream pidFile(ws() / "shell.pid");
    if (pid_t pid = 0; pidFile >> pid && pid > 1) kill(-pid, SIGKILL);
    fs::remove_all(dir_);
  }

  fs::path ws() const { return dir_ / "ws"; }

  std::vector<std::string> Env() const {
    return {"PATH=/usr/bin:/bin",
            "HOME=" + (dir_ / "home").string(),
            "TVK_DATA_DIR=" + (dir_ / "data").string(),
            "XDG_STATE_HOME=" + (dir_ / "state").string(),
            "TVK_LLM_PROVIDER=openai",
            "TVK_LLM_MODEL=gpt-4o",
            "TVK_LLM_BASE_URL=" + server_.BaseURL() + "/v1",
            "TVK_LLM_API_KEY=sk-test-secret-123"};
  }
  ExecRun Exec(std::vector<std::string> args) {
    ExecProcess p(args, Env());
    return p.Wait();
  }
  // Runs `tovi exec args`, kills it with SIGKILL once reached() holds, and returns what it
  // printed.
  ExecRun KillWhen(std::vector<std::string> args,
                   const std::function<bool(const ExecProcess&)>& reached) {
    ExecProcess p(args, Env());
    bool ok = p.WaitFor([&] { return reached(p); }, kLimit);
    EXPECT_TRUE(ok) << "the kill point was never reached; output so far:\n" << p.OutputSoFar();
    p.Signal(SIGKILL);
    ExecRun r = p.Wait();
    EXPECT_EQ(r.status, 128 + SIGKILL) << r.err;
    return r;
  }

  StoreView ReadStore() {
    StoreView v;
    auto store = session::Store::Open(dir_ / "data");
    EXPECT_TRUE(store.ok()) << store.error().Message();
    if (!store.ok()) return v;
    auto& s = **store;
    v.sessions = s.ListSessions().value();
    auto open = s.ListOpenTurnSessions().value();
    for (const auto& info : open) v.openTurn.push_back(info.ID);
    for (const auto& info : v.sessions) v.messages[info.ID] = s.GetMessages(info.ID).value();
    (void)s.Close();
    auto conn = session::sql::Conn::Open(dir_ / "data" / "sessions.db");
    EXPECT_TRUE(conn.ok());
    auto err = conn->Query("SELECT session_id, COUNT(*) FROM entries GROUP BY session_id", {},
                           [&](const session::sql::Row& row) -> base::Status {
                             v.entries[std::string(row.Text(0))] = row.Int(1);
                             return std::nullopt;
                           });
    EXPECT_FALSE(err) << err->Message();
    return v;
  }

  // Each stored message once, on the session's one chain: no entry off the chain (a message
  // stored twice under a new ID, or appended to a stale parent) and no ID twice.
  void ExpectOneChain(const StoreView& v, const std::string& sessionID) {
    const auto& msgs = v.messages.at(sessionID);
    EXPECT_EQ(v.entries.count(sessionID) ? v.entries.at(sessionID) : 0,
              static_cast<int64_t>(msgs.size()));
    std::set<std::string> ids;
    for (const auto& m : msgs) EXPECT_TRUE(ids.insert(m.ID).second) << "stored twice: " << m.ID;
  }

  // The conversation the provider got in request i (the system prompt left out), against the
  // stored messages it must have been made from.
  void ExpectRequestCarries(size_t i, const std::vector<types::Message>& history) {
    auto reqs = server_.Requests();
    ASSERT_LT(i, reqs.size());
    auto body = base::ParseJson(reqs[i].body);
    ASSERT_TRUE(body.ok());
    std::vector<base::Json> sent;
    for (const auto& m : (*body)["messages"]) {
      if (m["role"] != "system") sent.push_back(m);
    }
    ASSERT_EQ(sent.size(), history.size()) << reqs[i].body;
    for (size_t k = 0; k < history.size(); k++) {
      SCOPED_TRACE("message " + std::to_string(k));
      const auto& want = history[k];
      const auto& got = sent[k];
      EXPECT_EQ(got["role"], want.Role);
      EXPECT_EQ(got.value("tool_call_id", ""), want.ToolCallID);
      EXPECT_EQ(got["content"].is_string() ? got["content"].get<std::string>() : "", want.Content);
      std::vector<std::string> callIDs;
      if (got.contains("tool_calls")) {
        for (const auto& c : got["tool_calls"]) callIDs.push_back(c["id"]);
      }
      std::vector<std::string> wantIDs;
      for (const auto& c : want.ToolCalls) wantIDs.push_back(c.ID);
      EXPECT_EQ(callIDs, wantIDs);
    }
  }

  fixtures::ProviderServer server_;
  fs::path dir_;
};

// A tool result that recovery adds: the call it answers and a text its content holds.
struct Repair {
  std::string callID;
  std::string contains;
};

struct KillPoint {
  std::string name;
  std::vector<Response> (*script)();  // the answers the killed run gets
  // True once the run is at the point where it gets killed.
  bool (*reached)(const ExecProcess&, const fixtures::ProviderServer&, const fs::path& ws);
  std::vector<std::string> stored;  // roles of what the killed run left stored
  std::vector<Repair> repairs;      // tool results that recovery adds, in order
  std::vector<std::string> retried, parked;
  std::string notice;
};

void PrintTo(const KillPoint& k, std::ostream* os) { *os << k.name; }

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const KillPoint kKillPoints[] = {
    {"DuringAStreamedAnswer",
     [] {
       return std::vector<Response>{deltasThenHang({"partial-one ", "partial-two "})};
     },
     [](const ExecProcess& p, const fixtures::ProviderServer&, const fs::path&) {
       return p.OutputSoFar().find("partial-one") != std::string::npos;
     },
     {"user"},
     {},
     {},
     {},
     kNotice + "。"},
    {"DuringARunningCommand",
     [] {
       // The command notes its process (the leader of its group) so the test can see it running
       // and clean it up; the read after it never got to run. The command outlives the kill (it
       // runs in a session of its own), so the next start also shows that it does not keep the
       // data directory locked.
       return std::vector<Response>{
           toolCalls({{"call_sh", "bash", R"({"command":"echo $$ > shell.pid; sleep 30"})"},
                      {"call_rd", "read", R"({"path":"notes.txt"})"}})};
     },
     [](const ExecProcess&, const fixtures::ProviderServer&, const fs::path& ws) {
       std::string pid = readFile(ws / "shell.pid");
       return !pid.empty() && pid.back() == '\n';
     },
     {"user", "assistant"},
     {{"call_sh", interruptedResult("bash")}, {"call_rd", "the answer is 42"}},
     {"read"},
     {"bash"},
     kNotice + "；已静默重试：read；写操作/命令已挂起待核对：bash。"},
    {"BetweenAToolResultAndTheNextRequest",
     [] {
       return std::vector<Response>{toolCalls({{"call_rd", "read", R"({"path":"notes.txt"})"}}),
                                    silence()};
     },
     [](const ExecProcess&, const fixtures::ProviderServer& server, const fs::path&) {
       return server.RequestCount() >= 2;
     },
     {"user", "assistant", "tool"},
     {},
     {},
     {},
     kNotice + "。"},
};

class KillPointTest : public ReliabilityTest, public ::testing::WithParamInterface<KillPoint> {};

TEST_P(KillPointTest, NextStartRepairsAndContinuesTheTurn) {
  const KillPoint& kp = GetParam();
  for (auto& r : kp.script()) server_.Enqueue(std::move(r));
  server_.Enqueue(answer("All done."));

  ExecRun killed = KillWhen({"--workspace", ws().string(), "--approve", "check the notes"},
                            [&](const ExecProcess& p) { return kp.reached(p, server_, ws()); });
  const size_t requestsBefore = server_.RequestCount();

  // What the killed run left: its session marked open, and every message it showed as finished
  // is stored.
  StoreView before = ReadStore();
  ASSERT_EQ(before.sessions.size(), 1u);
  const std::string sessionID = before.sessions[0].ID;
  EXPECT_EQ(before.openTurn, std::vector<std::string>{sessionID});
  const auto& cut = before.messages[sessionID];
  ASSERT_EQ(roles(cut), kp.stored);
  std::vector<std::string> cutIDs;
  for (const auto& m : cut) cutIDs.push_back(m.ID);
  EXPECT_EQ(shownIDs(killed), cutIDs);

  // The next start, with no prompt of its own.
  ExecRun next = Exec({"--workspace", ws().string()});
  ASSERT_EQ(next.status, 0) << next.err << next.out;
  auto recovering = next.All("agent:recovering");
  ASSERT_EQ(recovering.size(), 1u) << next.out;
  const auto& payload = recovering[0]["payload"];
  EXPECT_EQ(recovering[0]["sessionId"], sessionID);
  EXPECT_EQ(payload["sessionId"], sessionID);
  EXPECT_EQ(payload["message"], kp.notice);
  EXPECT_EQ(strings(payload.value("retried", base::Json())), kp.retried);
  EXPECT_EQ(strings(payload.value("parked", base::Json())), kp.parked);
  // Only the reading calls ran again, each once.
  std::vector<std::string> rerun;
  for (const auto& d : next.All("agent:tool_call_end")) rerun.push_back(d["payload"]["name"]);
  EXPECT_EQ(rerun, kp.retried);
  EXPECT_EQ(next.Names().back(), "agent:turn_end");

  // The session now: the cut-off turn as it was stored, the repairs, then the continuation's
  // answer; every message once; the turn closed.
  StoreView after = ReadStore();
  ASSERT_EQ(after.sessions.size(), 1u);
  EXPECT_TRUE(after.openTurn.empty());
  ExpectOneChain(after, sessionID);
  const auto& msgs = after.messages[sessionID];
  ASSERT_EQ(msgs.size(), cut.size() + kp.repairs.size() + 1) << next.out;
  for (size_t i = 0; i < cut.size(); i++) EXPECT_EQ(msgs[i], cut[i]) << "message " << i;
  std::vector<std::string> repairIDs;
  for (size_t i = 0; i < kp.repairs.size(); i++) {
    const auto& m = msgs[cut.size() + i];
    EXPECT_EQ(m.Role, types::kRoleTool);
    EXPECT_EQ(m.ToolCallID, kp.repairs[i].callID);
    EXPECT_NE(m.Content.find(kp.repairs[i].contains), std::string::npos) << m.Content;
    repairIDs.push_back(m.ID);
  }
  EXPECT_EQ(msgs.back().Role, types::kRoleAssistant);
  EXPECT_EQ(msgs.back().Content, "All done.");
  // The repairs were shown, before the notice, and the continuation's answer after it.
  auto shown = shownIDs(next);
  ASSERT_EQ(shown.size(), kp.repairs.size() + 1);
  EXPECT_EQ(std::vector<std::string>(shown.begin(), shown.end() - 1), repairIDs);
  EXPECT_EQ(shown.back(), msgs.back().ID);
  auto names = next.Names();
  auto notice = std::find(names.begin(), names.end(), "agent:recovering") - names.begin();
  EXPECT_EQ(static_cast<size_t>(notice), 2 * kp.retried.size() + kp.parked.size()) << next.out;

  // One continuation request, carrying the repaired history.
  ASSERT_EQ(server_.RequestCount(), requestsBefore + 1);
  ExpectRequestCarries(requestsBefore, std::vector<types::Message>(msgs.begin(), msgs.end() - 1));
}

INSTANTIATE_TEST_SUITE_P(Kill, KillPointTest, ::testing::ValuesIn(kKillPoints),
                         [](const auto& info) { return info.param.name; });

TEST_F(ReliabilityTest, ACrashDuringTheContinuationIsRecoveredAgain) {
  server_.Enqueue(deltasThenHang({"first-try "}));
  server_.Enqueue(deltasThenHang({"second-try "}));
  server_.Enqueue(answer("Third time lucky."));
  auto deltaShown = [](const std::string& text) {
    return [text](const ExecProcess& p) { return p.OutputSoFar().find(text) != std::string::npos; };
  };
  KillWhen({"--workspace", ws().string(), "go"}, deltaShown("first-try"));
  ExecRun continued = KillWhen({"--workspace", ws().string()}, deltaShown("second-try"));
  EXPECT_TRUE(continued.First("agent:recovering"));
  {
    StoreView v = ReadStore();
    ASSERT_EQ(v.sessions.size(), 1u);
    // The continuation marked the turn open again before it asked the model.
    EXPECT_EQ(v.openTurn, std::vector<std::string>{v.sessions[0].ID});
  }

  ExecRun last = Exec({"--workspace", ws().string()});
  ASSERT_EQ(last.status, 0) << last.err;
  ASSERT_TRUE(last.First("agent:recovering"));
  StoreView v = ReadStore();
  const std::string sessionID = v.sessions[0].ID;
  EXPECT_TRUE(v.openTurn.empty());
  ExpectOneChain(v, sessionID);
  const auto& msgs = v.messages[sessionID];
  ASSERT_EQ(roles(msgs), (std::vector<std::string>{"user", "assistant"}));
  EXPECT_EQ(msgs[0].Content, "go");
  EXPECT_EQ(msgs[1].Content, "Third time lucky.");
  ASSERT_EQ(server_.RequestCount(), 3u);
  for (size_t i = 0; i < 3; i++) ExpectRequestCarries(i, {msgs[0]});
}

TEST_F(ReliabilityTest, TheContinuationAsksForApprovalLikeAnyTurn) {
  // The continuation starts inside start-up, before the run has its harness in hand; a command
  // it asks for must still get the run's --approve.
  server_.Enqueue(deltasThenHang({"working "}));
  server_.Enqueue(toolCalls({{"call_go", "bash", R"({"command":"echo resumed > resumed.txt"})"}}));
  server_.Enqueue(answer("Done."));
  KillWhen({"--workspace", ws().string(), "go"}, [](const ExecProcess& p) {
    return p.OutputSoFar().find("working") != std::string::npos;
  });

  ExecProcess next({"--workspace", ws().string(), "--approve"}, Env());
  ASSERT_TRUE(next.WaitForOutput("\"agent:turn_end\"", kLimit)) << next.OutputSoFar();
  ExecRun r = next.Wait();
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(r.First("agent:tool_approval"));
  auto* end = r.First("agent:tool_call_end");
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->at("data")["payload"].contains("error")) << end->dump();
  EXPECT_EQ(readFile(ws() / "resumed.txt"), "resumed\n");
}

TEST_F(ReliabilityTest, ReadsRunAgainInTheFolderTheCutOffTurnWorkedIn) {
  server_.Enqueue(toolCalls({{"call_sh", "bash", R"({"command":"echo $$ > shell.pid; sleep 30"})"},
                             {"call_rd", "read", R"({"path":"notes.txt"})"}}));
  server_.Enqueue(answer("All done."));
  KillWhen({"--workspace", ws().string(), "--approve", "check the notes"}, [&](const ExecProcess&) {
    std::string pid = readFile(ws() / "shell.pid");
    return !pid.empty() && pid.back() == '\n';
  });

  // The next start opens another folder, with a notes.txt of its own.
  const fs::path other = dir_ / "other";
  fs::create_directories(other);
  std::ofstream(other / "notes.txt") << "not the notes the model asked for\n";
  ExecRun next = Exec({"--workspace", other.string()});
  ASSERT_EQ(next.status, 0) << next.err << next.out;
  auto ends = next.All("agent:tool_call_end");
  ASSERT_EQ(ends.size(), 1u) << next.out;
  const std::string result = ends[0]["payload"]["result"];
  EXPECT_NE(result.find("the answer is 42"), std::string::npos) << result;
  EXPECT_EQ(result.find("not the notes"), std::string::npos) << result;
  StoreView v = ReadStore();
  EXPECT_TRUE(v.openTurn.empty());
}

TEST_F(ReliabilityTest, SessionOptionContinuesAStoredConversation) {
  server_.Enqueue(answer("Noted: 7."));
  ExecRun first = Exec({"--workspace", ws().string(), "remember 7"});
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string sessionID = first.First("agent:turn_end")->at("data")["sessionId"];

  server_.Enqueue(answer("It was 7."));
  ExecRun second = Exec({"--workspace", ws().string(), "--session", sessionID, "which number?"});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.First("agent:turn_end")->at("data")["sessionId"], sessionID);

  StoreView v = ReadStore();
  ASSERT_EQ(v.sessions.size(), 1u);
  ExpectOneChain(v, sessionID);
  const auto& msgs = v.messages[sessionID];
  ASSERT_EQ(roles(msgs), (std::vector<std::string>{"user", "assistant", "user", "assistant"}));
  EXPECT_EQ(msgs[2].Content, "which number?");
  EXPECT_EQ(msgs[3].Content, "It was 7.");
  ExpectRequestCarries(1, {msgs[0], msgs[1], msgs[2]});
}

TEST_F(ReliabilityTest, SessionOptionWithAnUnknownIDFails) {
  ExecRun r = Exec(
      {"--workspace", ws().string(), "--session", "3f1c2a4e-0000-4000-8000-000000000000", "hello"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("session not found"), std::string::npos) << r.err;
  EXPECT_EQ(server_.RequestCount(), 0u);
  EXPECT_TRUE(ReadStore().sessions.empty());  // the prompt did not go to a new session instead
}

TEST_F(ReliabilityTest, ASecondProcessOnTheSameDataDirectoryIsRefused) {
  Response hanging = deltasThenHang({"busy "});
  server_.Enqueue(hanging);
  ExecProcess running({"--workspace", ws().string(), "long task"}, Env());
  ASSERT_TRUE(running.WaitForOutput("busy", kLimit)) << running.OutputSoFar();

  ExecRun refused = Exec({"--workspace", ws().string(), "another task"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("Tovi 已在运行（同一数据目录）"), std::string::npos) << refused.err;
  EXPECT_EQ(server_.RequestCount(), 1u);

  // The first one goes on undisturbed and ends normally when interrupted (status 130, as for any
  // program that Ctrl-C stopped).
  running.Signal(SIGINT);
  ExecRun r = running.Wait();
  EXPECT_EQ(r.status, 130) << r.err;
  EXPECT_EQ(r.Names().back(), "agent:turn_end");
}

}  // namespace
