// The workspace watchers on real inotify and real files, through the bound operations: debounce of
// a burst, editor-style saves, deletion and re-creation, files that appear later, folder listings,
// the notification instance closed with the last target, lost notifications (a real queue
// overflow) and a workspace switch.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "app_fixture.h"

namespace {

using apptest::AppEnv;
using apptest::RunningApp;
using base::Json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Counts the open descriptors whose /proc/self/fd link reads "anon_inode:inotify", which are the
// open inotify instances. readlink writes no terminating NUL, so the text is built from the
// returned length. The "." and ".." entries give no link and fail the len > 0 check.
int inotifyDescriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) {
    char target[256];
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    ssize_t len = readlink(link.c_str(), target, sizeof target - 1);
    if (len > 0 && std::string(target, len) == "anon_inode:inotify") n++;
  }
  closedir(d);
  return n;
}

// Opens in append mode and closes at the end of scope, so each call adds bytes at the end of the
// file and leaves them on disk. For example, ten calls adding "x" to "a" give the size 11 that the
// burst test expects.
void append(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::app | std::ios::binary);
  f << text;
}

// Builds ws/a.txt and ws/sub/child.txt before the app starts, then opens ws as the workspace. The
// paths passed to the watch operations are relative to ws.
class WatchTest : public AppEnv {
 protected:
  void SetUp() override {
    AppEnv::SetUp();
    tree_.Mkdir("ws/sub");
    tree_.Write("ws/a.txt", "a");
    tree_.Write("ws/sub/child.txt", "c");
    r_.App().Startup(nullptr);
    ASSERT_TRUE(r_.Call("OpenWorkspacePath", {ws()}).contains("result"));
  }
  std::string ws() const { return tree_.Path() + "/ws"; }
  std::string at(const std::string& rel) const { return ws() + "/" + rel; }
  // The events of that name arriving within quiet + 150 ms of settling.
  std::vector<apptest::Event> settle(const std::string& name, std::chrono::milliseconds quiet) {
    // Callers first WaitFor the first event and then settle, so that a second event arriving
    // within the spell is also counted.
    std::this_thread::sleep_for(quiet + 250ms);
    return r_.Events(name);
  }

  RunningApp r_;
};

TEST_F(WatchTest, ABurstOfWritesIsOneEventAQuietSpellAfterTheLast) {
  // A null result means the watch was accepted.
  ASSERT_EQ(r_.Call("WatchWorkspaceFile", {"a.txt"})["result"], nullptr);
  Clock::time_point last;
  // Ten one-byte appends 10 ms apart, about 100 ms in all, and last keeps the time of the final
  // write.
  for (int i = 0; i < 10; i++) {
    append(at("a.txt"), "x");
    last = Clock::now();
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(r_.WaitFor("workspace:file_changed"));
  auto events = settle("workspace:file_changed", 350ms);
  ASSERT_EQ(events.size(), 1u);
  // The event must come at least 340 ms after the last write, 10 ms under the 350 ms quiet spell,
  // and within 1500 ms. modTime is in milliseconds: seconds times 1000 plus nanoseconds divided by
  // 10^6.
  auto after = events[0].at - last;
  EXPECT_GE(after, 340ms);
  EXPECT_LT(after, 1500ms);
  struct stat st;
  stat(at("a.txt").c_str(), &st);
  EXPECT_EQ(events[0].data,
            Json({{"path", "a.txt"},
                  {"size", 11},
                  {"modTime", int64_t{st.st_mtim.tv_sec} * 1000 + st.st_mtim.tv_nsec / 1000000},
                  {"exists", true}}));
}

TEST_F(WatchTest, SaveByRenameDeleteRecreateAndAFileThatAppearsLater) {
  // The path given with a leading backslash is reported as "a.txt". sub/later.txt does not exist
  // yet when it is watched.
  r_.Call("WatchWorkspaceFile", {"\\a.txt"});
  r_.Call("WatchWorkspaceFile", {"sub/later.txt"});

  tree_.Write("ws/.a.txt.swp", "saved by an editor");
  // Renaming over a.txt replaces the watched file. It still gives exactly one event, with size 18,
  // the length of "saved by an editor".
  ASSERT_EQ(rename(at(".a.txt.swp").c_str(), at("a.txt").c_str()), 0);
  ASSERT_TRUE(r_.WaitFor("workspace:file_changed"));
  auto events = settle("workspace:file_changed", 350ms);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].data["path"], "a.txt");
  EXPECT_EQ(events[0].data["exists"], true);
  EXPECT_EQ(events[0].data["size"], 18);

  r_.ClearEvents();
  ASSERT_EQ(unlink(at("a.txt").c_str()), 0);
  ASSERT_TRUE(r_.WaitFor("workspace:file_changed"));
  // A deleted target is reported with exists false and zero size and modTime.
  EXPECT_EQ(r_.Events()[0].data,
            Json({{"path", "a.txt"}, {"size", 0}, {"modTime", 0}, {"exists", false}}));

  r_.ClearEvents();
  tree_.Write("ws/a.txt", "back");
  ASSERT_TRUE(r_.WaitFor("workspace:file_changed"));
  EXPECT_EQ(r_.Events()[0].data["exists"], true);
  EXPECT_EQ(r_.Events()[0].data["size"], 4);

  r_.ClearEvents();
  tree_.Write("ws/sub/later.txt", "new");
  ASSERT_TRUE(r_.WaitFor("workspace:file_changed"));
  EXPECT_EQ(r_.Events()[0].data["path"], "sub/later.txt");
  EXPECT_EQ(r_.Events()[0].data["exists"], true);
  // A sibling that nobody watches says nothing.
  r_.ClearEvents();
  tree_.Write("ws/sub/other.txt", "x");
  EXPECT_TRUE(settle("workspace:file_changed", 350ms).empty());
}

