// Start-up time and resident memory of the desktop window, `tovi serve` and `tovi exec`, each
// beside a floor measured in the same run: a bare WebKitGTK window that loads an empty page (for
// the window and serve), and spawning /bin/true (for the commands).
//
//   startup_bench [--runs N] [--exec-runs N] [--settle-ms MS] [--messages N] [--display :D]
//                 [--no-warmup] [--keep] [--tovi PATH] [--window PATH] [--floor PATH]
//
//   --runs N        window, floor and serve start-ups, interleaved round by round (default 5)
//   --exec-runs N   runs of each command (default 20)
//   --settle-ms MS  wait before each memory sample (default 1000)
//   --messages N    size of the stored session that is loaded (default 200)
//   --display :D    use this X display instead of starting an Xvfb of our own
//   --no-warmup     count the first runs too (by default one run of each is made and dropped, so
//                   that the libraries are in the page cache for all alike)
//   --keep          keep the temporary folder (homes, data directories, each program's stderr)
//   --tovi/--window/--floor  the programs (default: this build's tovi, startup_bench_window and
//                   startup_bench_floor)
//
// Build: cmake -B B -DCMAKE_BUILD_TYPE=Release -DTOVI_BENCH=ON && cmake --build B --target
// startup_bench (which builds tovi and both helpers), then run B/bench/startup_bench.
//
// What is measured, every time from just before the process is spawned (CLOCK_MONOTONIC, the
// helpers report the same clock):
//   - the window: startup_bench_window runs the real App in the real window (src/main.cpp's code
//     plus a clock around GetVersion); start-up ends when the App's GetVersion handler has answered
//     the page's first call, and again when the page shows that answer;
//   - serve: `tovi serve` until its URL is printed, and until a WebSocket client authenticated
//     with the URL's code has the answer to {"id":1,"op":"GetVersion","args":[]};
//   - the floor window: until its empty page has finished loading;
//   - commands: wall time from spawn to exit of /bin/true, of the floor program returning from
//     main() at once (the cost of loading GTK and WebKit alone), `tovi --version`, `tovi exec`
//     without a prompt on a fresh data directory (settings, lock, SQLite store, recovery,
//     shut-down), and the same on a data directory that holds the stored session.
// Memory: VmRSS and VmHWM from /proc/PID/status and Pss from /proc/PID/smaps_rollup, summed over
// the program and every process it started (WebKit's web and network processes), --settle-ms
// after start-up, and again once a session of --messages stored messages (written through
// session::Store before start-up) is loaded: in the window the page calls LoadSession and is then
// reloaded, so its own start-up call GetActiveSession brings the session and it shows every
// message; over serve the client calls LoadSession and then GetActiveSession. RSS counts the
// shared libraries once per process; PSS shares them out. Each window row is followed by its split
// over the UI, web and network processes.
//
// Every run gets its own HOME, XDG folders and TVK_DATA_DIR under a temporary folder, no API key,
// and a provider base URL on 127.0.0.1 where nothing listens (nothing here sends a prompt).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/ids.h"
#include "base/json.h"
#include "base/timeutil.h"
#include "session/store.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

int64_t nowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

double ms(int64_t ns) { return static_cast<double>(ns) / 1e6; }

std::set<pid_t> gChildren;  // started here and not yet reaped

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "startup_bench: %s\n", what.c_str());
  for (pid_t p : gChildren) kill(p, SIGKILL);
  std::exit(1);
}

// ---- processes ----

using Env = std::map<std::string, std::string>;

struct Child {
  pid_t pid = -1;
  int in = -1;   // its standard input (-1: /dev/null)
  int out = -1;  // its standard output (-1: /dev/null)
  int64_t spawnNs = 0;
  std::string buf;  // read but not yet taken
};

// Spawns argv with env; stdin and stdout are pipes when asked for, stderr goes to errPath.
Child spawn(const std::vector<std::string>& argv, const Env& env, const fs::path& errPath,
            bool pipeIn, bool pipeOut) {
  int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1};
  if (pipeIn && pipe2(inPipe, O_CLOEXEC) != 0) die("pipe");
  if (pipeOut && pipe2(outPipe, O_CLOEXEC) != 0) die("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (pipeIn) {
    posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  if (pipeOut) {
    posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);

  std::vector<std::string> envText;
  for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  for (auto& s : envText) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argvCopy = argv;
  for (auto& s : argvCopy) args.push_back(s.data());
  args.push_back(nullptr);

  Child c;
  c.spawnNs = nowNs();
  int rc = posix_spawn(&c.pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) die("spawn " + argv[0] + ": " + std::strerror(rc));
  gChildren.insert(c.pid);
  if (pipeIn) {
    close(inPipe[0]);
    c.in = inPipe[1];
  }
  if (pipeOut) {
    close(outPipe[1]);
    c.out = outPipe[0];
  }
  return c;
}

