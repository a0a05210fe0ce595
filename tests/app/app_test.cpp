// The application object as the shell runs it: start-up and its failures, the single-instance
// lock, the bound operations through the bridge table, a turn over real HTTP to the scripted
// provider, and shut-down during a turn.
#include "app/app.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "fixtures/provider_server.h"
#include "fixtures/scoped_env.h"
#include "fixtures/temp_tree.h"
#include "shell/bridge.h"
#include "shell/host.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Records the status the application passes to Quit, and refuses every OpenURL; quitStatus stays
// -1 until Quit is called, so a test can tell a quit with status 1 from no quit at all.
class RecordingHost : public shell::Host {
 public:
  void Quit(int status) override { quitStatus = status; }
  base::Status OpenURL(const std::string&) override { return base::Error("not here"); }
  int quitStatus = -1;
};

// An App with its bridge table and every published event.
class Running {
 public:
  // The App publishes every event through this lambda into add, and Bind registers its operations
  // in bridge_ so Call reaches them; because app_ is the last member it is destroyed first, while
  // mu_, cv_ and events_ still exist for anything it publishes on the way out.
  Running() : app_([this](std::string n, std::string d) { add(std::move(n), std::move(d)); }) {
    app_.Bind(bridge_);
  }
  app::App& App() { return app_; }

  // {"result": …} or {"error": "…"}, as a front end would see the call end.
  base::Json Call(const std::string& op, const std::string& args = "[]") {
    auto r = bridge_.CallText(op, args);
    if (!r.ok()) return {{"error", r.error().Message()}};
    return {{"result", base::ParseJson(*r).value()}};
  }
  // Returns a copy taken under the lock, so a test can walk the events while a turn's worker keeps
  // publishing.
  std::vector<std::pair<std::string, base::Json>> Events() {
    std::lock_guard lk(mu_);
    return events_;
  }
  // True as soon as any event of that name has been recorded, including one that arrived before
  // the call; false once the limit passes.
  bool WaitFor(const std::string& name, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] {
      for (const auto& e : events_)
        if (e.first == name) return true;
      return false;
    });
  }

 private:
  // Runs on whichever thread publishes; notify_all wakes every WaitFor so each re-checks its own
  // name.
  void add(std::string name, std::string data) {
    std::lock_guard lk(mu_);
    events_.emplace_back(std::move(name), base::ParseJson(data).value());
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, base::Json>> events_;
  shell::Bridge bridge_;
  app::App app_;
};

class AppTest : public ::testing::Test {
 protected:
  // Every TVK_ variable from the outer environment is removed first, so only the values set here
  // decide the settings; home, state and data all sit in the temporary tree, and the base URL
  // sends each turn over HTTP to server_.
  void SetUp() override {
    env_.UnsetPrefix("TVK_");
    env_.Set("HOME", tree_.Path() + "/home");
    env_.Set("XDG_STATE_HOME", tree_.Path() + "/state");
    env_.Set("TVK_DATA_DIR", dataDir());
    env_.Set("TVK_LLM_PROVIDER", "openai");
    env_.Set("TVK_LLM_MODEL", "gpt-4o");
    env_.Set("TVK_LLM_BASE_URL", server_.BaseURL() + "/v1");
    env_.Set("TVK_LLM_API_KEY", "sk-app-test");
  }
  std::string dataDir() const { return tree_.Path() + "/data"; }

  fixtures::TempTree tree_;
  fixtures::ScopedEnv env_;
  fixtures::ProviderServer server_;
};

// Without Startup there is no harness: operations that need one fail with the same message, those
// that only report state answer with idle defaults, and the clearing operations succeed as no-ops.
TEST_F(AppTest, BeforeStartUpOnlyTheHarnessFreeOperationsWork) {
  Running r;
  EXPECT_EQ(r.Call("GetVersion")["result"], "1.8.1");
  EXPECT_EQ(r.Call("GetInitError")["result"], "");
  EXPECT_EQ(r.Call("GetPhase")["result"], "idle");
  EXPECT_EQ(r.Call("GetQueueStatus")["result"]["running"], false);
  EXPECT_FALSE(r.Call("ListLLMProviders")["result"].empty());
  for (auto [op, args] : std::vector<std::pair<std::string, std::string>>{
           {"SendPrompt", R"(["hi", []])"},
           {"GetActiveSession", "[]"},
           {"ListSessions", "[]"},
           {"ApprovePrompt", R"(["x"])"},
           {"ResolveToolApproval", R"(["x", true])"}}) {
    EXPECT_EQ(r.Call(op, args)["error"], "harness not initialized") << op;
  }
  for (const char* op : {"AbortTurn", "ApproveAll", "ClearQueue", "ClearRecoveryNotice"}) {
    EXPECT_TRUE(r.Call(op).contains("result")) << op;  // nothing to do, no error
  }
  // The data directory is created only by start-up, so its absence here shows none of these calls
  // wrote anything.
  EXPECT_FALSE(fs::exists(dataDir())) << "nothing touched the disk before start-up";
}

