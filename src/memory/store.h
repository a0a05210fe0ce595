// The memory store: one user-notes file and a folder of playbooks under the memory folder. It
// caches nothing: every operation reads the files again, so hand edits count at once.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "memory/playbook.h"

namespace platform {
class Dir;
}

namespace memory {

// What the prompt carries about memory this turn, and the playbook that turn follows.
struct MemoryBlock {
  std::string Text;  // empty when there is nothing to say
  std::optional<Playbook> Active;
};

class Store {
 public:
  // Creates root and root/playbooks, and the user file when it is missing.
  static base::Result<std::shared_ptr<Store>> Open(const std::string& root);

  const std::string& Root() const { return root_; }

  // User notes.
  base::Status WriteUser(std::string_view text);
  base::Status AppendPreference(std::string_view text);

  // Playbooks.
  base::Result<Playbook> GetPlaybook(std::string_view ref);
  base::Result<Playbook> ResolvePlaybook(std::string_view ref) { return GetPlaybook(ref); }
  base::Result<Playbook> UpsertPlaybookWrite(const PlaybookWrite& w);
  base::Result<Playbook> UpsertPlaybook(std::string_view name, std::string_view criteria,
                                        std::string_view steps, std::string_view pointers);
  // Prepends a dated line built from the turn's final answer; nothing happens for an empty one.
  base::Status RecordSuccess(std::string_view ref, std::string_view outcome);

  // Whole-store operations.
  base::Result<memory::Snapshot> Snapshot();
  base::Result<std::string> Search(std::string_view query);
  base::Result<std::string> Delete(std::string_view target);
  base::Status ClearAll();

  // Matching and the prompt block.
  base::Result<Playbook> MatchPlaybookForced(std::string_view ref);
  base::Result<MemoryBlock> PromptBlock(std::string_view prompt, std::string_view forced);

 private:
  explicit Store(std::string root) : root_(std::move(root)) {}

  base::Result<platform::Dir> openRootLocked() const;
  base::Result<std::string> readUserLocked(const platform::Dir& dir) const;
  base::Result<std::vector<Playbook>> listPlaybooksLocked(const platform::Dir& dir) const;
  base::Result<Playbook> getPlaybookLocked(const platform::Dir& dir, std::string_view ref) const;
  // The file (name in the playbooks folder) that the playbook called name is written to, and
  // the playbook stored there when it already exists.
  base::Result<std::optional<Playbook>> playbookFileForLocked(const platform::Dir& dir,
                                                              const std::string& name,
                                                              std::string& file) const;
  base::Result<std::string> deletePlaybookLocked(const Playbook& p);
  std::string playbookPath(std::string_view fileName) const;

  std::mutex mu_;     // serialises every operation that reads or writes the files
  std::string root_;  // absolute path of the memory folder
};

}  // namespace memory
