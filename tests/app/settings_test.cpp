// The settings and maintenance operations as the page calls them: the application built from a
// settings file, its bridge table, real HTTP to the scripted provider, a host without dialogs
// (as in `tovi serve`) or one that answers dialogs (as the window does).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "app/app.h"
#include "base/json.h"
#include "config/config.h"
#include "fixtures/provider_server.h"
#include "fixtures/scoped_env.h"
#include "fixtures/temp_tree.h"
#include "shell/bridge.h"
#include "shell/host.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fixtures::Response;

// Matched whole against the error of an operation that needs a file or folder but got no path on a
// host without dialogs; ExportConfig, ImportConfig and ImportSkill all expect exactly this text
// from ServeHost.
constexpr const char* kNoDialog = "此模式下无法打开文件对话框，请填写路径";
// Long enough to be masked by its ends: GetConfig must show the first four and last four
// characters, "sk-o" + "..." + "6789"; the DeepSeek key likewise becomes "sk-d...cdef".
const std::string kOpenAIKey = "sk-openai-0123456789";  // 20 bytes
const std::string kDeepSeekKey = "sk-deepseek-key-abcdef";
// Too short to show any part of it: its masked form is "****" in GetConfig.
const std::string kAnthropicKey = "ant-1234";  // 8 bytes

// The host of `tovi serve`: no dialogs; the files and folders it is asked to open are recorded.
class ServeHost : public shell::Host {
 public:
  // Does nothing, so no operation a test calls can end the test process through the host.
  void Quit(int) override {}
  // Any operation that opens a web address through this host gets this error back.
  base::Status OpenURL(const std::string&) override { return base::Error("not here"); }
  base::Status OpenFileURL(const std::string& uri) override {
    std::lock_guard lk(mu);
    opened.push_back(uri);
    return std::nullopt;
  }
  // Guards opened here and asked and answers in DialogHost, since the app may call the host from a
  // thread other than the test's.
  std::mutex mu;
  std::vector<std::string> opened;
};

// A window's host: answers each dialog with the next scripted path and records what it was asked.
class DialogHost : public ServeHost {
 public:
  // Hands out the scripted answers in order and returns an empty path once they run out, which the
  // app reports as "cancelled". With answers {"", target, target}: the first export gets "" and is
  // cancelled, the second export and the import get target, and both skill imports find the list
  // empty, giving five recorded requests.
  base::Result<std::string> ShowDialog(const shell::DialogRequest& req) override {
    std::lock_guard lk(mu);
    asked.push_back(req);
    if (answers.empty()) return std::string();
    std::string a = answers.front();
    answers.erase(answers.begin());
    return a;
  }
  std::vector<std::string> answers;
  std::vector<shell::DialogRequest> asked;
};

// Frames each payload as one server-sent event: {"a", "[DONE]"} becomes "data: a\n\ndata:
// [DONE]\n\n".
std::string sse(const std::vector<std::string>& payloads) {
  std::string out;
  for (const auto& p : payloads) out += "data: " + p + "\n\n";
  return out;
}

// A whole streamed text answer: one content delta with the text escaped through base::Dump, a stop
// event, then [DONE], passed through fixtures::Rechunk.
Response answer(const std::string& text) {
  return Response::Stream(fixtures::Rechunk(
      sse({R"({"choices":[{"index":0,"delta":{"content":)" + base::Dump(base::Json(text)) + "}}]}",
           R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})", "[DONE]"}),
      0));
}

// One streamed tool call with the fixed ID call_sh; the arguments are a JSON string built by Dump,
// so "touch approved.txt" travels as {"command":"touch approved.txt"} with any quotes escaped.
Response bashCall(const std::string& command) {
  base::Json ev = {
      {"choices",
       {{{"index", 0},
         {"delta",
          {{"role", "assistant"},
           {"tool_calls",
            {{{"index", 0},
              {"id", "call_sh"},
              {"type", "function"},
              {"function",
               {{"name", "bash"}, {"arguments", base::Dump(base::Json{{"command", command}})}}}}}}}},
         {"finish_reason", "tool_calls"}}}}};
  return Response::Stream(fixtures::Rechunk(sse({base::Dump(ev), "[DONE]"}), 0));
}

// An App wired to a Bridge the way the page reaches it, recording every published event as a name
// and parsed data. The App gets add as its publish callback, and Bind registers its operations on
// bridge_.
class Running {
 public:
  // The callback captures this; add touches hookMu_, mu_, cv_ and events_, which are declared, and
  // so built, before app_, so an event published while the App is being built or bound finds them
  // ready.
  Running() : app_([this](std::string n, std::string d) { add(std::move(n), std::move(d)); }) {
    app_.Bind(bridge_);
  }
  app::App& App() { return app_; }

