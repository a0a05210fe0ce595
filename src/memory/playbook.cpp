/*
 * Reads and writes playbook files: markdown with optional YAML front matter and "## " sections.
 * splitPlaybookFrontmatter separates front matter from body using byte offsets into the original
 * text, decodeFrontmatter reads its keys strictly, and parsePlaybook joins them with the first "#
 * " title and the criteria section. formatPlaybook writes the reverse, quoting texts a YAML reader
 * would take as another type so they read back unchanged. findPlaybookSection finds a section's
 * span for in-place edits such as withSuccessLine, and findPlaybookByRef and refMatches resolve a
 * reference against folded ids, names and slugs.
 */
#include "memory/playbook.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <exception>

#include "base/json.h"
#include "base/text.h"
#include "memory/text.h"
#include "memory/user_notes.h"

namespace memory {

namespace {

constexpr std::string_view kBOM = "\xEF\xBB\xBF";
// Only these four headings end a section; any other "## " heading stays inside the section above
// it.
constexpr std::array<std::string_view, 4> kOwnSections = {kSectionCriteria, kSectionSteps,
                                                          kSectionPointers, kSectionSuccesses};

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string_view dropPrefix(std::string_view s, std::string_view p) {
  return startsWith(s, p) ? s.substr(p.size()) : s;
}

std::string_view dropSuffix(std::string_view s, std::string_view x) {
  return s.size() >= x.size() && s.substr(s.size() - x.size()) == x
             ? s.substr(0, s.size() - x.size())
             : s;
}

std::string baseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The front matter's values; an absent or null key leaves the default.
struct Frontmatter {
  std::string id;
  // 0 when absent; parsePlaybook raises any value below 1 to 1.
  int64_t version = 0;
  std::string source;
  bool enabled = true;
  std::string externalRef;
};

// Words a node's kind for error messages; anything neither a list nor a mapping, null included,
// reads as "a scalar".
std::string kindName(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Sequence:
      return "a list";
    case YAML::NodeType::Map:
      return "a mapping";
    default:
      return "a scalar";
  }
}

// Any scalar reads as its text, as a hand-written "id: 42" means the id "42".
base::Result<std::string> textValue(const std::string& key, const YAML::Node& n) {
  // A null value gives empty text, so "id:" with nothing after it equals leaving the key out.
  if (n.IsNull()) return std::string();
  if (!n.IsScalar()) return base::Error(key + ": expected a text, got " + kindName(n));
  return n.Scalar();
}

base::Result<Frontmatter> decodeFrontmatter(const std::string& text) {
  Frontmatter fm;
  YAML::Node root;
  try {
    // YAML::Load throws on malformed text; its mark counts from 0, so 1 is added to report the
    // line and column a person sees.
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return base::Error("yaml: line " + std::to_string(e.mark.line + 1) + ", column " +
                       std::to_string(e.mark.column + 1) + ": " + e.msg);
  }
  // Empty or null front matter keeps every default.
  if (!root || root.IsNull()) return fm;
  if (!root.IsMap()) return base::Error("front matter must be a mapping, got " + kindName(root));
  for (const auto& kv : root) {
    // Non-scalar keys, and keys other than the five below, are skipped without error.
    if (!kv.first.IsScalar()) continue;
    const std::string key = kv.first.Scalar();
    const YAML::Node& v = kv.second;
    if (key == "id") {
      TRY(fm.id, textValue(key, v));
    } else if (key == "source") {
      TRY(fm.source, textValue(key, v));
    } else if (key == "external_ref") {
      TRY(fm.externalRef, textValue(key, v));
    } else if (key == "version") {
      if (v.IsNull()) continue;
      if (!v.IsScalar()) return base::Error("version: expected an integer, got " + kindName(v));
      const std::string& s = v.Scalar();
      size_t used = 0;
      // Empty text is refused before stoll; stoll throws when no digit leads or the value
      // overflows, and used short of s.size() means trailing text, so "7" gives 7 while "7b" and
      // "1.5" are refused. A negative number passes here.
      bool ok = !s.empty();
      try {
        if (ok) fm.version = std::stoll(s, &used, 10);
      } catch (const std::exception&) {
        ok = false;
      }
      if (!ok || used != s.size()) {
        return base::Error("version: cannot read " + base::Quote(s) + " as an integer");
      }
    } else if (key == "enabled") {
      if (v.IsNull()) continue;  // a bare "enabled:" keeps the playbook on
      if (!v.IsScalar()) return base::Error("enabled: expected true or false, got " + kindName(v));
      // Only the YAML 1.2 spellings: "yes" or "on" read as text elsewhere, so they are refused
      // here rather than guessed at.
      const std::string& s = v.Scalar();
      if (s == "true" || s == "True" || s == "TRUE") {
        fm.enabled = true;
      } else if (s == "false" || s == "False" || s == "FALSE") {
        fm.enabled = false;
      } else {
        return base::Error("enabled: cannot read " + base::Quote(s) + " as true or false");
      }
    }
  }
  return fm;
}

// Texts that a YAML reader would take for a number, a boolean or null are quoted, so that an id
// such as "2024" or "no" reads back as the same text.
bool readsAsOtherType(const std::string& s) {
  // Empty text is quoted too, so an empty value is written as "" rather than null.
  if (s.empty()) return true;
  static const std::array<std::string_view, 13> words = {
      "true", "false", "yes", "no", "on", "off", "y", "n", "null", "~", ".inf", ".nan", "-.inf"};
  const std::string low = base::ToLowerASCII(s);
  for (auto w : words) {
    // A leading plus on a word is caught as well, as in "+yes" or "+.inf".
    if (low == w || low == "+" + std::string(w)) return true;
  }
  // Then an optional sign and one optional dot before a digit mark a number: "2024", "-3" and ".5"
  // are quoted, "v2" and "-x" are not.
  size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (i < s.size() && s[i] == '.') ++i;
  return i < s.size() && s[i] >= '0' && s[i] <= '9';
}

void emitText(YAML::Emitter& e, const std::string& s) {
  if (readsAsOtherType(s)) {
    e << YAML::DoubleQuoted << s;
  } else {
    e << s;
  }
}

// The front matter as YAML ending with LF, or nullopt when the emitter fails.
std::optional<std::string> emitFrontmatter(const std::string& id, int64_t version,
                                           const std::string& source, bool enabled,
                                           const std::string& externalRef) {
  try {
    YAML::Emitter e;
    e << YAML::BeginMap;
    e << YAML::Key << "id" << YAML::Value;
    emitText(e, base::ValidUTF8(id));
    e << YAML::Key << "version" << YAML::Value << static_cast<long long>(version);
    e << YAML::Key << "source" << YAML::Value;
    emitText(e, source);
    e << YAML::Key << "enabled" << YAML::Value << enabled;
    if (!externalRef.empty()) {
      e << YAML::Key << "external_ref" << YAML::Value;
      emitText(e, base::ValidUTF8(externalRef));
    }
    e << YAML::EndMap;
    // A failed emitter yields nullopt, and formatPlaybook then writes the file with no front
    // matter.
    if (!e.good()) return std::nullopt;
    // The emitter's text has no final newline, which the closing "---" line needs.
    return std::string(e.c_str()) + "\n";
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string orPlaceholder(const std::string& s, std::string_view placeholder) {
  return s.empty() ? std::string(placeholder) : s;
}

// A criteria section holding only kCriteriaPlaceholder counts as empty, so a file written with the
// placeholder parses back with no criteria.
std::string criteriaOrEmpty(std::string_view s) {
  std::string t = base::TrimSpace(s);
  return t == kCriteriaPlaceholder ? "" : t;
}

}  // namespace

// externalRef appears only when non-empty; ordered_json keeps the keys in the order set here.
void to_json(nlohmann::ordered_json& j, const Playbook& v) {
  j = nlohmann::ordered_json::object();
  j["id"] = v.ID;
  j["name"] = v.Name;
  j["slug"] = v.Slug;
  j["version"] = v.Version;
  j["source"] = v.Source;
  j["enabled"] = v.Enabled;
  base::SetNonEmpty(j, "externalRef", v.ExternalRef);
  j["completionCriteria"] = v.CompletionCriteria;
  j["body"] = v.Body;
  j["path"] = v.Path;
}

void to_json(nlohmann::ordered_json& j, const Snapshot& v) {
  j = nlohmann::ordered_json::object();
  j["user"] = v.User;
  auto arr = nlohmann::ordered_json::array();
  for (const auto& p : v.Playbooks) arr.push_back(p);
  j["playbooks"] = std::move(arr);
}

// Trims and lowercases ASCII before comparing with kSourceCompany; any other value, empty
// included, becomes kSourceLocal.
std::string normalizeSource(std::string_view s) {
  return base::ToLowerASCII(base::TrimSpace(s)) == kSourceCompany ? std::string(kSourceCompany)
                                                                  : std::string(kSourceLocal);
}

// Offsets are into text, kBOM prefix included. For "---\nid: x\n---\n# T" the front matter is "id:
// x", the body "# T" and bodyOffset 14; the body is trimmed, but bodyOffset marks where the
// untrimmed rest starts.
base::Result<FrontmatterSplit> splitPlaybookFrontmatter(std::string_view text) {
  std::string_view t = dropPrefix(text, kBOM);
  FrontmatterSplit out;
  // Valid only because every part measured is a view into text.
  auto offsetOf = [&](std::string_view part) {
    return static_cast<size_t>(part.data() - text.data());
  };
  if (!startsWith(t, "---")) {
    out.body = std::string(t);
    out.bodyOffset = offsetOf(t);
    return out;
  }
  std::string_view r = dropPrefix(dropPrefix(t.substr(3), "\r\n"), "\n");
  // The closing line is tried with a CR LF end before an LF end.
  for (std::string_view close : {std::string_view("\n---\r\n"), std::string_view("\n---\n")}) {
    size_t p = r.find(close);
    if (p != std::string_view::npos) {
      // Without the CR of a CR LF line end: the YAML reader would keep it in the last value.
      out.frontmatter = std::string(dropSuffix(r.substr(0, p), "\r"));
      out.body = base::TrimSpace(r.substr(p + close.size()));
      out.bodyOffset = offsetOf(r.substr(p + close.size()));
      out.present = true;
      return out;
    }
  }
  // An opening line followed directly by the closing one, as in "---\n---\n", is an error rather
  // than empty defaults.
  if (startsWith(r, "---\n") || startsWith(r, "---\r\n")) {
    return base::Error("empty playbook frontmatter");
  }
  // A closing "---" at the very end of the text, with no line end after it, still closes the front
  // matter: "---\nid: x\n---" gives front matter "id: x" and an empty body.
  size_t p = r.find("\n---");
  if (p != std::string_view::npos) {
    std::string_view after = r.substr(p + 4);
    if (after.empty() || startsWith(after, "\n") || startsWith(after, "\r\n")) {
      std::string_view rest = dropPrefix(dropPrefix(after, "\r\n"), "\n");
      out.frontmatter = std::string(r.substr(0, p));
      out.body = base::TrimSpace(rest);
      out.bodyOffset = offsetOf(rest);
      out.present = true;
      return out;
    }
  }
  // With no closing line the whole text, less kBOM, is the body and present stays false, so a lone
  // opening "---" is not an error.
  out.body = std::string(t);
  out.bodyOffset = offsetOf(t);
  return out;
}

// On a split error the text comes back unchanged, front matter and all.
std::string stripPlaybookFrontmatter(std::string_view text) {
  auto split = splitPlaybookFrontmatter(text);
  if (!split.ok()) return std::string(text);
  return split->body;
}

namespace {

// The own section a line heads: exactly "## " and one of the four names (surrounding blanks and a
// CR aside), nothing more.
std::optional<std::string_view> ownHeading(std::string_view line) {
  // Exactly "## " then a name: "### <name>" and "##<name>" head nothing.
  if (!startsWith(line, "## ")) return std::nullopt;
  const std::string name = base::TrimSpace(line.substr(3));
  for (auto s : kOwnSections) {
    if (name == s) return s;
  }
  return std::nullopt;
}

}  // namespace

// Walks lines from from, taken as a line start; the first heading equal to name opens the span at
// the next line, and the next own heading of any kind closes it there with followed set; otherwise
// the span runs to the end of text.
std::optional<SectionSpan> findPlaybookSection(std::string_view text, size_t from,
                                               std::string_view name) {
  std::optional<SectionSpan> span;
  for (size_t at = from; at < text.size();) {
    size_t nl = text.find('\n', at);
    const size_t lineEnd = nl == std::string_view::npos ? text.size() : nl;
    const size_t next = nl == std::string_view::npos ? text.size() : nl + 1;
    auto heading = ownHeading(text.substr(at, lineEnd - at));
    if (span && heading) {
      span->end = at;
      span->followed = true;
      return span;
    }
    if (!span && heading && *heading == name) span = SectionSpan{next, text.size(), false};
    at = next;
  }
  return span;
}

// Searches from offset 0, so callers pass a body without front matter; the section text is
// trimmed, and a missing section gives empty text.
std::string playbookSection(std::string_view body, std::string_view name) {
  auto span = findPlaybookSection(body, 0, name);
  if (!span) return "";
  return base::TrimSpace(body.substr(span->begin, span->end - span->begin));
}

// Puts line first in the successes section and keeps at most 4 earlier lines under it; a section
// holding only kNonePlaceholder is replaced outright. With a, b, c, d, e listed, adding f leaves
// f, a, b, c, d.
std::string withSuccessLine(std::string_view text, std::string_view line) {
  size_t from = 0;
  // Searching after the front matter keeps a heading-like line inside it from being taken; on a
  // split error the search starts at 0.
  if (auto split = splitPlaybookFrontmatter(text); split.ok()) from = split->bodyOffset;
  // A single CR LF anywhere makes every line end written here CR LF.
  const bool crlf = text.find("\r\n") != std::string_view::npos;
  const std::string eol = crlf ? "\r\n" : "\n";

  std::vector<std::string> lines{std::string(line)};
  auto span = findPlaybookSection(text, from, kSectionSuccesses);
  if (span) {
    const std::string old = base::TrimSpace(text.substr(span->begin, span->end - span->begin));
    if (!old.empty() && old != kNonePlaceholder) {
      for (auto& l : base::Split(old, "\n")) {
        if (lines.size() == 5) break;
        lines.push_back(base::TrimRight(l, "\r"));
      }
    }
  }
  std::string list = base::Join(lines, eol) + eol;
  std::string out;
  if (span) {
    out.append(text.substr(0, span->begin));
    out.append(list);
    // The span ran up to the next heading, blank lines included; one blank line is put back before
    // it.
    if (span->followed) out.append(eol);
    out.append(text.substr(span->end));
  } else {
    out.append(text);
    // Without the section, the heading and list are appended after a blank line, first ending the
    // last line if it lacks a newline.
    if (!out.empty() && out.back() != '\n') out.append(eol);
    out.append(eol + "## " + std::string(kSectionSuccesses) + eol + list);
  }
  return out;
}

// Slugs within 240 bytes return unchanged; longer ones are cut after the last whole rune that
// fits, trailing dashes are dropped, and an empty result becomes "playbook".
std::string playbookFileStem(std::string_view name) {
  // 255 bytes for a name, less ".md" and room for "-" and a number.
  constexpr size_t kMaxStemBytes = 240;
  std::string slug = Slugify(name);
  if (slug.size() <= kMaxStemBytes) return slug;
  size_t cut = 0;
  for (size_t i = 0; i < slug.size();) {
    char32_t r;
    size_t n = base::DecodeRune(slug, i, r);
    if (n == 0 || i + n > kMaxStemBytes) break;
    i += n;
    cut = i;
  }
  slug.resize(cut);
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  return slug.empty() ? "playbook" : slug;
}

// Name is the first "# " line of the body, else the file name less ".md"; the id falls back to the
// slug, a version below 1 becomes 1, and Body keeps the whole text with its front matter. A bad
// split or malformed front matter fails the parse; a file with no front matter takes all defaults.
base::Result<Playbook> parsePlaybook(const std::string& path, std::string_view text) {
  TRY(auto split, splitPlaybookFrontmatter(text));
  Frontmatter fm;
  if (split.present) {
    auto decoded = decodeFrontmatter(split.frontmatter);
    if (!decoded.ok()) return base::Wrap("parse playbook frontmatter", decoded.error());
    fm = std::move(*decoded);
  }

  Playbook p;
  for (const auto& line : base::Split(split.body, "\n")) {
    if (startsWith(line, "# ")) {
      p.Name = base::TrimSpace(std::string_view(line).substr(2));
      break;
    }
  }
  if (p.Name.empty()) {
    p.Name = baseName(path);
    if (p.Name.size() >= 3 && p.Name.compare(p.Name.size() - 3, 3, ".md") == 0) {
      p.Name.resize(p.Name.size() - 3);
    }
  }
  p.Slug = Slugify(p.Name);
  p.ID = base::TrimSpace(fm.id);
  if (p.ID.empty()) p.ID = p.Slug;
  p.Version = fm.version > 0 ? fm.version : 1;
  p.Source = normalizeSource(fm.source);
  p.Enabled = fm.enabled;
  p.ExternalRef = base::TrimSpace(fm.externalRef);
  p.CompletionCriteria = criteriaOrEmpty(playbookSection(split.body, kSectionCriteria));
  p.Body = std::string(text);
  p.Path = path;
  return p;
}

// Empty sections are written as their placeholders, which criteriaOrEmpty and
// playbookContentChanged read back as empty; a blank id becomes the slug of the name and enabled
// defaults to true.
std::string formatPlaybook(const PlaybookFields& f) {
  const std::string name = base::TrimSpace(f.name);
  const std::string criteria = base::TrimSpace(f.criteria);
  const std::string steps = base::TrimSpace(f.steps);
  const std::string pointers = base::TrimSpace(f.pointers);
  const std::string successes = base::TrimSpace(f.successes);
  const int64_t version = f.version > 0 ? f.version : 1;
  const std::string source = normalizeSource(f.source);
  std::string id = base::TrimSpace(f.id);
  if (id.empty()) id = Slugify(name);

  std::string out;
  if (auto fm = emitFrontmatter(id, version, source, f.enabled.value_or(true),
                                base::TrimSpace(f.externalRef))) {
    out = "---\n" + *fm + "---\n\n";
  }
  out += "# " + name + "\n\n";
  out +=
      "## " + std::string(kSectionCriteria) + "\n" + orPlaceholder(criteria, kCriteriaPlaceholder);
  out += "\n\n## " + std::string(kSectionSteps) + "\n" + orPlaceholder(steps, kNonePlaceholder);
  out += "\n\n## " + std::string(kSectionPointers) + "\n" + orPlaceholder(pointers, kNonePlaceholder);
  out += "\n\n## " + std::string(kSectionSuccesses) + "\n" +
         orPlaceholder(successes, kNonePlaceholder) + "\n";
  return out;
}

bool playbookContentChanged(const Playbook* stored, std::string_view criteria,
                            std::string_view steps, std::string_view pointers) {
  // A missing stored playbook always counts as changed. Only criteria, steps and pointers are
  // compared, trimmed, with placeholders read as empty; name, successes and front matter are not.
  if (!stored) return true;
  // A placeholder is what an empty section is written as: saving the same empty section again is
  // no change.
  auto orEmpty = [](std::string_view s) {
    std::string t = base::TrimSpace(s);
    return t == kNonePlaceholder ? std::string() : t;
  };
  const std::string body = stripPlaybookFrontmatter(stored->Body);
  return criteriaOrEmpty(stored->CompletionCriteria) != criteriaOrEmpty(criteria) ||
         orEmpty(playbookSection(body, kSectionSteps)) != orEmpty(steps) ||
         orEmpty(playbookSection(body, kSectionPointers)) != orEmpty(pointers);
}

// A null playbook gives a default PlaybookMeta; otherwise version and source get the same clamping
// and normalizing as parsing.
PlaybookMeta metaFromPlaybook(const Playbook* p) {
  PlaybookMeta m;
  if (!p) return m;
  m.id = p->ID;
  m.version = p->Version > 0 ? p->Version : 1;
  m.source = normalizeSource(p->Source);
  m.enabled = p->Enabled;
  m.externalRef = p->ExternalRef;
  return m;
}

// Takes the first non-empty line that is not a code fence, strips leading markdown marks and
// blanks, and cuts it to 120 runes: "## **Done**: tests pass" gives "Done**: tests pass". If every
// line strips to nothing, the whole text is used with newlines turned to spaces.
std::string SummarizeOutcome(std::string_view text) {
  const std::string t = base::TrimSpace(text);
  if (t.empty()) return "";
  std::string summary;
  for (const auto& raw : base::Split(t, "\n")) {
    std::string line = base::TrimSpace(raw);
    if (line.empty() || startsWith(line, "```")) continue;
    size_t i = 0;
    for (;;) {
      char32_t r;
      size_t n = base::DecodeRune(line, i, r);
      if (n == 0) break;
      if (r != '#' && r != '*' && r != '-' && r != '>' && r != '`' && !base::IsSpaceRune(r)) break;
      i += n;
    }
    line = base::TrimSpace(std::string_view(line).substr(i));
    if (!line.empty()) {
      summary = std::move(line);
      break;
    }
  }
  if (summary.empty()) summary = base::ReplaceAll(t, "\n", " ");
  return base::CutRunes(summary, 120);
}

// A blank ref never matches; otherwise id, slug and name are compared folded, and the ref's own
// slug is compared with Slug.
bool Playbook::refMatches(std::string_view ref) const {
  const std::string r = base::TrimSpace(ref);
  if (r.empty()) return false;
  const std::string f = fold(r);
  return f == fold(ID) || f == fold(Slug) || f == fold(Name) || Slugify(r) == Slug;
}

// Three passes rank an id match over a name match and a name match over a slug match across the
// whole list: if one playbook's name equals another's id, the id's playbook is returned, as a
// copy.
std::optional<Playbook> findPlaybookByRef(const std::vector<Playbook>& list, std::string_view ref) {
  const std::string r = base::TrimSpace(ref);
  if (r.empty()) return std::nullopt;
  const std::string f = fold(r);
  const std::string slug = Slugify(r);
  for (const auto& p : list) {
    if (fold(p.ID) == f) return p;
  }
  for (const auto& p : list) {
    if (fold(p.Name) == f) return p;
  }
  for (const auto& p : list) {
    if (p.Slug == slug || fold(p.Slug) == f) return p;
  }
  return std::nullopt;
}

// Stable, so playbooks with equal folded names keep their listed order.
void sortPlaybooks(std::vector<Playbook>& list) {
  std::stable_sort(list.begin(), list.end(), [](const Playbook& a, const Playbook& b) {
    return fold(a.Name) < fold(b.Name);
  });
}

}  // namespace memory
