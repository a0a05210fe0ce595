// `tovi exec` as a real process against the scripted provider server on 127.0.0.1.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <sqlite3.h>

#include "app/exec_process.h"
#include "base/json.h"
#include "fixtures/provider_server.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using apptest::ExecProcess;
using apptest::ExecRun;

// Fixture that gives each test its own temporary tree, holding a workspace and a data directory,
// plus a scripted provider server that every child run is pointed at.
class ExecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The name joins this process's id and the test's name, so concurrent test binaries and
    // successive tests never share files; the remove_all that follows clears leftovers from an
    // earlier run that had the same id and name.
    dir_ = fs::temp_directory_path() / ("tovi-exec-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "ws");
    fs::create_directories(dir_ / "data");
  }
  // Removes everything the child wrote as well, including the settings file and the session
  // database under data.
  void TearDown() override { fs::remove_all(dir_); }

  // The child's whole environment: ExecProcess hands this list to execve unchanged, so no other
  // variable reaches it. HOME, the data directory and the state directory all lie inside dir_, so
  // a run never touches the real user's files.
  std::vector<std::string> Env(const std::string& provider = "openai") const {
    return {"PATH=/usr/bin:/bin",
            "HOME=" + (dir_ / "home").string(),
            "TVK_DATA_DIR=" + (dir_ / "data").string(),
            "XDG_STATE_HOME=" + (dir_ / "state").string(),
            "TVK_LLM_PROVIDER=" + provider,
            "TVK_LLM_MODEL=gpt-4o",
            // Anthropic's wire adds "/v1/messages" to an address without a path.
            "TVK_LLM_BASE_URL=" + server_.BaseURL() + (provider == "anthropic" ? "" : "/v1"),
            "TVK_LLM_API_KEY=sk-test-secret-123"};
  }
  // Starts `tovi exec` followed by args and blocks until the output ends and the process exits,
  // with Wait's default deadline of 60 s.
  ExecRun Exec(std::vector<std::string> args, const std::string& provider = "openai") {
    ExecProcess p(args, Env(provider));
    return p.Wait();
  }

  // Lives for the whole test, so responses enqueued up front are served in order to every run the
  // test starts.
  fixtures::ProviderServer server_;
  fs::path dir_;
};

// Frames each payload as a server-sent event; for example {"a", "[DONE]"} yields "data: a\n\ndata:
// [DONE]\n\n".
std::string sse(const std::vector<std::string>& payloads) {
  std::string out;
  for (const auto& p : payloads) out += "data: " + p + "\n\n";
  return out;
}

