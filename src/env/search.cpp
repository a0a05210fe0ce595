// Finding files by name (Glob) and by content (Grep): our own walk of the tree, in byte order,
// never following links, skipping version-control and dependency folders.
#include <re2/re2.h>

#include <cstring>
#include <functional>
#include <memory>

#include "base/text.h"
#include "env/execution_env.h"
#include "env/glob_match.h"
#include "env/internal.h"
#include "platform/confined_dir.h"

namespace env {

namespace {

constexpr int64_t kDefaultHeadLimit = 200;
constexpr int64_t kMaxHeadLimit = 2000;
constexpr int64_t kMaxContext = 5;
constexpr int64_t kMaxGrepFileSize = 2 * 1024 * 1024;
constexpr size_t kMaxGrepOutput = 65536;
constexpr size_t kSniffBytes = 8192;
// Longer lines are shown cut (a minified script is one line): one line must never fill the output.
constexpr size_t kMaxShownLine = 2048;

bool skippedDir(std::string_view name) {
  return name == ".git" || name == "node_modules" || name == ".svn" || name == ".hg";
}

bool binaryExtension(std::string_view name) {
  static const char* const kExts[] = {
      ".exe",  ".dll",   ".so",   ".dylib", ".a",   ".o",   ".obj",  ".png",  ".jpg",
      ".jpeg", ".gif",   ".webp", ".ico",   ".bmp", ".svg", ".zip",  ".gz",   ".tar",
      ".7z",   ".rar",   ".bz2",  ".xz",    ".pdf", ".doc", ".docx", ".xls",  ".xlsx",
      ".ppt",  ".pptx",  ".mp3",  ".mp4",   ".mov", ".avi", ".wav",  ".woff", ".woff2",
      ".ttf",  ".class", ".jar",  ".pyc",   ".pyo", ".wasm"};
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext = base::ToLowerASCII(name.substr(dot));
  for (const char* e : kExts) {
    if (ext == e) return true;
  }
  return false;
}

// Ends a walk early; never reaches the caller.
const base::Error& stopMarker() {
  static const base::Error e = base::Error::Sentinel("grep stop");
  return e;
}

std::string childDisplay(const std::string& parent, std::string_view name) {
  if (parent == ".") return std::string(name);
  std::string s = parent;
  if (s.empty() || s.back() != '/') s.push_back('/');
  s.append(name);
  return s;
}

std::string_view lastElement(std::string_view full) {
  size_t slash = full.rfind('/');
  return slash == std::string_view::npos ? full : full.substr(slash + 1);
}

int64_t headLimit(int64_t given) {
  if (given <= 0) return kDefaultHeadLimit;
  return std::min(given, kMaxHeadLimit);
}

using Visit = std::function<base::Status(const platform::Dir& dir, const std::string& name,
                                         const std::string& display)>;

// Depth-first, entries of each folder in byte order. Unreadable folders are skipped; links and
// special files are neither listed nor entered.
base::Status walkTree(const base::Context& ctx, const platform::Dir& dir,
                      const std::string& display, const bool& stop, const Visit& visit) {
  auto entries = dir.List();
  if (!entries) return std::nullopt;
  for (const auto& e : *entries) {
    if (auto err = ctx.Err()) return err;
    if (stop) return stopMarker();
    if (e.kind == platform::FileKind::kDirectory) {
      if (skippedDir(e.name)) continue;
      auto sub = dir.OpenChildDir(e.name);
      if (!sub) continue;
      TRY_VOID(walkTree(ctx, *sub, childDisplay(display, e.name), stop, visit));
    } else if (e.kind == platform::FileKind::kRegular) {
      TRY_VOID(visit(dir, e.name, childDisplay(display, e.name)));
    }
  }
  return std::nullopt;
}

// Whether s is valid UTF-8; ASCII runs are skipped a word at a time.
bool validUTF8(std::string_view s) {
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    if (end - p >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      if ((w & 0x8080808080808080ULL) == 0) {
        p += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(*p) < 0x80) {
      ++p;
      continue;
    }
    char32_t r;
    size_t pos = static_cast<size_t>(p - s.data());
    size_t len = base::DecodeRune(s, pos, r);
    if (r == 0xFFFD && len == 1) return false;
    p += len;
  }
  return true;
}

// The lines of a buffer in which a pattern matches: the buffer is split at LF, one CR before the
// LF is not part of the line, and a final empty piece is no line. Where it gives the same answer,
// the whole buffer is scanned at once with the pattern in multi-line mode, and only the lines in
// which that finds something are looked at on their own.
class LineMatcher {
 public:
  static base::Result<std::unique_ptr<LineMatcher>> Compile(const std::string& pattern) {
    RE2::Options o;
    o.set_log_errors(false);
    o.set_max_mem(64 << 20);
    std::unique_ptr<LineMatcher> m(new LineMatcher());
    m->line_ = std::make_unique<RE2>(pattern, o);
    if (!m->line_->ok()) return base::Error("invalid pattern: " + m->line_->error());
    if (bufferScanEquivalent(pattern)) {
      auto multi = std::make_unique<RE2>("(?m)" + pattern, o);
      if (multi->ok()) m->multi_ = std::move(multi);
    }
    m->dollar_ = pattern.find('$') != std::string::npos;
    return m;
  }

