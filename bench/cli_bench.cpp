// Start-up of the command line: `tovi --version` and `tovi exec` without a prompt on a fresh data
// directory (settings, lock, SQLite store, recovery, shut-down), each beside /bin/true and beside
// cli_bench_floor, a bare program that links only the C++ runtime, libcurl, OpenSSL and SQLite,
// measured in the same run, interleaved round by round.
//
//   cli_bench [--runs N] [--no-warmup] [--tovi PATH] [--floor PATH]
//
//   --runs N     runs of each program (default 30)
//   --no-warmup  count the first round too (by default one round is made and dropped, so that
//                every program's libraries are in the page cache alike)
//
// Build: cmake --preset bench && cmake --build build-bench --target cli_bench (which builds tovi
// and the floor), then run build-bench/bench/cli_bench. Wall time from just before posix_spawn to
// waitpid (CLOCK_MONOTONIC); the table gives the median and the mean, and each row's ratio to
// the floor program's median. Goal: tovi within 3x of the floor.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <numeric>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

double nowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Runs argv with env, output to /dev/null; the wall time in ms, or a negative value on failure.
double timeRun(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::vector<char*> a, e;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  double t0 = nowMs();
  pid_t pid = 0;
  int rc = posix_spawn(&pid, a[0], &fa, nullptr, a.data(), e.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  double t = nowMs() - t0;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return t;
}

struct Stats {
  double median = 0, mean = 0;
};

Stats stats(std::vector<double> v) {
  Stats s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  s.mean = std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 30;
  bool warmup = true;
  std::string tovi = CLI_TOVI_BIN, floor = CLI_FLOOR_BIN;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else if (a == "--no-warmup") {
      warmup = false;
    } else if (a == "--tovi" && i + 1 < argc) {
      tovi = argv[++i];
    } else if (a == "--floor" && i + 1 < argc) {
      floor = argv[++i];
    } else {
      std::fprintf(stderr, "usage: cli_bench [--runs N] [--no-warmup] [--tovi PATH] [--floor PATH]\n");
      return 2;
    }
  }
  char tmpl[] = "/tmp/cli-bench-XXXXXX";
  if (!mkdtemp(tmpl)) {
    std::perror("mkdtemp");
    return 1;
  }
  fs::path root = tmpl;
  std::vector<std::string> env;
  for (char** e = environ; *e; e++) {
    std::string kv = *e;
    if (kv.rfind("TVK_", 0) == 0 || kv.rfind("HOME=", 0) == 0 || kv.rfind("XDG_", 0) == 0 ||
        kv.find("_API_KEY=") != std::string::npos) {
      continue;
    }
    env.push_back(kv);
  }
  // Nothing here sends a prompt: the provider address only has to be local.
  env.push_back("TVK_LLM_PROVIDER=openai");
  env.push_back("TVK_LLM_MODEL=gpt-4o");
  env.push_back("TVK_LLM_BASE_URL=http://127.0.0.1:9/v1");

  struct Row {
    std::string name;
    std::vector<std::string> argv;
    bool freshHome;
  };
  std::vector<Row> rows = {
      {"/bin/true", {"/bin/true"}, false},
      {"floor (C++ runtime, libcurl, OpenSSL, SQLite)", {floor}, false},
      {"tovi --version", {tovi, "--version"}, false},
      {"tovi exec (no prompt, fresh data directory)", {tovi, "exec"}, true},
  };
  std::map<std::string, std::vector<double>> times;
  int failures = 0, n = 0;
  for (int round = warmup ? -1 : 0; round < runs; round++) {
    for (const auto& r : rows) {
      std::vector<std::string> e = env;
      fs::path home = root / ("home-" + std::to_string(n++));
      if (r.freshHome) {
        fs::create_directories(home);
        e.push_back("HOME=" + home.string());
        e.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
        e.push_back("XDG_STATE_HOME=" + (home / "state").string());
        e.push_back("TVK_DATA_DIR=" + (home / "data").string());
      } else {
        e.push_back("HOME=" + root.string());
      }
      double t = timeRun(r.argv, e);
      if (t < 0) {
        failures++;
        std::fprintf(stderr, "%s failed\n", r.name.c_str());
        continue;
      }
      if (round >= 0) times[r.name].push_back(t);
    }
  }
  fs::remove_all(root);

  double floorMedian = stats(times[rows[1].name]).median;
  double trueMedian = stats(times[rows[0].name]).median;
  std::printf("%-48s %10s %10s %10s %10s\n", "program", "median ms", "mean ms", "/ floor",
              "/ true");
  for (const auto& r : rows) {
    Stats s = stats(times[r.name]);
    std::printf("%-48s %10.2f %10.2f %9.2fx %9.2fx\n", r.name.c_str(), s.median, s.mean,
                floorMedian > 0 ? s.median / floorMedian : 0, trueMedian > 0 ? s.median / trueMedian : 0);
  }
  std::printf("runs: %d each%s; goal: tovi within 3x of the floor\n", runs,
              warmup ? " after one dropped warm-up round" : "");
  return failures ? 1 : 0;
}