TEST_F(AppTest, StartsAndAnswersAPromptWithEventsNamedAfterTheirType) {
  server_.Enqueue(fixtures::Response::SSEFile("openai-gpt4o-text-usage.sse", 32));
  Running r;
  r.App().Startup(nullptr);
  EXPECT_EQ(r.Call("GetInitError")["result"], "");
  struct stat st {};
  ASSERT_EQ(stat(dataDir().c_str(), &st), 0);
  // Only the permission bits are compared: the data directory is made readable and writable by its
  // owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Before any prompt the active session is empty: no id, idle phase, no messages.
  EXPECT_EQ(r.Call("GetActiveSession")["result"],
            base::ParseJson(R"({"sessionId":"","phase":"idle","messages":[]})").value());

  // SendPrompt returns null at once and the turn runs on another thread, so the test waits for its
  // last event.
  EXPECT_EQ(r.Call("SendPrompt", R"(["讲个笑话", null])")["result"], nullptr);
  ASSERT_TRUE(r.WaitFor("agent:turn_end"));
  std::string text;
  for (const auto& [name, data] : r.Events()) {
    // Each event name must be "agent:" followed by the payload's type; substr(6) drops those six
    // characters, so "agent:text_delta" must carry type "text_delta".
    ASSERT_EQ(name.rfind("agent:", 0), 0u) << name;
    EXPECT_EQ(data["type"], name.substr(6));
    // The deltas, joined in arrival order, must add up to the assistant message stored in the
    // session.
    if (name == "agent:text_delta") text += data["payload"]["delta"].get<std::string>();
  }
  EXPECT_FALSE(text.empty());

  auto snap = r.Call("GetActiveSession")["result"];
  EXPECT_FALSE(snap["sessionId"].get<std::string>().empty());
  // One user message and one assistant reply; the session's title comes from the prompt text.
  ASSERT_EQ(snap["messages"].size(), 2u);
  EXPECT_EQ(snap["messages"][0]["content"], "讲个笑话");
  EXPECT_EQ(snap["messages"][1]["content"], text);
  auto list = r.Call("ListSessions")["result"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["title"], "讲个笑话");
}

TEST_F(AppTest, ImagesAreCheckedBeforeAnythingIsQueued) {
  // This provider and model are set so that a well-formed image still fails, on the model's lack
  // of image support.
  env_.Set("TVK_LLM_PROVIDER", "deepseek");
  env_.Set("TVK_LLM_MODEL", "deepseek-v4-flash");
  Running r;
  r.App().Startup(nullptr);
  const std::string png = R"({"mediaType":"image/png","data":"iVBORw0KGgo="})";
  struct Case {
    std::string images, error;
  } cases[] = {
      {"[" + png + "," + png + "," + png + "," + png + "," + png + "," + png + "," + png + "]",
       "too many images (max 6)"},
      {R"([{"mediaType":"image/bmp","data":"Qk0="}])",
       "image 1: unsupported media type \"image/bmp\""},
      {"[" + png + R"(,{"mediaType":"image/png"}])", "image 2: empty"},
      {"[" + png + "]",
       "model deepseek-v4-flash does not support images; switch to a vision model"},
      {R"({"not":"a list"})", "images: expected a list"},
  };
  // The cases fix the order of checks: seven valid images fail on the count of six before the
  // model check is reached; the second image, which has no data, is named as image 2, so indexes
  // count from 1; a single valid image passes every per-image check and only then fails on the
  // model; an object is refused as not a list.
  for (const auto& c : cases) {
    EXPECT_EQ(r.Call("SendPrompt", R"(["look", )" + c.images + "]")["error"], c.error) << c.images;
  }
  // No refused prompt reached the queue, the server or the session store.
  EXPECT_EQ(r.Call("GetQueueStatus")["result"]["running"], false);
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_EQ(r.Call("ListSessions")["result"].size(), 0u);
}

