// A skill: a folder holding SKILL.md (YAML front matter with a name, a description and optional
// allowed tools, then Markdown instructions) and whatever files those instructions refer to.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace platform {
class Dir;
}

namespace skills {

inline constexpr std::string_view kCategoryPublic = "public";  // seed skills
inline constexpr std::string_view kCategoryCustom = "custom";  // installed by the user
inline constexpr std::string_view kSkillFile = "SKILL.md";

// SKILL.md is read whole into the prompt; a larger file is no instruction text.
inline constexpr size_t kMaxSkillFileBytes = size_t{1} << 20;

struct Skill {
  std::string Name;
  std::string Description;
  std::string Category;
  std::vector<std::string> AllowedTools;
  std::string RelPath;   // "custom/<folder>"
  std::string ReadPath;  // "skills/custom/<folder>/SKILL.md"
  std::string SkillDir;  // absolute; not serialised
  std::string SkillFile;
  bool Enabled = true;
};

// What the front end and the install tool receive.
struct Info {
  std::string Name;
  std::string Description;
  std::string Category;
  std::string RelPath;
  std::string ReadPath;
  bool Enabled = true;
};

struct InstallOptions {
  bool Force = false;  // replace an installed skill of the same id
};

Info InfoOf(const Skill& s);
void to_json(nlohmann::ordered_json& j, const Skill& v);
void to_json(nlohmann::ordered_json& j, const Info& v);

// Lower-cased (Unicode) and trimmed: how skill names are compared everywhere.
std::string lowerName(std::string_view name);

// A folder name made of a-z, 0-9, ".", "_" and "-", at most 80 bytes; empty when none can be
// made safely (empty, ".", ".." or containing "..").
std::string SafeSkillID(std::string_view name);

struct SkillSplit {
  std::string frontmatter;
  std::string body;  // untrimmed
};
// "missing YAML frontmatter", "empty YAML frontmatter" or "unclosed YAML frontmatter".
base::Result<SkillSplit> splitFrontmatter(std::string_view text);

struct SkillMeta {
  std::string name;
  std::string description;
  std::vector<std::string> allowedTools;
};
// Front matter checked: "parse frontmatter: %w", "skill requires non-empty name and
// description", and the allowed-tools messages.
base::Result<SkillMeta> parseSkillBytes(std::string_view text);

// Reads and parses a SKILL.md ("read skill: %w"); Enabled is true, the caller applies its state.
base::Result<Skill> parseSkillFile(const std::string& path, std::string_view category,
                                   std::string_view relPath, std::string_view readPath);
// The same for the file at rel beneath dir; path is how it is recorded in the skill.
base::Result<Skill> parseSkillFileIn(const platform::Dir& dir, std::string_view rel,
                                     const std::string& path, std::string_view category,
                                     std::string_view relPath, std::string_view readPath);

// The trimmed instruction text ("read skill body: %w", or the split error).
base::Result<std::string> ReadBody(const std::string& path);

// The regular file at rel beneath dir, at most kMaxSkillFileBytes.
base::Result<std::string> readSkillText(const platform::Dir& dir, std::string_view rel);

}  // namespace skills
