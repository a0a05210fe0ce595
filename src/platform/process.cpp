#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <dirent.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "base/text.h"
#include "platform/os_error.h"

extern char** environ;

namespace platform {

namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

void setNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Reads what is there now; false once the pipe is closed or broken.
bool drain(int fd, const Child::Sink& sink) {
  char buf[65536];
  for (;;) {
    ssize_t r = read(fd, buf, sizeof buf);
    if (r > 0) {
      if (sink) sink(std::string_view(buf, static_cast<size_t>(r)));
      continue;
    }
    if (r == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

constexpr auto kDrainGrace = std::chrono::milliseconds(200);

// The reaper's descriptors and how it is told from an ordinary start of this program.
constexpr int kReportFd = 3;
constexpr int kControlFd = 4;
constexpr const char* kReaperArg0 = "tovi-reaper";
constexpr const char* kReaperMagic = "--tovi-reaper-v1";

// What the reaper reports: first whether the command started, then once how it ended.
enum ReportKind : int32_t { kStarted = 1, kStartFailed = 2, kEnded = 3 };
struct Report {
  int32_t kind;
  int32_t code;
  int32_t signal;
  int32_t background;  // descendants were still running
  int32_t startErrno;  // the command could not be started (exec failed)
};

// ---- The reaper: this program started again to watch over one command. ----
//
// It runs before main, in a process of its own with a single thread: it starts the command in a
// session of its own, reaps every descendant that is handed to it, reports the command's end
// through kReportFd, and kills the whole tree when kControlFd becomes readable (a byte, or the end
// of the pipe when this program's main process goes away).

void writeReport(const Report& r) {
  ssize_t w;
  do {
    w = write(kReportFd, &r, sizeof r);
  } while (w < 0 && errno == EINTR);
  if (r.kind != kStarted) close(kReportFd);
}

// The ids of every process that descends from `root`, from one pass over /proc.
std::vector<pid_t> descendantsOf(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> links;  // (pid, parent)
  if (DIR* d = opendir("/proc")) {
    while (struct dirent* e = readdir(d)) {
      char* end = nullptr;
      long pid = std::strtol(e->d_name, &end, 10);
      if (pid <= 0 || *end != '\0') continue;
      char path[64];
      std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
      int fd = open(path, O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      char buf[512];
      ssize_t n = read(fd, buf, sizeof buf - 1);
      close(fd);
      if (n <= 0) continue;
      buf[n] = '\0';
      // "pid (comm) state ppid ...": the name may hold spaces and parentheses, so the last ')'.
      char* close = std::strrchr(buf, ')');
      if (!close) continue;
      char state = 0;
      long ppid = 0;
      if (std::sscanf(close + 1, " %c %ld", &state, &ppid) != 2) continue;
      links.emplace_back(static_cast<pid_t>(pid), static_cast<pid_t>(ppid));
    }
    closedir(d);
  }
  std::vector<pid_t> out{root};
  for (size_t i = 0; i < out.size(); ++i) {
    for (const auto& [pid, parent] : links) {
      if (parent == out[i]) out.push_back(pid);
    }
  }
  out.erase(out.begin());
  return out;
}

[[noreturn]] void runReaper(char** argv, char** envp) {
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  sigset_t chld, old;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  sigprocmask(SIG_BLOCK, &chld, &old);
  int sfd = signalfd(-1, &chld, SFD_CLOEXEC | SFD_NONBLOCK);
  int execP[2];
  if (sfd < 0 || pipe2(execP, O_CLOEXEC) != 0) {
    writeReport(Report{kStartFailed, -1, 0, 0, errno});
    _exit(0);
  }
  fcntl(kReportFd, F_SETFD, FD_CLOEXEC);
  fcntl(kControlFd, F_SETFD, FD_CLOEXEC);

  const pid_t cmd = fork();
  if (cmd == 0) {
    setsid();
    sigprocmask(SIG_SETMASK, &old, nullptr);
    execve(argv[2], argv + 2, envp);
    int e = errno;
    [[maybe_unused]] ssize_t w = write(execP[1], &e, sizeof e);
    _exit(127);
  }
  close(execP[1]);
  if (cmd < 0) {
    writeReport(Report{kStartFailed, -1, 0, 0, errno});
    _exit(0);
  }
  int execErr = 0;
  ssize_t got;
  do {
    got = read(execP[0], &execErr, sizeof execErr);
  } while (got < 0 && errno == EINTR);
  close(execP[0]);
  if (got == static_cast<ssize_t>(sizeof execErr)) {
    waitpid(cmd, nullptr, 0);
    writeReport(Report{kStartFailed, -1, 0, 0, execErr});
    _exit(0);
  }
  writeReport(Report{kStarted, 0, 0, 0, 0});

  bool reported = false;
  auto reapAll = [&]() -> bool {  // false once no child is left
    for (;;) {
      int st = 0;
      pid_t w = waitpid(-1, &st, WNOHANG);
      if (w > 0) {
        if (w == cmd && !reported) {
          Report r{};
          r.kind = kEnded;
          if (WIFSIGNALED(st)) {
            r.signal = WTERMSIG(st);
          } else {
            r.code = WEXITSTATUS(st);
          }
          // Whatever the command handed over and is still running; a finished one is reaped
          // by the loop just after.
          int more = 0;
          for (pid_t p : descendantsOf(getpid())) {
            if (p != cmd) more++;
          }
          r.background = more > 0 ? 1 : 0;
          writeReport(r);
          reported = true;
        }
        continue;
      }
      if (w < 0 && errno == EINTR) continue;
      return w == 0;
    }
  };

  // Watching: until the control pipe speaks or closes, or nothing is left.
  for (;;) {
    pollfd fds[2] = {{sfd, POLLIN, 0}, {kControlFd, POLLIN, 0}};
    // A program whose libraries start threads before main (the window's) may have SIGCHLD taken
    // by one of them, where the signalfd never sees it: look for ended children now and then too.
    int r = poll(fds, 2, 100);
    if (r < 0 && errno == EINTR) continue;
    if (r > 0 && fds[1].revents) break;
    if (r == 0 || fds[0].revents) {
      signalfd_siginfo si;
      while (read(sfd, &si, sizeof si) > 0) {
      }
      if (!reapAll() && reported) _exit(0);
    }
  }

  // Killing: every descendant, round after round, as killed parents hand their children over.
  kill(-cmd, SIGKILL);
  for (;;) {
    for (pid_t p : descendantsOf(getpid())) kill(p, SIGKILL);
    if (!reapAll()) break;
    pollfd p{sfd, POLLIN, 0};
    poll(&p, 1, 5);
    signalfd_siginfo si;
    while (read(sfd, &si, sizeof si) > 0) {
    }
  }
  if (!reported) writeReport(Report{kEnded, -1, SIGKILL, 0, 0});
  _exit(0);
}

// Before main: a start as the reaper does that and nothing else. glibc hands constructors the
// program's arguments.
[[gnu::constructor(101)]] void reaperEntry(int argc, char** argv, char** envp) {
  if (argc >= 3 && std::strcmp(argv[0], kReaperArg0) == 0 &&
      std::strcmp(argv[1], kReaperMagic) == 0) {
    runReaper(argv, envp);
  }
}

}  // namespace

// A descriptor that becomes readable when the child exits: a pidfd where the kernel has them,
// otherwise an eventfd written by a thread that waits for the exit without reaping it.
struct Child::ExitWatch {
  UniqueFd fd;
};

base::Result<std::string> LookPath(std::string_view name) {
  std::string n(name);
  auto notFound = [&] {
    return base::Error("exec: " + base::Quote(n) + ": executable file not found in $PATH");
  };
  if (n.empty()) return notFound();
  if (n.find('/') != std::string::npos) {
    if (n[0] == '/' && isExecutableFile(n)) return n;
    return notFound();
  }
  const char* path = std::getenv("PATH");
  if (!path) return notFound();
  for (const auto& dir : base::Split(path, ":")) {
    // Only absolute entries: an empty or relative one means the current folder.
    if (dir.empty() || dir[0] != '/') continue;
    std::string cand = dir;
    if (cand.back() != '/') cand.push_back('/');
    cand += n;
    if (isExecutableFile(cand)) return cand;
  }
  return notFound();
}

std::string ExitStatus::Report() const {
  if (signal != 0) {
    std::string s = strsignal(signal);
    if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    return "signal: " + s;
  }
  return "exit status " + std::to_string(code);
}

base::Result<std::unique_ptr<Child>> Child::Start(const SpawnOptions& opts) {
  auto fail = [&](int err) { return OSError("fork/exec", opts.program, err); };
  // Checked here, where it can still be told apart: the reaper would fail with the same errors.
  if (access(opts.program.c_str(), X_OK) != 0) return fail(errno);
  int outP[2], errP[2], repP[2], ctlP[2];
  if (pipe2(outP, O_CLOEXEC) != 0) return fail(errno);
  UniqueFd outR(outP[0]), outW(outP[1]);
  if (pipe2(errP, O_CLOEXEC) != 0) return fail(errno);
  UniqueFd errR(errP[0]), errW(errP[1]);
  if (pipe2(repP, O_CLOEXEC) != 0) return fail(errno);
  UniqueFd repR(repP[0]), repW(repP[1]);
  if (pipe2(ctlP, O_CLOEXEC) != 0) return fail(errno);
  UniqueFd ctlR(ctlP[0]), ctlW(ctlP[1]);
  // Above the numbers they are given in the reaper, so that no dup2 below overwrites another.
  repW.reset(fcntl(repW.get(), F_DUPFD_CLOEXEC, 10));
  ctlR.reset(fcntl(ctlR.get(), F_DUPFD_CLOEXEC, 10));
  if (!repW || !ctlR) return fail(errno);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  struct Cleanup {
    posix_spawn_file_actions_t* fa;
    posix_spawnattr_t* attr;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(fa);
      posix_spawnattr_destroy(attr);
    }
  } cleanup{&fa, &attr};

  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outW.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, errW.get(), 2);
  posix_spawn_file_actions_adddup2(&fa, repW.get(), kReportFd);
  posix_spawn_file_actions_adddup2(&fa, ctlR.get(), kControlFd);
  if (!opts.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.dir.c_str());
  // Everything is opened close-on-exec already; this also covers descriptors opened by
  // libraries that do not.
  posix_spawn_file_actions_addclosefrom_np(&fa, kControlFd + 1);

  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s = 1; s < 32; ++s) {
    if (s != SIGKILL && s != SIGSTOP) sigaddset(&defaults, s);
  }
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argvStore{kReaperArg0, kReaperMagic, opts.program};
  argvStore.insert(argvStore.end(), opts.args.begin(), opts.args.end());
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, "/proc/self/exe", &fa, &attr, argv.data(), environ);
  if (rc != 0) return fail(rc);

