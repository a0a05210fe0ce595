// Finding files by name (Glob) and by content (Grep): our own walk of the tree, in byte order,
// never following links, skipping version-control and dependency folders.
#include <re2/filtered_re2.h>
#include <re2/re2.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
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

// Counts the LF bytes in [p, p + n).
size_t countLF(const char* p, size_t n) {
  size_t count = 0;
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i lf = _mm_set1_epi8('\n');
  for (; i + 16 <= n; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    count += static_cast<size_t>(
        __builtin_popcount(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, lf)))));
  }
#endif
  for (; i < n; ++i) count += p[i] == '\n';
  return count;
}

unsigned char lowerASCII(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

// Pieces of text of which every line that matches a pattern holds at least one: a line without
// any of them need not be given to the regular-expression engine, and they are found by looking
// for their least common byte. Two sources:
// - the text every match begins with, exactly (the common start of the lowest and the highest
//   string the pattern can match);
// - else RE2's prefilter, whose required strings are lower-cased and meant for a lower-cased
//   text: they are looked for up to ASCII case, only their ASCII runs, and where the pattern may
//   match a character other than the one it spells (case folding, escapes, non-ASCII text), not
//   the letters i, k and s either: the lower case of U+0130 is i, and K and S fold with the Kelvin
//   sign and the long s.
class Needles {
 public:
  struct Needle {
    std::string text;            // exact, or ASCII lower case when folded
    bool folded = false;         // found up to ASCII case
    size_t rare = 0, rare2 = 0;  // the offsets of its two least common bytes
  };
  static constexpr size_t kMaxNeedles = 4;
  static constexpr size_t kUnknown = std::string_view::npos - 1;

  static std::vector<Needle> For(const RE2& re, const RE2::Options& options) {
    std::string lo, hi;
    if (re.PossibleMatchRange(&lo, &hi, 64)) {
      size_t n = 0;
      while (n < lo.size() && n < hi.size() && lo[n] == hi[n]) ++n;
      if (n >= 3) return {make(lo.substr(0, n), false)};
    }
    return fromPrefilter(re.pattern(), options);
  }

  // The start of the first needle found at or after from, or npos. next holds a position per
  // needle from an earlier call with a smaller from (npos: none left), or kUnknown.
  static size_t Find(const std::vector<Needle>& needles, std::string_view buf, size_t from,
                     size_t* next) {
    size_t best = std::string_view::npos;
    for (size_t i = 0; i < needles.size(); ++i) {
      if (next[i] == kUnknown || (next[i] != std::string_view::npos && next[i] < from)) {
        next[i] = findOne(needles[i], buf, from);
      }
      best = std::min(best, next[i]);
    }
    return best;
  }

 private:
  static std::vector<Needle> fromPrefilter(const std::string& pattern,
                                           const RE2::Options& options) {
    re2::FilteredRE2 filter(3);
    int id = 0;
    if (filter.Add(pattern, options, &id) != RE2::NoError) return {};
    std::vector<std::string> atoms;
    filter.Compile(&atoms);
    if (atoms.empty()) return {};
    // Whether a text holding exactly the strings marked present could match.
    auto passes = [&](const std::vector<bool>& present) {
      std::vector<int> found, potential;
      for (size_t i = 0; i < atoms.size(); ++i) {
        if (present[i]) found.push_back(static_cast<int>(i));
      }
      filter.AllPotentials(found, &potential);
      return !potential.empty();
    };
    if (passes(std::vector<bool>(atoms.size(), false))) return {};  // a match needs none

    const bool plain = plainPattern(pattern);
    std::vector<Needle> cands(atoms.size());
    std::vector<int> score(atoms.size());
    for (size_t i = 0; i < atoms.size(); ++i) {
      cands[i] = make(usableRun(atoms[i], plain), true);
      score[i] = cands[i].text.size() < 3
                     ? -1
                     : rank(cands[i].text[cands[i].rare], true) * 16 +
                           static_cast<int>(std::min<size_t>(cands[i].text.size(), 15));
    }
    // The fewest and best strings of which a match holds one: drop the worst first, as long as a
    // text holding all the others but none of those kept still cannot match.
    std::vector<size_t> order(atoms.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t x, size_t y) { return score[x] < score[y]; });
    std::vector<bool> kept(atoms.size(), true);
    for (size_t i : order) {
      kept[i] = false;
      std::vector<bool> others(atoms.size());
      for (size_t j = 0; j < atoms.size(); ++j) others[j] = !kept[j];
      if (passes(others)) kept[i] = true;
    }
    std::vector<Needle> out;
    for (size_t i = 0; i < atoms.size(); ++i) {
      if (!kept[i]) continue;
      if (score[i] < 0 || out.size() == kMaxNeedles) return {};
      out.push_back(std::move(cands[i]));
    }
    return out;
  }

  static Needle make(std::string text, bool folded) {
    Needle n;
    n.text = std::move(text);
    n.folded = folded;
    for (size_t i = 0; i < n.text.size(); ++i) {
      if (rank(n.text[i], folded) > rank(n.text[n.rare], folded)) n.rare = i;
    }
    n.rare2 = n.rare == 0 ? 1 : 0;
    for (size_t i = 0; i < n.text.size(); ++i) {
      if (i != n.rare && rank(n.text[i], folded) > rank(n.text[n.rare2], folded)) n.rare2 = i;
    }
    return n;
  }

  // The first start at or after from where the needle's two rare bytes are in place (16 starts
  // at a time), and then the whole needle.
  static size_t findOne(const Needle& n, std::string_view buf, size_t from) {
    const size_t len = n.text.size();
    if (buf.size() < len || from > buf.size() - len) return std::string_view::npos;
    const char* data = buf.data();
    const size_t lastStart = buf.size() - len;
    auto matchesAt = [&](size_t at) {
      const char* p = data + at;
      if (!n.folded) return std::memcmp(p, n.text.data(), len) == 0;
      for (size_t k = 0; k < len; ++k) {
        if (lowerASCII(static_cast<unsigned char>(p[k])) != static_cast<unsigned char>(n.text[k])) {
          return false;
        }
      }
      return true;
    };
    size_t at = from;
#if defined(__SSE2__)
    // A folded letter is compared with bit 5 set: only its two cases give its lower case then.
    auto isLetter = [](char c) { return c >= 'a' && c <= 'z'; };
    const char c1 = n.text[n.rare], c2 = n.text[n.rare2];
    const __m128i f1 = _mm_set1_epi8(n.folded && isLetter(c1) ? 0x20 : 0);
    const __m128i f2 = _mm_set1_epi8(n.folded && isLetter(c2) ? 0x20 : 0);
    const __m128i v1 = _mm_set1_epi8(c1), v2 = _mm_set1_epi8(c2);
    // Loads reach start + rare + 15 (and rare2): they must stay inside the buffer.
    const size_t reach = std::max(n.rare, n.rare2) + 16;
    for (; at + reach <= buf.size() && at <= lastStart; at += 16) {
      __m128i x =
          _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at + n.rare)), f1);
      __m128i y =
          _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at + n.rare2)), f2);
      unsigned m = static_cast<unsigned>(
          _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(x, v1), _mm_cmpeq_epi8(y, v2))));
      while (m) {
        const size_t cand = at + static_cast<size_t>(__builtin_ctz(m));
        if (cand > lastStart) return std::string_view::npos;
        if (matchesAt(cand)) return cand;
        m &= m - 1;
      }
    }
