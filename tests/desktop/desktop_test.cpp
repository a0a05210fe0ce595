// The Linux desktop layer against a real GTK application on a private desktop (run under
// fixtures/with_desktop.sh: Xvfb, openbox, the session and accessibility buses).
#include "platform/desktop.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace platform {
namespace {

using namespace std::chrono_literals;

// The fixture application as a child process, killed at the end.
class FixtureApp {
 public:
  explicit FixtureApp(std::vector<std::string> args) {
    args.insert(args.begin(), TOVI_DESKTOP_FIXTURE);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, TOVI_DESKTOP_FIXTURE, &fa, nullptr, argv.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~FixtureApp() { Kill(SIGKILL); }
  FixtureApp(const FixtureApp&) = delete;
  FixtureApp& operator=(const FixtureApp&) = delete;

  pid_t Pid() const { return pid_; }
  void Kill(int sig) {
    if (pid_ <= 0) return;
    kill(pid_, sig);
    if (sig == SIGKILL) {
      waitpid(pid_, nullptr, 0);
      pid_ = 0;
    }
  }

 private:
  pid_t pid_ = 0;
};

const UiNode* find(const UiNode& n, const std::function<bool(const UiNode&)>& pred) {
  if (pred(n)) return &n;
  for (const auto& c : n.children) {
    if (auto* hit = find(c, pred)) return hit;
  }
  return nullptr;
}

const UiNode* findRole(const UiNode& n, const std::string& role, const std::string& name) {
  return find(n, [&](const UiNode& x) { return x.role == role && x.name == name; });
}

int countNodes(const UiNode& n) {
  int c = 1;
  for (const auto& k : n.children) c += countNodes(k);
  return c;
}

int depthOf(const UiNode& n) {
  int d = 0;
  for (const auto& k : n.children) d = std::max(d, 1 + depthOf(k));
  return d;
}

double cx(const ScreenRect& r) { return (r.left + r.right) / 2; }
double cy(const ScreenRect& r) { return (r.top + r.bottom) / 2; }

// Polls until pred holds, for up to `limit`.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

class DesktopTest : public ::testing::Test {
 protected:
  // Starts the fixture and waits until its window is listed and its tree can be read.
  void start(std::vector<std::string> args = {}) {
    app_ = std::make_unique<FixtureApp>(std::move(args));
    ASSERT_GT(app_->Pid(), 0);
    ASSERT_TRUE(eventually([&] {
      auto list = d_->ListWindows();
      if (!list.ok()) return false;
      for (const auto& w : *list) {
        if (w.pid == static_cast<uint32_t>(app_->Pid())) {
          win_ = w;
          return true;
        }
      }
      return false;
    })) << "the fixture's window never showed";
    ASSERT_TRUE(eventually([&] {
      auto t = tree();
      return t.ok() && findRole(*t, "button", "Count");
    })) << "the fixture's accessibility tree never showed: " << [&] {
      auto t = tree();
      return t.ok() ? std::string("it has no Count button") : t.error().Message();
    }();
    // The first listing can come before the window manager has framed and placed the window.
    auto settled = d_->Window(win_.id);
    ASSERT_TRUE(settled.ok()) << settled.error().Message();
    win_ = *settled;
  }

  base::Result<UiNode> tree(int maxNodes = 2000, int maxDepth = 40) {
    return d_->CaptureTree(win_.id, maxNodes, maxDepth, base::Context::Background());
  }

  // The node's field, read afresh from the tree.
  std::string fresh(const std::string& role, const std::string& name,
                    std::string UiNode::*field = &UiNode::value) {
    auto t = tree();
    if (!t.ok()) return "<" + t.error().Message() + ">";
    auto* n = findRole(*t, role, name);
    return n ? (*n).*field : "<none>";
  }

  std::shared_ptr<Desktop> d_ = SystemDesktop();
  std::unique_ptr<FixtureApp> app_;
  DesktopWindow win_;
};

TEST_F(DesktopTest, ListsTheWindowAndReadsItsTree) {
  ASSERT_FALSE(d_->Unavailable()) << d_->Unavailable()->Message();
  start({"--title", "Fixture 表 é"});
  EXPECT_EQ(win_.title, "Fixture 表 é");
  EXPECT_TRUE(win_.visible);
  EXPECT_FALSE(win_.minimized);
  EXPECT_FALSE(win_.owned);
  EXPECT_GT(win_.rect.right - win_.rect.left, 100);
  EXPECT_GT(win_.rect.bottom - win_.rect.top, 100);

  auto again = d_->Window(win_.id);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->title, win_.title);
  EXPECT_EQ(again->pid, win_.pid);
  auto at = d_->WindowAt(cx(win_.rect), cy(win_.rect));
  ASSERT_TRUE(at.ok());
  EXPECT_EQ(*at, win_.id);
  EXPECT_EQ(*d_->WindowAt(-50, -50), 0u);