  std::unique_ptr<Child> c(new Child());
  c->pid_ = pid;
  outW.reset();
  errW.reset();
  repW.reset();
  ctlR.reset();
  setNonBlocking(outR.get());
  setNonBlocking(errR.get());
  setNonBlocking(repR.get());
  c->out_ = std::move(outR);
  c->err_ = std::move(errR);
  c->report_ = std::move(repR);
  c->control_ = std::move(ctlW);
  c->exit_ = std::make_shared<ExitWatch>();

  long pfd = syscall(SYS_pidfd_open, pid, 0);
  if (pfd >= 0) {
    c->exit_->fd.reset(static_cast<int>(pfd));
  } else {
    int efd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (efd < 0) {
      int e = errno;
      c->control_.reset();  // the reaper ends the tree
      waitpid(pid, nullptr, 0);
      c->reaperGone_ = true;
      return fail(e);
    }
    c->exit_->fd.reset(efd);
    // WNOWAIT: the reaper stays a zombie until it is reaped here, so its id cannot be reused
    // while it is still being watched.
    std::thread([watch = c->exit_, pid] {
      siginfo_t info;
      while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 &&
             errno == EINTR) {
      }
      uint64_t one = 1;
      [[maybe_unused]] ssize_t w = write(watch->fd.get(), &one, sizeof one);
    }).detach();
  }

  // The reaper reports at once whether the program started.
  Report first{};
  pollfd p{c->report_.get(), POLLIN, 0};
  ssize_t n = -1;
  for (int r; (r = poll(&p, 1, 30000)) != 0;) {
    if (r < 0 && errno == EINTR) continue;
    do {
      n = read(c->report_.get(), &first, sizeof first);
    } while (n < 0 && errno == EINTR);
    break;
  }
  if (n == static_cast<ssize_t>(sizeof first) && first.kind == kStartFailed) {
    c->KillTree(std::chrono::seconds(5));
    return fail(first.startErrno != 0 ? first.startErrno : ECHILD);
  }
  if (n != static_cast<ssize_t>(sizeof first) || first.kind != kStarted) {
    c->KillTree(std::chrono::seconds(5));
    return fail(n == 0 ? ECHILD : ETIMEDOUT);
  }
  return c;
}

