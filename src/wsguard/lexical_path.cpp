/*
 * Lexical path arithmetic on "/"-separated strings. Clean is the core: Join, Dir and Rel all clean
 * their inputs or results, Rel splits cleaned paths into elements to compare them, and Inside
 * decides containment from Rel's text. Only Abs touches the system, to read the current directory.
 */
#include "wsguard/lexical_path.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/os_error.h"

namespace wsguard {

bool IsAbs(std::string_view p) { return !p.empty() && p[0] == '/'; }

std::string Clean(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::vector<std::string_view> out;
  size_t dotdots = 0;  // leading ".." elements of a relative path, which must stay
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view e = p.substr(i, j - i);
    i = j + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      // A ".." cancels the previous element unless that element is itself a kept ".."; at the root
      // it is dropped. Example: "a/../../b" pops a, keeps the second ".." and gives "../b";
      // "/../x" gives "/x".
      if (out.size() > dotdots) {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(e);
        ++dotdots;
      }
      continue;
    }
    out.push_back(e);
  }
  std::string s;
  if (rooted) s.push_back('/');
  for (size_t k = 0; k < out.size(); ++k) {
    if (k) s.push_back('/');
    s.append(out[k]);
  }
  if (s.empty()) return ".";
  return s;
}

std::string Join(std::string_view a, std::string_view b) {
  // Two empty inputs give an empty string, not ".".
  if (a.empty()) return b.empty() ? std::string() : Clean(b);
  if (b.empty()) return Clean(a);
  std::string s(a);
  s.push_back('/');
  s.append(b);
  return Clean(s);
}

std::string Dir(std::string_view p) {
  size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept so that "/x" cleans to "/" rather than empty; a trailing slash makes the
  // whole path the directory, so "a/b/" gives "a/b".
  return Clean(p.substr(0, slash + 1));
}

std::string Base(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

namespace {
std::vector<std::string_view> elements(std::string_view clean) {
  std::vector<std::string_view> out;
  if (clean == "." || clean == "/") return out;
  size_t i = clean[0] == '/' ? 1 : 0;
  while (i <= clean.size()) {
    size_t j = clean.find('/', i);
    if (j == std::string_view::npos) j = clean.size();
    out.push_back(clean.substr(i, j - i));
    i = j + 1;
  }
  return out;
}
}  // namespace

base::Result<std::string> Rel(std::string_view base, std::string_view target) {
  std::string b = Clean(base), t = Clean(target);
  if (IsAbs(b) != IsAbs(t)) {
    return base::Error("Rel: can't make " + std::string(target) + " relative to " +
                       std::string(base));
  }
  if (b == t) return std::string(".");
  // Example: base "a/b" and target "a/c/d" share one element; the rest of base gives one ".." and
  // the target adds "c/d", giving "../c/d".
  auto be = elements(b), te = elements(t);
  size_t common = 0;
  while (common < be.size() && common < te.size() && be[common] == te[common]) ++common;
  // Climbing out of base over one of its own ".." elements leads nowhere known.
  for (size_t k = common; k < be.size(); ++k) {
    if (be[k] == "..") {
      return base::Error("Rel: can't make " + std::string(target) + " relative to " +
                         std::string(base));
    }
  }
  std::string s;
  for (size_t k = common; k < be.size(); ++k) {
    if (!s.empty()) s.push_back('/');
    s.append("..");
  }
  for (size_t k = common; k < te.size(); ++k) {
    if (!s.empty()) s.push_back('/');
    s.append(te[k]);
  }
  return s.empty() ? std::string(".") : s;
}

base::Result<std::string> Abs(std::string_view p) {
  if (IsAbs(p)) return Clean(p);
  // The buffer starts at 4096 bytes and doubles while getcwd reports ERANGE; the result is then
  // cut at the first NUL.
  std::string cwd(4096, '\0');
  while (!getcwd(cwd.data(), cwd.size())) {
    if (errno != ERANGE) return platform::OSError("getwd", "", errno);
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(cwd.find('\0'));
  return Join(cwd, p);
}

bool Inside(std::string_view base, std::string_view target) {
  auto rel = Rel(base, target);
  // A Rel error, such as an absolute target under a relative base, counts as outside.
  if (!rel) return false;
  const std::string& r = *rel;
  return r == "." || (r != ".." && r.rfind("../", 0) != 0);
}

}  // namespace wsguard