  // Wraps a bridge call as {"error": message} or {"result": parsed JSON}, since the bridge answers
  // with JSON text; arguments default to an empty array, i.e. no arguments.
  base::Json Call(const std::string& op, const base::Json& args = base::Json::array()) {
    auto r = bridge_.Call(op, args);
    if (!r.ok()) return {{"error", r.error().Message()}};
    return {{"result", base::ParseJson(*r).value()}};
  }
  // Empty when the call succeeded, so tests compare with "" to require success and with a message
  // to require that exact failure.
  std::string Error(const std::string& op, const base::Json& args = base::Json::array()) {
    auto r = Call(op, args);
    return r.contains("error") ? r["error"].get<std::string>() : "";
  }
  int Count(const std::string& name) {
    std::lock_guard lk(mu_);
    int n = 0;
    for (const auto& e : events_) n += e.first == name;
    return n;
  }
  // Blocks until at least n events of that name have been recorded or the limit passes, returning
  // false on timeout; add's notify_all makes the predicate be checked again after each event.
  bool WaitCount(const std::string& name, int n, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] {
      int c = 0;
      for (const auto& e : events_) c += e.first == name;
      return c >= n;
    });
  }
  // Newest first. Returns JSON null both when no such event exists and when its data was null, so
  // tests that expect a null payload check Count first.
  base::Json Last(const std::string& name) {
    std::lock_guard lk(mu_);
    for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
      if (it->first == name) return it->second;
    }
    return nullptr;
  }
  // Runs on the publishing thread the moment an event is published, before it is recorded.
  void OnEvent(std::function<void(const std::string&)> f) {
    std::lock_guard lk(hookMu_);
    hook_ = std::move(f);
  }

 private:
  // The hook is copied under hookMu_ and then run with no lock held, so it may call bridge
  // operations that publish further events and re-enter add without deadlocking. It runs before
  // the event is recorded, so a WaitCount for that event cannot return until the hook has
  // finished.
  void add(std::string name, std::string data) {
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard lk(hookMu_);
      hook = hook_;
    }
    if (hook) hook(name);
    std::lock_guard lk(mu_);
    // notify_all wakes every WaitCount, each of which recounts for its own name.
    events_.emplace_back(std::move(name), base::ParseJson(data).value());
    cv_.notify_all();
  }
  std::mutex hookMu_;
  std::function<void(const std::string&)> hook_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, base::Json>> events_;
  // Declared before app_ so it outlives the App bound to it: members are destroyed in reverse
  // order.
  shell::Bridge bridge_;
  app::App app_;
};

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Empties every TVK_ variable and the provider key and base-URL variables, so only the
    // settings file written below decides keys and addresses; later, a provider with no stored key
    // has no variable to fall back on.
    env_.UnsetPrefix("TVK_");
    for (const char* k : {"OPENAI_API_KEY", "DEEPSEEK_API_KEY", "ANTHROPIC_API_KEY",
                          "MISTRAL_API_KEY", "OPENAI_BASE_URL", "DEEPSEEK_BASE_URL", "MISTRAL_BASE_URL"}) {
      env_.Unset(k);
    }
    // Home and state folders go inside the temporary tree, so nothing is read from or written to
    // the user's own.
    env_.Set("HOME", tree_.Path() + "/home");
    env_.Set("XDG_STATE_HOME", tree_.Path() + "/state");
    env_.Set("TVK_DATA_DIR", dataDir());
    workspace_ = tree_.Path() + "/ws";
    fs::create_directories(workspace_);

    // The settings file as a user would have it after entering two providers' keys.
    config::Config c = config::Default();
    c.DataDir = dataDir();
    c.WorkspaceDir = workspace_;
    c.LLM.Provider = "openai";
    c.LLM.Model = "gpt-4o";
    c.LLM.BaseURL = url("/oa");
    c.LLM.APIKey = kOpenAIKey;
    c.LLM.Profiles["deepseek"] = {kDeepSeekKey, url("/ds")};
    c.LLM.Profiles["anthropic"] = {kAnthropicKey, url("/an")};
    fs::create_directories(dataDir());
    // Save returns an error only on failure, so an empty result means the file is written.
    ASSERT_FALSE(config::Save(c).has_value());
  }

  std::string dataDir() const { return tree_.Path() + "/data"; }
  std::string url(const std::string& path) const { return server_.BaseURL() + path; }
  // Reads the file again on each call, so checks see what reached disk rather than the live
  // settings.
  static config::Config stored() { return config::Load().Cfg; }

  // The turn's worker is done only once its last event is out.
  static void waitIdle(Running& r) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
    EXPECT_FALSE(r.App().GetHarness()->WaitIdle(ctx).has_value());
    cancel();
  }

  // Runs one prompt to its end and returns the request it made.
  fixtures::RecordedRequest prompt(Running& r, const std::string& text) {
    size_t before = server_.RequestCount();
    int ends = r.Count("agent:turn_end");
    EXPECT_EQ(r.Error("SendPrompt", {text, nullptr}), "");
    EXPECT_TRUE(r.WaitCount("agent:turn_end", ends + 1));
    waitIdle(r);
    auto reqs = server_.Requests();
    EXPECT_GT(reqs.size(), before);
    return reqs.size() > before ? reqs[before] : fixtures::RecordedRequest{};
  }

  fixtures::TempTree tree_;
  fixtures::ScopedEnv env_;
  fixtures::ProviderServer server_;
  std::string workspace_;
};