TEST_F(ExecTest, StreamsARecordedAnswer) {
  server_.Enqueue(fixtures::Response::SSEFile("openai-gpt4o-text-usage.sse", 64));
  auto r = Exec({"--workspace", (dir_ / "ws").string(), "say", "hello"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto names = r.Names();
  ASSERT_GE(names.size(), 4u);
  // Checked before the size-2 index below, which the size assertion keeps in range.
  EXPECT_EQ(names.front(), "agent:message_end");  // the user's message comes first
  EXPECT_EQ(r.events.front()["data"]["payload"]["message"]["content"], "say hello");
  EXPECT_EQ(names.back(), "agent:turn_end");
  std::string text;
  for (const auto& e : r.events) {
    if (e["name"] == "agent:text_delta") {
      EXPECT_EQ(e["data"]["type"], "text_delta");
      text += e["data"]["payload"]["delta"].get<std::string>();
    }
  }
  // The next-to-last event, just before turn_end, must be the assistant's finished message, whose
  // content equals the concatenated deltas.
  auto end = r.events[r.events.size() - 2];
  EXPECT_EQ(end["name"], "agent:message_end");
  EXPECT_EQ(end["data"]["payload"]["message"]["role"], "assistant");
  EXPECT_EQ(end["data"]["payload"]["message"]["content"], text);
  EXPECT_FALSE(text.empty());
  EXPECT_TRUE(end["data"]["payload"]["message"].contains("usage"));
  // Wait sorts "agent:queue" lines into r.queue; the last one must report that nothing is running
  // any more.
  ASSERT_FALSE(r.queue.empty());
  EXPECT_EQ(r.queue.back()["data"]["payload"]["running"], false);
  // The key went to the server, and nowhere else.
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1/chat/completions");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer sk-test-secret-123");
  // Neither captured stream may contain the key, whether or not the run succeeded.
  EXPECT_EQ(r.out.find("sk-test-secret"), std::string::npos);
  EXPECT_EQ(r.err.find("sk-test-secret"), std::string::npos);
}

TEST_F(ExecTest, SettingsChooseTheWire) {
  // The settings file is written on first start; the TVK_ overrides pick Anthropic, whose wire
  // and headers must then be used (not the OpenAI default endpoint).
  server_.Enqueue(fixtures::Response::SSEFile("anthropic-text-ping.sse", 16));
  // With "anthropic", Env leaves the base URL without the "/v1" suffix, so the path checked below
  // is the one the wire itself adds.
  auto r = Exec({"--workspace", (dir_ / "ws").string(), "hi"}, "anthropic");
  ASSERT_EQ(r.status, 0) << r.err;
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1/messages");
  EXPECT_EQ(reqs[0].Header("x-api-key"), "sk-test-secret-123");
  EXPECT_EQ(reqs[0].Header("anthropic-version"), "2023-06-01");
  EXPECT_TRUE(fs::exists(dir_ / "data" / "config.yaml"));
  // The key is kept protected, never in the clear.
  std::ifstream in(dir_ / "data" / "config.yaml");
  // Reads the whole settings file into one string so the key can be searched anywhere in it.
  std::string yaml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(yaml.find("sk-test-secret"), std::string::npos);
}

TEST_F(ExecTest, RunsWorkspaceToolsAndFeedsResultsBack) {
  // Written before the child starts, so the read tool finds it in the workspace.
  std::ofstream(dir_ / "ws" / "notes.txt") << "the answer is 42\n";
  // First answer: a streamed call to "read" whose name and id arrive in one delta and whose
  // arguments arrive in a later one, so the child must join them by index before running the tool.
  server_.Enqueue(fixtures::Response::Stream(fixtures::Rechunk(
      sse({R"({"choices":[{"index":0,"delta":{"role":"assistant","tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"read","arguments":""}}]}}]})",
           R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"path\":\"notes.txt\"}"}}]}}]})",
           R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})", "[DONE]"}),
      40)));
  // Second answer, served only after the tool ran: plain text that ends the turn.
  server_.Enqueue(fixtures::Response::Stream(fixtures::Rechunk(
      sse({R"({"choices":[{"index":0,"delta":{"content":"It is 42."},"finish_reason":"stop"}]})", "[DONE]"}),
      0)));
  auto r = Exec({"--workspace", (dir_ / "ws").string(), "what is in notes.txt?"});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  // First only finds the earliest event of that name; this test has a single tool call.
  auto* end = r.First("agent:tool_call_end");
  ASSERT_TRUE(end);
  EXPECT_EQ(end->at("data")["payload"]["name"], "read");
  EXPECT_NE(end->at("data")["payload"]["result"].get<std::string>().find("the answer is 42"),
            std::string::npos);
  // The second request carries the tool result back to the model.
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The second request must end with a tool message whose id matches "call_1" from the first
  // answer, preceded by at least the user's prompt and the assistant's call.
  auto body = *base::ParseJson(reqs[1].body);
  auto msgs = body["messages"];
  ASSERT_GE(msgs.size(), 3u);
  EXPECT_EQ(msgs.back()["role"], "tool");
  EXPECT_EQ(msgs.back()["tool_call_id"], "call_1");
}

