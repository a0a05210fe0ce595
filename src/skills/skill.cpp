/*
 * Reads and parses skill files. A file must begin, after an optional kBOM prefix, with a "---"
 * frontmatter block whose YAML mapping supplies name, description and allowed-tools; the rest of
 * the file is the body. readSkillText opens a file through a platform::Dir, refusing non-regular
 * files and anything above kMaxSkillFileBytes. parseSkillFileIn combines it with parseSkillBytes
 * into a Skill, and ReadBody returns only the trimmed body. Helpers classify plain YAML scalars so
 * that booleans, numbers and null are not taken as tool names.
 */
#include "skills/skill.h"

#include <unicode/uchar.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <exception>

#include "base/json.h"
#include "base/text.h"
#include "platform/confined_dir.h"
#include "platform/os_error.h"

namespace skills {

namespace {

constexpr std::string_view kBOM = "\xEF\xBB\xBF";

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string_view dropPrefix(std::string_view s, std::string_view p) {
  return startsWith(s, p) ? s.substr(p.size()) : s;
}

std::string kindName(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Sequence:
      return "a list";
    case YAML::NodeType::Map:
      return "a mapping";
    case YAML::NodeType::Null:
      return "null";
    default:
      return "a scalar";
  }
}

// Accepts an optional sign, then either a "0x" or "0o" prefix followed by at least one hex digit,
// or one or more decimal digits; empty text or a lone sign is rejected.
bool isIntText(std::string_view s) {
  size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  if (i == s.size()) return false;
  if (s.substr(i, 2) == "0x" || s.substr(i, 2) == "0o") {
    i += 2;
    if (i == s.size()) return false;
    for (; i < s.size(); ++i) {
      if (!std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
    }
    return true;
  }
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// Accepts the listed infinity and NaN spellings, or an optional sign, digits with at most one dot,
// and an optional exponent that must pass isIntText; "1.5e3" passes, while "." and "1e" fail.
bool isFloatText(std::string_view s) {
  static const char* special[] = {".inf", "+.inf", "-.inf", ".Inf", "+.Inf", "-.Inf",
                                  ".INF", "+.INF", "-.INF", ".nan", ".NaN",  ".NAN"};
  for (const char* w : special) {
    if (s == w) return true;
  }
  size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  bool digits = false, dot = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      digits = true;
    } else if (c == '.' && !dot) {
      dot = true;
    } else if ((c == 'e' || c == 'E') && digits) {
      return isIntText(s.substr(i + 1));
    } else {
      return false;
    }
  }
  return digits;
}

// A plain (unquoted) scalar that a YAML 1.2 reader resolves to a boolean, a number or null:
// "allowed-tools: 5" is a number, not the tool "5".
bool plainNonText(const YAML::Node& n) {
  // yaml-cpp tags an untagged plain scalar "?", so quoted or explicitly tagged scalars always
  // count as text.
  if (n.Tag() != "?") return false;
  const std::string& s = n.Scalar();
  static const char* words[] = {"true", "True", "TRUE", "false", "False", "FALSE",
                                "null", "Null", "NULL", "~",     ""};
  for (const char* w : words) {
    if (s == w) return true;
  }
  return isIntText(s) || isFloatText(s);
}

base::Result<std::vector<std::string>> parseAllowedTools(const YAML::Node& v) {
  std::vector<std::string> out;
  if (!v || v.IsNull()) return out;
  // Example: "Read  Bash,Grep" yields "Read" and "Bash,Grep".
  if (v.IsScalar() && !plainNonText(v)) {
    // Names are separated by runs of white space; a comma is part of a name.
    const std::string& s = v.Scalar();
    std::string cur;
    for (size_t i = 0; i < s.size();) {
      char32_t r;
      size_t n = base::DecodeRune(s, i, r);
      if (base::IsSpaceRune(r)) {
        if (!cur.empty()) out.push_back(std::move(cur));
        cur.clear();
      } else {
        cur.append(s, i, n);
      }
      i += n;
    }
    if (!cur.empty()) out.push_back(std::move(cur));
    return out;
  }
  if (v.IsSequence()) {
    for (const auto& e : v) {
      // One bad entry fails the whole list, so [Read, 5] is an error rather than a list with the
      // number dropped.
      if (!e.IsScalar() || plainNonText(e)) {
        return base::Error("allowed-tools must contain only strings");
      }
      std::string t = base::TrimSpace(e.Scalar());
      if (t.empty()) return base::Error("allowed-tools cannot contain empty names");
      out.push_back(std::move(t));
    }
    return out;
  }
  return base::Error("allowed-tools must be a string or list of strings");
}

base::Result<std::string> textValue(const std::string& key, const YAML::Node& n) {
  // A missing or null value reads as empty text, which parseSkillBytes then rejects for name and
  // description.
  if (!n || n.IsNull()) return std::string();
  if (!n.IsScalar()) return base::Error(key + ": expected a text, got " + kindName(n));
  return n.Scalar();
}

base::Error tooLarge(const std::string& path, int64_t size) {
  return base::Error("read " + path + ": file too large (" + std::to_string(size) +
                     " bytes; at most " + std::to_string(kMaxSkillFileBytes) + ")");
}

// An unconfined Dir shows rel as given; a confined one prefixes rel with its own path and exactly
// one separating slash.
std::string shownPath(const platform::Dir& dir, std::string_view rel) {
  if (!dir.Confined()) return std::string(rel);
  std::string s = dir.Path();
  if (s.empty() || s.back() != '/') s.push_back('/');
  return s.append(rel);
}

}  // namespace

