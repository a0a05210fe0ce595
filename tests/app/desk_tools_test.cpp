// Desk tools through the bound operations. The set-up runner runs for real with a stand-in
// PowerShell first on PATH (a small script that honours -LogFile) and the platform's availability
// forced on; without that, the set-up is refused on this platform before anything is made.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "app_fixture.h"
#include "platform/desk_support.h"

namespace {

using apptest::AppEnv;
using apptest::RecordingHost;
using apptest::RunningApp;
using base::Json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The stand-in shell: records its arguments and the modes of the run's files, then writes its log
// the way FAKE_SCRIPT says.
constexpr const char* kFakeShell = R"SH(#!/bin/sh
PATH=/usr/bin:/bin
log=""; script=""; prev=""
for a in "$@"; do
  [ "$prev" = "-LogFile" ] && log="$a"
  [ "$prev" = "-File" ] && script="$a"
  prev="$a"
done
printf '%s\n' "$0" "$@" > "$FAKE_OUT/args"
stat -c '%a' "$(dirname "$script")" "$script" "$log" > "$FAKE_OUT/modes"
echo "$(dirname "$script")" > "$FAKE_OUT/dir"
cmp -s "$script" "$FAKE_OUT/expected.ps1" && echo same > "$FAKE_OUT/script"
echo "noise on standard output"
case "$FAKE_SCRIPT" in
  pieces)
    printf 'a\r\nb' >> "$log"; sleep 0.6
    printf 'c\n\n\n' >> "$log"; printf 'last' >> "$log"
    exit 3 ;;
  ok)
    printf '\357\273\277全部完成。\r\n' >> "$log"; exit 0 ;;
  hold)
    sleep 300 &
    echo $! > "$FAKE_OUT/grandchild"
    while [ ! -e "$FAKE_OUT/release" ]; do sleep 0.05; done
    exit 0 ;;
esac
)SH";

// The state letter of a process ('Z' for one that has ended but was not reaped yet), or 0.
char processState(pid_t pid) {
  // The command name in parentheses may itself contain spaces or ')', so the state letter is found
  // two characters after the last ')'; a missing process gives an empty read and 0.
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), {});
  size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

class DeskToolsTest : public AppEnv {
 protected:
  // TMPDIR points into the tree so each run's temporary directory can be watched, and FAKE_OUT is
  // where the script leaves its records.
  void SetUp() override {
    AppEnv::SetUp();
    tree_.Mkdir("tmp");
    tree_.Mkdir("out");
    tree_.Mkdir("bin");
    env_.Set("TMPDIR", tree_ / "tmp");
    env_.Set("FAKE_OUT", tree_ / "out");
  }
  // The forced availability is process-wide, so it is switched off after each test.
  void TearDown() override { platform::ForceEnvSetupSupportForTesting(false); }

  // The script is made executable for its owner only, and its directory goes first on PATH so the
  // app finds this shell before any other.
  void installShell(const std::string& name) {
    tree_.Write("bin/" + name, kFakeShell);
    fs::permissions(tree_ / ("bin/" + name), fs::perms::owner_all);
    env_.Set("PATH", tree_ / "bin" + ":/usr/bin:/bin");
  }
  // Collects only desk-tool log lines, checking each belongs to the set-up tool.
  std::vector<std::string> lines(RunningApp& r) {
    std::vector<std::string> out;
    for (const auto& e : r.Events("desktool:log")) {
      EXPECT_EQ(e.data["toolId"], "env-setup");
      out.push_back(e.data["line"]);
    }
    return out;
  }
  bool tmpEmpty() { return fs::is_empty(tree_ / "tmp"); }
  std::string read(const std::string& rel) { return tree_.Read("out/" + rel); }
};

TEST_F(DeskToolsTest, CatalogueAndRefusalsOnThisPlatform) {
  RunningApp r;
  // Before start-up the tool cannot run, although the catalogue already answers.
  EXPECT_EQ(r.Error("RunDeskTool", {"env-setup"}), "app context not ready");
  auto list = r.Call("ListDeskTools")["result"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], "env-setup");
  EXPECT_EQ(list[0]["name"], "一键环境配置");
  EXPECT_EQ(list[0]["steps"].size(), 3u);
  EXPECT_EQ(list[0]["requiresAdmin"], true);
  EXPECT_EQ(list[0]["available"], false);
  EXPECT_EQ(list[0]["unavailableReason"], "仅支持 Windows");
  EXPECT_EQ(list[1]["id"], "config-manage");
  EXPECT_EQ(list[1]["steps"].size(), 5u);
  EXPECT_EQ(list[1]["available"], true);
  EXPECT_FALSE(list[1].contains("unavailableReason"));

  installShell("pwsh");
  r.App().Startup(std::make_shared<RecordingHost>());
  // The id is trimmed first: " " becomes empty, and " env-setup " reaches the platform check.
  EXPECT_EQ(r.Error("RunDeskTool", {" "}), "tool id required");
  EXPECT_EQ(r.Error("RunDeskTool", {" env-setup "}), "仅支持 Windows");
  EXPECT_EQ(r.Error("RunDeskTool", {"config-manage"}), "请使用导出 / 导入 / 清除操作");
  EXPECT_EQ(r.Error("RunDeskTool", {"nope"}), "未知工具: nope");
  EXPECT_EQ(r.Call("IsDeskToolRunning")["result"], false);
  EXPECT_TRUE(tmpEmpty()) << "nothing was made for a refused run";
  // Refusals happen before a temporary directory is made or the shell is started.
  EXPECT_FALSE(fs::exists(tree_ / "out/args")) << "the shell never started";
}