// "" names the workspace root, and "sub/" is reported as "sub". Creating and then appending to
// sub/new.txt gives one event for sub and none for the root.
TEST_F(WatchTest, FolderListingsChangeOnCreateRemoveAndRenameNotOnWrites) {
  ASSERT_EQ(r_.Call("WatchWorkspaceDir", {""})["result"], nullptr);
  ASSERT_EQ(r_.Call("WatchWorkspaceDir", {"sub/"})["result"], nullptr);

  tree_.Write("ws/sub/new.txt", "1");
  append(at("sub/new.txt"), "2");
  ASSERT_TRUE(r_.WaitFor("workspace:dir_changed"));
  auto events = settle("workspace:dir_changed", 400ms);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].data, Json({{"path", "sub"}}));

  r_.ClearEvents();
  // Writing to files that already exist changes no listing, so no event is expected in either
  // folder.
  append(at("sub/child.txt"), "more");
  append(at("a.txt"), "more");
  EXPECT_TRUE(settle("workspace:dir_changed", 400ms).empty());

  // Each change is checked on its own: events are cleared first, and exactly one must follow. The
  // last change, mkdir of ws/folder, is reported for the root "".
  for (auto change : std::vector<std::function<void()>>{
           [&] { ASSERT_EQ(unlink(at("sub/new.txt").c_str()), 0); },
           [&] { ASSERT_EQ(rename(at("sub/child.txt").c_str(), at("sub/renamed.txt").c_str()), 0); },
           [&] { tree_.Mkdir("ws/folder"); }}) {
    r_.ClearEvents();
    change();
    ASSERT_TRUE(r_.WaitFor("workspace:dir_changed"));
    EXPECT_EQ(settle("workspace:dir_changed", 400ms).size(), 1u);
  }
  EXPECT_EQ(r_.Events()[0].data, Json({{"path", ""}}));

  EXPECT_EQ(r_.Error("WatchWorkspaceDir", {"a.txt"}), "path is not a directory");
  EXPECT_EQ(r_.Error("WatchWorkspaceDir", {"nope"}),
            "stat dir: stat " + at("nope") + ": no such file or directory");
  EXPECT_EQ(r_.Error("WatchWorkspaceFile", {"sub"}), "path is a directory");
  EXPECT_EQ(r_.Error("WatchWorkspaceFile", {"nope/x.txt"}), "watch " + at("nope") + ": file does not exist");
  EXPECT_EQ(r_.Error("WatchWorkspaceFile", {"../x"}), "path outside workspace: ../x");
}

// The three targets span two folders, yet only two instances appear. Unwatching one target, or a
// path never watched, closes none.
TEST_F(WatchTest, TheLastUnwatchClosesTheInstance) {
  const int before = inotifyDescriptors();
  r_.Call("WatchWorkspaceFile", {"a.txt"});
  r_.Call("WatchWorkspaceFile", {"sub/child.txt"});
  r_.Call("WatchWorkspaceDir", {"sub"});
  EXPECT_EQ(inotifyDescriptors(), before + 2);

  r_.Call("UnwatchWorkspaceFile", {"a.txt"});
  r_.Call("UnwatchWorkspaceFile", {"never-watched"});
  EXPECT_EQ(inotifyDescriptors(), before + 2);
  append(at("sub/child.txt"), "x");  // the other file in another folder is still reported
  ASSERT_TRUE(r_.WaitFor("workspace:file_changed"));

  r_.Call("UnwatchWorkspaceFile", {"sub/child.txt"});
  r_.Call("UnwatchWorkspaceDir", {"sub"});
  // Once no target remains, the count returns to where it started, and a new watch opens one
  // instance again.
  EXPECT_EQ(inotifyDescriptors(), before);

  r_.ClearEvents();
  r_.Call("WatchWorkspaceFile", {"a.txt"});
  EXPECT_EQ(inotifyDescriptors(), before + 1);
  append(at("a.txt"), "x");
  EXPECT_TRUE(r_.WaitFor("workspace:file_changed"));
}