Info InfoOf(const Skill& s) {
  return Info{s.Name, s.Description, s.Category, s.RelPath, s.ReadPath, s.Enabled};
}

void to_json(nlohmann::ordered_json& j, const Skill& v) {
  j = nlohmann::ordered_json::object();
  j["name"] = v.Name;
  j["description"] = v.Description;
  j["category"] = v.Category;
  if (!v.AllowedTools.empty()) j["allowedTools"] = v.AllowedTools;
  j["relPath"] = v.RelPath;
  j["readPath"] = v.ReadPath;
  j["enabled"] = v.Enabled;
}

void to_json(nlohmann::ordered_json& j, const Info& v) {
  j = nlohmann::ordered_json::object();
  j["name"] = v.Name;
  j["description"] = v.Description;
  j["category"] = v.Category;
  j["relPath"] = v.RelPath;
  j["readPath"] = v.ReadPath;
  j["enabled"] = v.Enabled;
}

// Trims the name, then lowercases it rune by rune with ICU's u_tolower, a one-code-point-to-one
// mapping.
std::string lowerName(std::string_view name) {
  const std::string t = base::TrimSpace(name);
  std::string out;
  out.reserve(t.size());
  for (size_t i = 0; i < t.size();) {
    char32_t r;
    i += base::DecodeRune(t, i, r);
    base::AppendRune(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(r))));
  }
  return out;
}

std::string SafeSkillID(std::string_view name) {
  const std::string low = lowerName(name);
  std::string id;
  for (size_t i = 0; i < low.size();) {
    char32_t r;
    i += base::DecodeRune(low, i, r);
    // Every other rune, including any non-ASCII letter and space, becomes one dash, so "Café Tool"
    // gives "caf--tool".
    const bool keep =
        (r >= 'a' && r <= 'z') || (r >= '0' && r <= '9') || r == '.' || r == '_' || r == '-';
    id.push_back(keep ? static_cast<char>(r) : '-');
  }
  auto trimDashes = [](std::string& s) {
    size_t b = s.find_first_not_of('-');
    if (b == std::string::npos) {
      s.clear();
      return;
    }
    s = s.substr(b, s.find_last_not_of('-') - b + 1);
  };
  trimDashes(id);
  // Cutting at 80 characters can leave a dash at the end, so dashes are trimmed again.
  if (id.size() > 80) {
    id.resize(80);
    trimDashes(id);
  }
  // An empty result, "." or any id containing ".." gives the empty string instead of an id.
  if (id.empty() || id == "." || id.find("..") != std::string::npos) return "";
  return id;
}

base::Result<SkillSplit> splitFrontmatter(std::string_view text) {
  std::string_view t = dropPrefix(text, kBOM);
  if (!startsWith(t, "---")) return base::Error("missing YAML frontmatter");
  // Skips one line ending after the opening dashes; the "\r\n" drop runs first, so "---\r\n" loses
  // both characters.
  std::string_view r = dropPrefix(dropPrefix(t.substr(3), "\r\n"), "\n");
  // The CRLF closing line is searched before the LF one, so when both occur the first CRLF match
  // wins even if an LF closing comes earlier.
  for (std::string_view close : {std::string_view("\n---\r\n"), std::string_view("\n---\n")}) {
    size_t p = r.find(close);
    if (p != std::string_view::npos) {
      return SkillSplit{std::string(r.substr(0, p)), std::string(r.substr(p + close.size()))};
    }
  }
  // Reached only when no closing line follows a newline; a "---" directly after the opening means
  // nothing lies between the markers.
  if (startsWith(r, "---\n") || startsWith(r, "---\r\n")) {
    return base::Error("empty YAML frontmatter");
  }
  // Since a "---" followed by a line ending already matched above, this loop in effect succeeds
  // only for a closing "---" at the very end of the text, leaving an empty body.
  for (size_t p = r.find("\n---"); p != std::string_view::npos; p = r.find("\n---", p + 1)) {
    std::string_view after = r.substr(p + 4);
    if (after.empty() || startsWith(after, "\n") || startsWith(after, "\r\n")) {
      return SkillSplit{std::string(r.substr(0, p)),
                        std::string(dropPrefix(dropPrefix(after, "\r\n"), "\n"))};
    }
  }
  return base::Error("unclosed YAML frontmatter");
}