// The next line of the child's output; empty optional on end of output or after timeoutMs.
std::optional<std::string> readLine(Child& c, int timeoutMs) {
  int64_t deadline = nowNs() + int64_t{timeoutMs} * 1000000;
  for (;;) {
    if (auto nl = c.buf.find('\n'); nl != std::string::npos) {
      std::string line = c.buf.substr(0, nl);
      c.buf.erase(0, nl + 1);
      return line;
    }
    int left = static_cast<int>((deadline - nowNs()) / 1000000);
    if (left <= 0) return std::nullopt;
    pollfd p{c.out, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) continue;
    char chunk[4096];
    ssize_t n = read(c.out, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    c.buf.append(chunk, static_cast<size_t>(n));
  }
}

void send(Child& c, const std::string& line) {
  std::string s = line + "\n";
  if (write(c.in, s.data(), s.size()) != static_cast<ssize_t>(s.size())) die("write to child");
}

// Waits for the child to end; kills it after timeoutMs. Returns the wait status.
int reap(Child& c, int timeoutMs) {
  int64_t deadline = nowNs() + int64_t{timeoutMs} * 1000000;
  int status = 0;
  for (;;) {
    pid_t r = waitpid(c.pid, &status, WNOHANG);
    if (r == c.pid) break;
    if (nowNs() > deadline) {
      kill(c.pid, SIGKILL);
      waitpid(c.pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  gChildren.erase(c.pid);
  if (c.in >= 0) close(c.in);
  if (c.out >= 0) close(c.out);
  c.in = c.out = -1;
  return status;
}

std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The key=value words of a READY line.
std::map<std::string, std::string> fields(const std::string& line) {
  std::map<std::string, std::string> out;
  std::istringstream in(line);
  std::string word;
  while (in >> word) {
    if (auto eq = word.find('='); eq != std::string::npos) {
      out[word.substr(0, eq)] = word.substr(eq + 1);
    }
  }
  return out;
}

int64_t field(const std::map<std::string, std::string>& f, const std::string& key) {
  auto it = f.find(key);
  if (it == f.end()) die("no " + key + " in the helper's report");
  return std::stoll(it->second);
}

// ---- memory of a process and everything it started ----

struct Mem {
  double rss = 0, hwm = 0, pss = 0;  // MiB
  int procs = 0;
  // RSS and PSS of each kind of process: "ui" for the program itself, "web" and "network" for
  // WebKit's, else the command name.
  std::map<std::string, std::pair<double, double>> byProcess;
};

long statusKb(const std::string& status, const char* key) {
  auto at = status.find(key);
  if (at == std::string::npos) return 0;
  return std::strtol(status.c_str() + at + std::strlen(key), nullptr, 10);
}

Mem treeMemory(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::string stat = readFile(e.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    children[ppid].push_back(std::stoi(name));
  }
  Mem m;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    std::string status = readFile("/proc/" + std::to_string(p) + "/status");
    if (status.empty()) continue;
    m.procs++;
    double rss = statusKb(status, "VmRSS:") / 1024.0;
    double pss =
        statusKb(readFile("/proc/" + std::to_string(p) + "/smaps_rollup"), "\nPss:") / 1024.0;
    m.rss += rss;
    m.hwm += statusKb(status, "VmHWM:") / 1024.0;
    m.pss += pss;
    std::string name = "ui";
    if (p != root) {
      name = readFile("/proc/" + std::to_string(p) + "/comm");
      while (!name.empty() && name.back() == '\n') name.pop_back();
      if (name.rfind("WebKitWebProc", 0) == 0) name = "web";
      if (name.rfind("WebKitNetwork", 0) == 0) name = "network";
    }
    m.byProcess[name].first += rss;
    m.byProcess[name].second += pss;
    for (pid_t c : children[p]) todo.push_back(c);
  }
  return m;
}

// ---- a small WebSocket client, enough for the bridge ----

class Socket {
 public:
  ~Socket() {
    if (fd_ >= 0) close(fd_);
  }

  void Connect(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("connect to serve");
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string host = "127.0.0.1:" + std::to_string(port);
    writeAll("GET /bridge HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
             "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    while (buf_.find("\r\n\r\n") == std::string::npos) fill();
    auto end = buf_.find("\r\n\r\n");
    std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    if (head.rfind("HTTP/1.1 101", 0) != 0) die("upgrade refused: " + head.substr(0, 40));
  }

  void SendText(const std::string& text) {
    std::string f;
    f.push_back(static_cast<char>(0x81));
    size_t n = text.size();
    if (n < 126) {
      f.push_back(static_cast<char>(0x80 | n));
    } else if (n < 65536) {
      f.push_back(static_cast<char>(0x80 | 126));
      f.push_back(static_cast<char>(n >> 8));
      f.push_back(static_cast<char>(n & 0xff));
    } else {
      f.push_back(static_cast<char>(0x80 | 127));
      for (int i = 7; i >= 0; i--) f.push_back(static_cast<char>((uint64_t{n} >> (8 * i)) & 0xff));
    }
    uint32_t maskKey = rng_();
    char mask[4];
    std::memcpy(mask, &maskKey, 4);
    f.append(mask, 4);
    for (size_t i = 0; i < n; i++) f.push_back(static_cast<char>(text[i] ^ mask[i % 4]));
    writeAll(f);
  }

  // The next text message (pings are answered on the way).
  std::string ReadText() {
    std::string msg;
    for (;;) {
      uint8_t h0 = byte(), h1 = byte();
      uint64_t n = h1 & 0x7f;
      if (n == 126) {
        n = (uint64_t{byte()} << 8) | byte();
      } else if (n == 127) {
        n = 0;
        for (int i = 0; i < 8; i++) n = (n << 8) | byte();
      }
      std::string payload = take(static_cast<size_t>(n));
      int op = h0 & 0x0f;
      if (op == 8) die("serve closed the socket");
      if (op == 9) {
        writeAll(std::string("\x8a\x80", 2) + std::string(4, '\0'));  // masked empty pong
        continue;
      }
      if (op == 10) continue;
      msg += payload;
      if (h0 & 0x80) return msg;
    }
  }

 private:
  void writeAll(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = write(fd_, s.data() + off, s.size() - off);
      if (n <= 0) die("write to serve");
      off += static_cast<size_t>(n);
    }
  }
  void fill() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 30000) <= 0) die("serve did not answer in 30 s");
    char chunk[65536];
    ssize_t n = read(fd_, chunk, sizeof chunk);
    if (n <= 0) die("serve closed the connection");
    buf_.append(chunk, static_cast<size_t>(n));
  }
  uint8_t byte() {
    if (buf_.empty()) fill();
    uint8_t b = static_cast<uint8_t>(buf_[0]);
    buf_.erase(0, 1);
    return b;
  }
  std::string take(size_t n) {
    while (buf_.size() < n) fill();
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }

  int fd_ = -1;
  std::string buf_;
  std::mt19937 rng_{std::random_device{}()};
};

