// `tovi exec` with computer use switched on in its settings file: the scripted provider on
// 127.0.0.1 has the model list the windows, observe the fixture and click its button; the click
// waits for approval and changes the fixture.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "app/exec_process.h"
#include "base/json.h"
#include "base/text.h"
#include "computeruse/session.h"
#include "fixtures/provider_server.h"
#include "platform/desktop.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string sse(const std::vector<std::string>& payloads) {
  std::string out;
  for (const auto& p : payloads) out += "data: " + p + "\n\n";
  return out + "data: [DONE]\n\n";
}

fixtures::Response toolCall(const std::string& id, const std::string& name,
                            const base::Json& args) {
  base::Json delta = {{"choices",
                       {{{"index", 0},
                         {"delta",
                          {{"role", "assistant"},
                           {"tool_calls",
                            {{{"index", 0},
                              {"id", id},
                              {"type", "function"},
                              {"function", {{"name", name}, {"arguments", base::Dump(args)}}}}}}}},
                         {"finish_reason", "tool_calls"}}}}};
  return fixtures::Response::Stream(fixtures::Rechunk(sse({base::Dump(delta)}), 0));
}

fixtures::Response answer(const std::string& text) {
  base::Json delta = {
      {"choices", {{{"index", 0}, {"delta", {{"content", text}}}, {"finish_reason", "stop"}}}}};
  return fixtures::Response::Stream(fixtures::Rechunk(sse({base::Dump(delta)}), 0));
}

class FixtureProcess {
 public:
  explicit FixtureProcess(const std::string& title) {
    std::vector<std::string> args = {TOVI_DESKTOP_FIXTURE, "--title", title};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, TOVI_DESKTOP_FIXTURE, &fa, nullptr, argv.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~FixtureProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = 0;
};

class ExecComputerUseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("tovi-cu-exec-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "ws");
    fs::create_directories(dir_ / "data");
    // The switch as the settings page leaves it in the settings file.
    std::ofstream(dir_ / "data" / "config.yaml") << "system:\n  computer_use: true\n";
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::vector<std::string> Env(bool desktop) const {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin",
                                    "HOME=" + (dir_ / "home").string(),
                                    "TVK_DATA_DIR=" + (dir_ / "data").string(),
                                    "XDG_STATE_HOME=" + (dir_ / "state").string(),
                                    "TVK_LLM_PROVIDER=openai",
                                    "TVK_LLM_MODEL=gpt-4o",
                                    "TVK_LLM_BASE_URL=" + server_.BaseURL() + "/v1",
                                    "TVK_LLM_API_KEY=sk-test-secret-123"};
    if (desktop) {
      for (const char* name : {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS"}) {
        if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
      }
    }
    return env;
  }
  static std::vector<std::string> toolNames(const fixtures::RecordedRequest& req) {
    std::vector<std::string> names;
    auto body = base::ParseJson(req.body);
    if (!body.ok()) return names;
    for (const auto& t : (*body)["tools"]) names.push_back(t["function"]["name"]);
    return names;
  }

  fixtures::ProviderServer server_;
  fs::path dir_;
};

TEST_F(ExecComputerUseTest, TheModelObservesAndClicksWithApproval) {
  const std::string title = "Fixture exec";
  FixtureProcess app(title);
  ASSERT_GT(app.Pid(), 0);
  // What the model will have seen: the same desktop through a session of the test's own.
  computeruse::Session look(platform::SystemDesktop());
  std::string root, button;
  auto bg = base::Context::Background();
  for (int i = 0; i < 200 && button.empty(); i++) {
    std::this_thread::sleep_for(50ms);
    auto roots = look.FindRoots(0);
    if (!roots.ok()) continue;
    for (const auto& r : *roots) {
      if (r.PID == static_cast<uint32_t>(app.Pid())) root = r.Ref;
    }
    if (root.empty()) continue;
    auto obs = look.Observe(root, "", bg);
    if (!obs.ok()) continue;
    auto hits = look.Search(obs->StateID, "Count", "button", bg);
    std::smatch m;
    if (hits.ok() && std::regex_search(*hits, m, std::regex("\n(@e\\d+) button"))) button = m[1];
  }
  ASSERT_FALSE(button.empty()) << "the fixture never showed";

  server_.Enqueue(toolCall("c1", "find_roots", base::Json::object()));
  server_.Enqueue(toolCall("c2", "observe_ui", {{"root", root}}));
  server_.Enqueue(toolCall(
      "c3", "act_ui", {{"stateId", "S1"}, {"actions", {{{"action", "click"}, {"ref", button}}}}}));
  server_.Enqueue(answer("clicked"));
  apptest::ExecProcess p({"--workspace", (dir_ / "ws").string(), "--approve", "click Count"},
                         Env(true));
  auto r = p.Wait();
  ASSERT_EQ(r.status, 0) << r.err << r.out;

  // Offered after the others, in their order.
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  auto names = toolNames(reqs[0]);
  ASSERT_GE(names.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(names.end() - 8, names.end()),
            (std::vector<std::string>{"delete_skill", "find_roots", "observe_ui", "search_ui",
                                      "expand_ui", "inspect_ui", "act_ui", "wait_for"}));

  auto ends = r.All("agent:tool_call_end");
  ASSERT_EQ(ends.size(), 3u);
  EXPECT_TRUE(base::Split(ends[0]["payload"]["result"].get<std::string>(), "\n").size() >= 1);
  EXPECT_NE(ends[0]["payload"]["result"].get<std::string>().find(
                root + " pid=" + std::to_string(app.Pid()) + " " + title),
            std::string::npos)
      << ends[0];
  EXPECT_EQ(ends[1]["payload"]["result"].get<std::string>().rfind(
                "stateId=S1 root=" + root + " title=\"" + title + "\"\n@e1 window", 0),
            0u)
      << ends[1];
  EXPECT_EQ(ends[2]["payload"]["result"].get<std::string>().rfind("stateId=S2 root=" + root, 0), 0u)
      << ends[2];
  // Only the click asked.
  auto asked = r.All("agent:tool_approval");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["payload"]["name"], "act_ui");

  // The fixture counted the click.
  bool counted = false;
  for (int i = 0; i < 100 && !counted; i++) {
    auto obs = look.Observe(root, "", bg);
    counted =
        obs.ok() && look.Search(obs->StateID, "Count: 1", "", bg)->find("text \"Count: 1\"") !=
                        std::string::npos;
    if (!counted) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(counted);
}

TEST_F(ExecComputerUseTest, WithoutADesktopTheToolsStayAwayAndTheLogSaysWhy) {
  server_.Enqueue(answer("hi"));
  apptest::ExecProcess p({"--workspace", (dir_ / "ws").string(), "hello"}, Env(false));
  auto r = p.Wait();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("computer use is switched on but not available: computer use needs an X11 "
                       "display"),
            std::string::npos)
      << r.err;
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  auto names = toolNames(reqs[0]);
  EXPECT_FALSE(names.empty());
  EXPECT_EQ(std::find(names.begin(), names.end(), "find_roots"), names.end());
}

}  // namespace
