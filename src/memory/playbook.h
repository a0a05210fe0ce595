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
};
// Separates a leading "---" block; "empty playbook frontmatter" when it closes at once.
base::Result<FrontmatterSplit> splitPlaybookFrontmatter(std::string_view text);
// The text without its front matter (the whole text when there is none or it is malformed).
std::string stripPlaybookFrontmatter(std::string_view text);

// A section of a playbook body. Unlike sectionBody, it runs up to the next of the playbook's own
// headings only, so steps that use "## " headings of their own stay whole.
std::string playbookSection(std::string_view body, std::string_view name);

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

// By id, then slug, then name; the first hit in list order.
std::optional<Playbook> findPlaybookByRef(const std::vector<Playbook>& list, std::string_view ref);

// By folded name.
void sortPlaybooks(std::vector<Playbook>& list);

}  // namespace memory