TEST_F(ExecTest, DeniedCommandIsReportedToTheModel) {
  server_.Enqueue(fixtures::Response::Stream(fixtures::Rechunk(
      sse({R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"name":"bash","arguments":"{\"command\":\"touch pwned\"}"}}]},"finish_reason":"tool_calls"}]})",
           "[DONE]"}),
      0)));
  server_.Enqueue(fixtures::Response::Stream(fixtures::Rechunk(
      sse({R"({"choices":[{"index":0,"delta":{"content":"ok"},"finish_reason":"stop"}]})"}), 0)));
  // With --deny the bash call is refused at the approval step; the second answer then lets the
  // turn finish normally, hence status 0.
  auto r = Exec({"--workspace", (dir_ / "ws").string(), "--deny", "make a file"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(r.First("agent:tool_approval"));
  auto* end = r.First("agent:tool_call_end");
  ASSERT_TRUE(end);
  EXPECT_EQ(end->at("data")["payload"]["error"], "user denied bash");
  // The missing file shows the command never ran, not just that the result was reported as an
  // error.
  EXPECT_FALSE(fs::exists(dir_ / "ws" / "pwned"));
}

TEST_F(ExecTest, BackgroundJobsEndWithTheTurn) {
  // setsid puts sleep in a session of its own, so only a stop that reaches processes outside the
  // command's session can end it; its pid is written to bg.pid for the check below.
  server_.Enqueue(fixtures::Response::Stream(fixtures::Rechunk(
      sse({R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"name":"bash","arguments":"{\"command\":\"setsid sleep 300 & echo $! > bg.pid; echo started\"}"}}]},"finish_reason":"tool_calls"}]})",
           "[DONE]"}),
      0)));
  server_.Enqueue(fixtures::Response::Stream(fixtures::Rechunk(
      sse({R"({"choices":[{"index":0,"delta":{"content":"ok"},"finish_reason":"stop"}]})"}), 0)));
  auto r = Exec({"--workspace", (dir_ / "ws").string(), "--approve", "start a server"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto* end = r.First("agent:tool_call_end");
  ASSERT_TRUE(end);
  EXPECT_EQ(end->at("data")["payload"]["result"],
            "started\n[background processes started by this command are still running; they "
            "will be stopped when this turn ends]");
  // Left its session, yet gone with the turn.
  std::ifstream pidFile(dir_ / "ws" / "bg.pid");
  pid_t bg = 0;
  pidFile >> bg;
  ASSERT_GT(bg, 0);
  std::string stat;
  // Reads the first word of the stat file; the stream fails and stat stays empty once that pid no
  // longer exists.
  std::ifstream(("/proc/" + std::to_string(bg) + "/stat").c_str()) >> stat;
  EXPECT_TRUE(stat.empty()) << "background job " << bg << " outlived tovi exec";
}

TEST_F(ExecTest, FailuresAndUsage) {
  // A single 400 reply; no second response is queued, so the run cannot retry into a success.
  server_.Enqueue(fixtures::Response::Status(400, R"({"error":{"message":"bad model"}})"));
  auto r = Exec({"--workspace", (dir_ / "ws").string(), "hi"});
  EXPECT_EQ(r.status, 1);
  std::vector<std::string> codes;
  for (const auto& e : r.events)
    if (e["name"] == "agent:error") codes.push_back(e["data"]["payload"]["code"]);
  // One failure produces two error events in this order: the provider's, then the turn's.
  EXPECT_EQ(codes, (std::vector<std::string>{"provider", "turn"}));
  EXPECT_EQ(r.Names().back(), "agent:turn_end");

  struct Case {
    std::vector<std::string> args;
  };
  // Usage errors: an unknown flag, --workspace without its value, both --approve and --deny, a
  // workspace that does not exist, and an image that does not exist; each must exit 2 before
  // emitting any event.
  for (const auto& c : std::vector<Case>{{{"--bogus"}},
                                         {{"--workspace"}},
                                         {{"--approve", "--deny", "x"}},
                                         {{"--workspace", (dir_ / "missing").string(), "x"}},
                                         {{"--image", (dir_ / "nope.png").string(), "x"}}}) {
    auto bad = Exec(c.args);
    // The first argument tells the cases apart in a failure message.
    EXPECT_EQ(bad.status, 2) << c.args[0];
    EXPECT_TRUE(bad.events.empty());
    EXPECT_FALSE(bad.err.empty());
  }
}

// Ctrl-C and SIGTERM abort the turn, which ends and is stored as over (the next start has nothing
// to continue); the status is the one a shell expects of a program those signals stopped.
TEST_F(ExecTest, InterruptAbortsTheTurnAndClosesTheConnection) {
  // Both signals run in one test, sharing dir_ and the server, so the request count is taken
  // relative to before.
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    // One delta and then the connection stays open with nothing more, so only the signal can end
    // the run.
    fixtures::Response hanging = fixtures::Response::Stream(
        {{"data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"thinking...\"}}]}\n\n", 0ms}});
    hanging.ending = fixtures::Response::Ending::kHang;
    server_.Enqueue(hanging);
    size_t before = server_.RequestCount();
    ExecProcess p({"--workspace", (dir_ / "ws").string(), "long task"}, Env());
    // Waiting for the delta on stdout means the signal lands mid-stream, not before the request is
    // sent.
    ASSERT_TRUE(p.WaitForOutput("thinking...", 20s));
    auto sent = std::chrono::steady_clock::now();
    p.Signal(sig);
    auto r = p.Wait();
    // The abort must be prompt; Wait's own 60 s deadline would otherwise hide a slow shutdown.
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 5s);
    // Wait maps a death by signal to 128 + its number, as a shell reports it.
    EXPECT_EQ(r.status, 128 + sig) << r.err;
    EXPECT_EQ(r.First("agent:error"), nullptr);  // an abort is no error
    EXPECT_EQ(r.Names().back(), "agent:turn_end");
    auto conns = server_.Connections();
    ASSERT_FALSE(conns.empty());
    // The child itself must have closed its provider connection, within 2 s.
    EXPECT_TRUE(server_.WaitClientClosed(conns.back().id, 2s));

    // Nothing is left open: a start without a prompt continues nothing.
    auto again = Exec({"--workspace", (dir_ / "ws").string()});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.First("agent:recovering"), nullptr);
    // Exactly one new request, the interrupted one; the promptless start sends none.
    EXPECT_EQ(server_.RequestCount(), before + 1);
  }
}