TEST_F(SettingsTest, GetConfigMasksEveryKeyAndItsOwnAnswerSavedBackKeepsThem) {
  Running r;
  r.App().Startup(std::make_shared<ServeHost>());
  auto cfg = r.Call("GetConfig")["result"];
  EXPECT_EQ(cfg["LLM"]["APIKey"], "sk-o...6789");
  EXPECT_EQ(cfg["LLM"]["Profiles"]["anthropic"]["APIKey"], "****");
  EXPECT_EQ(cfg["LLM"]["Profiles"]["deepseek"]["APIKey"], "sk-d...cdef");
  EXPECT_EQ(cfg["LLM"]["Masked"], true);
  EXPECT_EQ(cfg["DataDir"], dataDir());
  EXPECT_EQ(stored().LLM.APIKey, kOpenAIKey) << "the file keeps the real key";

  // The page's own masked answer saved back must not overwrite any stored key with its masked
  // form, and GetConfig must then answer the same as before.
  ASSERT_EQ(r.Error("SaveLLMConfig", base::Json::array({cfg["LLM"]})), "");
  auto after = stored();
  EXPECT_EQ(after.LLM.APIKey, kOpenAIKey);
  EXPECT_EQ(after.LLM.Profiles["deepseek"].APIKey, kDeepSeekKey);
  EXPECT_EQ(after.LLM.Profiles["anthropic"].APIKey, kAnthropicKey);
  EXPECT_EQ(r.Call("GetConfig")["result"], cfg);

  // A profile key typed anew replaces the stored one; "****" keeps it; a page that sends one
  // provider leaves the others alone.
  base::Json llm = cfg["LLM"];
  // A profile map naming only Anthropic with only a key: that key is replaced, its base URL stays
  // url("/an"), and DeepSeek's profile is untouched.
  llm["Profiles"] = {{"anthropic", {{"APIKey", "ant-new-key-99"}}}};
  ASSERT_EQ(r.Error("SaveLLMConfig", base::Json::array({llm})), "");
  after = stored();
  EXPECT_EQ(after.LLM.Profiles["anthropic"].APIKey, "ant-new-key-99");
  EXPECT_EQ(after.LLM.Profiles["anthropic"].BaseURL, url("/an"));
  EXPECT_EQ(after.LLM.Profiles["deepseek"].APIKey, kDeepSeekKey);
  llm["Profiles"] = {{"anthropic", {{"APIKey", "****"}}}};
  ASSERT_EQ(r.Error("SaveLLMConfig", base::Json::array({llm})), "");
  EXPECT_EQ(stored().LLM.Profiles["anthropic"].APIKey, "ant-new-key-99");

  // An empty key field never clears a key.
  llm = cfg["LLM"];
  // Masked false with an empty key still keeps the stored key.
  llm["APIKey"] = "";
  llm["Masked"] = false;
  ASSERT_EQ(r.Error("SaveLLMConfig", base::Json::array({llm})), "");
  EXPECT_EQ(stored().LLM.APIKey, kOpenAIKey);
  EXPECT_EQ(r.Error("SaveLLMConfig", {"not a record"}), "llm config: expected an object");
}

TEST_F(SettingsTest, ASwitchOfProviderSendsThatProvidersKeyAndNeverTheOldOne) {
  Running r;
  r.App().Startup(std::make_shared<ServeHost>());
  server_.Enqueue("/oa/chat/completions", answer("from openai"));
  EXPECT_EQ(prompt(r, "first").Header("Authorization"), "Bearer " + kOpenAIKey);

  // The page switches to DeepSeek and leaves the (masked) key field as it was.
  base::Json llm = r.Call("GetConfig")["result"]["LLM"];
  llm["Provider"] = "deepseek";
  llm["Model"] = "deepseek-chat";
  llm["BaseURL"] = url("/ds");
  ASSERT_EQ(r.Error("SaveLLMConfig", base::Json::array({llm})), "");
  server_.Enqueue("/ds/chat/completions", answer("from deepseek"));
  auto req = prompt(r, "second");
  EXPECT_EQ(req.path, "/ds/chat/completions");
  EXPECT_EQ(req.Header("Authorization"), "Bearer " + kDeepSeekKey);
  EXPECT_EQ(base::ParseJson(req.body).value()["model"], "deepseek-chat");
  auto file = stored();
  // The switch makes the DeepSeek profile key the active key and files the old OpenAI key under
  // Profiles["openai"], so switching back can find it.
  EXPECT_EQ(file.LLM.APIKey, kDeepSeekKey);
  EXPECT_EQ(file.LLM.Profiles["openai"].APIKey, kOpenAIKey) << "the old provider keeps its key";

  // A provider without a stored key gets none: the request fails before it is sent.
  llm = r.Call("GetConfig")["result"]["LLM"];
  // Mistral has no profile, so the active key becomes empty; the turn ends with an error naming
  // MISTRAL_API_KEY, which SetUp unset, and no request is sent.
  llm["Provider"] = "mistral";
  llm["Model"] = "mistral-small-latest";
  llm["BaseURL"] = url("/mi");
  ASSERT_EQ(r.Error("SaveLLMConfig", base::Json::array({llm})), "");
  EXPECT_EQ(stored().LLM.APIKey, "");
  size_t before = server_.RequestCount();
  EXPECT_EQ(r.Error("SendPrompt", {"third", nullptr}), "");
  // Three turn ends in all: one for each of the two earlier prompts and one for this failed turn.
  ASSERT_TRUE(r.WaitCount("agent:turn_end", 3));
  waitIdle(r);
  EXPECT_NE(r.Last("agent:error")["payload"]["message"].get<std::string>().find("MISTRAL_API_KEY"),
            std::string::npos);
  EXPECT_EQ(server_.RequestCount(), before) << "nothing went out with another provider's key";

  // An unknown provider is refused and changes nothing.
  llm["Provider"] = "nosuch";
  // An unknown provider is refused with this message and the stored provider stays the one saved
  // before.
  EXPECT_EQ(r.Error("SaveLLMConfig", base::Json::array({llm})), "resolve model: unknown provider \"nosuch\"");
  EXPECT_EQ(stored().LLM.Provider, "mistral");
}