// The answer to call id, skipping events.
base::Json awaitReply(Socket& s, int id) {
  for (;;) {
    auto msg = base::ParseJson(s.ReadText());
    if (!msg.ok()) die("serve sent a message that is not JSON");
    if (msg->contains("id") && (*msg)["id"] == id) {
      if (msg->contains("error")) die("call " + std::to_string(id) + ": " + msg->dump());
      return (*msg)["result"];
    }
  }
}

// ---- the bench ----

struct Config {
  int runs = 5;
  int execRuns = 20;
  int settleMs = 1000;
  int messages = 200;
  bool warmup = true;
  bool keep = false;
  std::string display;
  std::string tovi = TOVI_BIN;
  std::string window = STARTUP_WINDOW_BIN;
  std::string floor = STARTUP_FLOOR_BIN;
};

Config cfg;
fs::path gRoot;
int gRunCounter = 0;
int gDeadPort = 0;
std::string gDisplay;

// A home, XDG folders and data directory of its own; nothing from the caller's settings or keys.
Env isolatedEnv(const fs::path& home) {
  Env env;
  for (char** e = environ; *e; e++) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    std::string k = kv.substr(0, eq);
    bool drop = k.rfind("TVK_", 0) == 0 || k.rfind("XDG_", 0) == 0 || k.ends_with("_API_KEY") ||
                k == "http_proxy" || k == "https_proxy" || k == "HTTP_PROXY" ||
                k == "HTTPS_PROXY" || k == "all_proxy" || k == "ALL_PROXY";
    if (!drop) env[k] = kv.substr(eq + 1);
  }
  fs::create_directories(home);
  env["HOME"] = home;
  env["XDG_CONFIG_HOME"] = home / "config";
  env["XDG_STATE_HOME"] = home / "state";
  env["XDG_CACHE_HOME"] = home / "cache";
  env["XDG_DATA_HOME"] = home / "share";
  env["XDG_RUNTIME_DIR"] = home / "run";
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all, fs::perm_options::replace);
  env["TVK_DATA_DIR"] = home / "data";
  env["TVK_LLM_PROVIDER"] = "openai";
  env["TVK_LLM_MODEL"] = "gpt-4o";
  env["TVK_LLM_BASE_URL"] = "http://127.0.0.1:" + std::to_string(gDeadPort) + "/v1";
  env["DISPLAY"] = gDisplay;
  return env;
}

