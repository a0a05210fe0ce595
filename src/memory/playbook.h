// Playbooks: procedures the agent wrote down after doing a task, one Markdown file each with a
// small YAML front matter, a title and four fixed sections.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace memory {

inline constexpr std::string_view kSourceLocal = "local";
inline constexpr std::string_view kSourceCompany = "company";

// The playbook's own section headings, in file order.
inline constexpr std::string_view kSectionCriteria = "完成标准";
inline constexpr std::string_view kSectionSteps = "步骤";
inline constexpr std::string_view kSectionPointers = "指针";
inline constexpr std::string_view kSectionSuccesses = "最近成功";

inline constexpr std::string_view kCriteriaPlaceholder =
    "- (set completion criteria before this playbook can auto-apply)";

struct Playbook {
  std::string ID;  // the front matter's id, else the slug
  std::string Name;
  std::string Slug;
  int64_t Version = 1;
  std::string Source = "local";
  bool Enabled = true;
  std::string ExternalRef;
  std::string CompletionCriteria;  // empty when only the placeholder stands there
  std::string Body;                // the whole file text, front matter included
  std::string Path;

  // Whether ref names this playbook by id, slug or name (letter case ignored).
  bool refMatches(std::string_view ref) const;
};

// The input of an upsert; an absent Enabled keeps the stored flag (true for a new playbook).
struct PlaybookWrite {
  std::string Name;
  std::string CompletionCriteria;
  std::string Steps;
  std::string Pointers;
  std::string ID;
  std::string Source;
  std::string ExternalRef;
  std::optional<bool> Enabled;
};

// What the memory page shows: the user file and every playbook sorted by name.
struct Snapshot {
  std::string User;
  std::vector<Playbook> Playbooks;
};

void to_json(nlohmann::ordered_json& j, const Playbook& v);
void to_json(nlohmann::ordered_json& j, const Snapshot& v);

// "company" stays, anything else is "local".
std::string normalizeSource(std::string_view s);

struct FrontmatterSplit {
  std::string frontmatter;
  std::string body;
  bool present = false;
  size_t bodyOffset = 0;  // where the body (before trimming) starts in the text
};
// Separates a leading "---" block; "empty playbook frontmatter" when it closes at once.
base::Result<FrontmatterSplit> splitPlaybookFrontmatter(std::string_view text);
// The text without its front matter (the whole text when there is none or it is malformed).
std::string stripPlaybookFrontmatter(std::string_view text);

// A section of a playbook body: from the line that is exactly its heading ("## 步骤") up to the
// next line that is exactly one of the playbook's own headings. Headings that merely begin with a
// section's name ("## 步骤1：收集数据") are part of the text, so steps with "## " headings of
// their own stay whole.
std::string playbookSection(std::string_view body, std::string_view name);

// Where a section's text lies in text, searched from `from` on: after its heading line, up to the
// next own heading line (or the end). None when the heading is missing.
struct SectionSpan {
  size_t begin = 0;
  size_t end = 0;
  bool followed = false;  // another own heading comes after it
};
std::optional<SectionSpan> findPlaybookSection(std::string_view text, size_t from,
                                               std::string_view name);

// The text with a dated success line put first in its recent-success section (five lines at
// most; the placeholder dropped). Everything outside that section stays byte for byte; a file
// without the section gets it at its end.
std::string withSuccessLine(std::string_view text, std::string_view line);

// The playbook file's name without ".md": the slug, cut at a character boundary so that, with a
// number added to tell apart two names of one slug (".2"), it stays within a file name's 255
// bytes.
std::string playbookFileStem(std::string_view name);

base::Result<Playbook> parsePlaybook(const std::string& path, std::string_view text);

struct PlaybookFields {
  std::string id;
  int64_t version = 1;
  std::string source;
  std::optional<bool> enabled;
  std::string externalRef;
  std::string name;
  std::string criteria;
  std::string steps;
  std::string pointers;
  std::string successes;
};
// The canonical file text.
std::string formatPlaybook(const PlaybookFields& f);

// Whether criteria, steps or pointers differ from the stored playbook (always true for none).
bool playbookContentChanged(const Playbook* stored, std::string_view criteria,
                            std::string_view steps, std::string_view pointers);

struct PlaybookMeta {
  std::string id;
  int64_t version = 1;
  std::string source = "local";
  bool enabled = true;
  std::string externalRef;
};
PlaybookMeta metaFromPlaybook(const Playbook* p);

// One line of at most 120 characters (plus "…") from a turn's final answer, or empty.
std::string SummarizeOutcome(std::string_view text);

// By id, then name, then slug; the first hit in list order. The name comes before the slug
// because two names can share one ("C build", "C++ build").
std::optional<Playbook> findPlaybookByRef(const std::vector<Playbook>& list, std::string_view ref);

// By folded name.
void sortPlaybooks(std::vector<Playbook>& list);

}  // namespace memory