TEST_F(SettingsTest, ASettingsChangeTakesEffectOnTheVeryNextRequest) {
  Running r;
  r.App().Startup(std::make_shared<ServeHost>());
  // The fallback answers every request, so each prompt below needs no queued response.
  server_.SetFallback(answer("ok"));

  auto first = prompt(r, "one");
  auto body = base::ParseJson(first.body).value();
  EXPECT_EQ(first.path, "/oa/chat/completions");
  EXPECT_EQ(body["model"], "gpt-4o");
  std::string system = body["messages"][0]["content"].get<std::string>();
  // With global tools off, the system prompt lacks this marker; turning them on adds it on the
  // next request, checked below.
  EXPECT_EQ(system.find("global — absolute paths"), std::string::npos);

  // Model and base URL.
  base::Json llm = r.Call("GetConfig")["result"]["LLM"];
  llm["Model"] = "gpt-4.1-mini";
  llm["BaseURL"] = url("/v2");
  ASSERT_EQ(r.Error("SaveLLMConfig", base::Json::array({llm})), "");
  // Together with the model and base URL saved just before, this must show in the very next
  // request: new path, new model, the marker in the system prompt, and read as the first tool.
  ASSERT_EQ(r.Error("SetGlobalTools", {true}), "");
  auto second = prompt(r, "two");
  body = base::ParseJson(second.body).value();
  EXPECT_EQ(second.path, "/v2/chat/completions");
  EXPECT_EQ(body["model"], "gpt-4.1-mini");
  system = body["messages"][0]["content"].get<std::string>();
  EXPECT_NE(system.find("global — absolute paths"), std::string::npos) << system;
  std::vector<std::string> tools;
  for (const auto& t : body["tools"]) tools.push_back(t["function"]["name"]);
  EXPECT_EQ(tools.front(), "read");

  // Thinking, seen on a provider whose wire carries it.
  llm["Provider"] = "deepseek";
  llm["Model"] = "deepseek-chat";
  llm["BaseURL"] = url("/ds");
  ASSERT_EQ(r.Error("SaveLLMConfig", base::Json::array({llm})), "");
  // The level is trimmed and lower-cased before it is stored: " HIGH " is saved as "high".
  ASSERT_EQ(r.Error("SetThinkingLevel", {" HIGH "}), "");
  EXPECT_EQ(stored().Agent.ThinkingLevel, "high");
  body = base::ParseJson(prompt(r, "three").body).value();
  // On DeepSeek the level travels as thinking.type and reasoning_effort in the request body.
  EXPECT_EQ(body["thinking"]["type"], "enabled");
  EXPECT_EQ(body["reasoning_effort"], "high");
  // An unknown level is accepted without error and stored as "off", which the next request shows
  // as thinking disabled.
  ASSERT_EQ(r.Error("SetThinkingLevel", {"turbo"}), "");
  EXPECT_EQ(stored().Agent.ThinkingLevel, "off");
  body = base::ParseJson(prompt(r, "four").body).value();
  EXPECT_EQ(body["thinking"]["type"], "disabled");
}

TEST_F(SettingsTest, DuringATurnSettingsAreBusyButAutoApprovalReleasesTheWaitingCall) {
  Running r;
  r.App().Startup(std::make_shared<ServeHost>());
  server_.Enqueue(bashCall("touch approved.txt"));
  server_.Enqueue(answer("done"));
  ASSERT_EQ(r.Error("SendPrompt", {"make a file", nullptr}), "");
  // Auto-approval is off, so the turn stops at the bash call's approval request and the harness
  // stays busy.
  ASSERT_TRUE(r.WaitCount("agent:tool_approval", 1));

  // Each refusal while busy leaves the file, the harness's settings and the App's settings as they
  // were, and clears nothing.
  EXPECT_EQ(r.Error("SetGlobalTools", {true}), "harness is busy");
  EXPECT_FALSE(stored().System.GlobalTools);
  EXPECT_FALSE(r.App().GetHarness()->UserConfig().System.GlobalTools);
  EXPECT_FALSE(r.App().GetConfig().System.GlobalTools);
  EXPECT_EQ(r.Error("SetThinkingLevel", {"high"}), "harness is busy");
  EXPECT_EQ(r.Error("SaveLLMConfig", base::Json::array({r.Call("GetConfig")["result"]["LLM"]})), "harness is busy");
  EXPECT_EQ(r.Error("ClearSessions"), "harness is busy");
  EXPECT_EQ(r.Error("ClearMemory"), "harness is busy");
  EXPECT_EQ(r.Error("ClearConfig"), "harness is busy");
  EXPECT_EQ(r.Count("sessions:cleared"), 0);

  // The one setting accepted mid-turn: turning on auto-approval releases the waiting call, which
  // creates the file, and the queued "done" answer ends the turn.
  ASSERT_EQ(r.Error("SetAutoApproveTools", {true}), "");
  ASSERT_TRUE(r.WaitCount("agent:turn_end", 1));
  waitIdle(r);
  EXPECT_TRUE(fs::exists(workspace_ + "/approved.txt"));
  EXPECT_TRUE(stored().Agent.AutoApproveTools);

  ASSERT_EQ(r.Error("ClearSessions"), "");
  EXPECT_EQ(r.Count("sessions:cleared"), 1);
  // sessions:cleared is published with null data.
  EXPECT_EQ(r.Last("sessions:cleared"), nullptr);
  EXPECT_EQ(r.Call("ListSessions")["result"].size(), 0u);
}

