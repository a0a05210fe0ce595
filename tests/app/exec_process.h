// `tovi exec` as a child process of the test: its standard output and error captured, its event
// lines parsed, and signals sent to it at chosen moments.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <algorithm>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"

namespace apptest {

struct ExecRun {
  int status = -1;
  std::vector<base::Json> events;  // every line but the queue's
  std::vector<base::Json> queue;   // "agent:queue" lines (published from several threads)
  std::string out, err;
  std::vector<std::string> Names() const {
    std::vector<std::string> n;
    for (const auto& e : events) n.push_back(e["name"].get<std::string>());
    return n;
  }
  const base::Json* First(const std::string& name) const {
    for (const auto& e : events)
      if (e["name"] == name) return &e;
    return nullptr;
  }
  // The "data" of every event of this name, in order.
  std::vector<base::Json> All(const std::string& name) const {
    std::vector<base::Json> out;
    for (const auto& e : events)
      if (e["name"] == name) out.push_back(e["data"]);
    return out;
  }
};

class ExecProcess {
 public:
  ExecProcess(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    int out[2], err[2];
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(err[1], 2);
      int devnull = open("/dev/null", O_RDONLY);
      dup2(devnull, 0);
      std::vector<char*> argv{const_cast<char*>(TOVI_BINARY), const_cast<char*>("exec")};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      std::vector<char*> envp;
      for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
      envp.push_back(nullptr);
      execve(TOVI_BINARY, argv.data(), envp.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    outFd_ = out[0];
    errFd_ = err[0];
  }
  ~ExecProcess() {
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
    if (outFd_ >= 0) close(outFd_);
    close(errFd_);
  }
  ExecProcess(const ExecProcess&) = delete;
  ExecProcess& operator=(const ExecProcess&) = delete;

  // Keeps reading the output until cond holds or the time is up.
  bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
      if (std::chrono::steady_clock::now() > until) return false;
      if (!pollRead(20) && !cond()) return false;  // the process is gone
    }
    return true;
  }
  // Reads stdout until it holds `needle` or the time is up.
  bool WaitForOutput(const std::string& needle, std::chrono::milliseconds limit) {
    return WaitFor([&] { return out_.find(needle) != std::string::npos; }, limit);
  }
  const std::string& OutputSoFar() const { return out_; }
  void Signal(int sig) { kill(pid_, sig); }
  // Stops reading standard output, as `| head` does once it has what it wants.
  void CloseStdout() {
    close(outFd_);
    outFd_ = -1;
    outDone_ = true;
  }
  // Waits for the end of the output and of the process. A run that is still going at the deadline
  // fails the test with the stacks of every process still holding the output (the program, and
  // whatever it started), and is then killed: a hang is reported, never waited out.
  ExecRun Wait(std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    bool late = false;
    while (pollRead(50)) {
      if (std::chrono::steady_clock::now() > until) {
        late = true;
        break;
      }
    }
    int st = 0;
    while (!late) {
      pid_t w = waitpid(pid_, &st, WNOHANG);
      if (w == pid_ || (w < 0 && errno != EINTR)) break;
      if (std::chrono::steady_clock::now() > until) {
        late = true;
        break;
      }
      poll(nullptr, 0, 20);
    }
    if (late) {
      const std::vector<pid_t> stuck = holders();
      ADD_FAILURE() << "tovi exec still running after " << limit.count() << " s; output so far:\n"
                    << out_ << "\nerrors so far:\n"
                    << err_ << "\n"
                    << describe(stuck);
      for (pid_t p : stuck) kill(p, SIGKILL);
      while (pollRead(50)) {
      }
      waitpid(pid_, &st, 0);
    }
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    ExecRun r;
    r.status = status_;
    r.out = out_;
    r.err = err_;
    std::istringstream in(out_);
    for (std::string line; std::getline(in, line);) {
      auto j = base::ParseJson(line);
      EXPECT_TRUE(j.ok()) << "not a JSON line: " << line;
      if (j.ok()) ((*j)["name"] == "agent:queue" ? r.queue : r.events).push_back(*j);
    }
    return r;
  }

