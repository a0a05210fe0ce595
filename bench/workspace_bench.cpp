// The workspace browser through the real App and its bridge table: listing a folder of 10,000
// entries and reading a 40 MiB file for preview (base64 in the JSON reply), beside `ls -f` and
// `cat` of the same, with their output read through a pipe, in the same run. Prints the ratios
// (goal: within 3x).
//
//   workspace_bench [--runs N]
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "app/app.h"
#include "base/json.h"
#include "platform/process.h"
#include "shell/bridge.h"

namespace {

using Clock = std::chrono::steady_clock;

// Runs f once untimed, then runs more times, sorts the timings and returns the middle one; with
// the default 7 runs that is t[3], the fourth fastest, and with 2 runs the slower one (t[1]). main
// keeps runs at least 1, so t is never empty.
template <class F>
double medianSeconds(int runs, F&& f) {
  f();  // warm the page cache and the allocator
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    f();
    t.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

// Counts the bytes handed to the first output callback and drops those of the second. The whole
// benchmark exits with status 2 if the program cannot start or does not end with success.
size_t runCapture(const std::string& program, const std::vector<std::string>& args) {
  size_t bytes = 0;
  auto c = platform::Child::Start({program, args, ""});
  if (!c) {
    std::fprintf(stderr, "%s\n", c.error().what());
    std::exit(2);
  }
  auto st = (*c)->Wait(
      base::Context::Background(), [&](std::string_view d) { bytes += d.size(); },
      [](std::string_view) {});
  if (!st || !st->Success()) std::exit(2);
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 7;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc) {
      // A non-numeric value makes atoi give 0, which is raised to 1.
      runs = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: workspace_bench [--runs N]\n");
      return 2;
    }
  }
  std::string tmpl = (std::filesystem::temp_directory_path() / "tovi-ws-bench-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in tmpl's own buffer, so after this tmpl names the directory it
  // created.
  if (!mkdtemp(tmpl.data())) return 2;
  const std::string root = tmpl;
  const std::string ws = root + "/ws";
  std::filesystem::create_directories(ws + "/many");
  // Every tenth index becomes a directory (Dir0, Dir10, … 1,000 in all) and the rest become empty
  // files (file1.txt …, 9,000), so "many" holds exactly 10,000 entries.
  for (int i = 0; i < 10000; i++) {
    std::string name = ws + "/many/" + (i % 10 == 0 ? "Dir" : "file") + std::to_string(i);
    if (i % 10 == 0) {
      std::filesystem::create_directory(name);
    } else {
      close(open((name + ".txt").c_str(), O_CREAT | O_WRONLY, 0644));
    }
  }
  {
    // 40 << 20 is a multiple of 8, so the loop fills every byte; the fixed seed gives the same
    // file on each run.
    std::string data(size_t{40} << 20, '\0');
    std::mt19937_64 rng(1);
    for (size_t i = 0; i + 8 <= data.size(); i += 8) {
      uint64_t v = rng();
      std::memcpy(&data[i], &v, 8);
    }
    int fd = open((ws + "/big.bin").c_str(), O_CREAT | O_WRONLY, 0644);
    if (write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) return 2;
    close(fd);
  }

  // A home of its own: the App reads its settings from there.
  setenv("HOME", (root + "/home").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root + "/home/.config").c_str(), 1);
  setenv("XDG_STATE_HOME", (root + "/state").c_str(), 1);
  setenv("TVK_DATA_DIR", (root + "/data").c_str(), 1);
  shell::Bridge bridge;
  app::App application([](std::string, std::string) {});
  application.Bind(bridge);
  // The environment above is set before start-up so every path the App resolves lies under root;
  // the App has no host here, and its published events are dropped.
  application.Startup(nullptr);
  // Later calls name paths relative to this workspace ("many", "big.bin").
  auto opened = bridge.Call("OpenWorkspacePath", base::Json::array({ws}));
  if (!opened) {
    std::fprintf(stderr, "open workspace: %s\n", opened.error().what());
    return 2;
  }

  auto ls = platform::LookPath("ls");
  auto cat = platform::LookPath("cat");
  size_t listBytes = 0, readBytes = 0;
  // Each timed call goes through bridge.Call, so building the arguments and the JSON reply is part
  // of the time; the byte counts keep the size of the last reply.
  double tList = medianSeconds(runs, [&] {
    auto r = bridge.Call("ListWorkspaceEntries", base::Json::array({"many"}));
    listBytes = r ? r->size() : 0;
  });
  double tLs = medianSeconds(runs, [&] { runCapture(*ls, {"-f", ws + "/many"}); });
  double tRead = medianSeconds(runs, [&] {
    auto r = bridge.Call("ReadWorkspaceFile", base::Json::array({"big.bin"}));
    readBytes = r ? r->size() : 0;
  });
  double tCat = medianSeconds(runs, [&] { runCapture(*cat, {ws + "/big.bin"}); });

  // A ratio above 1 means the App path was slower than the system tool.
  std::printf("list 10,000 entries   tovi %7.2f ms (%zu bytes of JSON)  ls -f %7.2f ms  ratio %.2fx\n",
              tList * 1e3, listBytes, tLs * 1e3, tList / tLs);
  std::printf("read 40 MiB preview   tovi %7.2f ms (%zu bytes of JSON)  cat   %7.2f ms  ratio %.2fx\n",
              tRead * 1e3, readBytes, tCat * 1e3, tRead / tCat);
  application.Shutdown();
  std::error_code ec;
  // The error_code form makes a failed clean-up leave files behind instead of throwing.
  std::filesystem::remove_all(root, ec);
  return 0;
}
