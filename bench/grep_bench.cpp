// grep and glob of the execution environment over a large source tree, beside ripgrep and find
// with equivalent options, measured in the same run. Prints the ratios (goal: grep within 1.5x
// ripgrep for literal and regular-expression patterns) and checks that both found the same lines.
//
//   grep_bench [--tree DIR] [--files N] [--runs N] [--keep] [--regex P]... [--literal P]...
//
// Without --tree it copies /usr/include into a temporary folder as many times as it takes to hold
// N files (default 30,000). --regex and --literal replace the built-in pattern set.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/text.h"
#include "env/execution_env.h"
#include "platform/process.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Ran {
  std::string out;
  int code = -1;
};

Ran run(const std::string& program, const std::vector<std::string>& args,
        const std::string& dir = "") {
  Ran r;
  auto c = platform::Child::Start({program, args, dir});
  if (!c) {
    std::fprintf(stderr, "%s\n", c.error().what());
    return r;
  }
  auto st = (*c)->Wait(
      base::Context::Background(), [&](std::string_view d) { r.out += d; },
      [](std::string_view) {});
  if (st) r.code = st->code;
  return r;
}

Ran sh(const std::string& script) { return run(*platform::LookPath("bash"), {"-c", script}); }

// The result lines of a search, without our closing notes and without rg's "./" in front.
std::vector<std::string> resultLines(const std::string& s) {
  std::vector<std::string> out;
  for (auto& line : base::Split(s, "\n")) {
    if (line.empty() || line.rfind("[skipped ", 0) == 0 || line.rfind("[truncated: ", 0) == 0 ||
        line.rfind("No matches for ", 0) == 0) {
      continue;
    }
    if (line.rfind("./", 0) == 0) line.erase(0, 2);
    out.push_back(std::move(line));
  }
  std::sort(out.begin(), out.end());
  return out;
}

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

size_t countFiles(const std::string& dir) {
  auto r = sh("find '" + dir + "' -type f | wc -l");
  return static_cast<size_t>(std::strtoull(r.out.c_str(), nullptr, 10));
}

std::string buildTree(size_t files) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tovi-grep-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    std::exit(2);
  }
  const std::string dir = tmpl;
  std::printf("copying /usr/include into %s ...\n", dir.c_str());
  std::fflush(stdout);
  for (int copy = 1; countFiles(dir) < files && copy <= 50; ++copy) {
    sh("cp -R --no-dereference /usr/include '" + dir + "/include-" + std::to_string(copy) +
       "' 2>/dev/null");
  }
  return dir;
}

// ripgrep options that match our search: every file but links and the skipped folders, hidden
// ones too, no ignore files; binary extensions and files over 2 MiB left out; output sorted by
// path (ours walks in byte order, which also keeps ripgrep on one thread).
std::vector<std::string> rgArgs(const std::string& pattern, bool literal, bool sorted) {
  std::vector<std::string> a = {"--no-config",
                                "--no-ignore",
                                "--hidden",
                                "--no-heading",
                                "--with-filename",
                                "--line-number",
                                "--color",
                                "never",
                                "--max-filesize",
                                "2M",
                                "--glob-case-insensitive"};
  for (const char* d : {".git", "node_modules", ".svn", ".hg"}) a.push_back(std::string("-g!") + d);
  for (const char* e :
       {"exe",  "dll",  "so",    "dylib", "a",     "o",   "obj",  "png", "jpg", "jpeg", "gif",
        "webp", "ico",  "bmp",   "svg",   "zip",   "gz",  "tar",  "7z",  "rar", "bz2",  "xz",
        "pdf",  "doc",  "docx",  "xls",   "xlsx",  "ppt", "pptx", "mp3", "mp4", "mov",  "avi",
        "wav",  "woff", "woff2", "ttf",   "class", "jar", "pyc",  "pyo", "wasm"}) {
    a.push_back(std::string("-g!*.") + e);
  }
  if (sorted) a.insert(a.end(), {"--sort", "path"});
  if (literal) a.push_back("--fixed-strings");
  a.insert(a.end(), {"-e", pattern, "."});
  return a;
}

struct Pattern {
  std::string pattern;
  bool literal;
};

// Typical searches in a C and C++ tree, each with fewer matching lines than the head limit so that
// both programs read the whole tree.
std::vector<Pattern> defaultPatterns() {
  return {
      {"EXIT_FAILURE", true},
      {"PTHREAD_MUTEX_INITIALIZER", true},
      {"memory barrier", true},
      {"errno\\s*==\\s*E[A-Z]+", false},
      {"[A-Z]+_MAGIC\\s+0x[0-9a-fA-F]{8}\\b", false},
      {"\\w+_t\\s*\\*\\s*\\w+_alloc\\s*\\(", false},
      {"(?i)use.after.free", false},
      {"\\bTODO\\b.*\\bremove\\b", false},
      {"memmove|memset_s|bzero", false},
      {"\\bfoo\\w*\\(", false},
      {"[a-z]{28,}", false},
  };
}

}  // namespace