// A page that reacts to "turn_end" with a settings change (the earliest moment there is: on the
// publishing thread itself) finds the harness free, and sees it idle, turn after turn.
TEST_F(SettingsTest, ASettingsChangeMadeOnTurnEndIsNotBusy) {
  Running r;
  r.App().Startup(std::make_shared<ServeHost>());
  server_.SetFallback(answer("ok"));
  // Fetched once with the key masked; saving this record back on every turn must still leave the
  // real key in the file.
  base::Json llm = r.Call("GetConfig")["result"]["LLM"];
  std::mutex mu;
  std::vector<std::string> failures;
  int turn = 0;
  r.OnEvent([&](const std::string& name) {
    if (name != "agent:turn_end") return;
    std::vector<std::string> got;
    base::Json queue = r.Call("GetQueueStatus")["result"];
    // At turn_end, on the publishing thread, the queue must already report not running.
    if (queue["running"] != false) got.push_back("queue " + base::Dump(queue));
    // Alternates true, false, true, and so on; six turns end on false, so GlobalTools and the
    // thinking level are off at the end.
    bool flag = ++turn % 2 == 1;
    got.push_back(r.Error("SetGlobalTools", {flag}));
    got.push_back(r.Error("SaveLLMConfig", base::Json::array({llm})));
    got.push_back(r.Error("SetThinkingLevel", {flag ? "high" : "off"}));
    // The hook runs on the publishing thread, so the failures it finds are added under this lock.
    std::lock_guard lk(mu);
    for (auto& g : got) {
      if (!g.empty()) failures.push_back(std::move(g));
    }
  });
  constexpr int kTurns = 6;
  for (int i = 0; i < kTurns; i++) {
    ASSERT_EQ(r.Error("SendPrompt", {"turn " + std::to_string(i), nullptr}), "");
    ASSERT_TRUE(r.WaitCount("agent:turn_end", i + 1));
    waitIdle(r);
  }
  // The hook is removed before failures is read, so no later event can add to it.
  r.OnEvent(nullptr);
  std::lock_guard lk(mu);
  EXPECT_TRUE(failures.empty()) << base::Dump(base::Json(failures));
  EXPECT_FALSE(stored().System.GlobalTools);  // the last of an even number of toggles
  EXPECT_EQ(stored().Agent.ThinkingLevel, "off");
  EXPECT_EQ(stored().LLM.APIKey, kOpenAIKey);
}

TEST_F(SettingsTest, ASaveThatFailsPutsTheLiveValueBack) {
  Running r;
  r.App().Startup(std::make_shared<ServeHost>());
  server_.SetFallback(answer("ok"));
  // The backup copy cannot be written where a non-empty folder stands, whoever runs the test.
  fs::remove(dataDir() + "/config.yaml.bak");
  fs::create_directories(dataDir() + "/config.yaml.bak/keep");
  auto before = stored();

  std::string err = r.Error("SetGlobalTools", {true});
  // rfind with position 0 tests for a prefix: the error must begin with "backup config: ".
  EXPECT_EQ(err.rfind("backup config: ", 0), 0u) << err;
  // After the failed save, the harness and the App both hold the old value again.
  EXPECT_FALSE(r.App().GetHarness()->UserConfig().System.GlobalTools);
  EXPECT_FALSE(r.App().GetConfig().System.GlobalTools);

  err = r.Error("SetThinkingLevel", {"high"});
  EXPECT_EQ(err.rfind("backup config: ", 0), 0u) << err;
  EXPECT_EQ(r.App().GetHarness()->ThinkingLevel(), "off");

  base::Json llm = r.Call("GetConfig")["result"]["LLM"];
  llm["Model"] = "gpt-4.1";
  EXPECT_EQ(r.Error("SaveLLMConfig", base::Json::array({llm})).rfind("backup config: ", 0), 0u);
  // The failed LLM save leaves the active model at gpt-4o.
  EXPECT_EQ(r.App().GetHarness()->ActiveModel().ID, "gpt-4o");

  // The tool list is compared before and after a failed SetComputerUse, so a failed save cannot
  // leave tools added or removed.
  auto tools = r.App().GetHarness()->ToolNames();
  EXPECT_EQ(r.Error("SetComputerUse", {false}).rfind("backup config: ", 0), 0u);
  EXPECT_EQ(r.App().GetHarness()->ToolNames(), tools);

  EXPECT_EQ(r.Error("SaveAppearance", {{{"Mode", "dark"}}}).rfind("backup config: ", 0), 0u);
  EXPECT_EQ(r.Error("ClearConfig").rfind("backup config: ", 0), 0u);
  EXPECT_EQ(r.App().GetHarness()->ActiveModel().ID, "gpt-4o");
  // A failed ClearConfig publishes no config:replaced, and the file equals what it was before any
  // of these calls.
  EXPECT_EQ(r.Count("config:replaced"), 0);
  EXPECT_EQ(stored(), before);

  // The next request still carries the settings that are in the file.
  auto body = base::ParseJson(prompt(r, "hi").body).value();
  EXPECT_EQ(body["model"], "gpt-4o");
  EXPECT_EQ(body["messages"][0]["content"].get<std::string>().find("global — absolute paths"),
            std::string::npos);
}

