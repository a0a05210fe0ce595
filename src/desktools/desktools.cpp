/*
 * Builds the desk-tool catalogue and its JSON text, and runs the environment set-up. Run checks
 * support and dispatches to runEnvSetup. That function writes the embedded script and an empty log
 * into a fresh temporary folder, starts PowerShell on the script and waits for it. Meanwhile a
 * follower thread polls the log and passes each new line to the callback. Cancelling the derived
 * context after the wait ends the follower, which reads once more and flushes a last unterminated
 * line; the folder guard then removes the folder on every return after it was made.
 */
#include "desktools/desktools.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/json.h"
#include "base/text.h"
#include "desktools/scripts.h"
#include "platform/desk_support.h"
#include "platform/os_error.h"
#include "platform/process.h"

namespace desktools {

namespace {

constexpr const char* kScriptName = "Setup.ps1";
constexpr const char* kLogName = "setup.log";

// A linear search for an exact path match among the carried files; a build without the script
// fails here before anything is started.
base::Result<std::string_view> embeddedScript() {
  for (const auto& f : ScriptFiles()) {
    if (f.path == kScriptName) return f.data;
  }
  return base::Error(std::string(kScriptName) + ": not carried by this build");
}

base::Status writePrivate(const std::string& path, std::string_view data) {
  // O_EXCL together with O_NOFOLLOW makes the open fail when the name already exists, even as a
  // symbolic link, so the data always lands in a newly created file whose mode is at most 0600.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return platform::OSError("open", path, errno);
  size_t done = 0;
  // write may take fewer bytes than offered, so the loop resumes from done; EINTR retries, and any
  // other failure saves errno before close can overwrite it.
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      close(fd);
      return platform::OSError("write", path, e);
    }
    done += static_cast<size_t>(n);
  }
  if (close(fd) != 0) return platform::OSError("close", path, errno);
  // With empty data the loop is skipped and the call just creates the empty file, which is how the
  // log is made.
  return std::nullopt;
}

// The system temporary folder: TMPDIR when it is an absolute path, else /tmp.
std::string tempRoot() {
  const char* t = std::getenv("TMPDIR");
  // A relative TMPDIR is ignored so the folder never depends on the current directory.
  if (t && t[0] == '/') return t;
  return "/tmp";
}

// Removes the run's folder however the run ends.
struct folderGuard {
  std::string path;
  ~folderGuard() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing; an empty path means nothing was
    // made.
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

// Splits text into lines for the log follower: CRLF, then a lone CR, count as LF.
class lineSplitter {
 public:
  void Feed(std::string_view chunk, const LogFunc& log) {
    pending_.append(chunk);
    if (!bomChecked_) {
      // Fewer than three bytes that match the start of a byte-order mark are held back, including
      // an empty buffer. For example, feeding "\xEF" waits, and a later "\xBB\xBFab" then has the
      // mark stripped.
      if (pending_.size() < 3 && std::string_view("\xEF\xBB\xBF").substr(0, pending_.size()) == pending_) {
        return;  // could still become a byte-order mark
      }
      if (pending_.rfind("\xEF\xBB\xBF", 0) == 0) pending_.erase(0, 3);
      bomChecked_ = true;
    }
    // A CR at the very end may be the first half of a CRLF still to come.
    size_t end = pending_.size();
    // For example, feeding "a\r" emits nothing; a later "\nb" makes the buffer "a\r\nb", which
    // emits "a" and keeps "b".
    if (end > 0 && pending_[end - 1] == '\r') end--;
    size_t start = 0;
    for (size_t i = 0; i < end; i++) {
      char c = pending_[i];
      if (c != '\n' && c != '\r') continue;
      emit(std::string_view(pending_).substr(start, i - start), log);
      // A CR directly followed by LF is one break, so the LF is skipped rather than producing an
      // empty line.
      if (c == '\r' && i + 1 < pending_.size() && pending_[i + 1] == '\n') i++;
      start = i + 1;
    }
    // Only the unfinished tail stays buffered for the next chunk or for Flush.
    pending_.erase(0, start);
  }
  void Flush(const LogFunc& log) {
    std::string rest = std::move(pending_);
    pending_.clear();
    if (!bomChecked_ && rest.rfind("\xEF\xBB\xBF", 0) == 0) rest.erase(0, 3);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.pop_back();
    emit(rest, log);
  }

 private:
  static void emit(std::string_view line, const LogFunc& log) {
    // Empty lines, including those from consecutive breaks, never reach the callback; a null
    // callback drops every line.
    if (line.empty() || !log) return;
    log(std::string(line));
  }
  std::string pending_;
  bool bomChecked_ = false;
};

}  // namespace

std::string ToJSONText(const std::vector<ToolInfo>& tools) {
  base::OJson list = base::OJson::array();
  for (const auto& t : tools) {
    base::OJson j = base::OJson::object();
    j["id"] = t.ID;
    j["name"] = t.Name;
    j["description"] = t.Description;
    j["steps"] = t.Steps;
    j["requiresAdmin"] = t.RequiresAdmin;
    j["available"] = t.Available;
    base::SetNonEmpty(j, "unavailableReason", t.UnavailableReason);
    list.push_back(std::move(j));
  }
  return base::Dump(list);
}