  // Where the pattern first matches in a line, if it does: [first, second).
  std::optional<std::pair<size_t, size_t>> FirstMatch(std::string_view line) const {
    re2::StringPiece m;
    if (!line_->Match(line, 0, line.size(), RE2::UNANCHORED, &m, 1)) return std::nullopt;
    const size_t start = static_cast<size_t>(m.data() - line.data());
    return std::make_pair(start, start + m.size());
  }

  // Calls f(index, line) for each matching line, in order, until f returns false.
  template <class F>
  void Scan(std::string_view buf, F&& f) const {
    const bool whole = multi_ && !(dollar_ && std::memchr(buf.data(), '\r', buf.size()));
    if (!whole) {
      size_t idx = 0;
      for (size_t i = 0; i < buf.size(); ++idx) {
        size_t j = buf.find('\n', i);
        if (j == std::string_view::npos) j = buf.size();
        std::string_view line = buf.substr(i, j - i);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (RE2::PartialMatch(line, *line_) && !f(idx, line)) return;
        i = j + 1;
      }
      return;
    }
    size_t pos = 0, lineNo = 0, counted = 0;
    while (pos < buf.size()) {
      re2::StringPiece m;
      if (!multi_->Match(buf, pos, buf.size(), RE2::UNANCHORED, &m, 1)) return;
      const size_t ms = static_cast<size_t>(m.data() - buf.data());
      const size_t me = ms + m.size();
      size_t ls = ms;
      if (ls > pos) {
        const void* nl = memrchr(buf.data() + pos, '\n', ls - pos);
        ls = nl ? static_cast<size_t>(static_cast<const char*>(nl) - buf.data()) + 1 : pos;
      }
      if (ls >= buf.size()) return;  // the empty piece after a final LF
      size_t le = buf.find('\n', ms);
      if (le == std::string_view::npos) le = buf.size();
      for (const char* p = buf.data() + counted; p < buf.data() + ls;) {
        const void* nl = std::memchr(p, '\n', static_cast<size_t>(buf.data() + ls - p));
        if (!nl) break;
        ++lineNo;
        p = static_cast<const char*>(nl) + 1;
      }
      counted = ls;
      std::string_view line = buf.substr(ls, le - ls);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // A match that lies within the line is one the line has on its own (a line's ends look
      // the same to the pattern as the LF and CR around it); one that runs over needs a look.
      const bool inside = me <= ls + line.size();
      if ((inside || RE2::PartialMatch(line, *line_)) && !f(lineNo, line)) return;
      pos = le + 1;
    }
  }

 private:
  LineMatcher() = default;

  // False where whole-buffer multi-line matching could miss a line's match: \A and \z (which a
  // line has at both ends, a buffer once), and a flag group that switches multi-line mode off.
  static bool bufferScanEquivalent(std::string_view p) {
    for (size_t i = 0; i < p.size(); ++i) {
      if (p[i] == '\\') {
        if (i + 1 < p.size() && (p[i + 1] == 'A' || p[i + 1] == 'z')) return false;
        ++i;
      } else if (p[i] == '(' && i + 1 < p.size() && p[i + 1] == '?') {
        bool minus = false;
        for (size_t k = i + 2; k < p.size() && p[k] != ')' && p[k] != ':'; ++k) {
          if (p[k] == '-') minus = true;
          if (minus && p[k] == 'm') return false;
        }
      }
    }
    return true;
  }

