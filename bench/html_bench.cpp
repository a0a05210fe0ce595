// HTML to Markdown throughput beside gumbo's bare parse of the same pages, in the same run.
//
//   html_bench [DIR] [SECONDS]   (DIR: a folder of .html pages; default: the test corpus;
//                                 SECONDS: time per measurement, default 2)
//
// Three measurements over the whole corpus, each run in alternating rounds so that noise from
// other work on the machine falls on all alike:
//   gumbo    gumbo_parse_with_options (errors off) and gumbo_destroy_output: the floor;
//   parse    HTMLDocument::Parse: the same parse with the budget allocator and noscript reading;
//   convert  HTMLToMarkdown: parse, content-root choice (up to four renderings), fallbacks, tidy.
// Printed: MB/s of input for each, and convert/gumbo and parse/gumbo time ratios; per page too.
#include <gumbo.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tools/html_document.h"
#include "tools/html_markdown.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Page {
  std::string name;
  std::string html;
  double gumbo = 0, parse = 0, convert = 0;  // seconds spent
  long rounds = 0;
};

size_t sink = 0;  // keeps the optimiser from dropping the work

double timeIt(const std::function<void()>& f) {
  auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void gumboParse(const std::string& html) {
  GumboOptions opts = kGumboDefaultOptions;
  opts.max_errors = 0;
  GumboOutput* out = gumbo_parse_with_options(&opts, html.data(), html.size());
  sink += out->document->v.document.children.length;
  gumbo_destroy_output(&opts, out);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::path(TOVI_HTML_FIXTURES);
  double seconds = argc > 2 ? std::atof(argv[2]) : 2.0;
  std::vector<Page> pages;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() != ".html") continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    pages.push_back({e.path().filename().string(), ss.str()});
  }
  if (pages.empty()) {
    std::fprintf(stderr, "html_bench: no .html pages in %s\n", dir.c_str());
    return 1;
  }
  std::sort(pages.begin(), pages.end(),
            [](const Page& a, const Page& b) { return a.name < b.name; });
  size_t corpusBytes = 0;
  for (const auto& p : pages) corpusBytes += p.html.size();

  // Warm-up: one pass of each, so that first-touch costs fall on no one.
  for (auto& p : pages) {
    gumboParse(p.html);
    sink += tools::HTMLDocument::Parse(p.html) != nullptr;
    sink += tools::HTMLToMarkdown(p.html, "https://docs.example.org/page.html").size();
  }

  double total = 0;
  long rounds = 0;
  while (total < seconds * 3) {
    for (auto& p : pages) {
      double g = timeIt([&] { gumboParse(p.html); });
      double d = timeIt([&] { sink += tools::HTMLDocument::Parse(p.html) != nullptr; });
      double c = timeIt([&] {
        sink += tools::HTMLToMarkdown(p.html, "https://docs.example.org/page.html").size();
      });
      p.gumbo += g;
      p.parse += d;
      p.convert += c;
      p.rounds++;
      total += g + d + c;
    }
    rounds++;
  }

  auto mbps = [](double bytes, double secs) { return bytes / secs / 1e6; };
  std::printf("corpus: %zu pages, %.1f KiB, %ld rounds\n\n", pages.size(), corpusBytes / 1024.0,
              rounds);
  std::printf("%-36s %9s %10s %10s %10s %8s %8s\n", "page", "KiB", "gumbo", "parse", "convert",
              "parse/g", "conv/g");
  double g = 0, d = 0, c = 0;
  for (const auto& p : pages) {
    double bytes = double(p.html.size()) * p.rounds;
    std::printf("%-36s %9.1f %7.1f MB/s %5.1f MB/s %5.1f MB/s %8.2f %8.2f\n", p.name.c_str(),
                p.html.size() / 1024.0, mbps(bytes, p.gumbo), mbps(bytes, p.parse),
                mbps(bytes, p.convert), p.parse / p.gumbo, p.convert / p.gumbo);
    g += p.gumbo;
    d += p.parse;
    c += p.convert;
  }
  double bytes = double(corpusBytes) * rounds;
  std::printf("\n%-36s %9.1f %7.1f MB/s %5.1f MB/s %5.1f MB/s %8.2f %8.2f\n", "all",
              corpusBytes / 1024.0, mbps(bytes, g), mbps(bytes, d), mbps(bytes, c), d / g, c / g);
  std::printf("(sink %zu)\n", sink);
  return 0;
}