 private:
  // False once both pipes are at their end.
  bool pollRead(int ms) {
    pollfd fds[2] = {{outDone_ ? -1 : outFd_, POLLIN, 0}, {errDone_ ? -1 : errFd_, POLLIN, 0}};
    if (outDone_ && errDone_) return false;
    int n = poll(fds, 2, ms);
    if (n <= 0) return n == 0 || errno == EINTR;
    char buf[65536];
    for (int i = 0; i < 2; i++) {
      if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
      ssize_t k = read(fds[i].fd, buf, sizeof buf);
      if (k <= 0) {
        (i == 0 ? outDone_ : errDone_) = true;
      } else {
        (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(k));
      }
    }
    return !(outDone_ && errDone_);
  }
  static std::string readText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string t = ss.str();
    for (char& c : t)
      if (c == '\0') c = ' ';
    while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
    return t;
  }
  static std::vector<pid_t> allPids() {
    std::vector<pid_t> out;
    if (DIR* d = opendir("/proc")) {
      while (struct dirent* e = readdir(d)) {
        char* end = nullptr;
        long p = std::strtol(e->d_name, &end, 10);
        if (p > 0 && *end == '\0') out.push_back(static_cast<pid_t>(p));
      }
      closedir(d);
    }
    return out;
  }
  // The program and every process that holds one of its output pipes (a child it started, even
  // one handed over to another parent) or descends from it.
  std::vector<pid_t> holders() const {
    std::set<std::string> pipes;
    for (int fd : {outFd_, errFd_}) {
      struct stat st {};
      if (fd >= 0 && fstat(fd, &st) == 0) pipes.insert("pipe:[" + std::to_string(st.st_ino) + "]");
    }
    std::vector<pid_t> out{pid_};
    const std::vector<pid_t> all = allPids();
    for (size_t i = 0; i < out.size(); ++i) {  // descendants
      for (pid_t p : all) {
        const std::string stat = readText("/proc/" + std::to_string(p) + "/stat");
        const size_t close = stat.rfind(')');
        long ppid = 0;
        char state = 0;
        if (close != std::string::npos &&
            std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 &&
            ppid == out[i] && std::find(out.begin(), out.end(), p) == out.end()) {
          out.push_back(p);
        }
      }
    }
    for (pid_t p : all) {  // holders of the pipes
      if (p == getpid() || std::find(out.begin(), out.end(), p) != out.end()) continue;
      const std::string fdDir = "/proc/" + std::to_string(p) + "/fd";
      DIR* d = opendir(fdDir.c_str());
      if (!d) continue;
      while (struct dirent* e = readdir(d)) {
        char link[128];
        ssize_t n = readlink((fdDir + "/" + e->d_name).c_str(), link, sizeof link - 1);
        if (n <= 0) continue;
        link[n] = '\0';
        if (pipes.count(link)) {
          out.push_back(p);
          break;
        }
      }
      closedir(d);
    }
    return out;
  }
  // Each process's command line, its threads' names and kernel waits, and their stacks (gdb where
  // it is installed, else the kernel's view where it is readable).
  static std::string describe(const std::vector<pid_t>& pids) {
    std::string out;
    const bool gdb = access("/usr/bin/gdb", X_OK) == 0;
    for (pid_t p : pids) {
      const std::string proc = "/proc/" + std::to_string(p);
      out += "== process " + std::to_string(p) + ": " + readText(proc + "/cmdline") + "\n";
      if (DIR* d = opendir((proc + "/task").c_str())) {
        while (struct dirent* e = readdir(d)) {
          if (e->d_name[0] == '.') continue;
          const std::string task = proc + "/task/" + e->d_name;
          out += "  thread " + std::string(e->d_name) + " " + readText(task + "/comm") +
                 " wchan=" + readText(task + "/wchan") + " syscall=" + readText(task + "/syscall") +
                 "\n";
          const std::string stack = readText(task + "/stack");
          if (!stack.empty()) out += stack + "\n";
        }
        closedir(d);
      }
      if (!gdb) continue;
      const std::string cmd = "timeout 60 /usr/bin/gdb -nx -batch -ex 'thread apply all bt' -p " +
                              std::to_string(p) + " 2>&1";
      if (FILE* f = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        pclose(f);
      }
    }
    return out;
  }

  pid_t pid_ = -1;
  int outFd_ = -1, errFd_ = -1;
  bool outDone_ = false, errDone_ = false;
  int status_ = -1;
  std::string out_, err_;
};

}  // namespace apptest