// A reader that stops reading (`tovi exec ... | head -c 100`) ends the run the same way: the turn
// is aborted and stored as over, and the status is that of SIGPIPE, which itself is ignored.
TEST_F(ExecTest, ClosedOutputAbortsTheTurn) {
  // 400 chunks 25 ms apart keep the stream going for about 10 s, long after stdout is closed.
  std::vector<fixtures::Chunk> chunks;
  for (int i = 0; i < 400; ++i) {
    chunks.push_back({"data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"word \"}}]}\n\n",
                      i == 0 ? 0ms : 25ms});
  }
  server_.Enqueue(fixtures::Response::Stream(std::move(chunks)));
  ExecProcess p({"--workspace", (dir_ / "ws").string(), "write an essay"}, Env());
  ASSERT_TRUE(p.WaitForOutput("word", 20s));
  // Closes the test's read end, so the child's next write to stdout fails with a broken pipe.
  p.CloseStdout();
  auto r = p.Wait();
  // 141 is 128 + SIGPIPE; the child reports that status although the signal itself does not kill
  // it.
  EXPECT_EQ(r.status, 141) << r.err;
  auto conns = server_.Connections();
  ASSERT_FALSE(conns.empty());
  EXPECT_TRUE(server_.WaitClientClosed(conns.back().id, 2s));

  auto again = Exec({"--workspace", (dir_ / "ws").string()});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.First("agent:recovering"), nullptr);
  // Only the aborted request reached the server; this test starts with a count of zero.
  EXPECT_EQ(server_.RequestCount(), 1u);
}

// A prompt that fails before the model is asked still says so and ends with status 1.
TEST_F(ExecTest, FailuresBeforeTheModelRequest) {
  // A slash command naming a skill that does not exist fails before anything is sent.
  auto r = Exec({"--workspace", (dir_ / "ws").string(), "/nosuchskill do it"});
  EXPECT_EQ(r.status, 1) << r.err;
  auto errors = r.All("agent:error");
  ASSERT_EQ(errors.size(), 1u) << r.out;
  EXPECT_EQ(errors[0]["payload"]["code"], "skills");
  EXPECT_NE(errors[0]["payload"]["message"].get<std::string>().find("nosuchskill"),
            std::string::npos)
      << errors[0];
  EXPECT_EQ(server_.RequestCount(), 0u);

  // Another process holds the session database's write lock past the busy timeout.
  sqlite3* db = nullptr;
  // Same file the child uses under the data directory.
  ASSERT_EQ(sqlite3_open((dir_ / "data" / "sessions.db").c_str(), &db), SQLITE_OK);
  // BEGIN IMMEDIATE takes the write lock at once; it is held for the child's whole run, since Exec
  // blocks until it exits.
  ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  auto locked = Exec({"--workspace", (dir_ / "ws").string(), "hello"});
  // Released only after the child is gone, then the results are checked.
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  EXPECT_EQ(locked.status, 1) << locked.err;
  errors = locked.All("agent:error");
  ASSERT_EQ(errors.size(), 1u) << locked.out;
  EXPECT_EQ(errors[0]["payload"]["code"], "session");
  EXPECT_NE(errors[0]["payload"]["message"].get<std::string>().find("locked"), std::string::npos)
      << errors[0];
  // The locked database stops the run before any request to the model.
  EXPECT_EQ(server_.RequestCount(), 0u);
}

}  // namespace
