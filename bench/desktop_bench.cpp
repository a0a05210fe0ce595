// The desktop layer of computer use beside bare baselines, in the same run, on the fixture
// application with a window of some 1,000 accessible elements (1280x800 inside its frame):
//   - tree: Desktop::CaptureTree of the whole window beside desktop_bench_floor, a bare libatspi
//     walk of the same tree reading the same properties, in a process of its own;
//   - OCR: Desktop::Recognise of the window's capture beside the `tesseract` program run on the
//     same pixels written as a PNG (stb_image_write), with the same languages (eng+chi_sim) and
//     page segmentation. Ours keeps its engine between recognitions, as the product does; its
//     first recognition, which loads the language data, is printed apart.
//
//   tests/fixtures/with_desktop.sh build-bench/desktop_bench [--runs N] [--ocr-runs N]
//
// Build: scripts/build bench desktop_bench (builds the module, the fixture and the floor). Prints
// the median of each side and the ratio ours / baseline (goal: 1.5 or less).
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double msSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

int countNodes(const platform::UiNode& n) {
  int c = 1;
  for (const auto& k : n.children) c += countNodes(k);
  return c;
}

// Runs argv, returns its standard output.
std::string capture(const std::vector<std::string>& args) {
  int fds[2];
  if (pipe(fds) != 0) return "";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while (rc == 0 && (n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  close(fds[0]);
  if (rc == 0) waitpid(pid, nullptr, 0);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5, ocrRuns = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--runs")) runs = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--ocr-runs")) ocrRuns = std::atoi(argv[i + 1]);
  }
  auto desktop = platform::SystemDesktop();
  if (auto why = desktop->Unavailable()) {
    std::fprintf(stderr, "%s\n", why->Message().c_str());
    return 1;
  }
  const std::string title = "Desktop Bench";
  std::vector<std::string> fargs = {DESKTOP_FIXTURE, "--title", title, "--size", "1280x800",
                                    "--nodes", "900"};
  std::vector<char*> fargv;
  for (auto& a : fargs) fargv.push_back(a.data());
  fargv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t app = 0;
  if (posix_spawn(&app, DESKTOP_FIXTURE, &fa, nullptr, fargv.data(), environ) != 0) return 1;
  posix_spawn_file_actions_destroy(&fa);

  uint64_t window = 0;
  for (int i = 0; i < 200 && !window; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (auto list = desktop->ListWindows(); list.ok()) {
      for (const auto& w : *list) {
        if (w.pid == uint32_t(app) && w.title == title) window = w.id;
      }
    }
  }
  bool ready = false;
  for (int i = 0; i < 200 && window && !ready; i++) {
    auto t = desktop->CaptureTree(window, 100000, 200, base::Context::Background());
    ready = t.ok() && countNodes(*t) > 900;
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!ready) {
    std::fprintf(stderr, "the fixture's window or tree never showed\n");
    kill(app, SIGKILL);
    return 1;
  }
  desktop->Focus(window);

  // Tree: ours and the floor's runs interleaved, so that load on the machine hits both alike.
  std::vector<double> ours, floor;
  int nodes = 0, floorNodes = 0;
  for (int r = 0; r < runs; r++) {
    auto t0 = Clock::now();
    auto t = desktop->CaptureTree(window, 100000, 200, base::Context::Background());
    ours.push_back(msSince(t0));
    if (t.ok()) nodes = countNodes(*t);
    // Its second walk: libatspi learns each element's interfaces on the first, as ours did on
    // the walks before.
    std::string out = capture({DESKTOP_BENCH_FLOOR, std::to_string(app), title, "2"});
    double ms = 0;
    if (const char* p = std::strstr(out.c_str(), "nodes ")) floorNodes = std::atoi(p + 6);
    if (const char* p = std::strrchr(out.c_str(), 'm'); p && p[1] == 's') ms = std::atof(p + 3);
    floor.push_back(ms);
  }
  double tOurs = median(ours), tFloor = median(floor);
  std::printf("tree: %d nodes (floor %d): CaptureTree %.1f ms, bare libatspi walk %.1f ms, "
              "ratio %.2f\n",
              nodes, floorNodes, tOurs, tFloor, tFloor > 0 ? tOurs / tFloor : 0);

  // OCR of the window's capture.
  auto cap = desktop->Capture(window);
  if (!cap.ok()) {
    std::fprintf(stderr, "capture: %s\n", cap.error().Message().c_str());
    kill(app, SIGKILL);
    return 1;
  }
  char png[] = "/tmp/desktop-bench-XXXXXX.png";
  int fd = mkstemps(png, 4);
  close(fd);
  stbi_write_png(png, cap->image.width, cap->image.height, 4, cap->image.pixels.data(),
                 cap->image.width * 4);
  auto t0 = Clock::now();
  if (ocrRuns <= 0) {
    kill(app, SIGKILL);
    waitpid(app, nullptr, 0);
    return 0;
  }
  auto first = desktop->Recognise(cap->image, base::Context::Background());
  double firstMs = msSince(t0);
  std::vector<double> ocr, cli;
  size_t lines = first.ok() ? first->size() : 0;
  for (int r = 0; r < ocrRuns; r++) {
    t0 = Clock::now();
    auto l = desktop->Recognise(cap->image, base::Context::Background());
    ocr.push_back(msSince(t0));
    t0 = Clock::now();
    std::string out = capture({"tesseract", png, "-", "-l", "eng+chi_sim", "--psm", "3"});
    cli.push_back(msSince(t0));
  }
  unlink(png);
  double oOurs = median(ocr), oCli = median(cli);
  std::printf("ocr: %dx%d image, %zu lines: Recognise %.0f ms (first, loading the data, %.0f ms), "
              "tesseract program %.0f ms, ratio %.2f\n",
              cap->image.width, cap->image.height, lines, oOurs, firstMs, oCli,
              oCli > 0 ? oOurs / oCli : 0);
  kill(app, SIGKILL);
  waitpid(app, nullptr, 0);
  return 0;
}