  auto t = tree();
  ASSERT_TRUE(t.ok()) << t.error().Message();
  EXPECT_EQ(t->role, "window");
  EXPECT_EQ(t->name, "Fixture 表 é");
  auto* button = findRole(*t, "button", "Count");
  ASSERT_NE(button, nullptr);
  EXPECT_GT(button->rect.right, button->rect.left);
  EXPECT_GE(button->rect.left, win_.rect.left);
  EXPECT_LE(button->rect.bottom, win_.rect.bottom);
  EXPECT_NE(findRole(*t, "text", "Count: 0"), nullptr);
  auto* entry = findRole(*t, "edit", "Input");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->value, "");
  auto* list = findRole(*t, "list", "Fruits");
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->children.size(), 5u);
  EXPECT_EQ(list->children[0].role, "listitem");
  EXPECT_NE(findRole(*list, "text", "Elderberry"), nullptr);
  EXPECT_NE(findRole(*t, "pane", "Lines"), nullptr);

  // The closed window is an error from then on.
  app_->Kill(SIGKILL);
  ASSERT_TRUE(eventually([&] { return !d_->Window(win_.id).ok(); }));
  EXPECT_FALSE(tree().ok());
}

TEST_F(DesktopTest, ClicksInvokesTypesAndSetsValues) {
  start();
  if (auto e = d_->Focus(win_.id)) FAIL() << e->Message();
  auto t = tree();
  ASSERT_TRUE(t.ok());
  auto button = findRole(*t, "button", "Count")->rect;
  auto entry = findRole(*t, "edit", "Input")->rect;

  ASSERT_FALSE(d_->Click(cx(button), cy(button)));
  EXPECT_TRUE(eventually([&] { return fresh("text", "Count: 1", &UiNode::name) == "Count: 1"; }));
  ASSERT_FALSE(d_->Invoke(win_.id, cx(button), cy(button)));
  EXPECT_TRUE(eventually([&] { return fresh("text", "Count: 2", &UiNode::name) == "Count: 2"; }));
  // An entry has no press of its own; a label has no editable value.
  auto noInvoke = d_->Invoke(win_.id, cx(entry), cy(entry));
  ASSERT_TRUE(noInvoke.has_value());
  EXPECT_EQ(noInvoke->Message(), "no invoke pattern");

  // Characters beyond the keyboard map arrive as typed.
  ASSERT_FALSE(d_->Click(cx(entry), cy(entry)));
  ASSERT_FALSE(d_->TypeText("hé中😀 Ab"));
  EXPECT_TRUE(eventually([&] { return fresh("edit", "Input") == "hé中😀 Ab"; }))
      << fresh("edit", "Input");
  ASSERT_FALSE(d_->PressKey(Key::BackSpace));
  ASSERT_FALSE(d_->PressKey(Key::Home));
  ASSERT_FALSE(d_->TypeText(">"));
  EXPECT_TRUE(eventually([&] { return fresh("edit", "Input") == ">hé中😀 A"; }))
      << fresh("edit", "Input");

  ASSERT_FALSE(d_->SetValue(win_.id, cx(entry), cy(entry), "值 set"));
  EXPECT_TRUE(eventually([&] { return fresh("edit", "Input") == "值 set"; }))
      << fresh("edit", "Input");
  // More such characters than there are spare keycodes to lend them: each keycode is lent again.
  const std::string longText = "中文输入法测试一二三四五六七八九十甲乙丙丁戊";
  ASSERT_FALSE(d_->SetValue(win_.id, cx(entry), cy(entry), ""));
  ASSERT_FALSE(d_->Click(cx(entry), cy(entry)));
  ASSERT_FALSE(d_->TypeText(longText));
  EXPECT_TRUE(eventually([&] { return fresh("edit", "Input") == longText; }))
      << fresh("edit", "Input");

  auto label = findRole(*t, "text", "Count: 0")->rect;
  auto noValue = d_->SetValue(win_.id, cx(label), cy(label), "x");
  ASSERT_TRUE(noValue.has_value());
  EXPECT_EQ(noValue->Message(), "no value pattern");
}

TEST_F(DesktopTest, ScrollMovesThePane) {
  start();
  if (auto e = d_->Focus(win_.id)) FAIL() << e->Message();
  auto scrollValue = [&]() -> double {
    auto t = tree();
    if (!t.ok()) return -1;
    auto* pane = findRole(*t, "pane", "Lines");
    if (!pane) return -1;
    auto* bar = find(*pane, [](const UiNode& n) {
      return n.role == "scrollbar" && n.rect.bottom - n.rect.top > n.rect.right - n.rect.left;
    });
    return bar && !bar->value.empty() ? std::stod(bar->value) : -1;
  };
  ASSERT_EQ(scrollValue(), 0);
  auto t = tree();
  auto pane = findRole(*t, "pane", "Lines")->rect;
  ASSERT_FALSE(d_->Scroll(cx(pane), cy(pane), -360, 0));
  double down = 0;
  EXPECT_TRUE(eventually([&] { return (down = scrollValue()) > 0; }));
  ASSERT_FALSE(d_->Scroll(cx(pane), cy(pane), 120, 0));
  EXPECT_TRUE(eventually([&] {
    double v = scrollValue();
    return v >= 0 && v < down;
  }));
}