TEST_F(SettingsTest, ComputerUseNamesWhatIsMissing) {
  Running r;
  r.App().Startup(std::make_shared<ServeHost>());
  // With DISPLAY empty or set to ":99", enabling must fail with an error that begins "computer use
  // " and does not mention Windows.
  for (const char* display : {"", ":99"}) {
    env_.Set("DISPLAY", display);
    std::string err = r.Error("SetComputerUse", {true});
    EXPECT_EQ(err.rfind("computer use ", 0), 0u) << err;
    EXPECT_EQ(err.find("Windows"), std::string::npos) << err;
  }
  env_.Unset("DISPLAY");
  // With DISPLAY unset, the error names that variable; the setting stays off in the file, and
  // turning it off still succeeds.
  EXPECT_NE(r.Error("SetComputerUse", {true}).find("DISPLAY"), std::string::npos);
  EXPECT_FALSE(stored().System.ComputerUse);
  EXPECT_EQ(r.Error("SetComputerUse", {false}), "");
}

TEST_F(SettingsTest, ExportClearAndImportBringTheSettingsBack) {
  Running r;
  auto host = std::make_shared<ServeHost>();
  r.App().Startup(host);
  // The mode is trimmed and lower-cased: " Dark " is stored as "dark".
  ASSERT_EQ(r.Error("SaveAppearance",
                    {{{"Mode", " Dark "}, {"Colors", {{"Accent", "#123456"}}}}}),
            "");
  EXPECT_EQ(stored().Appearance.Mode, "dark");
  EXPECT_EQ(stored().Appearance.Colors.Accent, "#123456");

  // Without a path there is no dialog to show in this mode.
  EXPECT_EQ(r.Error("ExportConfig"), kNoDialog);
  EXPECT_EQ(r.Error("ImportConfig", {"  "}), kNoDialog);
  std::string exported = tree_.Path() + "/out/tvk-config.yaml";
  auto note = r.Call("ExportConfig", {exported})["result"];
  // The returned note must contain this marker text.
  EXPECT_NE(note.get<std::string>().find("本机"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat(exported.c_str(), &st), 0);
  // The exported file must be readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "it holds the protected keys";
  std::ifstream in(exported);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text.find(kOpenAIKey), std::string::npos) << "keys stay protected in the copy";

  // The backup left by earlier saves exists now; ClearConfig removes it.
  ASSERT_TRUE(fs::exists(dataDir() + "/config.yaml.bak"));
  ASSERT_EQ(r.Error("ClearConfig"), "");
  EXPECT_EQ(r.Count("config:replaced"), 1);
  EXPECT_EQ(r.Last("config:replaced"), nullptr);
  EXPECT_FALSE(fs::exists(dataDir() + "/config.yaml.bak"));
  // Cleared settings keep the data directory and fall back to OpenAI with gpt-4o-mini, no key and
  // system appearance; the harness switches to the default model at once.
  auto cleared = stored();
  EXPECT_EQ(cleared.DataDir, dataDir());
  EXPECT_EQ(cleared.LLM.Provider, "openai");
  EXPECT_EQ(cleared.LLM.Model, "gpt-4o-mini");
  EXPECT_EQ(cleared.LLM.APIKey, "");
  EXPECT_EQ(cleared.Appearance.Mode, "system");
  EXPECT_EQ(r.App().GetHarness()->ActiveModel().ID, "gpt-4o-mini");

  // An import that brings everything in answers with an empty text and publishes a second
  // config:replaced.
  EXPECT_EQ(r.Call("ImportConfig", {exported})["result"], "");
  EXPECT_EQ(r.Count("config:replaced"), 2);
  auto back = stored();
  EXPECT_EQ(back.LLM.Provider, "openai");
  EXPECT_EQ(back.LLM.Model, "gpt-4o");
  EXPECT_EQ(back.LLM.APIKey, kOpenAIKey);
  EXPECT_EQ(back.LLM.Profiles["deepseek"].APIKey, kDeepSeekKey);
  EXPECT_EQ(back.Appearance.Mode, "dark");
  EXPECT_EQ(back.DataDir, dataDir());
  server_.Enqueue(answer("back"));
  // The imported key is the one the next request sends.
  EXPECT_EQ(prompt(r, "hi").Header("Authorization"), "Bearer " + kOpenAIKey);

  // A file whose keys were sealed with another machine's key file: the rest comes in, the keys
  // this machine can read stay.
  std::string foreign = tree_.Path() + "/foreign.yaml";
  // The api_key carries a "dpapi:v1:" prefix that this machine cannot open; the rest of the file
  // still names model gpt-4.1 and max_turns 7.
  std::ofstream(foreign) << "llm:\n  provider: openai\n  model: gpt-4.1\n  base_url: " << url("/oa")
                         << "\n  api_key: \"dpapi:v1:" << std::string(64, 'A')
                         << "\"\nagent:\n  max_turns: 7\n";
  auto imported = r.Call("ImportConfig", {foreign});
  ASSERT_TRUE(imported.contains("result")) << imported;
  // The import succeeds with a note naming "unprotect secret"; the model and turn limit come in
  // while the key already stored stays, and GetConfig reports no SecretError.
  EXPECT_NE(imported["result"].get<std::string>().find("unprotect secret"), std::string::npos);
  back = stored();
  EXPECT_EQ(back.LLM.Model, "gpt-4.1");
  EXPECT_EQ(back.Agent.MaxTurns, 7);
  EXPECT_EQ(back.LLM.APIKey, kOpenAIKey);
  EXPECT_EQ(r.Call("GetConfig")["result"].value("SecretError", ""), "");

  // A file that does not exist fails with an error that begins "parse config: ".
  EXPECT_EQ(r.Error("ImportConfig", {tree_.Path() + "/missing.yaml"}).rfind("parse config: ", 0),
            0u);
}