fs::path freshHome(const std::string& what) {
  return gRoot / (what + "-" + std::to_string(++gRunCounter));
}

// A finished conversation as the store keeps it: prompts, answers with tool calls and their
// results, final answers; every call answered, so loading it changes nothing.
std::string seedSession(const fs::path& dataDir, int n) {
  auto opened = session::Store::Open(dataDir);
  if (!opened.ok()) die("open store: " + opened.error().Message());
  auto& store = *opened;
  auto info = store->CreateSession("启动基准：一次长对话");
  if (!info.ok()) die("create session: " + info.error().Message());
  std::string parent;
  const std::string para =
      "The parser reads the settings file once at start-up and keeps the tree in memory; "
      "every override is laid over it in the order the variables are listed. ";
  for (int i = 0; i < n; i++) {
    types::Message m;
    m.ID = base::NewUUID();
    m.CreatedAt = base::Now();
    std::string call = "call-" + std::to_string(i / 4);
    switch (i % 4) {
      case 0:
        m.Role = "user";
        m.Content = "第 " + std::to_string(i / 4 + 1) +
                    " 步：请看 src/config/config.cpp 里的覆盖顺序，修好失败的测试，然后说明原因。";
        break;
      case 1:
        m.Role = "assistant";
        m.Content = "我先读一下这个文件。";
        m.ReasoningContent = para + para;
        m.ToolCalls = {{call, "read", R"({"path":"src/config/config.cpp"})"}};
        m.StopReason = "tool_use";
        m.Usage = types::TokenUsage{4000 + i * 10, 120, 3500, 0, 60};
        break;
      case 2:
        m.Role = "tool";
        m.ToolCallID = call;
        for (int l = 0; l < 24; l++) {
          m.Content += std::to_string(100 + l) + "\tstd::string value = getEnv(\"TVK_" +
                       std::to_string(l) + "\"); if (!value.empty()) tree.Set(key, value);\n";
        }
        break;
      default:
        m.Role = "assistant";
        for (int p = 0; p < 4; p++) m.Content += para;
        m.StopReason = "stop";
        m.Usage = types::TokenUsage{6000 + i * 10, 400, 5000, 0, 0};
        break;
    }
    auto id = store->AppendMessage(info->ID, parent, m);
    if (!id.ok()) die("append: " + id.error().Message());
    parent = *id;
  }
  if (auto err = store->Close()) die("close store: " + err->Message());
  return info->ID;
}

struct Stats {
  std::vector<double> v;
  void add(double x) { v.push_back(x); }
  double best() const { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }
  double median() const {
    if (v.empty()) return 0;
    std::vector<double> s = v;
    std::sort(s.begin(), s.end());
    size_t n = s.size();
    return n % 2 ? s[n / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
  }
};

struct MemStats {
  Stats rss, hwm, pss;
  std::map<std::string, std::pair<Stats, Stats>> byProcess;
  int procs = 0;
  void add(const Mem& m) {
    rss.add(m.rss);
    hwm.add(m.hwm);
    pss.add(m.pss);
    procs = m.procs;
    for (const auto& [name, v] : m.byProcess) {
      byProcess[name].first.add(v.first);
      byProcess[name].second.add(v.second);
    }
  }
};

struct Results {
  Stats floorLoaded, floorMain, floorShown;
  MemStats floorMem;
  Stats winMain, winAppBegin, winAppEnd, winLoaded, winVersion, winPage;
  Stats winLoadCall, winRendered;
  MemStats winMem, winSessionMem;
  int winShown = 0;
  Stats serveURL, serveVersion, serveLoadCall, serveActiveCall;
  MemStats serveMem, serveSessionMem;
  Stats execTrue, execLibs, execVersion, execFresh, execSession;
};

Results res;

void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(cfg.settleMs)); }

