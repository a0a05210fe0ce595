#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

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
  int outP[2], errP[2];
  if (pipe2(outP, O_CLOEXEC) != 0) return fail(errno);
  UniqueFd outR(outP[0]), outW(outP[1]);
  if (pipe2(errP, O_CLOEXEC) != 0) return fail(errno);
  UniqueFd errR(errP[0]), errW(errP[1]);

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
  if (!opts.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.dir.c_str());
  // Everything is opened close-on-exec already; this also covers descriptors opened by
  // libraries that do not.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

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

  std::vector<std::string> argvStore;
  argvStore.push_back(opts.program);
  argvStore.insert(argvStore.end(), opts.args.begin(), opts.args.end());
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, opts.program.c_str(), &fa, &attr, argv.data(), environ);
  if (rc != 0) return fail(rc);

  std::unique_ptr<Child> c(new Child());
  c->pid_ = pid;
  outW.reset();
  errW.reset();
  setNonBlocking(outR.get());
  setNonBlocking(errR.get());
  c->out_ = std::move(outR);
  c->err_ = std::move(errR);
  c->exit_ = std::make_shared<ExitWatch>();

  long pfd = syscall(SYS_pidfd_open, pid, 0);
  if (pfd >= 0) {
    c->exit_->fd.reset(static_cast<int>(pfd));
  } else {
    int efd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (efd < 0) {
      int e = errno;
      kill(-pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      c->reaped_ = true;
      return fail(e);
    }
    c->exit_->fd.reset(efd);
    // WNOWAIT: the child stays a zombie until Wait reaps it, so its id (and group) cannot be
    // reused while a kill may still be aimed at it.
    std::thread([watch = c->exit_, pid] {
      siginfo_t info;
      while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 &&
             errno == EINTR) {
      }
      uint64_t one = 1;
      [[maybe_unused]] ssize_t w = write(watch->fd.get(), &one, sizeof one);
    }).detach();
  }
  return c;
}

Child::~Child() {
  if (pid_ <= 0 || reaped_) return;
  KillGroup();
  int pid = pid_;
  std::thread([pid] {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

void Child::KillGroup() {
  if (pid_ > 0) kill(-pid_, SIGKILL);
}

base::Result<ExitStatus> Child::Wait(const base::Context& ctx, const Sink& out, const Sink& err) {
  auto wake = std::make_shared<UniqueFd>(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!*wake) return OSError("eventfd", "", errno);
  auto reg = ctx.OnCancel([wake] {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t w = write(wake->get(), &one, sizeof one);
  });

  std::optional<base::Clock::time_point> graceEnd;
  if (reaped_) graceEnd = base::Clock::now() + kDrainGrace;
  for (;;) {
    if (reaped_ && (!out_ && !err_)) break;
    if (graceEnd && base::Clock::now() >= *graceEnd) break;

    pollfd fds[4];
    int n = 0;
    int outIdx = -1, errIdx = -1, exitIdx = -1, wakeIdx = -1;
    if (out_) outIdx = n, fds[n++] = {out_.get(), POLLIN, 0};
    if (err_) errIdx = n, fds[n++] = {err_.get(), POLLIN, 0};
    if (!reaped_) exitIdx = n, fds[n++] = {exit_->fd.get(), POLLIN, 0};
    if (!reaped_) wakeIdx = n, fds[n++] = {wake->get(), POLLIN, 0};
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
    if (exitIdx >= 0 && fds[exitIdx].revents) {
      int st = 0;
      pid_t w;
      do {
        w = waitpid(pid_, &st, WNOHANG);
      } while (w < 0 && errno == EINTR);
      if (w == pid_) {
        reaped_ = true;
        if (WIFSIGNALED(st)) {
          status_.signal = WTERMSIG(st);
        } else {
          status_.code = WEXITSTATUS(st);
        }
        graceEnd = base::Clock::now() + kDrainGrace;
        continue;
      }
      if (w < 0) {
        // Reaped elsewhere (SIGCHLD ignored by the process): the status is lost.
        reaped_ = true;
        status_.code = -1;
        graceEnd = base::Clock::now() + kDrainGrace;
        continue;
      }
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
