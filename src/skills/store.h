// The skill store: seed skills under skills/public, user-installed ones under skills/custom, and
// the set of disabled names in skills/state.json. Every listing reads the folders again, so a
// skill copied in by hand shows up at once; only the disabled set is kept in memory.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "skills/skill.h"

namespace skills {

// A package install copies at most this much; a skill is instructions and a few helper files,
// and a folder far larger than that is almost certainly the wrong folder.
inline constexpr size_t kMaxPackageFiles = 10000;
inline constexpr int64_t kMaxPackageBytes = int64_t{64} << 20;

struct ActiveSkill {
  std::string Block;
  skills::Skill Skill;
};

class Store {
 public:
  // Creates skills/public and skills/custom under dataDir, writes missing seed files, loads the
  // state file.
  static base::Result<std::shared_ptr<Store>> Open(const std::string& dataDir);

  const std::string& Root() const { return root_; }

  // Every readable skill, sorted by lower-cased name (public before custom on equal names).
  base::Result<std::vector<Skill>> List();
  base::Result<std::vector<Info>> Infos();
  base::Result<Skill> Get(std::string_view name);
  base::Status SetEnabled(std::string_view name, bool enabled);

  // A SKILL.md file, a skill folder, or a folder of skill folders.
  base::Result<std::vector<Info>> InstallFromPath(std::string_view path, InstallOptions opts);
  base::Result<Info> InstallFromContent(std::string_view content, std::string_view fallbackName,
                                        InstallOptions opts);
  base::Status DeleteCustom(std::string_view name);
  base::Status ClearCustom();

  // The catalogue of enabled skills for the system prompt; empty when none is enabled.
  base::Result<std::string> PromptBlock();
  // The block of a skill activated with "/name", and the skill (for its allowed tools).
  base::Result<ActiveSkill> ActiveSkillBlock(std::string_view name);

 private:
  explicit Store(std::string root) : root_(std::move(root)) {}

  base::Result<std::vector<Skill>> listLocked();
  base::Result<Skill> getLocked(std::string_view name);
  base::Status loadStateLocked();
  base::Status saveStateLocked();
  base::Result<Info> installFromDirLocked(const std::string& source, InstallOptions opts);
  base::Result<Info> installFromContentLocked(std::string_view content,
                                              std::string_view fallbackName, InstallOptions opts);
  base::Result<Info> readInstalledLocked(const std::string& id);

  std::mutex mu_;
  std::string root_;                // absolute path of the skills folder
  std::set<std::string> disabled_;  // GUARDED_BY(mu_): lower-cased, trimmed names
};

}  // namespace skills