// The append to a.txt happens before the switch, so its debounce is still pending when the
// workspace changes.
TEST_F(WatchTest, AfterASwitchTheOldWorkspaceSaysNothing) {
  tree_.Mkdir("other");
  r_.Call("WatchWorkspaceFile", {"a.txt"});
  r_.Call("WatchWorkspaceDir", {""});
  append(at("a.txt"), "x");
  // The switch lands while that change is still in its quiet spell.
  ASSERT_TRUE(r_.Call("OpenWorkspacePath", {tree_.Path() + "/other"}).contains("result"));
  append(at("a.txt"), "y");
  tree_.Write("ws/new.txt", "z");
  // 800 ms is longer than the 350 ms quiet spell the other tests allow. Neither the pending change
  // nor the later writes to the old tree may produce an event.
  std::this_thread::sleep_for(800ms);
  EXPECT_TRUE(r_.Events("workspace:file_changed").empty());
  EXPECT_TRUE(r_.Events("workspace:dir_changed").empty());
}

// The loop is held inside a delivery while far more notifications arrive than the kernel queues:
// the change to b.txt is lost in the overflow and still reported.
TEST_F(WatchTest, ALostNotificationStillReportsEveryTarget) {
  tree_.Write("ws/b.txt", "b");
  r_.Call("WatchWorkspaceFile", {"a.txt"});
  r_.Call("WatchWorkspaceFile", {"b.txt"});

  // Shared with the hook, which may still run after the test body has ended.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool held = false, release = false;
  };
  auto gate = std::make_shared<Gate>();
  // Only the first delivery blocks: it sets held, wakes the test and waits for release. Every
  // later delivery sees held and returns at once.
  r_.SetOnEvent([gate](const std::string&) {
    std::unique_lock lk(gate->mu);
    if (gate->held) return;
    gate->held = true;
    gate->cv.notify_all();
    gate->cv.wait(lk, [&] { return gate->release; });
  });
  // Releases the held hook. It is called before each failing ASSERT, because ASSERT returns from
  // the test and the hook would otherwise stay blocked.
  auto open = [gate] {
    {
      std::lock_guard lk(gate->mu);
      gate->release = true;
    }
    gate->cv.notify_all();
  };
  append(at("a.txt"), "x");
  {
    std::unique_lock lk(gate->mu);
    // Waits up to 10 s until the hook is inside the first delivery. Only then is the event loop
    // known to be stuck.
    bool held = gate->cv.wait_for(lk, 10s, [&] { return gate->held; });
    lk.unlock();
    if (!held) open();
    ASSERT_TRUE(held);
  }
  // Entries of the watched folder itself: every creation is queued for the held loop.
  const int max = [] {
    std::ifstream f("/proc/sys/fs/inotify/max_queued_events");
    // 16384 is kept when the file cannot be opened.
    int n = 16384;
    f >> n;
    return n;
  }();
  // Creates max + 1 files, one more than the queue holds, so the queue overflows before b.txt is
  // touched.
  for (int i = 0; i <= max; i++) {
    int fd = ::open(at("f" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) open();
    ASSERT_GE(fd, 0);
    close(fd);
  }
  // This change is dropped by the overflowed queue. The test expects it to be reported anyway,
  // with size 5 ("b" plus "lost").
  append(at("b.txt"), "lost");
  open();
  ASSERT_TRUE(r_.WaitFor("workspace:file_changed", 3));
  std::set<std::string> paths;
  for (const auto& e : settle("workspace:file_changed", 350ms)) paths.insert(e.data["path"]);
  EXPECT_EQ(paths, (std::set<std::string>{"a.txt", "b.txt"}));
  for (const auto& e : r_.Events("workspace:file_changed")) {
    if (e.data["path"] == "b.txt") {
      EXPECT_EQ(e.data["size"], 5);
    }
  }
}

}  // namespace
