// The computer-use tools on the real desktop: a GTK fixture application on a private Xvfb desktop
// with a window manager and the accessibility bus (run under fixtures/with_desktop.sh), observed
// and operated through the tools over one session on this machine's desktop.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "computeruse/session.h"
#include "platform/desktop.h"
#include "tools/computer_use_tools.h"
#include "tools/registry.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

// The fixture application as a child process, ready once it said so; killed at the end.
class FixtureApp {
 public:
  explicit FixtureApp(std::vector<std::string> args) {
    args.insert(args.begin(), TOVI_DESKTOP_FIXTURE);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    if (posix_spawn(&pid_, TOVI_DESKTOP_FIXTURE, &fa, nullptr, argv.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    // "ready" once the window is mapped.
    std::string said;
    pollfd p{out[0], POLLIN, 0};
    auto until = std::chrono::steady_clock::now() + 15s;
    while (said.find("ready") == std::string::npos && std::chrono::steady_clock::now() < until) {
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[64];
      ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      said.append(buf, size_t(n));
    }
    close(out[0]);
  }
  ~FixtureApp() { Kill(); }
  FixtureApp(const FixtureApp&) = delete;
  FixtureApp& operator=(const FixtureApp&) = delete;
  pid_t Pid() const { return pid_; }
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

 private:
  pid_t pid_ = 0;
};

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

bool contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

class ComputerUseTest : public ::testing::Test {
 protected:
  std::string run(const std::string& name, const std::string& args,
                  const base::Context& ctx = base::Context::Background()) {
    auto r = registry_.Execute(ctx, name, args);
    return r.ok() ? *r : "error: " + r.error().Message();
  }

  // Starts the fixture under a title of this test's own and waits until find_roots lists it and
  // its tree shows the Count button; returns its root reference.
  std::string start(std::vector<std::string> extra = {}) {
    title_ = std::string("Fixture ") +
             ::testing::UnitTest::GetInstance()->current_test_info()->name() + " 表";
    std::vector<std::string> args = {"--title", title_};
    args.insert(args.end(), extra.begin(), extra.end());
    app_ = std::make_unique<FixtureApp>(args);
    EXPECT_GT(app_->Pid(), 0);
    std::string root;
    bool shown = eventually([&] {
      std::string list = run("find_roots", "{}");
      std::smatch m;
      std::regex line("(@r\\d+) pid=" + std::to_string(app_->Pid()) + " (.*)");
      for (const auto& l : base::Split(list, "\n")) {
        if (std::regex_match(l, m, line)) root = m[1];
      }
      if (root.empty()) return false;
      std::string obs = run("observe_ui", R"({"root":")" + root + R"("})");
      std::string id = stateOf(obs);
      return !id.empty() && contains(run("search_ui", R"({"stateId":")" + id +
                                                          R"(","text":"Count","role":"button"})"),
                                     "button \"Count\"");
    });
    EXPECT_TRUE(shown) << run("find_roots", "{}");
    return root;
  }
  static std::string stateOf(const std::string& observation) {
    std::smatch m;
    if (std::regex_search(observation, m, std::regex("stateId=(S\\d+)"))) return m[1];
    return "";
  }
  // The reference of the first search hit, or empty.
  std::string refOf(const std::string& state, const std::string& text, const std::string& role) {
    std::string hits = run("search_ui", R"({"stateId":")" + state + R"(","text":")" + text +
                                            R"(","role":")" + role + R"("})");
    std::smatch m;
    if (std::regex_search(hits, m, std::regex("\n(@e\\d+) "))) return m[1];
    return "";
  }
  std::string observe(const std::string& root, const std::string& mode = "semantic") {
    return run("observe_ui", R"({"root":")" + root + R"(","mode":")" + mode + R"("})");
  }
  std::string act(const std::string& state, const std::string& actions) {
    return run("act_ui", R"({"stateId":")" + state + R"(","actions":)" + actions + "}");
  }

  std::shared_ptr<computeruse::Session> session_ =
      std::make_shared<computeruse::Session>(platform::SystemDesktop());
  tools::Registry registry_{tools::ComputerUseTools(session_)};
  std::unique_ptr<FixtureApp> app_;
  std::string title_;
};