// The first instance holds the data directory's lock, so the second one's start-up must fail and
// ask its host to quit.
TEST_F(AppTest, ASecondInstanceOnTheDataDirectoryRecordsItAndQuits) {
  Running first;
  first.App().Startup(nullptr);
  ASSERT_EQ(first.App().GetInitError(), "");

  auto host = std::make_shared<RecordingHost>();
  Running second;
  second.App().Startup(host);
  EXPECT_EQ(second.App().GetInitError(), "Tovi 已在运行（同一数据目录）");
  EXPECT_TRUE(second.App().AlreadyRunning());
  // The host receives status 1 from the refused start-up.
  EXPECT_EQ(host->quitStatus, 1);
  ASSERT_TRUE(second.WaitFor("app:init_error"));
  // The init-error event is the first one the second instance publishes, and its data is the bare
  // message string.
  EXPECT_EQ(second.Events().front().second, "Tovi 已在运行（同一数据目录）");
  EXPECT_EQ(second.Call("ListSessions")["error"], "harness not initialized");
  second.App().Shutdown();

  // The first keeps running; once it has shut down, the directory is free again.
  EXPECT_EQ(first.Call("ListSessions")["result"].size(), 0u);
  first.App().Shutdown();
  // A new instance starting cleanly shows the first's shut-down released the lock.
  Running third;
  third.App().Startup(nullptr);
  EXPECT_EQ(third.App().GetInitError(), "");
}

TEST_F(AppTest, AStoreThatCannotOpenLeavesTheAppUpWithTheReasonAndTheLockFree) {
  // With a directory at the database's path, opening the session store fails during start-up.
  fs::create_directories(dataDir() + "/sessions.db");  // a folder where the database goes
  {
    Running r;
    r.App().Startup(nullptr);
    // The reason is kept with its "open session store: " prefix, and operations that need no
    // harness still answer.
    EXPECT_EQ(r.App().GetInitError().rfind("open session store: ", 0), 0u)
        << r.App().GetInitError();
    EXPECT_EQ(r.Call("GetInitError")["result"], r.App().GetInitError());
    EXPECT_EQ(r.Call("SendPrompt", R"(["hi", []])")["error"], "harness not initialized");
    EXPECT_EQ(r.Call("GetVersion")["result"], "1.8.1");
    r.App().Shutdown();
  }
  // Taking the lock directly succeeds, so a start-up that failed after locking still let the lock
  // go on shut-down.
  auto lock = app::lockDataDir(dataDir());
  EXPECT_TRUE(lock.ok()) << lock.error().Message();
}

TEST_F(AppTest, ShutDownDuringATurnAbortsItAndReleasesTheLock) {
  // One delta arrives at once, then the response never ends, so the turn stays open until
  // something aborts it.
  fixtures::Response hanging = fixtures::Response::Stream(
      {{"data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"thinking\"}}]}\n\n", 0ms}});
  hanging.ending = fixtures::Response::Ending::kHang;
  server_.Enqueue(hanging);
  Running r;
  r.App().Startup(nullptr);
  ASSERT_EQ(r.Call("SendPrompt", R"(["long task", []])")["result"], nullptr);
  ASSERT_TRUE(r.WaitFor("agent:text_delta"));
  auto t0 = std::chrono::steady_clock::now();
  r.App().Shutdown();
  // Shut-down must abort the waiting request, not wait for it: well under five seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  // An aborted turn still ends with turn_end, and without an error event.
  EXPECT_TRUE(r.WaitFor("agent:turn_end"));
  for (const auto& [name, data] : r.Events()) EXPECT_NE(name, "agent:error");
  auto conns = server_.Connections();
  ASSERT_FALSE(conns.empty());
  // The client side closed the hanging connection within two seconds.
  EXPECT_TRUE(server_.WaitClientClosed(conns[0].id, 2s));
  // After shut-down the harness is gone and the data directory can be locked again.
  EXPECT_EQ(r.Call("GetActiveSession")["error"], "harness not initialized");
  EXPECT_TRUE(app::lockDataDir(dataDir()).ok());
}