TEST_F(DesktopTest, CapturesAndReadsPixelOnlyText) {
  start();
  if (auto e = d_->Focus(win_.id)) FAIL() << e->Message();
  auto t = tree();
  ASSERT_TRUE(t.ok());
  auto* canvas = find(*t, [](const UiNode& n) { return n.name == "Canvas"; });
  ASSERT_NE(canvas, nullptr);
  EXPECT_EQ(find(*t, [](const UiNode& n) { return n.name.find("INVOICE") != std::string::npos; }),
            nullptr);

  auto cap = d_->Capture(win_.id);
  ASSERT_TRUE(cap.ok()) << cap.error().Message();
  EXPECT_EQ(cap->image.pixels.size(), size_t(cap->image.width) * cap->image.height * 4);
  EXPECT_NEAR(cap->image.width, win_.rect.right - win_.rect.left, 2);
  EXPECT_NEAR(cap->left, win_.rect.left, 2);

  // The canvas and a margin around it: recognising the whole window would cost seconds.
  RgbaImage part;
  int x0 = std::max(0, int(canvas->rect.left - cap->left) - 8);
  int y0 = std::max(0, int(canvas->rect.top - cap->top) - 8);
  part.width = std::min(cap->image.width - x0, int(canvas->rect.right - canvas->rect.left) + 16);
  part.height = std::min(cap->image.height - y0, int(canvas->rect.bottom - canvas->rect.top) + 16);
  for (int y = y0; y < y0 + part.height; y++) {
    auto row = cap->image.pixels.begin() + (size_t(y) * cap->image.width + x0) * 4;
    part.pixels.insert(part.pixels.end(), row, row + part.width * 4);
  }
  auto lines = d_->Recognise(part, base::Context::Background());
  ASSERT_TRUE(lines.ok()) << lines.error().Message();
  const OcrLine* invoice = nullptr;
  for (const auto& l : *lines) {
    if (l.text.find("INVOICE 4711") != std::string::npos) invoice = &l;
  }
  ASSERT_NE(invoice, nullptr);
  // In the image's pixels: on the screen, inside the canvas.
  double left = invoice->rect.left + x0 + cap->left, top = invoice->rect.top + y0 + cap->top;
  EXPECT_GE(left, canvas->rect.left);
  EXPECT_LT(left, canvas->rect.left + 40);
  EXPECT_GE(top, canvas->rect.top);
  EXPECT_LE(invoice->rect.bottom + y0 + cap->top, canvas->rect.bottom);

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto stopped = d_->Recognise(part, ctx);
  ASSERT_FALSE(stopped.ok());
  EXPECT_TRUE(base::Is(stopped.error(), base::Canceled()));

  RgbaImage tiny{1, 5, std::vector<uint8_t>(20, 255)};
  auto small = d_->Recognise(tiny, base::Context::Background());
  ASSERT_FALSE(small.ok());
  EXPECT_EQ(small.error().Message(), "window too small");
}

TEST_F(DesktopTest, WalksWithinTheirBoundsAndSurviveTheApplication) {
  start({"--nodes", "1500"});
  for (int maxNodes : {1, 7, 300}) {
    auto t = tree(maxNodes, 40);
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(countNodes(*t), maxNodes);
  }
  auto shallow = tree(2000, 1);
  ASSERT_TRUE(shallow.ok());
  EXPECT_EQ(depthOf(*shallow), 2);  // children read for depths 0 and 1 only

  // A cancelled walk ends at once with the context's error.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto cancelled = d_->CaptureTree(win_.id, 2000, 40, ctx);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(base::Is(cancelled.error(), base::Canceled()));

  // A stopped (hung) application costs a bounded wait and gives an error or a partial tree.
  app_->Kill(SIGSTOP);
  auto began = std::chrono::steady_clock::now();
  auto hung = tree();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  if (hung.ok()) {
    EXPECT_LT(countNodes(*hung), 1500);
  }
  app_->Kill(SIGCONT);

  // The window closing during the walk is an error, not a crash. The application is stopped
  // first, so the walk cannot finish before it is killed: it is either waiting on the stopped
  // application or not begun, and either way finds the window gone.
  app_->Kill(SIGSTOP);
  auto walk = std::async(std::launch::async, [&] { return tree(); });
  app_->Kill(SIGKILL);
  auto closed = walk.get();
  EXPECT_FALSE(closed.ok()) << countNodes(*closed);
}

}  // namespace
}  // namespace platform
