// grep and glob of the execution environment over a large real tree, beside ripgrep and find with
// equivalent options, measured in the same run. Prints the ratios (goal: at most 2x ripgrep).
//
//   grep_bench [--tree DIR] [--runs N] [--keep]
//
// Without --tree it copies /usr/include, /usr/share/doc and a few other system folders into a
// temporary folder (more copies of the headers until there are at least 50,000 files).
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

size_t countLines(const std::string& s) {
  size_t n = 0;
  for (const auto& line : base::Split(s, "\n")) {
    if (line.empty() || line.rfind("[skipped ", 0) == 0 || line.rfind("[truncated: ", 0) == 0) {
      continue;
    }
    ++n;
  }
  return n;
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

std::string buildTree() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tovi-grep-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    std::exit(2);
  }
  const std::string dir = tmpl;
  std::printf("copying system folders into %s ...\n", dir.c_str());
  std::fflush(stdout);
  for (const char* src : {"/usr/include", "/usr/share/doc", "/usr/lib/python3", "/usr/share/perl",
                          "/usr/share/i18n", "/usr/share/zoneinfo"}) {
    struct stat st;
    if (stat(src, &st) != 0) continue;
    std::string name = base::ReplaceAll(std::string(src).substr(1), "/", "_");
    sh("cp -R --no-dereference '" + std::string(src) + "' '" + dir + "/" + name + "' 2>/dev/null");
  }
  for (int copy = 2; countFiles(dir) < 50000 && copy < 20; ++copy) {
    for (const char* src : {"/usr/include", "/usr/share/doc"}) {
      std::string name = base::ReplaceAll(std::string(src).substr(1), "/", "_");
      sh("cp -R --no-dereference '" + std::string(src) + "' '" + dir + "/" + name + "-" +
         std::to_string(copy) + "' 2>/dev/null");
    }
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

}  // namespace

int main(int argc, char** argv) {
  std::string tree;
  int runs = 5;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--tree" && i + 1 < argc) {
      tree = argv[++i];
    } else if (a == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--keep") {
      keep = true;
    } else {
      std::fprintf(stderr, "usage: grep_bench [--tree DIR] [--runs N] [--keep]\n");
      return 2;
    }
  }
  const bool made = tree.empty();
  if (made) tree = buildTree();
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

  struct Pattern {
    const char* label;
    std::string pattern;
    bool literal;
  };
  for (const auto& p : std::vector<Pattern>{{"literal", "EXIT_FAILURE", true},
                                            {"regex", "errno\\s*==\\s*E[A-Z]+", false}}) {
    // The regular expression of a literal is itself: RE2 takes it as is.
    env::GrepOptions o{p.pattern, "", "", false, "content", 2000, 0};
    std::string ours;
    double tOurs = medianSeconds(runs, [&] {
      auto r = env->Grep(base::Context::Background(), o);
      ours = r.Err ? r.Err->Message() : r.Text;
    });
    std::printf("grep %-8s %-24s tovi %7.3f s (%zu lines)", p.label, base::Quote(p.pattern).c_str(),
                tOurs, countLines(ours));
    if (rg) {
      Ran sorted, parallel;
      double tRg =
          medianSeconds(runs, [&] { sorted = run(*rg, rgArgs(p.pattern, p.literal, true), tree); });
      double tRgPar = medianSeconds(
          runs, [&] { parallel = run(*rg, rgArgs(p.pattern, p.literal, false), tree); });
      std::printf(
          "  rg --sort path %7.3f s (%zu lines)  ratio %.2fx  |  rg parallel %7.3f s, ratio %.2fx",
          tRg, countLines(sorted.out), tOurs / tRg, tRgPar, tOurs / tRgPar);
    }
    std::printf("\n");
  }

  for (const std::string pattern : {"*config*.h", "README*"}) {
    std::string ours;
    double tOurs = medianSeconds(runs, [&] {
      auto r = env->Glob(base::Context::Background(), {pattern, "", 2000});
      ours = r.Err ? r.Err->Message() : r.Text;
    });
    std::printf("glob %-33s tovi %7.3f s (%zu paths)", base::Quote(pattern).c_str(), tOurs,
                countLines(ours));
    if (find) {
      Ran f;
      const std::vector<std::string> args = {
          ".",      "(",     "-name", ".git", "-o",    "-name", "node_modules",
          "-o",     "-name", ".svn",  "-o",   "-name", ".hg",   ")",
          "-prune", "-o",    "-type", "f",    "-name", pattern, "-print"};
      double tFind = medianSeconds(runs, [&] { f = run(*find, args, tree); });
      std::printf("  find -name %7.3f s (%zu paths)  ratio %.2fx", tFind, countLines(f.out),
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