// The turn's last event is held up while shut-down waits for the turn; the App is destroyed the
// moment shut-down returns. Nothing may reach the App after that (AddressSanitizer and
// ThreadSanitizer builds see it if anything does).
TEST_F(AppTest, ShutDownAsATurnFinishesPublishesNothingIntoTheGoneApp) {
  server_.Enqueue(fixtures::Response::SSEFile("openai-gpt4o-text-usage.sse", 32));
  std::mutex mu;
  std::condition_variable cv;
  bool turnEnded = false;             // GUARDED_BY(mu)
  std::thread::id worker;              // GUARDED_BY(mu)
  std::vector<std::string> published;  // GUARDED_BY(mu)
  app::Options opts;
  // At turn_end the hook notes which thread published it; a queue event later on that same thread
  // is held for a second, which keeps the worker busy past the moment Shutdown is called.
  opts.onAgentEvent = [&](const types::AgentEvent& ev) {
    std::unique_lock lk(mu);
    if (ev.Type == "turn_end") {
      turnEnded = true;
      worker = std::this_thread::get_id();
      cv.notify_all();
    } else if (ev.Type == "queue" && turnEnded && std::this_thread::get_id() == worker) {
      // The lock is released before sleeping so the publish callback and the main thread are not
      // stalled behind the held event.
      lk.unlock();
      std::this_thread::sleep_for(1s);
    }
  };
  auto application = std::make_unique<app::App>(
      [&](std::string name, std::string) {
        std::lock_guard lk(mu);
        published.push_back(std::move(name));
      },
      opts);
  application->Startup(nullptr);
  ASSERT_FALSE(application->SendPrompt("讲个笑话", {}).has_value());
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return turnEnded; }));
  }
  application->Shutdown();
  application.reset();
  std::this_thread::sleep_for(1500ms);  // what the worker would still do, it does now
  std::lock_guard lk(mu);
  ASSERT_FALSE(published.empty());
  // The held queue event must be the last name recorded: Shutdown waited for it instead of leaving
  // it to arrive after the App was destroyed.
  EXPECT_EQ(published.back(), "agent:queue") << "the turn's last event came after shut-down";
}

// A turn's worker is gone once the harness says it is idle: a thread left running at exit keeps
// its per-thread library state (OpenSSL's error queue, which hashing a file allocates) unfreed,
// and the leak checker reports it. The worker's last event is held up to make the window wide.
TEST_F(AppTest, NoTurnWorkerOutlivesTheWaitForIdle) {
  server_.Enqueue(fixtures::Response::SSEFile("openai-gpt4o-text-usage.sse", 32));
  std::mutex mu;
  std::condition_variable cv;
  // A kernel thread id rather than std::thread::id, because it names the thread's entry under
  // /proc/self/task.
  pid_t worker = 0;  // GUARDED_BY(mu)
  app::Options opts;
  opts.onAgentEvent = [&](const types::AgentEvent& ev) {
    std::unique_lock lk(mu);
    if (ev.Type == "turn_end") {
      worker = gettid();
      cv.notify_all();
    } else if (ev.Type == "queue" && worker != 0) {
      lk.unlock();
      // The sleep holds the worker after turn_end, so a WaitIdle that returned without joining it
      // would find the thread still alive.
      std::this_thread::sleep_for(1500ms);
    }
  };
  app::App application([](std::string, std::string) {}, opts);
  application.Startup(nullptr);
  auto h = application.GetHarness();
  ASSERT_TRUE(h);
  ASSERT_FALSE(application.SendPrompt("讲个笑话", {}).has_value());
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return worker != 0; }));
  }
  // WaitIdle gets twenty seconds; an empty result means it reported no error, and cancel then
  // frees the timeout.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
  ASSERT_FALSE(h->WaitIdle(ctx).has_value());
  cancel();
  std::string task = "/proc/self/task/" + std::to_string(worker);
  // The kernel drops a joined thread's entry a moment after the join.
  for (int i = 0; i < 100 && fs::exists(task); i++) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(fs::exists(task)) << "the turn's worker still runs after WaitIdle";
}

