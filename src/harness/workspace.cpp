/*
 * Changes the harness's workspace only while phase_ is idle: under mu_, the trimmed path is made
 * absolute and set as the execution environment's work directory, then the skills root is
 * reapplied and the tool registry rebuilt for it.
 */
#include "base/text.h"
#include "harness/harness.h"
#include "skills/store.h"
#include "wsguard/lexical_path.h"

namespace harness {

base::Status Harness::SetWorkspace(std::string_view path) {
  std::lock_guard lk(mu_);
  if (phase_ != types::kPhaseIdle) return newBusyError();
  std::string trimmed = base::TrimSpace(path);
  if (trimmed.empty()) return base::Error("workspace path required");
  auto abs = wsguard::Abs(trimmed);
  if (!abs.ok()) return base::Wrap("resolve workspace", abs.error());
  if (!execEnv_) return base::Error("execution env not initialized");
  if (auto err = execEnv_->SetWorkDir(*abs)) return err;
  // Paths under "skills/" keep reaching the skills folder from the new workspace.
  if (skills_) execEnv_->SetSkillsRoot(skills_->Root());
  tools_ = buildRegistryLocked();
  return std::nullopt;
}

}  // namespace harness