TEST_F(SettingsTest, DialogsInTheWindowUseTheirTitlesAndACloseIsCancelled) {
  Running r;
  auto host = std::make_shared<DialogHost>();
  r.App().Startup(host);
  std::string target = tree_.Path() + "/chosen.yaml";
  // Consumed in order: the first export is cancelled, the second export and the import get target,
  // and both skill imports find no answer left and are cancelled.
  host->answers = {"", target, target};
  EXPECT_EQ(r.Error("ExportConfig"), "cancelled");
  EXPECT_TRUE(r.Call("ExportConfig").contains("result"));
  EXPECT_TRUE(fs::exists(target));
  EXPECT_EQ(r.Call("ImportConfig")["result"], "");
  EXPECT_EQ(r.Error("ImportSkill", {false}), "cancelled");
  EXPECT_EQ(r.Error("ImportSkillFolder", {false}), "cancelled");

  // Five requests: two exports, one import and two skill imports; the second export, at index 1,
  // is not checked further.
  ASSERT_EQ(host->asked.size(), 5u);
  EXPECT_EQ(host->asked[0].Kind, shell::DialogKind::SaveFile);
  EXPECT_EQ(host->asked[0].Title, "导出 Tovi 配置");
  EXPECT_EQ(host->asked[0].DefaultName, "tvk-config.yaml");
  ASSERT_EQ(host->asked[0].Filters.size(), 2u);
  EXPECT_EQ(host->asked[0].Filters[0].Name, "YAML");
  EXPECT_EQ(host->asked[0].Filters[0].Pattern, "*.yaml;*.yml");
  EXPECT_EQ(host->asked[0].Filters[1].Pattern, "*.*");
  EXPECT_EQ(host->asked[2].Kind, shell::DialogKind::OpenFile);
  EXPECT_EQ(host->asked[2].Title, "导入 Tovi 配置");
  EXPECT_EQ(host->asked[3].Title, "导入 Skill（选择 SKILL.md）");
  EXPECT_EQ(host->asked[3].Filters[0].Pattern, "*.md");
  EXPECT_EQ(host->asked[4].Kind, shell::DialogKind::Folder);
  EXPECT_EQ(host->asked[4].Title, "导入 Skill（选择技能文件夹或 skills/ 目录）");
  // An argument count outside 0 or 1 is refused before any dialog is shown.
  EXPECT_EQ(r.Error("ExportConfig", {1, 2}), "ExportConfig: want 0 or 1 argument, got 2");
}