base::Result<SkillMeta> parseSkillBytes(std::string_view text) {
  TRY(auto split, splitFrontmatter(text));
  YAML::Node root;
  try {
    root = YAML::Load(split.frontmatter);
  } catch (const YAML::Exception& e) {
    // yaml-cpp marks are zero-based, hence the +1 on line and column in the message.
    return base::Error("parse frontmatter: yaml: line " + std::to_string(e.mark.line + 1) +
                       ", column " + std::to_string(e.mark.column + 1) + ": " + e.msg);
  }
  SkillMeta meta;
  YAML::Node tools;
  if (root && !root.IsNull()) {
    if (!root.IsMap()) {
      return base::Error("parse frontmatter: front matter must be a mapping, got " +
                         kindName(root));
    }
    for (const auto& kv : root) {
      // Keys that are not scalars, and keys other than the three read here, are ignored.
      if (!kv.first.IsScalar()) continue;
      const std::string key = kv.first.Scalar();
      if (key == "name") {
        auto v = textValue(key, kv.second);
        if (!v.ok()) return base::Wrap("parse frontmatter", v.error());
        meta.name = base::TrimSpace(*v);
      } else if (key == "description") {
        auto v = textValue(key, kv.second);
        if (!v.ok()) return base::Wrap("parse frontmatter", v.error());
        meta.description = base::TrimSpace(*v);
      } else if (key == "allowed-tools") {
        // Kept as a node and parsed only after name and description pass, so a missing name is
        // reported before a bad tool list.
        tools = kv.second;
      }
    }
  }
  if (meta.name.empty() || meta.description.empty()) {
    return base::Error("skill requires non-empty name and description");
  }
  TRY(meta.allowedTools, parseAllowedTools(tools));
  return meta;
}

base::Result<std::string> readSkillText(const platform::Dir& dir, std::string_view rel) {
  TRY(auto f, dir.Open(rel));
  const std::string path = shownPath(dir, rel);
  if (f.Info().kind == platform::FileKind::kDirectory) {
    return platform::OSError("read", path, EISDIR);
  }
  if (f.Info().kind != platform::FileKind::kRegular) {
    return base::Error("read " + path + ": not a regular file");
  }
  if (f.Info().size > static_cast<int64_t>(kMaxSkillFileBytes))
    return tooLarge(path, f.Info().size);
  std::string out;
  // Reads at most one byte past the limit, so a file that grew after the size check above is still
  // caught without reading all of it.
  TRY_VOID(f.ReadAll(out, kMaxSkillFileBytes + 1));
  if (out.size() > kMaxSkillFileBytes) return tooLarge(path, static_cast<int64_t>(out.size()));
  return out;
}

base::Result<Skill> parseSkillFileIn(const platform::Dir& dir, std::string_view rel,
                                     const std::string& path, std::string_view category,
                                     std::string_view relPath, std::string_view readPath) {
  auto text = readSkillText(dir, rel);
  if (!text.ok()) return base::Wrap("read skill", text.error());
  TRY(auto meta, parseSkillBytes(*text));
  Skill s;
  s.Name = std::move(meta.name);
  s.Description = std::move(meta.description);
  s.Category = std::string(category);
  s.AllowedTools = std::move(meta.allowedTools);
  s.RelPath = std::string(relPath);
  s.ReadPath = std::string(readPath);
  s.SkillFile = path;
  // SkillDir is path up to its last slash, or "." for a bare file name; "a/b/SKILL.md" gives
  // "a/b".
  const size_t slash = path.find_last_of('/');
  s.SkillDir = slash == std::string::npos ? "." : path.substr(0, slash);
  s.Enabled = true;
  return s;
}

base::Result<Skill> parseSkillFile(const std::string& path, std::string_view category,
                                   std::string_view relPath, std::string_view readPath) {
  // The same path is passed as the rel to open and as the stored SkillFile.
  return parseSkillFileIn(platform::Dir::Unconfined(), path, path, category, relPath, readPath);
}

base::Result<std::string> ReadBody(const std::string& path) {
  auto text = readSkillText(platform::Dir::Unconfined(), path);
  if (!text.ok()) return base::Wrap("read skill body", text.error());
  TRY(auto split, splitFrontmatter(*text));
  // The body is everything after the frontmatter, trimmed; frontmatter errors are returned
  // unwrapped, unlike read errors.
  return base::TrimSpace(split.body);
}

}  // namespace skills