#endif
    for (; at <= lastStart; ++at) {
      if (matchesAt(at)) return at;
    }
    return std::string_view::npos;
  }

  // Whether every character the pattern can match is spelled as itself in it: ASCII only, no
  // flags (case folding), no \x, \p or \C escapes.
  static bool plainPattern(std::string_view p) {
    if (p.find("(?") != std::string_view::npos) return false;
    for (size_t i = 0; i < p.size(); ++i) {
      if (static_cast<unsigned char>(p[i]) >= 0x80) return false;
      if (p[i] == '\\' && i + 1 < p.size()) {
        const char e = p[i + 1];
        if (e == 'x' || e == 'p' || e == 'P' || e == 'C') return false;
        ++i;
      }
    }
    return true;
  }

  // How rare a byte is in source code and text, higher is rarer: as it is, or with both cases
  // counted together.
  static int rank(char c, bool folded) {
    static constexpr std::string_view kExact =
        " _etsniorSac\ndElpf*)(TONLICRuh,APkmy0g#/"
        "XMDbxG1;FvUB5.9wK2\t-VY:H3<>=8z4{}\\6\"7&@qW'JQZ[]"
        "j|+!`%^?~$";
    static constexpr std::string_view kFolded =
        " e_stniorcalpd\nfu*)(mhkg,xyb0v#/1;w5.92\t-:3<>z=q84{}\\j6\"7&@'[]|+!`%^?~$";
    const std::string_view order = folded ? kFolded : kExact;
    const size_t at = order.find(c);
    return at == std::string_view::npos ? static_cast<int>(order.size()) : static_cast<int>(at);
  }

  // The longest run of an atom that can be looked for up to ASCII case.
  static std::string usableRun(const std::string& atom, bool plain) {
    auto usable = [&](unsigned char c) {
      return c < 0x80 && (plain || (c != 'i' && c != 'k' && c != 's'));
    };
    size_t bestStart = 0, bestLen = 0;
    for (size_t i = 0; i < atom.size();) {
      if (!usable(static_cast<unsigned char>(atom[i]))) {
        ++i;
        continue;
      }
      size_t j = i;
      while (j < atom.size() && usable(static_cast<unsigned char>(atom[j]))) ++j;
      if (j - i > bestLen) bestStart = i, bestLen = j - i;
      i = j;
    }
    return atom.substr(bestStart, bestLen);
  }
};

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
    m->needles_ = Needles::For(*m->line_, o);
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
    if (!needles_.empty()) {
      scanNeedles(buf, f);
      return;
    }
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

  // Only the lines that hold a needle are given to the pattern.
  template <class F>
  void scanNeedles(std::string_view buf, F& f) const {
    size_t next[Needles::kMaxNeedles];
    std::fill(std::begin(next), std::end(next), Needles::kUnknown);
    size_t pos = 0, lineNo = 0, counted = 0;
    while (pos < buf.size()) {
      const size_t at = Needles::Find(needles_, buf, pos, next);
      if (at == std::string_view::npos) return;
      size_t ls = pos;
      if (at > pos) {
        const void* nl = memrchr(buf.data() + pos, '\n', at - pos);
        if (nl) ls = static_cast<size_t>(static_cast<const char*>(nl) - buf.data()) + 1;
      }
      const void* nl = std::memchr(buf.data() + at, '\n', buf.size() - at);
      const size_t le =
          nl ? static_cast<size_t>(static_cast<const char*>(nl) - buf.data()) : buf.size();
      std::string_view line = buf.substr(ls, le - ls);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (RE2::PartialMatch(line, *line_)) {
        lineNo += countLF(buf.data() + counted, ls - counted);
        counted = ls;
        if (!f(lineNo, line)) return;
      }
      pos = le + 1;
    }
  }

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
  std::vector<Needles::Needle> needles_;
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
    start =
        std::min(hit->first - std::min(hit->first, kMaxShownLine / 4), line.size() - kMaxShownLine);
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