TEST_F(AppTest, TheWaitingApprovalComesWithTheActiveSession) {
  // The model asks to run a command; the page that loads while the question waits finds it in
  // the snapshot, exactly as the "agent:tool_approval" event carried it.
  const std::string call =
      R"({"choices":[{"index":0,"delta":{"role":"assistant","tool_calls":[{"index":0,)"
      R"("id":"call_ls","type":"function","function":{"name":"bash",)"
      R"("arguments":"{\"command\":\"ls\"}"}}]},"finish_reason":"tool_calls"}]})";
  // The first reply is a single chunk asking for the bash tool and ending with finish_reason
  // tool_calls; the second answers the turn after the approval.
  server_.Enqueue(
      fixtures::Response::Stream(fixtures::Rechunk("data: " + call + "\n\ndata: [DONE]\n\n", 0)));
  server_.Enqueue(fixtures::Response::SSEFile("openai-gpt4o-text-usage.sse", 32));
  Running r;
  r.App().Startup(nullptr);
  ASSERT_EQ(r.Call("SendPrompt", R"(["list the files", []])")["result"], nullptr);
  ASSERT_TRUE(r.WaitFor("agent:tool_approval"));
  base::Json asked;
  for (const auto& [name, data] : r.Events()) {
    if (name == "agent:tool_approval") asked = data["payload"];
  }
  EXPECT_EQ(asked, base::ParseJson(R"({"toolCallId":"call_ls","name":"bash",)"
                                   R"("arguments":"{\"command\":\"ls\"}"})")
                       .value());

  // While the question waits, the snapshot shows the turn phase, the same pending approval the
  // event carried, and the assistant message holding the tool call.
  auto snap = r.Call("GetActiveSession")["result"];
  EXPECT_EQ(snap["phase"], "turn");
  EXPECT_EQ(snap["pendingApproval"], asked);
  ASSERT_EQ(snap["messages"].size(), 2u);
  EXPECT_EQ(snap["messages"][1]["toolCalls"][0]["id"], "call_ls");

  // Approving lets the tool run and the turn finish; the pendingApproval key then disappears
  // rather than turning null.
  ASSERT_EQ(r.Call("ResolveToolApproval", R"(["call_ls", true])")["result"], nullptr);
  ASSERT_TRUE(r.WaitFor("agent:turn_end"));
  snap = r.Call("GetActiveSession")["result"];
  EXPECT_FALSE(snap.contains("pendingApproval")) << snap.dump();
}

TEST_F(AppTest, StartUpClearsTemporaryFilesThatACrashLeft) {
  fs::create_directories(dataDir());
  // Names that count as leftovers: config-<any>.tmp.yaml and sessions-<any>.tmp.db, including an
  // empty middle as in "config-.tmp.yaml".
  const std::vector<std::string> stale = {"config-a1B2c3.tmp.yaml", "config-.tmp.yaml",
                                          "sessions-a1B2c3.tmp.db"};
  // Kept: a different prefix ("myconfig-"), a different extension (".yml"), no ".tmp" part, or an
  // unrelated name.
  const std::vector<std::string> others = {"notes.txt", "config-a1B2c3.yaml", "myconfig-1.tmp.yaml",
                                           "config-1.tmp.yml", "sessions-1.db"};
  for (const auto& name : stale) std::ofstream(dataDir() + "/" + name) << "llm: {";
  for (const auto& name : others) std::ofstream(dataDir() + "/" + name) << "keep";
  // A directory that matches the pattern is left alone as well.
  fs::create_directory(dataDir() + "/config-dir.tmp.yaml");

  {
    // While another process holds the directory, a save of its own may be under way.
    auto held = app::lockDataDir(dataDir());
    ASSERT_TRUE(held.ok());
    Running second;
    second.App().Startup(nullptr);
    // An instance that cannot take the lock must not clean, since the holder may be writing one of
    // these files.
    ASSERT_TRUE(second.App().AlreadyRunning());
    for (const auto& name : stale) EXPECT_TRUE(fs::exists(dataDir() + "/" + name)) << name;
  }

  Running r;
  r.App().Startup(nullptr);
  ASSERT_EQ(r.App().GetInitError(), "");
  // Once this instance holds the lock, only the matching regular files are removed.
  for (const auto& name : stale) EXPECT_FALSE(fs::exists(dataDir() + "/" + name)) << name;
  for (const auto& name : others) EXPECT_TRUE(fs::exists(dataDir() + "/" + name)) << name;
  EXPECT_TRUE(fs::is_directory(dataDir() + "/config-dir.tmp.yaml"));
}

TEST(DataDirLock, ConflictsWithinOneProcessAndKeepsTheFile) {
  fixtures::TempTree tree;
  std::string dir = tree.Path() + "/a/b/data";
  // The parent directories a/b do not exist yet; taking the lock creates the whole path.
  auto first = app::lockDataDir(dir);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  auto second = app::lockDataDir(dir);
  // A second lock fails even within the same process, with an error that matches
  // ErrAlreadyRunning.
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(base::Is(second.error(), app::ErrAlreadyRunning()));
  EXPECT_FALSE((*first)->Close().has_value());
  EXPECT_FALSE((*first)->Close().has_value()) << "closing twice does nothing";
  // Closing releases the lock but leaves the lock file on disk, and the directory can be locked
  // again.
  EXPECT_TRUE(fs::exists(dir + "/tvk.instance.lock"));
  EXPECT_TRUE(app::lockDataDir(dir).ok());

  tree.Write("file", "x");
  // A path below a regular file cannot hold a lock file; the error carries the "open instance
  // lock: " prefix.
  auto bad = app::lockDataDir(tree.Path() + "/file");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message().rfind("open instance lock: ", 0), 0u) << bad.error().Message();
}

}  // namespace