// The set-up's availability comes from the platform check; the configuration entry is always
// available and needs no admin rights.
std::vector<ToolInfo> ListDeskTools() {
  platform::Support env = platform::EnvSetupSupport();
  return {
      {kEnvSetup,
       "一键环境配置",
       "配置 winget 中科大镜像、升级 PowerShell，并修复终端中文乱码（UTF-8）。",
       {"将 winget 默认源替换为 USTC 镜像", "安装或升级到最新 PowerShell（pwsh）",
        "设置控制台 CodePage=65001，并写入 pwsh / Windows PowerShell Profile（UTF-8）"},
       true,
       env.available,
       env.available ? "" : env.reason},
      {kConfigManage,
       "配置管理",
       "导出 / 导入配置，或分别清除配置、会话、记忆与自定义 Skills。",
       {"导出 / 导入：备份或恢复 config.yaml（本机可完整恢复受保护的 API Key）",
        "清除配置：恢复出厂默认设置", "清除会话：删除全部对话记录",
        "清除记忆：重置偏好并删除全部 playbook",
        "清除 Skills：删除全部自定义技能（内置 public 保留）"},
       false,
       true,
       ""},
  };
}

base::Status Run(const base::Context& ctx, std::string_view id, const LogFunc& log) {
  if (id == kEnvSetup) {
    // Refused before anything is made: the script only knows how to change a Windows machine.
    platform::Support s = platform::EnvSetupSupport();
    if (!s.available) return base::Error(s.reason);
    return runEnvSetup(ctx, log);
  }
  // The configuration tool has no run step here; callers get this message instead.
  if (id == kConfigManage) return base::Error("请使用导出 / 导入 / 清除操作");
  return base::Error("未知工具: " + std::string(id));
}

base::Status runEnvSetup(const base::Context& ctx, const LogFunc& log) {
  auto say = [&](const std::string& line) {
    if (log) log(line);
  };
  // mkdtemp replaces the XXXXXX in tmpl in place and creates the folder with mode 0700, so tmpl
  // then names the real folder.
  std::string tmpl = tempRoot() + "/tovi-env-setup-XXXXXX";
  if (!mkdtemp(tmpl.data())) {
    return base::Wrap("create temp dir", platform::OSError("mkdtemp", tmpl, errno));
  }
  folderGuard folder{tmpl};
  const std::string script = tmpl + "/" + kScriptName;
  const std::string logPath = tmpl + "/" + kLogName;
  auto body = embeddedScript();
  if (!body.ok()) return base::Wrap("read embedded setup script", body.error());
  if (auto err = writePrivate(script, *body)) return base::Wrap("write setup script", *err);
  // The log exists, empty and private, before the shell starts, so the follower can open it from
  // its first round.
  if (auto err = writePrivate(logPath, "")) return base::Wrap("create log file", *err);

  say("准备启动环境配置脚本…");
  say("需要管理员权限；若弹出 UAC，请选择「是」。");

  // Every return after this line calls cancelChild, so the derived context never outlives the run.
  auto [child, cancelChild] = base::WithCancel(ctx);
  auto shell = platform::LookPath("pwsh");
  // pwsh is preferred; powershell.exe is the fallback when pwsh is not on the search path.
  if (!shell.ok()) shell = platform::LookPath("powershell.exe");
  if (!shell.ok()) {
    cancelChild();
    return base::Wrap("start setup", shell.error());
  }
  auto started = platform::Child::Start(
      {*shell,
       {"-NoLogo", "-NoProfile", "-ExecutionPolicy", "Bypass", "-File", script, "-LogFile", logPath,
        "-FromTovi"},
       ""});
  if (!started.ok()) {
    cancelChild();
    return base::Wrap("start setup", started.error());
  }
  std::unique_ptr<platform::Child> proc = std::move(started).value();

  // The context is copied into the thread; everything else is captured by reference and stays
  // alive because the thread is joined before returning.
  std::thread follower([&, child = child] {
    try {
      tailLogFile(child, logPath, log);
    } catch (...) {
      // A failing callback ends the following, never the program.
    }
  });
  // The shell's own output is dropped: progress reaches the page only through the log file.
  auto discard = [](std::string_view) {};
  auto status = proc->Wait(ctx, discard, discard);
  if (!status.ok()) {
    // Shutting down: the shell and everything it started go.
    proc->KillTree(std::chrono::seconds(5));
  } else {
    // The script's last lines may still be on their way to the log.
    (void)ctx.Sleep(std::chrono::milliseconds(500));
  }
  // Ending the derived context stops the follower's loop; join waits for its last read and flush.
  cancelChild();
  follower.join();
  proc.reset();

  // Cancellation wins over the process's outcome, so a cancelled run returns ctx's error.
  if (auto err = ctx.Err()) return *err;
  if (!status.ok()) return status.error();
  if (status->Success()) {
    say("环境配置完成。");
    return std::nullopt;
  }
  return base::Wrap("环境配置失败", base::Error(status->Report()));
}

void tailLogFile(const base::Context& ctx, const std::string& path, const LogFunc& log,
                 std::chrono::milliseconds interval) {
  lineSplitter lines;
  off_t offset = 0;
  auto readNew = [&] {
    // The file is reopened every round and read with pread at the saved offset, so no file
    // position is shared. A missing file is retried next round, and O_NONBLOCK keeps the open from
    // waiting.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return;
    char buf[16 * 1024];
    for (;;) {
      ssize_t n = pread(fd, buf, sizeof buf, offset);
      if (n < 0 && errno == EINTR) continue;
      // Zero means the current end of the file; an error also stops this round, and the offset
      // keeps only the bytes actually read.
      if (n <= 0) break;
      offset += n;
      lines.Feed(std::string_view(buf, static_cast<size_t>(n)), log);
    }
    close(fd);
  };
  while (!ctx.Done()) {
    readNew();
    (void)ctx.Sleep(interval);
  }
  // One more read after the context ends catches lines written between the last poll and the end.
  readNew();
  lines.Flush(log);
}

}  // namespace desktools