TEST_F(ComputerUseTest, ListsObservesAndSearchesTheWindow) {
  std::string root = start();
  std::string list = run("find_roots", "{}");
  EXPECT_TRUE(contains(list, root + " pid=" + std::to_string(app_->Pid()) + " " + title_)) << list;

  std::string obs = observe(root);
  EXPECT_EQ(obs.rfind("stateId=S", 0), 0u) << obs;
  EXPECT_TRUE(contains(obs, " root=" + root + " title=\"" + title_ + "\"\n@e1 window \"" + title_))
      << obs;
  EXPECT_TRUE(contains(obs, "children (expand_ui)")) << obs;
  std::string state = stateOf(obs);

  std::string hits = run("search_ui", R"({"stateId":")" + state + R"(","text":"count"})");
  EXPECT_TRUE(std::regex_search(hits, std::regex("\n@e\\d+ button \"Count\"")) &&
              std::regex_search(hits, std::regex("\n@e\\d+ text \"Count: 0\"")))
      << hits;
  std::string button = refOf(state, "Count", "BUTTON");
  ASSERT_FALSE(button.empty());
  std::string inspect =
      run("inspect_ui", R"({"stateId":")" + state + R"(","ref":")" + button + R"("})");
  EXPECT_TRUE(
      std::regex_match(inspect, std::regex(button + " role=button name=\"Count\" value=\"\" "
                                                    "rect=\\(\\d+,\\d+\\)-\\(\\d+,\\d+\\) "
                                                    "children=\\d+")))
      << inspect;
  std::string list5 = refOf(state, "Fruits", "list");
  ASSERT_FALSE(list5.empty());
  std::string fruits =
      run("expand_ui", R"({"stateId":")" + state + R"(","ref":")" + list5 + R"("})");
  EXPECT_TRUE(contains(fruits, "listitem") && contains(fruits, "\"Elderberry\"")) << fruits;
}

TEST_F(ComputerUseTest, ActionsChangeTheApplication) {
  std::string root = start();
  std::string state = stateOf(observe(root));
  std::string button = refOf(state, "Count", "button");
  std::string entry = refOf(state, "Input", "edit");
  ASSERT_FALSE(button.empty() || entry.empty());

  // A click, an element's own action, and typing characters the keyboard map lacks.
  std::string after = act(
      state, R"([{"action":"click","ref":")" + button + R"("},{"action":"press","ref":")" + button +
                 R"("},{"action":"typeText","ref":")" + entry + R"(","text":"hé中😀"}])");
  std::string next = stateOf(after);
  ASSERT_FALSE(next.empty()) << after;
  EXPECT_NE(next, state);
  // The tree read right after the input may lag a moment behind the application.
  std::string seen;
  EXPECT_TRUE(eventually([&] {
    std::string s = stateOf(observe(root));
    seen = run("search_ui", R"({"stateId":")" + s + R"(","text":"Count: 2"})") + "\n" +
           run("inspect_ui", R"({"stateId":")" + s + R"(","ref":")" + entry + R"("})");
    return contains(seen, "text \"Count: 2\"") && contains(seen, "value=\"hé中😀\"");
  })) << seen;

  // settext replaces the value; keys edit it where the caret is.
  state = stateOf(observe(root));
  act(state,
      R"([{"action":"setText","ref":")" + entry + R"(","text":"abc"},{"action":"click","ref":")" +
          entry +
          R"("},{"action":"keypress","key":"End"},{"action":"keypress","key":"BackSpace"}])");
  EXPECT_TRUE(eventually([&] {
    seen = run("inspect_ui",
               R"({"stateId":")" + stateOf(observe(root)) + R"(","ref":")" + entry + R"("})");
    return contains(seen, "value=\"ab\"");
  })) << seen;

  state = stateOf(observe(root));
  EXPECT_EQ(act(state, R"([{"action":"keypress","key":"ctrl+c"}])"),
            "error: action[0] keypress: unsupported key \"ctrl+c\"");
}

