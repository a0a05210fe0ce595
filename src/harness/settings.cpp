// Live settings: the model and its credentials, thinking, tool reach, the workspace, computer use
// and the whole configuration at once, applied between turns. Every fallible step runs before
// anything is changed, so a refused change leaves the harness exactly as it was.
#include <filesystem>

#include "base/text.h"
#include "config/theme.h"
#include "harness/harness.h"
#include "memory/store.h"
#include "platform/computer_use_support.h"
#include "skills/store.h"
#include "toviai/catalog.h"
#include "toviai/providers.h"

namespace harness {

namespace {

struct resolvedLLM {
  std::shared_ptr<toviai::Client> client;
  toviai::Model model;
};

// The client and model of a configuration: every provider's saved key and base URL, and the
// active provider's model at the base URL that its settings and the catalogue give it.
base::Result<resolvedLLM> resolveLLM(const config::Config& cfg) {
  config::ModelSettings ms = config::ActiveModelSettings(cfg);
  // Resolving never fails for a model name, but a provider nothing can reach would only fail at
  // the next request; refuse it while the user is still on the settings page.
  if (!toviai::FindProviderRow(ms.Provider)) {
    return base::Wrap("resolve model", base::Error("unknown provider " + base::Quote(ms.Provider)));
  }
  resolvedLLM out;
  out.client = toviai::ClientFromLLM(ms.Profiles);
  out.model = out.client->ResolveModel(ms.Provider, ms.Model, ms.BaseURL);
  if (!toviai::FindProviderRow(out.model.Provider)) {
    return base::Wrap("resolve model",
                      base::Error("unknown provider " + base::Quote(out.model.Provider)));
  }
  return out;
}

// What a replaced configuration looks like once it is made fit to run here.
config::Config normalizeReplacement(config::Config cfg, const std::string& dataDir) {
  cfg.DataDir = dataDir;
  cfg.Appearance.Normalize();
  cfg.System.OS = config::NormalizeOS(cfg.System.OS);
  if (cfg.Agent.MaxTurns <= 0) cfg.Agent.MaxTurns = config::kDefaultMaxTurns;
  config::SyncLLMProfiles(cfg.LLM);
  return cfg;
}

}  // namespace

void Harness::rebuildToolsLocked() { tools_ = buildRegistryLocked(); }

base::Status Harness::SetModel(toviai::Model model) {
  std::lock_guard lk(mu_);
  if (phase_ != types::kPhaseIdle) return newBusyError();
  model_ = std::move(model);
  return std::nullopt;
}

base::Status Harness::ApplyLLMConfig(const config::LLMConfig& llm) {
  std::lock_guard lk(mu_);
  if (phase_ != types::kPhaseIdle) return newBusyError();
  config::Config next = cfg_;
  next.LLM = llm;
  TRY(auto resolved, resolveLLM(next));
  cfg_.LLM = llm;
  models_ = std::move(resolved.client);
  model_ = std::move(resolved.model);
  return std::nullopt;
}

base::Status Harness::ReplaceUserConfig(config::Config cfg) {
  std::lock_guard lk(mu_);
  if (phase_ != types::kPhaseIdle) return newBusyError();
  cfg = normalizeReplacement(std::move(cfg), cfg_.DataDir);
  TRY(auto resolved, resolveLLM(cfg));
  if (!execEnv_) return base::Error(kExecEnvMissing);
  std::error_code ec;
  std::filesystem::path workspace = std::filesystem::absolute(cfg.Workspace(), ec);
  if (ec) {
    return base::Wrap("resolve workspace", base::Error(ec.message() + ": " + cfg.Workspace()));
  }
  // The last fallible step: on failure the environment keeps its folder.
  if (auto err = execEnv_->SetWorkDir(workspace.string())) return base::Wrap("set workspace", *err);
  execEnv_->SetOS(cfg.System.OS);
  execEnv_->SetGlobalAccess(cfg.System.GlobalTools);
  if (skills_) execEnv_->SetSkillsRoot(skills_->Root());
  thinking_ = cfg.Agent.ThinkingLevel;
  autoApprove_ = cfg.Agent.AutoApproveTools;
  cfg_ = std::move(cfg);
  // After the configuration: its computer-use flag decides the tool set.
  rebuildToolsLocked();
  models_ = std::move(resolved.client);
  model_ = std::move(resolved.model);
  return std::nullopt;
}

base::Status Harness::SetThinkingLevel(const types::ThinkingLevel& level) {
  std::lock_guard lk(mu_);
  if (phase_ != types::kPhaseIdle) return newBusyError();
  thinking_ = level;
  cfg_.Agent.ThinkingLevel = level;
  return std::nullopt;
}

base::Status Harness::SetGlobalTools(bool on) {
  std::lock_guard lk(mu_);
  if (phase_ != types::kPhaseIdle) return newBusyError();
  cfg_.System.GlobalTools = on;
  // The tools read the environment's flag when they run and when they describe themselves, so
  // the registry stays as it is.
  if (execEnv_) execEnv_->SetGlobalAccess(on);
  return std::nullopt;
}

base::Status Harness::SetComputerUse(bool on) {
  std::lock_guard lk(mu_);
  if (phase_ != types::kPhaseIdle) return newBusyError();
  if (on) {
    if (auto why = platform::ComputerUseUnavailable()) return why;
  }
  cfg_.System.ComputerUse = on;
  rebuildToolsLocked();
  return std::nullopt;
}

bool Harness::ComputerUse() {
  std::lock_guard lk(mu_);
  // The flag alone is not enough: a session exists only where the platform offers the tools.
  return cfg_.System.ComputerUse && cu_ != nullptr;
}

config::Config Harness::UserConfig() {
  std::lock_guard lk(mu_);
  return cfg_;
}

types::ThinkingLevel Harness::ThinkingLevel() {
  std::lock_guard lk(mu_);
  return thinking_;
}

std::vector<std::string> Harness::ToolNames() {
  std::shared_ptr<tools::Registry> reg;
  {
    std::lock_guard lk(mu_);
    reg = tools_;
  }
  std::vector<std::string> out;
  if (!reg) return out;
  for (const auto& d : reg->Definitions()) out.push_back(d.Name);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Memory and skills. Changes are guarded like every other setting; they take effect when the next
// turn is composed, so the registry stays.

base::Result<std::string> Harness::SkillsRoot() {
  if (!skills_) return base::Error(kSkillsStoreMissing);
  return skills_->Root();
}

base::Result<std::vector<skills::Info>> Harness::ListSkills() {
  if (!skills_) return std::vector<skills::Info>{};
  return skills_->Infos();
}

base::Status Harness::SetSkillEnabled(std::string_view name, bool on) {
  std::lock_guard lk(mu_);
  if (phase_ != types::kPhaseIdle) return newBusyError();
  if (!skills_) return base::Error(kSkillsStoreMissing);
  return skills_->SetEnabled(name, on);
}

base::Result<std::vector<skills::Info>> Harness::InstallSkillFromPath(std::string_view path,
                                                                      bool force) {
  std::lock_guard lk(mu_);
  if (phase_ != types::kPhaseIdle) return newBusyError();
  if (!skills_) return base::Error(kSkillsStoreMissing);
  return skills_->InstallFromPath(path, skills::InstallOptions{force});
}

base::Status Harness::DeleteSkill(std::string_view name) {
  std::lock_guard lk(mu_);
  if (phase_ != types::kPhaseIdle) return newBusyError();
  if (!skills_) return base::Error(kSkillsStoreMissing);
  return skills_->DeleteCustom(name);
}

base::Status Harness::ClearCustomSkills() {
  std::lock_guard lk(mu_);
  if (phase_ != types::kPhaseIdle) return newBusyError();
  if (!skills_) return base::Error(kSkillsStoreMissing);
  return skills_->ClearCustom();
}

base::Result<memory::Snapshot> Harness::GetMemory() {
  if (!memory_) return base::Error(kMemoryStoreMissing);
  return memory_->Snapshot();
}

base::Status Harness::SaveUserMemory(std::string_view text) {
  std::lock_guard lk(mu_);
  if (phase_ != types::kPhaseIdle) return newBusyError();
  if (!memory_) return base::Error(kMemoryStoreMissing);
  return memory_->WriteUser(text);
}

base::Result<std::string> Harness::DeleteMemory(std::string_view name) {
  std::lock_guard lk(mu_);
  if (phase_ != types::kPhaseIdle) return newBusyError();
  if (!memory_) return base::Error(kMemoryStoreMissing);
  return memory_->Delete(name);
}

base::Status Harness::ClearMemory() {
  std::lock_guard lk(mu_);
  if (phase_ != types::kPhaseIdle) return newBusyError();
  if (!memory_) return base::Error(kMemoryStoreMissing);
  return memory_->ClearAll();
}

}  // namespace harness