std::string expectReady(Child& c, const char* what, const fs::path& err) {
  auto line = readLine(c, 120000);
  if (!line) die(std::string(what) + ": no report; its stderr:\n" + readFile(err));
  if (line->rfind("READY", 0) != 0) die(std::string(what) + ": " + *line + "\n" + readFile(err));
  return *line;
}

void floorRun(bool record) {
  fs::path home = freshHome("floor");
  fs::path err = home.string() + ".stderr";
  Env env = isolatedEnv(home);
  Child c = spawn({cfg.floor}, env, err, true, true);
  auto f = fields(expectReady(c, "floor window", err));
  if (record) {
    res.floorMain.add(ms(field(f, "main") - c.spawnNs));
    res.floorShown.add(ms(field(f, "shown") - c.spawnNs));
    res.floorLoaded.add(ms(field(f, "load_finished") - c.spawnNs));
  }
  settle();
  Mem m = treeMemory(c.pid);
  if (record) res.floorMem.add(m);
  send(c, "quit");
  reap(c, 20000);
}

void windowRun(bool record) {
  fs::path home = freshHome("window");
  fs::path err = home.string() + ".stderr";
  Env env = isolatedEnv(home);
  std::string id = seedSession(env["TVK_DATA_DIR"], cfg.messages);
  Child c = spawn({cfg.window}, env, err, true, true);
  auto f = fields(expectReady(c, "window", err));
  settle();
  Mem started = treeMemory(c.pid);
  send(c, "load " + id + " " + std::to_string(cfg.messages));
  auto s = fields(expectReady(c, "window session", err));
  settle();
  Mem loaded = treeMemory(c.pid);
  send(c, "quit");
  int status = reap(c, 30000);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    die("window did not end cleanly; its stderr:\n" + readFile(err));
  }
  if (!record) return;
  res.winMain.add(ms(field(f, "main") - c.spawnNs));
  res.winAppBegin.add(ms(field(f, "app_begin") - c.spawnNs));
  res.winAppEnd.add(ms(field(f, "app_end") - c.spawnNs));
  res.winLoaded.add(ms(field(f, "load_finished") - c.spawnNs));
  res.winVersion.add(ms(field(f, "version_answered") - c.spawnNs));
  res.winPage.add(ms(field(f, "page_version") - c.spawnNs));
  res.winLoadCall.add(ms(field(s, "call_end") - field(s, "call_begin")));
  res.winRendered.add(ms(field(s, "rendered") - field(s, "call_end")));
  res.winShown = static_cast<int>(field(s, "shown"));
  res.winMem.add(started);
  res.winSessionMem.add(loaded);
}