int main(int argc, char** argv) {
  std::string tree;
  size_t files = 30000;
  int runs = 5;
  bool keep = false;
  std::vector<Pattern> patterns;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--tree" && i + 1 < argc) {
      tree = argv[++i];
    } else if (a == "--files" && i + 1 < argc) {
      files = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--keep") {
      keep = true;
    } else if ((a == "--regex" || a == "--literal") && i + 1 < argc) {
      patterns.push_back({argv[++i], a == "--literal"});
    } else {
      std::fprintf(stderr,
                   "usage: grep_bench [--tree DIR] [--files N] [--runs N] [--keep] [--regex P]... "
                   "[--literal P]...\n");
      return 2;
    }
  }
  if (patterns.empty()) patterns = defaultPatterns();
  const bool made = tree.empty();
  if (made) tree = buildTree(files);
  auto du = sh("du -sh '" + tree + "' | cut -f1");
  std::printf("tree: %s: %zu files, %s", tree.c_str(), countFiles(tree), du.out.c_str());

  auto envR = env::ExecutionEnv::New(tree);
  if (!envR) {
    std::fprintf(stderr, "%s\n", envR.error().what());
    return 2;
  }
  auto env = *envR;
  auto rg = platform::LookPath("rg");
  auto find = platform::LookPath("find");
  if (!rg) std::printf("ripgrep not found (Debian package ripgrep): grep ratios skipped\n");

  // Sums over the pattern set, per kind, for the overall ratios.
  double sumOurs[2] = {0, 0}, sumRg[2] = {0, 0}, sumRgSorted[2] = {0, 0};
  bool allSame = true;
  for (const auto& p : patterns) {
    // The regular expression of a literal is itself: RE2 takes it as is.
    env::GrepOptions o{p.pattern, "", "", false, "content", 2000, 0};
    std::string ours;
    double tOurs = medianSeconds(runs, [&] {
      auto r = env->Grep(base::Context::Background(), o);
      ours = r.Err ? r.Err->Message() : r.Text;
    });
    const auto ourLines = resultLines(ours);
    std::printf("grep %-7s %-44s tovi %6.3f s (%4zu lines)", p.literal ? "literal" : "regex",
                base::Quote(p.pattern).c_str(), tOurs, ourLines.size());
    sumOurs[p.literal] += tOurs;
    if (rg) {
      Ran sorted, parallel;
      double tRgSorted =
          medianSeconds(runs, [&] { sorted = run(*rg, rgArgs(p.pattern, p.literal, true), tree); });
      double tRg = medianSeconds(
          runs, [&] { parallel = run(*rg, rgArgs(p.pattern, p.literal, false), tree); });
      sumRg[p.literal] += tRg;
      sumRgSorted[p.literal] += tRgSorted;
      const bool same = resultLines(parallel.out) == ourLines;
      allSame = allSame && same;
      std::printf("  rg %6.3f s ratio %.2fx  rg --sort path %6.3f s ratio %.2fx  %s", tRg,
                  tOurs / tRg, tRgSorted, tOurs / tRgSorted, same ? "same lines" : "DIFFERENT");
    }
    std::printf("\n");
  }
  if (rg) {
    for (int literal : {1, 0}) {
      if (sumRg[literal] == 0) continue;
      std::printf("grep %-7s total: tovi %.3f s, rg %.3f s, ratio %.2fx (rg --sort path %.2fx)\n",
                  literal ? "literal" : "regex", sumOurs[literal], sumRg[literal],
                  sumOurs[literal] / sumRg[literal], sumOurs[literal] / sumRgSorted[literal]);
    }
    std::printf("results %s\n", allSame ? "identical to rg's" : "DIFFER from rg's");
  }

  for (const std::string pattern : {"*config*.h", "README*"}) {
    std::string ours;
    double tOurs = medianSeconds(runs, [&] {
      auto r = env->Glob(base::Context::Background(), {pattern, "", 2000});
      ours = r.Err ? r.Err->Message() : r.Text;
    });
    std::printf("glob %-52s tovi %6.3f s (%4zu paths)", base::Quote(pattern).c_str(), tOurs,
                resultLines(ours).size());
    if (find) {
      Ran f;
      const std::vector<std::string> args = {
          ".",      "(",     "-name", ".git", "-o",    "-name", "node_modules",
          "-o",     "-name", ".svn",  "-o",   "-name", ".hg",   ")",
          "-prune", "-o",    "-type", "f",    "-name", pattern, "-print"};
      double tFind = medianSeconds(runs, [&] { f = run(*find, args, tree); });
      std::printf("  find -name %6.3f s (%zu paths)  ratio %.2fx", tFind, resultLines(f.out).size(),
                  tOurs / tFind);
    }
    std::printf("\n");
  }

  if (made && !keep) {
    std::error_code ec;
    std::filesystem::remove_all(tree, ec);
  } else if (made) {
    std::printf("tree kept at %s\n", tree.c_str());
  }
  return 0;
}