TEST_F(ComputerUseTest, ScrollMovesThePane) {
  std::string root = start();
  // The pane's vertical scroll bar, by its value.
  auto barValue = [&]() -> double {
    std::string state = stateOf(observe(root));
    std::string pane = refOf(state, "Lines", "pane");
    std::string tree =
        run("expand_ui", R"({"stateId":")" + state + R"(","ref":")" + pane + R"(","depth":2})");
    std::smatch m;
    std::string last;
    for (const auto& l : base::Split(tree, "\n")) {
      if (std::regex_search(l, m, std::regex("scrollbar.*=\"([0-9.]+)\""))) last = m[1];
    }
    return last.empty() ? -1 : std::stod(last);
  };
  double before = barValue();
  ASSERT_EQ(before, 0);
  std::string state = stateOf(observe(root));
  std::string pane = refOf(state, "Lines", "pane");
  std::string after = act(state, R"([{"action":"scroll","ref":")" + pane + R"(","dy":-360}])");
  ASSERT_FALSE(stateOf(after).empty()) << after;
  double down = -1;
  EXPECT_TRUE(eventually([&] { return (down = barValue()) > 0; })) << down;
}

TEST_F(ComputerUseTest, ReadsPixelOnlyText) {
  std::string root = start();
  std::string state = stateOf(observe(root));
  // The text exists only as pixels: a text search reads the window once and finds the line.
  std::string hits = run("search_ui", R"({"stateId":")" + state + R"(","text":"INVOICE 4711"})");
  EXPECT_TRUE(std::regex_search(hits, std::regex("^search hits=1 \\(showing 1\\) stateId=" + state +
                                                 " ocr=escalated\n@e\\d+ ocr-line \"[^\"]*INVOICE "
                                                 "4711")))
      << hits;
  // Once per state: a search that finds nothing now does not read again.
  EXPECT_EQ(run("search_ui", R"({"stateId":")" + state + R"(","text":"invoice","role":"text"})"),
            "search hits=0 (showing 0) stateId=" + state +
                "\n(none — refine text/role or observe_ui mode=fused)");

  std::string fused = observe(root, "fused");
  EXPECT_TRUE(std::regex_search(fused, std::regex("@e\\d+ ocr \"visual text\""))) << fused;
  std::string fusedState = stateOf(fused);
  std::string line = refOf(fusedState, "INVOICE", "ocr-line");
  ASSERT_FALSE(line.empty());
  std::string canvas = refOf(fusedState, "Canvas", "");
  ASSERT_FALSE(canvas.empty());
  // The line's place on the screen is inside the canvas it was drawn on.
  auto rectOf = [&](const std::string& ref) {
    std::string s =
        run("inspect_ui", R"({"stateId":")" + fusedState + R"(","ref":")" + ref + R"("})");
    std::smatch m;
    std::regex_search(s, m, std::regex("rect=\\((-?\\d+),(-?\\d+)\\)-\\((-?\\d+),(-?\\d+)\\)"));
    return std::vector<double>{std::stod(m[1]), std::stod(m[2]), std::stod(m[3]), std::stod(m[4])};
  };
  auto l = rectOf(line), c = rectOf(canvas);
  EXPECT_GE(l[0], c[0] - 2);
  EXPECT_GE(l[1], c[1] - 2);
  EXPECT_LE(l[2], c[2] + 2);
  EXPECT_LE(l[3], c[3] + 2);

  std::string visual = observe(root, "visual");
  EXPECT_TRUE(contains(visual, "@e1 window \"" + title_ + "\"\n  @e2 ocr \"visual text\""))
      << visual;
  EXPECT_TRUE(contains(visual, "INVOICE 4711")) << visual;
}