void serveRun(bool record) {
  fs::path home = freshHome("serve");
  fs::path err = home.string() + ".stderr";
  Env env = isolatedEnv(home);
  std::string id = seedSession(env["TVK_DATA_DIR"], cfg.messages);
  // Standard input stays open (serve prints a fresh URL for each line on it).
  Child c = spawn({cfg.tovi, "serve"}, env, err, true, true);
  auto line = readLine(c, 60000);
  int64_t urlNs = nowNs();
  if (!line) die("tovi serve printed no URL; its stderr:\n" + readFile(err));
  std::smatch m;
  static const std::regex urlRe(R"(^http://127\.0\.0\.1:(\d+)/#code=([0-9a-f]+)$)");
  if (!std::regex_match(*line, m, urlRe)) die("tovi serve printed " + *line);
  Socket ws;
  ws.Connect(std::stoi(m[1]));
  ws.SendText(base::Dump(base::Json{{"auth", m[2].str()}}));
  for (;;) {
    auto reply = base::ParseJson(ws.ReadText());
    if (reply.ok() && reply->contains("auth")) {
      if ((*reply)["auth"] != "ok") die("authentication refused");
      break;
    }
  }
  ws.SendText(R"({"id":1,"op":"GetVersion","args":[]})");
  base::Json version = awaitReply(ws, 1);
  int64_t versionNs = nowNs();
  if (!version.is_string()) die("GetVersion answered " + version.dump());
  settle();
  Mem started = treeMemory(c.pid);
  int64_t t0 = nowNs();
  ws.SendText(base::Dump(base::Json{{"id", 2}, {"op", "LoadSession"}, {"args", {id}}}));
  base::Json msgs = awaitReply(ws, 2);
  int64_t t1 = nowNs();
  if (!msgs.is_array() || static_cast<int>(msgs.size()) != cfg.messages) {
    die("LoadSession over serve gave " + std::to_string(msgs.size()) + " messages");
  }
  ws.SendText(R"({"id":3,"op":"GetActiveSession","args":[]})");
  base::Json snap = awaitReply(ws, 3);
  int64_t t2 = nowNs();
  if (!snap.contains("messages") || static_cast<int>(snap["messages"].size()) != cfg.messages) {
    die("GetActiveSession over serve did not bring the loaded session");
  }
  settle();
  Mem loaded = treeMemory(c.pid);
  kill(c.pid, SIGTERM);
  int status = reap(c, 30000);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    die("tovi serve did not end cleanly; its stderr:\n" + readFile(err));
  }
  if (!record) return;
  res.serveURL.add(ms(urlNs - c.spawnNs));
  res.serveVersion.add(ms(versionNs - c.spawnNs));
  res.serveLoadCall.add(ms(t1 - t0));
  res.serveActiveCall.add(ms(t2 - t1));
  res.serveMem.add(started);
  res.serveSessionMem.add(loaded);
}

// Wall time of one run of argv, spawn to exit; it must exit 0.
double commandRun(const std::vector<std::string>& argv, const Env& env, const fs::path& err) {
  Child c = spawn(argv, env, err, false, false);
  int status = reap(c, 60000);
  int64_t end = nowNs();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    die(argv[0] + " " + (argv.size() > 1 ? argv[1] : "") + " failed; its stderr:\n" +
        readFile(err));
  }
  return ms(end - c.spawnNs);
}

void commandRound() {
  fs::path home = freshHome("exec");
  fs::path err = home.string() + ".stderr";
  Env env = isolatedEnv(home);
  res.execTrue.add(commandRun({"/bin/true"}, env, err));
  res.execLibs.add(commandRun({cfg.floor, "--exit-at-main"}, env, err));
  res.execVersion.add(commandRun({cfg.tovi, "--version"}, env, err));
  // Fresh: the data directory does not exist yet.
  res.execFresh.add(commandRun({cfg.tovi, "exec"}, env, err));
  fs::path home2 = freshHome("exec-session");
  Env env2 = isolatedEnv(home2);
  seedSession(env2["TVK_DATA_DIR"], cfg.messages);
  res.execSession.add(commandRun({cfg.tovi, "exec"}, env2, err));
}

// An Xvfb of our own on a free display (Xvfb picks it and writes its number).
pid_t startXvfb() {
  int p[2];
  if (pipe2(p, 0) != 0) die("pipe");
  fcntl(p[0], F_SETFD, FD_CLOEXEC);
  Env env;
  for (char** e = environ; *e; e++) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::string errPath = (gRoot / "xvfb.stderr").string();
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT, 0600);
  std::string fdText = std::to_string(p[1]);
  std::vector<std::string> argv = {"/usr/bin/Xvfb", "-displayfd", fdText, "-screen", "0",
                                   "1280x800x24",   "-nolisten",  "tcp"};
  std::vector<char*> args;
  for (auto& s : argv) args.push_back(s.data());
  args.push_back(nullptr);
  pid_t pid;
  if (int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ); rc != 0) {
    die(std::string("start Xvfb: ") + std::strerror(rc));
  }
  posix_spawn_file_actions_destroy(&fa);
  gChildren.insert(pid);
  close(p[1]);
  std::string number;
  pollfd pf{p[0], POLLIN, 0};
  while (number.find('\n') == std::string::npos) {
    if (poll(&pf, 1, 20000) <= 0) die("Xvfb did not start: " + readFile(errPath));
    char ch;
    if (read(p[0], &ch, 1) != 1) die("Xvfb did not start: " + readFile(errPath));
    number.push_back(ch);
  }
  close(p[0]);
  gDisplay = ":" + number.substr(0, number.size() - 1);
  return pid;
}