Child::~Child() {
  if (pid_ <= 0 || reaperGone_) return;
  control_.reset();  // the reaper kills whatever is left of the tree, then exits
  int pid = pid_;
  std::thread([pid] {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

bool Child::readReport() {
  if (done_) return true;
  if (!report_) return false;
  Report r{};
  ssize_t n;
  do {
    n = read(report_.get(), &r, sizeof r);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
  if (n == static_cast<ssize_t>(sizeof r) && r.kind == kEnded) {
    status_.code = r.code;
    status_.signal = r.signal;
    background_ = r.background != 0;
  } else {
    // The reaper ended without a word (killed from outside): the status is lost.
    status_.code = -1;
  }
  report_.reset();
  done_ = true;
  return true;
}

bool Child::KillTree(std::chrono::milliseconds wait) {
  if (pid_ <= 0) return true;
  if (reaperGone_) return true;
  control_.reset();
  pollfd p{exit_->fd.get(), POLLIN, 0};
  const auto end = base::Clock::now() + wait;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - base::Clock::now());
    int r = poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    break;
  }
  int st = 0;
  pid_t w;
  do {
    w = waitpid(pid_, &st, 0);
  } while (w < 0 && errno == EINTR);
  reaperGone_ = true;
  readReport();
  background_ = false;
  return true;
}

base::Result<ExitStatus> Child::Wait(const base::Context& ctx, const Sink& out, const Sink& err) {
  auto wake = std::make_shared<UniqueFd>(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!*wake) return OSError("eventfd", "", errno);
  auto reg = ctx.OnCancel([wake] {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t w = write(wake->get(), &one, sizeof one);
  });

  std::optional<base::Clock::time_point> graceEnd;
  if (done_) graceEnd = base::Clock::now() + kDrainGrace;
  for (;;) {
    if (done_ && (!out_ && !err_)) break;
    if (graceEnd && base::Clock::now() >= *graceEnd) break;

    pollfd fds[4];
    int n = 0;
    int outIdx = -1, errIdx = -1, repIdx = -1, wakeIdx = -1;
    if (out_) outIdx = n, fds[n++] = {out_.get(), POLLIN, 0};
    if (err_) errIdx = n, fds[n++] = {err_.get(), POLLIN, 0};
    if (!done_) repIdx = n, fds[n++] = {report_.get(), POLLIN, 0};
    if (!done_) wakeIdx = n, fds[n++] = {wake->get(), POLLIN, 0};
    int timeout = -1;
    if (graceEnd) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*graceEnd - base::Clock::now());
      timeout = static_cast<int>(std::max<int64_t>(0, left.count()) + 1);
    }
    int r = poll(fds, static_cast<nfds_t>(n), timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      return OSError("poll", "", errno);
    }
    if (outIdx >= 0 && fds[outIdx].revents && !drain(out_.get(), out)) out_.reset();
    if (errIdx >= 0 && fds[errIdx].revents && !drain(err_.get(), err)) err_.reset();
    if (repIdx >= 0 && fds[repIdx].revents && readReport()) {
      graceEnd = base::Clock::now() + kDrainGrace;
      continue;
    }
    if (wakeIdx >= 0 && fds[wakeIdx].revents) {
      if (auto e = ctx.Err()) return *e;
    }
  }
  // The pipes are left to whoever still holds them; we read no more.
  out_.reset();
  err_.reset();
  return status_;
}

}  // namespace platform
