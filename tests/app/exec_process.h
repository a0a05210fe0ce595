// `tovi exec` as a child process of the test: its standard output and error captured, its event
// lines parsed, and signals sent to it at chosen moments.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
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
  ExecRun Wait() {
    while (pollRead(50)) {
    }
    int st = 0;
    waitpid(pid_, &st, 0);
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
  pid_t pid_ = -1;
  int outFd_ = -1, errFd_ = -1;
  bool outDone_ = false, errDone_ = false;
  int status_ = -1;
  std::string out_, err_;
};

}  // namespace apptest