// A loopback port that refuses connections for as long as the bench runs: bound, never listening.
int deadPort(int& fd) {
  fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("bind");
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// ---- printing ----

std::string ratio(double ours, double floor) {
  if (floor <= 0) return "";
  char b[32];
  std::snprintf(b, sizeof b, "x%.2f", ours / floor);
  return b;
}

void header(const char* title, const char* cols) { std::printf("\n%-58s %s\n", title, cols); }

void timeRow(const std::string& name, const Stats& s, const Stats* floor) {
  std::printf("  %-56s %8.1f %8.1f", name.c_str(), s.best(), s.median());
  if (floor) {
    std::printf("   %7s %7s", ratio(s.best(), floor->best()).c_str(),
                ratio(s.median(), floor->median()).c_str());
  }
  std::printf("\n");
}

void memRow(const std::string& name, const MemStats& m, const MemStats* floor) {
  std::printf("  %-56s %7.1f %7.1f %7.1f %7.1f %3d", name.c_str(), m.rss.best(), m.rss.median(),
              m.hwm.median(), m.pss.median(), m.procs);
  if (floor) {
    std::printf("   %6s %6s", ratio(m.rss.median(), floor->rss.median()).c_str(),
                ratio(m.pss.median(), floor->pss.median()).c_str());
  }
  std::printf("\n");
  if (m.byProcess.size() < 2) return;
  std::string parts;
  std::vector<std::string> order = {"ui", "web", "network"};
  for (const auto& [name, v] : m.byProcess) {
    if (std::find(order.begin(), order.end(), name) == order.end()) order.push_back(name);
  }
  for (const auto& name : order) {
    auto it = m.byProcess.find(name);
    if (it == m.byProcess.end()) continue;
    const auto& v = it->second;
    char b[96];
    std::snprintf(b, sizeof b, "%s%s %.1f/%.1f", parts.empty() ? "" : ", ", name.c_str(),
                  v.first.median(), v.second.median());
    parts += b;
  }
  std::printf("      RSS/PSS median by process: %s\n", parts.c_str());
}

void report() {
  std::printf(
      "\nstartup_bench: %d runs of each start-up%s, %d of each command; display %s "
      "(1280x800x24); memory %d ms after each step; stored session of %d messages\n",
      cfg.runs, cfg.warmup ? " after one dropped warm-up run" : "", cfg.execRuns, gDisplay.c_str(),
      cfg.settleMs, cfg.messages);
  const char* dmabuf = std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER");
  std::printf("renderer: %s\n",
              dmabuf
                  ? "WEBKIT_DISABLE_DMABUF_RENDERER set by the caller"
                  : (fs::exists("/dev/dri") ? "each window chose for itself (/dev/dri present)"
                                            : "shared memory (no GPU render node: each window sets "
                                              "WEBKIT_DISABLE_DMABUF_RENDERER)"));

  header("Start-up of the window, ms from spawn", "    best   median   xfloor best/median");
  timeRow("floor: WebKitGTK window, empty page load-finished", res.floorLoaded, nullptr);
  timeRow("tovi window: first call (GetVersion) answered by the App", res.winVersion,
          &res.floorLoaded);
  timeRow("tovi window: page shows that answer", res.winPage, &res.floorLoaded);
  std::printf("  on the way:\n");
  timeRow("floor: main() entered", res.floorMain, nullptr);
  timeRow("tovi window: main() entered", res.winMain, &res.floorMain);
  timeRow("floor: window shown, page load starts", res.floorShown, nullptr);
  timeRow("tovi window: App start-up begins (window shown)", res.winAppBegin, &res.floorShown);
  timeRow("tovi window: App start-up done, page load starts", res.winAppEnd, nullptr);
  timeRow("tovi window: page load-finished", res.winLoaded, &res.floorLoaded);

  header("Start-up of tovi serve, ms from spawn", "    best   median   xfloor best/median");
  timeRow("floor: GTK + WebKit linked, returns from main()", res.execLibs, nullptr);
  timeRow("tovi serve: URL printed", res.serveURL, &res.execLibs);
  timeRow("tovi serve: GetVersion answered over the WebSocket", res.serveVersion, &res.execLibs);

  header("Loading the stored session, ms", "    best   median");
  timeRow("tovi window: page calls LoadSession, has the answer", res.winLoadCall, nullptr);
  timeRow("tovi window: reload until the page shows " + std::to_string(res.winShown) + " messages",
          res.winRendered, nullptr);
  timeRow("tovi serve: LoadSession over the WebSocket", res.serveLoadCall, nullptr);
  timeRow("tovi serve: then GetActiveSession", res.serveActiveCall, nullptr);

  header("Resident memory, MiB (process and its children)",
         "RSS best  median  HWM med PSS med procs  xfloor RSS/PSS (median)");
  memRow("floor: WebKitGTK window, empty page", res.floorMem, nullptr);
  memRow("tovi window after start-up", res.winMem, &res.floorMem);
  memRow("tovi window, " + std::to_string(cfg.messages) + "-message session shown",
         res.winSessionMem, &res.floorMem);
  memRow("tovi serve after start-up", res.serveMem, &res.floorMem);
  memRow("tovi serve, " + std::to_string(cfg.messages) + "-message session loaded",
         res.serveSessionMem, &res.floorMem);

  header("Commands, ms wall from spawn to exit", "    best   median   xfloor best/median");
  timeRow("floor: /bin/true", res.execTrue, nullptr);
  timeRow("floor: GTK + WebKit linked, returns from main()", res.execLibs, &res.execTrue);
  timeRow("tovi --version", res.execVersion, &res.execTrue);
  timeRow("tovi exec, no prompt, fresh data directory", res.execFresh, &res.execTrue);
  timeRow("tovi exec, no prompt, data dir with the stored session", res.execSession, &res.execTrue);
}

int intArg(const std::string& v, const char* name) {
  char* end = nullptr;
  long n = std::strtol(v.c_str(), &end, 10);
  if (v.empty() || *end || n < 1) die(std::string(name) + " wants a positive number");
  return static_cast<int>(n);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) die(a + " needs a value");
      return args[++i];
    };
    if (a == "--runs") {
      cfg.runs = intArg(value(), "--runs");
    } else if (a == "--exec-runs") {
      cfg.execRuns = intArg(value(), "--exec-runs");
    } else if (a == "--settle-ms") {
      cfg.settleMs = intArg(value(), "--settle-ms");
    } else if (a == "--messages") {
      cfg.messages = intArg(value(), "--messages");
    } else if (a == "--display") {
      cfg.display = value();
    } else if (a == "--no-warmup") {
      cfg.warmup = false;
    } else if (a == "--keep") {
      cfg.keep = true;
    } else if (a == "--tovi") {
      cfg.tovi = value();
    } else if (a == "--window") {
      cfg.window = value();
    } else if (a == "--floor") {
      cfg.floor = value();
    } else {
      std::fprintf(stderr, "usage: see the top of bench/startup_bench.cpp\n");
      return 2;
    }
  }
  for (const auto& p : {cfg.tovi, cfg.window, cfg.floor}) {
    if (access(p.c_str(), X_OK) != 0) die(p + " is not an executable");
  }
  std::signal(SIGPIPE, SIG_IGN);
  char tmpl[] = "/tmp/startup-bench-XXXXXX";
  if (!mkdtemp(tmpl)) die("mkdtemp");
  gRoot = tmpl;
  int deadFd = -1;
  gDeadPort = deadPort(deadFd);

  pid_t xvfb = -1;
  if (cfg.display.empty()) {
    xvfb = startXvfb();
  } else {
    gDisplay = cfg.display;
  }
  std::fprintf(stderr, "startup_bench: display %s, temporary folder %s\n", gDisplay.c_str(),
               gRoot.c_str());

  if (cfg.warmup) {
    std::fprintf(stderr, "warm-up...\n");
    floorRun(false);
    windowRun(false);
    serveRun(false);
  }
  for (int r = 0; r < cfg.runs; r++) {
    std::fprintf(stderr, "round %d/%d: floor, window, serve\n", r + 1, cfg.runs);
    floorRun(true);
    windowRun(true);
    serveRun(true);
  }
  std::fprintf(stderr, "commands: %d rounds\n", cfg.execRuns);
  for (int r = 0; r < cfg.execRuns; r++) commandRound();

  report();

  if (xvfb > 0) {
    kill(xvfb, SIGTERM);
    waitpid(xvfb, nullptr, 0);
    gChildren.erase(xvfb);
  }
  close(deadFd);
  if (cfg.keep) {
    std::printf("\nkept %s\n", gRoot.c_str());
  } else {
    std::error_code ec;
    fs::remove_all(gRoot, ec);
  }
  return 0;
}