TEST_F(ComputerUseTest, WaitingForText) {
  std::string root = start({"--delay-ms", "1500"});
  std::string state = stateOf(observe(root));
  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(run("wait_for", R"({"stateId":")" + state + R"(","text":"Ready now","timeoutMs":400})"),
            "error: timeout waiting for \"Ready now\"");
  EXPECT_GE(std::chrono::steady_clock::now() - began, 400ms);

  std::string later = refOf(state, "Show later", "button");
  ASSERT_FALSE(later.empty());
  // The label shows 1.5 s after the application took the click, which happens while act_ui runs.
  auto acting = std::chrono::steady_clock::now();
  act(state, R"([{"action":"click","ref":")" + later + R"("}])");
  auto acted = std::chrono::steady_clock::now();
  std::string got =
      run("wait_for", R"({"stateId":")" + state + R"(","text":"ready NOW","timeoutMs":10000})");
  auto done = std::chrono::steady_clock::now();
  EXPECT_EQ(got.rfind("present text=\"ready NOW\"\nstateId=S", 0), 0u) << got;
  EXPECT_GE(done - acting, 1500ms);
  // Noticed soon after showing: polling, not sleeping out the 10 s limit (the margin is for a
  // loaded machine, where one capture of the fixture can take a second).
  EXPECT_LT(done - acted, 4000ms);

  // An abort ends a long wait at once.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread stopper([c = cancel] {
    std::this_thread::sleep_for(300ms);
    c();
  });
  began = std::chrono::steady_clock::now();
  std::string aborted =
      run("wait_for", R"({"stateId":")" + state + R"(","text":"never","timeoutMs":600000})", ctx);
  stopper.join();
  EXPECT_EQ(aborted, "error: context canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3000ms);
}

TEST_F(ComputerUseTest, AClosedWindowIsAnError) {
  std::string root = start({"--nodes", "1500"});
  std::string state = stateOf(observe(root));
  // Closing while the tree is walked: whatever the moment, an answer, never a crash.
  auto walk = std::async(std::launch::async, [&] { return observe(root); });
  std::this_thread::sleep_for(30ms);
  app_->Kill();
  std::string during = walk.get();
  EXPECT_TRUE(!stateOf(during).empty() || during.rfind("error: ", 0) == 0) << during;
  std::string gone;
  EXPECT_TRUE(eventually([&] { return (gone = observe(root)).rfind("error: ", 0) == 0; })) << gone;
  EXPECT_EQ(act(state, R"([{"action":"click","x":10,"y":10}])").rfind("error: ", 0), 0u);
}

// A window of this very process over the fixture: never listed, and no action may land on it.
TEST_F(ComputerUseTest, OurOwnWindowIsRefused) {
  std::string root = start();
  std::string state = stateOf(observe(root));
  std::string button = refOf(state, "Count", "button");
  ASSERT_FALSE(button.empty());

  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  GtkWidget* own = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(own), "Tovi");
  gtk_window_set_default_size(GTK_WINDOW(own), 1600, 1000);
  gtk_window_move(GTK_WINDOW(own), 0, 0);
  // Kept above the others, as a dialog of ours would be: focusing the fixture leaves it on top.
  gtk_window_set_keep_above(GTK_WINDOW(own), TRUE);
  gtk_widget_show_all(own);
  gtk_window_present(GTK_WINDOW(own));
  auto desk = platform::SystemDesktop();
  bool onTop = eventually([&] {
    while (gtk_events_pending()) gtk_main_iteration();
    auto list = desk->ListWindows();
    return list.ok() && !list->empty() && list->front().pid == static_cast<uint32_t>(getpid());
  });
  ASSERT_TRUE(onTop);
  std::string list = run("find_roots", "{}");
  EXPECT_FALSE(contains(list, "pid=" + std::to_string(getpid()))) << list;

  EXPECT_EQ(act(state, R"([{"action":"click","ref":")" + button + R"("}])"),
            "error: action[0] click: refused: Tovi's own window");
  EXPECT_EQ(act(state, R"([{"action":"scroll","x":800,"y":500}])"),
            "error: action[0] scroll: refused: Tovi's own window");
  gtk_widget_destroy(own);
  while (gtk_events_pending()) gtk_main_iteration();
}

}  // namespace