TEST_F(SettingsTest, SkillsAndMemory) {
  Running r;
  auto host = std::make_shared<ServeHost>();
  r.App().Startup(host);
  // A minimal SKILL.md: front matter with name and description, then a body.
  auto writeSkill = [&](const std::string& dir, const std::string& name) {
    fs::create_directories(dir);
    std::ofstream(dir + "/SKILL.md") << "---\nname: " << name << "\ndescription: d " << name
                                     << "\n---\nbody\n";
  };
  writeSkill(tree_.Path() + "/pkg/alpha", "alpha");
  writeSkill(tree_.Path() + "/pkg/beta", "beta");
  // Two skills in one package folder and one on its own, imported separately below.
  writeSkill(tree_.Path() + "/one", "gamma");

  EXPECT_EQ(r.Error("ImportSkill", {false}), kNoDialog);
  auto one = r.Call("ImportSkill", {false, tree_.Path() + "/one/SKILL.md"})["result"];
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0]["name"], "gamma");
  auto two = r.Call("ImportSkillFolder", {false, tree_.Path() + "/pkg"})["result"];
  ASSERT_EQ(two.size(), 2u);
  // Installing a name already present is refused unless force is true; with force, the one skill
  // is installed again.
  EXPECT_EQ(r.Error("InstallSkillFromPath", {tree_.Path() + "/pkg/alpha", false}),
            "skill already installed: alpha (pass force to overwrite)");
  EXPECT_EQ(r.Call("InstallSkillFromPath", {tree_.Path() + "/pkg/alpha", true})["result"].size(),
            1u);
  // "Alpha" is matched to the skill named alpha.
  ASSERT_EQ(r.Error("SetSkillEnabled", {"Alpha", false}), "");
  auto list = r.Call("ListSkills")["result"];
  std::map<std::string, bool> enabled;
  for (const auto& s : list) enabled[s["name"]] = s["enabled"];
  // draft-reply is listed though this test never wrote it; the next lines show it cannot be
  // deleted as a custom skill.
  EXPECT_EQ(enabled, (std::map<std::string, bool>{
                         {"alpha", false}, {"beta", true}, {"draft-reply", true}, {"gamma", true}}));
  ASSERT_EQ(r.Error("DeleteSkill", {"beta"}), "");
  EXPECT_EQ(r.Error("DeleteSkill", {"draft-reply"}), "only custom skills can be deleted");
  // After deleting beta and clearing, one skill stays listed and skills:cleared is published once.
  ASSERT_EQ(r.Error("ClearSkills"), "");
  EXPECT_EQ(r.Count("skills:cleared"), 1);
  EXPECT_EQ(r.Call("ListSkills")["result"].size(), 1u);

  ASSERT_EQ(r.Error("OpenSkillsFolder"), "");
  ASSERT_EQ(host->opened.size(), 1u);
  EXPECT_EQ(host->opened[0], "file://" + dataDir() + "/skills");

  auto mem = r.Call("GetMemory")["result"];
  EXPECT_TRUE(mem.is_object()) << mem;
  ASSERT_EQ(r.Error("SaveUserMemory", {"# User\n- likes tea"}), "");
  EXPECT_NE(base::Dump(r.Call("GetMemory")["result"]).find("likes tea"), std::string::npos);
  // Blank user memory is refused.
  EXPECT_EQ(r.Error("SaveUserMemory", {"   "}), "empty user memory");
  // Forgetting answers with a text, and the matching line is then gone from memory.
  EXPECT_TRUE(r.Call("DeleteMemory", {"tea"})["result"].is_string());
  EXPECT_EQ(base::Dump(r.Call("GetMemory")["result"]).find("likes tea"), std::string::npos);
  // A blank forget target is refused.
  EXPECT_EQ(r.Error("DeleteMemory", {" "}), "forget target required");
  ASSERT_EQ(r.Error("SaveUserMemory", {"# User\n- likes coffee"}), "");
  ASSERT_EQ(r.Error("ClearMemory"), "");
  EXPECT_EQ(r.Count("memory:cleared"), 1);
  EXPECT_EQ(base::Dump(r.Call("GetMemory")["result"]).find("likes coffee"), std::string::npos);
}

TEST_F(SettingsTest, TokenUsageBeforeAndAfterATurnAndOperationsBeforeStartUp) {
  Running r;
  // Token usage answers before Startup, with an empty session list and no requests.
  auto empty = r.Call("GetTokenUsage")["result"];
  EXPECT_EQ(empty["sessions"], base::Json::array()) << empty;
  EXPECT_EQ(empty.value("requestCount", 0), 0);
  // Before Startup, each of these operations fails with the same message instead of acting.
  for (const auto& [op, args] : std::vector<std::pair<std::string, base::Json>>{
           {"SaveLLMConfig", base::Json::array({base::Json::object()})},
           {"SetThinkingLevel", {"high"}},
           {"SetAutoApproveTools", {true}},
           {"SetGlobalTools", {true}},
           {"SetComputerUse", {false}},
           {"ClearConfig", {}},
           {"ClearSessions", {}},
           {"ClearMemory", {}},
           {"ClearSkills", {}},
           {"ListSkills", {}},
           {"SetSkillEnabled", {"a", true}},
           {"DeleteSkill", {"a"}},
           {"ImportSkill", {false}},
           {"ImportSkillFolder", {false}},
           {"InstallSkillFromPath", {"/x", false}},
           {"OpenSkillsFolder", {}},
           {"GetMemory", {}},
           {"SaveUserMemory", {"x"}},
           {"DeleteMemory", {"x"}}}) {
    EXPECT_EQ(r.Error(op, args), "harness not initialized") << op;
  }
  // ExportConfig fails before Startup with its own message, while GetConfig still answers.
  EXPECT_EQ(r.Error("ExportConfig"), "app context not ready");
  EXPECT_TRUE(r.Call("GetConfig").contains("result"));

  r.App().Startup(std::make_shared<ServeHost>());
  // A recorded stream from the fixtures, whose usage figures give the session a positive input
  // total.
  server_.Enqueue(Response::SSEFile("openai-gpt4o-text-usage.sse", 64));
  prompt(r, "count my tokens");
  auto usage = r.Call("GetTokenUsage")["result"];
  ASSERT_EQ(usage["sessions"].size(), 1u) << usage;
  EXPECT_GT(usage["totalInput"].get<int64_t>(), 0) << usage;
  // Exactly one request counted for the one prompt.
  EXPECT_EQ(usage["requestCount"], 1);
}

}  // namespace