  std::unique_ptr<RE2> line_;
  std::unique_ptr<RE2> multi_;
  bool dollar_ = false;  // "$" cannot see a CR that the line form drops
};

// Appends a line for display: whole, or when it is longer than kMaxShownLine, a window of it that
// shows its first match with some text before, cut at character boundaries (the text is valid
// UTF-8) and marked with the bytes it shows.
void appendShownLine(std::string& out, std::string_view line, const LineMatcher& m) {
  if (line.size() <= kMaxShownLine) {
    out.append(line);
    return;
  }
  auto boundary = [&](size_t i) {
    return i >= line.size() || (static_cast<unsigned char>(line[i]) & 0xC0) != 0x80;
  };
  size_t start = 0;
  if (auto hit = m.FirstMatch(line); hit && hit->second > kMaxShownLine) {
    start = std::min(hit->first - std::min(hit->first, kMaxShownLine / 4),
                     line.size() - kMaxShownLine);
    while (!boundary(start)) ++start;
  }
  size_t end = std::min(line.size(), start + kMaxShownLine);
  while (!boundary(end)) --end;
  if (start > 0) out.append("...");
  out.append(line.substr(start, end - start));
  out.append("... [line cut for display: bytes " + std::to_string(start) + "-" +
             std::to_string(end) + " of " + std::to_string(line.size()) + "]");
}

}  // namespace

struct ExecutionEnv::SearchRoot {
  FileTarget target;
  platform::FileInfo info;
  std::string display;
};

base::Result<ExecutionEnv::SearchRoot> ExecutionEnv::searchRoot(std::string_view path) const {
  TRY(auto t, fileOp(path));
  std::string display = displayPath(t.full);
  auto info = t.dir.Stat(t.rel);
  if (!info) {
    return base::WrapText("stat " + display + ": " + info.error().Message(), info.error());
  }
  return SearchRoot{std::move(t), *info, std::move(display)};
}

Output ExecutionEnv::Glob(const base::Context& ctx, const GlobOptions& opts) const {
  const std::string pattern = base::TrimSpace(opts.Pattern);
  if (pattern.empty()) return {"", base::Error("pattern is required")};
  const std::string path = base::TrimSpace(opts.Path);
  auto root = searchRoot(path);
  if (!root) return {"", root.error()};

  // "**/" at the front adds nothing (the walk visits every depth, and "*" crosses "/").
  std::string norm = base::ReplaceAll(base::TrimSpace(pattern), "\\", "/");
  while (norm.rfind("**/", 0) == 0) norm.erase(0, 3);
  norm = base::ReplaceAll(norm, "**", "*");
  const NameFilter filter(norm);
  const int64_t limit = headLimit(opts.HeadLimit);

  std::vector<std::string> results;
  bool truncated = false;
  auto visit = [&](const std::string& display, std::string_view baseName) -> base::Status {
    if (auto err = ctx.Err()) return err;
    if (!filter.Match(display, baseName)) return std::nullopt;
    if (static_cast<int64_t>(results.size()) >= limit) {
      truncated = true;
      return stopMarker();
    }
    results.push_back(display);
    return std::nullopt;
  };

  base::Status walkErr;
  const auto& info = root->info;
  if (info.kind == platform::FileKind::kDirectory) {
    auto dir = root->target.dir.OpenDir(root->target.rel);
    if (pattern == "*") {
      // Only the folder's own files.
      if (!dir) return {"", dir.error()};
      auto entries = dir->List();
      if (!entries) return {"", entries.error()};
      for (const auto& e : *entries) {
        if (auto err = ctx.Err()) return {"", err};
        if (truncated) break;
        if (e.kind != platform::FileKind::kRegular) continue;
        if (auto err = visit(childDisplay(root->display, e.name), e.name)) {
          if (!base::Is(*err, stopMarker())) return {"", err};
          break;
        }
      }
    } else if (dir) {
      walkErr = walkTree(ctx, *dir, root->display, truncated,
                         [&](const platform::Dir&, const std::string& name,
                             const std::string& display) { return visit(display, name); });
    }
  } else if (info.kind == platform::FileKind::kRegular) {
    walkErr = visit(root->display, lastElement(root->target.full));
  }

  if (walkErr && !base::Is(*walkErr, stopMarker())) {
    if (!ctx.Done()) return {"", walkErr};
    if (results.empty()) return {"", ctx.Err()};
    return {base::Join(results, "\n") + "\n[search canceled]", ctx.Err()};
  }
  if (results.empty()) {
    return {"No files matching " + base::Quote(pattern) + " in " +
                (path.empty() ? std::string(".") : root->display),
            std::nullopt};
  }
  std::string text = base::Join(results, "\n");
  if (truncated) {
    text += "\n[truncated: showing " + std::to_string(results.size()) +
            " results (head_limit=" + std::to_string(limit) +
            "); narrow pattern/path or raise head_limit]";
  }
  return {std::move(text), std::nullopt};
}

Output ExecutionEnv::Grep(const base::Context& ctx, const GrepOptions& opts) const {
  const std::string pattern = base::TrimSpace(opts.Pattern);
  if (pattern.empty()) return {"", base::Error("pattern is required")};
  std::string mode = base::ToLowerASCII(base::TrimSpace(opts.OutputMode));
  if (mode.empty()) mode = "content";
  if (mode != "content" && mode != "files_with_matches" && mode != "count") {
    return {"", base::Error("output_mode must be content, files_with_matches, or count")};
  }
  std::string expr = pattern;
  if (opts.CaseInsensitive && expr.rfind("(?i)", 0) != 0 && expr.rfind("(?i:", 0) != 0) {
    expr = "(?i)" + expr;
  }
  auto matcher = LineMatcher::Compile(expr);
  if (!matcher) return {"", matcher.error()};
  const std::string path = base::TrimSpace(opts.Path);
  auto root = searchRoot(path);
  if (!root) return {"", root.error()};

  std::string globText =
      base::ReplaceAll(base::ReplaceAll(base::TrimSpace(opts.Glob), "**", "*"), "\\", "/");
  std::optional<NameFilter> filter;
  if (!globText.empty()) filter.emplace(globText);
  const int64_t limit = headLimit(opts.HeadLimit);
  const int64_t context = std::clamp<int64_t>(opts.Context, 0, kMaxContext);

  std::string out;
  bool truncated = false;
  int64_t shown = 0, total = 0, files = 0, skippedBinary = 0, skippedLarge = 0;
  std::string buf;
  std::vector<size_t> hits;
  std::vector<size_t> lineStarts;

  // False when the line did not fit under the output cap.
  auto addLine = [&](std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (line.empty()) return true;
    if (out.size() + line.size() + 1 > kMaxGrepOutput) {
      truncated = true;
      return false;
    }
    if (!out.empty()) out.push_back('\n');
    out.append(line);
    return true;
  };

  auto perFile =
      [&](const std::string& display, std::string_view baseName,
          const std::function<base::Result<platform::OpenFile>()>& open) -> base::Status {
    if (auto err = ctx.Err()) return err;
    if (filter && !filter->Match(display, baseName)) return std::nullopt;
    if (binaryExtension(baseName)) {
      ++skippedBinary;
      return std::nullopt;
    }
    auto f = open();
    if (!f || f->Info().kind != platform::FileKind::kRegular) return std::nullopt;
    const int64_t size = f->Info().size;
    if (size > kMaxGrepFileSize) {
      ++skippedLarge;
      return std::nullopt;
    }
    if (size == 0) return std::nullopt;
    buf.resize(static_cast<size_t>(size));
    const size_t sniff = std::min(buf.size(), kSniffBytes);
    auto got = f->PRead(buf.data(), sniff, 0);
    if (!got) return std::nullopt;
    if (std::memchr(buf.data(), 0, *got)) {
      ++skippedBinary;
      return std::nullopt;
    }
    size_t n = *got;
    if (n == sniff && buf.size() > sniff) {
      auto rest = f->PRead(buf.data() + sniff, buf.size() - sniff, static_cast<int64_t>(sniff));
      if (!rest) return std::nullopt;
      n += *rest;
    }
    const std::string_view data(buf.data(), n);

    if (mode == "files_with_matches" || mode == "count") {
      int64_t matched = 0;
      const bool firstOnly = mode == "files_with_matches";
      (*matcher)->Scan(data, [&](size_t, std::string_view) {
        ++matched;
        return !firstOnly;
      });
      if (matched == 0) return std::nullopt;
      total += matched;
      if (++files > limit) {
        truncated = true;
        return stopMarker();
      }
      std::string line = firstOnly ? display : display + ":" + std::to_string(matched);
      return addLine(line) ? base::Status() : base::Status(stopMarker());
    }

    // Content: hits with context, within what is left of the budget.
    const size_t budget = static_cast<size_t>(limit - shown);
    bool more = false;
    hits.clear();
    (*matcher)->Scan(data, [&](size_t idx, std::string_view) {
      if (hits.size() == budget) {
        more = true;
        return false;
      }
      hits.push_back(idx);
      return true;
    });
    if (hits.empty() || !validUTF8(data)) return std::nullopt;

    lineStarts.clear();
    for (size_t i = 0; i < data.size();) {
      lineStarts.push_back(i);
      size_t j = data.find('\n', i);
      i = j == std::string_view::npos ? data.size() : j + 1;
    }
    auto lineText = [&](size_t idx) {
      size_t s = lineStarts[idx];
      size_t e = idx + 1 < lineStarts.size() ? lineStarts[idx + 1] - 1 : data.size();
      std::string_view l = data.substr(s, e - s);
      if (!l.empty() && l.back() == '\n') l.remove_suffix(1);  // the last line's LF
      if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      return l;
    };
    ++files;
    shown += static_cast<int64_t>(hits.size());
    total += static_cast<int64_t>(hits.size());
    const size_t last = lineStarts.size() - 1;
    size_t next = 0;  // lines below this one were emitted already
    std::string line;
    for (size_t i : hits) {
      const size_t from = std::max(next, i >= static_cast<size_t>(context) ? i - context : 0);
      const size_t to = std::min(i + static_cast<size_t>(context), last);
      for (size_t l = from; l <= to; ++l) {
        const char sep = (context == 0 || l == i) ? ':' : '-';
        line.assign(display);
        line.push_back(sep);
        line.append(std::to_string(l + 1));
        line.push_back(sep);
        appendShownLine(line, lineText(l), **matcher);
        if (!addLine(line)) return stopMarker();
      }
      next = std::max(next, to + 1);
    }
    if (more || shown >= limit) {
      truncated = true;
      return stopMarker();
    }
    return std::nullopt;
  };

  base::Status walkErr;
  const auto& info = root->info;
  if (info.kind == platform::FileKind::kDirectory) {
    auto dir = root->target.dir.OpenDir(root->target.rel);
    // A skipped folder stays skipped even as the starting point.
    if (dir && !skippedDir(lastElement(root->target.full))) {
      walkErr = walkTree(
          ctx, *dir, root->display, truncated,
          [&](const platform::Dir& d, const std::string& name, const std::string& display) {
            return perFile(display, name, [&] { return d.OpenChildFile(name); });
          });
    }
  } else {
    const std::string& full = root->target.full;
    walkErr = perFile(root->display, lastElement(full),
                      [&] { return root->target.dir.Open(root->target.rel); });
  }

  if (walkErr && !base::Is(*walkErr, stopMarker())) {
    if (!ctx.Done()) return {"", walkErr};
    if (out.empty()) return {"", ctx.Err()};
    return {out + "\n[search canceled]", ctx.Err()};
  }
  if (out.empty()) {
    return {"No matches for " + base::Quote(pattern) + " in " +
                (path.empty() ? std::string(".") : root->display),
            std::nullopt};
  }
  if (mode == "count" && !truncated) {
    addLine("Total: " + std::to_string(total) + " matches across " + std::to_string(files) +
            " files");
  }
  if (truncated) {
    const int64_t n = mode == "content" ? shown : std::min(files, limit);
    addLine("[truncated: showing " + std::to_string(n) + " results (head_limit=" +
            std::to_string(limit) + "); refine pattern/path/glob or raise head_limit]");
  }
  if (skippedBinary > 0 || skippedLarge > 0) {
    addLine("[skipped " + std::to_string(skippedBinary) + " binary, " +
            std::to_string(skippedLarge) + " oversized files]");
  }
  return {std::move(out), std::nullopt};
}

}  // namespace env