TEST_F(DeskToolsTest, SetUpLogLinesInOrderAndTheExitStatus) {
  platform::ForceEnvSetupSupportForTesting(true);
  installShell("pwsh");
  tree_.Write("out/expected.ps1", "");
  RunningApp r;
  r.App().Startup(std::make_shared<RecordingHost>());
  ASSERT_TRUE(r.Call("ListDeskTools")["result"][0]["available"]);

  env_.Set("FAKE_SCRIPT", "pieces");
  // The "pieces" script writes "a\r\nb", pauses, then "c\n\n\n" and "last", and exits 3: the CR is
  // dropped, "b" and "c" join into one line across the pause, blank lines vanish, and the
  // unterminated "last" still arrives; the shell's standard output never does.
  EXPECT_EQ(r.Error("RunDeskTool", {"env-setup"}), "环境配置失败: exit status 3");
  EXPECT_EQ(lines(r), (std::vector<std::string>{"准备启动环境配置脚本…",
                                                "需要管理员权限；若弹出 UAC，请选择「是」。", "a",
                                                "bc", "last"}));
  EXPECT_EQ(r.Call("IsDeskToolRunning")["result"], false);
  // The run directory is mode 700 and both the script and the log are 600.
  EXPECT_EQ(read("modes"), "700\n600\n600\n");
  std::string dir = read("dir");
  dir.pop_back();
  EXPECT_EQ(fs::path(dir).parent_path(), tree_ / "tmp");
  EXPECT_EQ(fs::path(dir).filename().string().rfind("tovi-env-setup-", 0), 0u);
  EXPECT_EQ(read("args"), tree_ / "bin/pwsh\n-NoLogo\n-NoProfile\n-ExecutionPolicy\nBypass\n-File\n" +
                              dir + "/Setup.ps1\n-LogFile\n" + dir + "/setup.log\n-FromTovi\n");
  // The run's temporary directory is removed even after a failed run.
  EXPECT_TRUE(tmpEmpty());

  r.ClearEvents();
  env_.Set("FAKE_SCRIPT", "ok");
  EXPECT_EQ(r.Call("RunDeskTool", {"env-setup"})["result"], nullptr);
  auto got = lines(r);
  ASSERT_EQ(got.size(), 4u);
  // The byte-order mark is stripped from the log's first line, and a success line follows the
  // script's own.
  EXPECT_EQ(got[2], "全部完成。");
  EXPECT_EQ(got[3], "环境配置完成。");
  EXPECT_TRUE(tmpEmpty());
}

TEST_F(DeskToolsTest, WindowsPowerShellWhenNoPwshAndTheCarriedScript) {
  platform::ForceEnvSetupSupportForTesting(true);
  installShell("powershell.exe");
  // The script the run writes out is the one the program carries, byte for byte.
  std::ifstream src(std::string(TOVI_SOURCE_DIR) + "/src/desktools/scripts/Setup.ps1",
                    std::ios::binary);
  tree_.Write("out/expected.ps1", std::string(std::istreambuf_iterator<char>(src), {}));
  env_.Set("FAKE_SCRIPT", "ok");
  RunningApp r;
  r.App().Startup(std::make_shared<RecordingHost>());
  EXPECT_EQ(r.Call("RunDeskTool", {"env-setup"})["result"], nullptr);
  // With no pwsh on PATH, the run falls back to powershell.exe.
  EXPECT_EQ(read("args").substr(0, read("args").find('\n')), tree_ / "bin/powershell.exe");
  EXPECT_EQ(read("script"), "same\n");
}

TEST_F(DeskToolsTest, OneAtATimeAndShutDownEndsTheWholeGroup) {
  platform::ForceEnvSetupSupportForTesting(true);
  installShell("pwsh");
  env_.Set("FAKE_SCRIPT", "hold");
  RunningApp r;
  r.App().Startup(std::make_shared<RecordingHost>());
  auto first = std::async(std::launch::async, [&] { return r.Call("RunDeskTool", {"env-setup"}); });
  // Waits at most 200 × 25 ms = 5 s for the script to record its background child.
  for (int i = 0; i < 200 && !fs::exists(tree_ / "out/grandchild"); i++) std::this_thread::sleep_for(25ms);
  ASSERT_TRUE(fs::exists(tree_ / "out/grandchild"));
  EXPECT_EQ(r.Call("IsDeskToolRunning")["result"], true);
  // While one run is in progress every tool is refused, whichever id is asked for.
  EXPECT_EQ(r.Error("RunDeskTool", {"env-setup"}), "已有工具正在运行");
  EXPECT_EQ(r.Error("RunDeskTool", {"config-manage"}), "已有工具正在运行");
  EXPECT_FALSE(tmpEmpty());

  const pid_t grandchild = std::stoi(read("grandchild"));
  r.App().Shutdown();
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  // Shut-down cancels the running set-up, which reports the context's cancellation as its error.
  EXPECT_EQ(first.get()["error"], "context canceled");
  EXPECT_EQ(r.Call("IsDeskToolRunning")["result"], false);
  EXPECT_TRUE(tmpEmpty());
  // The shell's background child went with it, although it never saw the cancellation.
  bool gone = false;
  for (int i = 0; i < 200 && !gone; i++) {
    // The background child counts as ended once it no longer exists or has ended but was not yet
    // reaped; the script never passed the cancellation on, so the whole group must have been
    // signalled.
    gone = kill(grandchild, 0) != 0 || processState(grandchild) == 'Z';
    if (!gone) std::this_thread::sleep_for(25ms);
  }
  EXPECT_TRUE(gone);
}

}  // namespace
