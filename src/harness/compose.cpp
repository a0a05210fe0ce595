#include "harness/compose.h"

#include "base/text.h"
#include "config/config.h"
#include "config/instructions.h"
#include "config/prompt.h"
#include "env/execution_env.h"
#include "harness/compaction.h"
#include "harness/error.h"
#include "harness/harness.h"
#include "memory/matching.h"
#include "memory/store.h"
#include "skills/prompt.h"
#include "skills/store.h"

namespace harness {

Activation parseActivation(const std::string& text) {
  Activation act;
  act.promptText = text;
  auto pb = memory::ParsePlaybookActivation(text);
  if (pb.Active) {
    act.playbookRef = pb.Ref;
    // A prompt that is only the activation keeps its whole text as the message.
    if (!pb.Rest.empty()) act.promptText = pb.Rest;
    return act;
  }
  auto skill = skills::ParseSlashActivation(text);
  if (skill.Active) {
    act.skillName = skill.Name;
    if (!skill.Rest.empty()) act.promptText = skill.Rest;
  }
  return act;
}

std::string joinPromptFragments(const std::vector<std::string>& fragments) {
  std::string out;
  for (const auto& f : fragments) {
    std::string t = base::TrimSpace(f);
    if (t.empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += t;
  }
  return out;
}

std::string latestUserText(const std::vector<types::Message>& msgs) {
  for (auto it = msgs.rbegin(); it != msgs.rend(); ++it) {
    if (it->Role == types::kRoleUser) return it->Content;
  }
  return "";
}

std::string latestAssistantText(const std::vector<types::Message>& msgs) {
  for (auto it = msgs.rbegin(); it != msgs.rend(); ++it) {
    if (it->Role == types::kRoleAssistant && !base::IsBlank(it->Content)) return it->Content;
  }
  return "";
}

base::Result<ComposedTurn> ComposeTurn(const TurnInput& in) {
  ComposedTurn out;
  out.Tools = in.Tools;

  std::string shellLabel;
  if (base::EqualFoldASCII(config::NormalizeOS(in.OS), "windows")) {
    shellLabel = env::WindowsShellLabel();
  }
  std::string runtime = config::RuntimeEnvironmentBlock(
      config::RuntimeEnvironment{in.OS, in.WorkDir, in.GlobalTools, shellLabel, in.MaxTurns});

  std::vector<std::string> skillFragments;
  if (in.Skills) {
    auto catalog = in.Skills->PromptBlock();
    if (!catalog.ok()) return NewError(kCodeSkills, "load skills catalog failed", catalog.error());
    skillFragments.push_back(*catalog);
    if (!in.SkillName.empty()) {
      auto active = in.Skills->ActiveSkillBlock(in.SkillName);
      if (!active.ok()) return NewError(kCodeSkills, "activate skill failed", active.error());
      skillFragments.push_back(active->Block);
      if (!active->Skill.AllowedTools.empty() && in.Tools) {
        auto narrowed = in.Tools->Subset(active->Skill.AllowedTools);
        if (narrowed.ok()) {
          out.Tools = *narrowed;
        } else {
          // A whitelist naming only unknown tools must not leave the skill with none.
          skillFragments.push_back(
              "## Skill tool whitelist\nSkill " + base::Quote(active->Skill.Name) +
              " allowed-tools could not be applied (" + narrowed.error().Message() +
              "); using the full tool set for this turn.");
        }
      }
    }
  }

  auto instructions = config::BuildWorkspaceInstructionsPromptFragment(in.DataDir, in.WorkDir);
  if (!instructions.ok()) {
    return NewError(kCodeWorkspace, "load workspace instructions failed", instructions.error());
  }

  std::string memoryBlock;
  if (in.Memory && (!in.UserText.empty() || !in.PlaybookRef.empty())) {
    auto block = in.Memory->PromptBlock(in.UserText, in.PlaybookRef);
    if (!block.ok()) return NewError(kCodeMemory, "load memory failed", block.error());
    memoryBlock = block->Text;
    if (block->Active) {
      out.MatchedPlaybook = block->Active->ID.empty() ? block->Active->Name : block->Active->ID;
    }
  }

  std::string compacted;
  if (!in.CompactedSummary.empty()) {
    compacted = "## Compacted history\n" + in.CompactedSummary +
                "\nTreat the rollup as background only; prefer the messages below for the current "
                "task.";
  }

  std::vector<std::string> fragments;
  fragments.push_back(config::ActiveModelPromptPrefix(in.ModelID));
  fragments.push_back(config::BuildSystemPrompt(
      config::PromptFeatures{in.Skills != nullptr, !base::TrimSpace(memoryBlock).empty()}));
  fragments.push_back(runtime);
  for (auto& f : skillFragments) fragments.push_back(std::move(f));
  fragments.push_back(*instructions);
  fragments.push_back(memoryBlock);
  fragments.push_back(compacted);
  out.SystemPrompt = joinPromptFragments(fragments);
  return out;
}

// ---------------------------------------------------------------------------------------------
// The harness's side: freezing a turn's inputs, and what a turn that followed a playbook leaves.

namespace {

// The system whose shell will run the model's commands, which is what the runtime block must
// describe whatever the setting says: a Windows setting (or any name NormalizeOS does not know)
// runs bash where no pwsh is installed, and a macOS setting on this Linux build runs Linux's bash.
std::string runtimeOS(const env::ExecutionEnv& e) {
  std::string os = config::NormalizeOS(e.OS());
#if !defined(__APPLE__)
  if (os == "macos") os = "linux";
#endif
  return os;
}

}  // namespace

base::Result<turnSnapshot> Harness::createTurnSnapshot(const std::string& skillName,
                                                       const std::string& playbookRef) {
  turnSnapshot snap;
  TurnInput in;
  std::shared_ptr<env::ExecutionEnv> execEnv;
  {
    std::lock_guard lk(mu_);
    snap.sessionID = sessionID_;
    snap.model = model_;
    snap.models = models_;
    snap.tools = tools_;
    snap.thinking = thinking_;
    snap.maxTurns = static_cast<int>(cfg_.Agent.MaxTurns);
    // The active provider's own key and base URL: llm.base_url holds the OpenAI address by
    // default, which must not send another provider's requests there.
    auto active = config::ActiveModelSettings(cfg_);
    snap.apiKey = active.APIKey;
    snap.baseURL = active.BaseURL;
    snap.temperature = cfg_.LLM.Temperature;
    in.OS = cfg_.System.OS;
    in.GlobalTools = cfg_.System.GlobalTools;
    in.DataDir = cfg_.DataDir;
    in.MaxTurns = cfg_.Agent.MaxTurns;
    execEnv = execEnv_;
  }

  auto loaded = getMessagesSealed(snap.sessionID);
  if (!loaded.ok()) return NewError(kCodeSession, "load messages failed", loaded.error());
  std::vector<types::Message> msgs = std::move(*loaded);
  if (!msgs.empty()) {
    setParentEntryID(msgs.back().ID);
    CompactionResult compacted = compactMessages(msgs, snap.model.ContextWindow);
    if (!compacted.Rollup.empty()) {
      auto kept = static_cast<int64_t>(compacted.Kept.size());
      publish("compacted", snap.sessionID,
              types::CompactedPayload{static_cast<int64_t>(msgs.size()) - kept, kept,
                                      truncateUTF8(compacted.Rollup, 40)});
      msgs = std::move(compacted.Kept);
      in.CompactedSummary = std::move(compacted.Rollup);
    }
  }
  if (execEnv) {
    in.OS = runtimeOS(*execEnv);
    in.WorkDir = execEnv->WorkDir();
    // The environment's own flag is the one the tools obey.
    in.GlobalTools = execEnv->GlobalAccess();
  }
  in.ModelID = snap.model.ID;
  in.UserText = latestUserText(msgs);
  in.SkillName = skillName;
  in.PlaybookRef = playbookRef;
  in.Tools = snap.tools;
  in.Memory = memory_;
  in.Skills = skills_;

  TRY(auto composed, ComposeTurn(in));
  snap.messages = std::move(msgs);
  snap.tools = std::move(composed.Tools);
  snap.systemPrompt = std::move(composed.SystemPrompt);
  snap.matchedPlaybook = std::move(composed.MatchedPlaybook);
  return snap;
}

void Harness::recordPlaybookSuccess(const std::string& playbookRef,
                                    const std::vector<types::Message>& messages) {
  const auto& mem = memory_;
  if (!mem || playbookRef.empty()) return;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->Role != types::kRoleAssistant) continue;
    // Only a turn that ended with a normal answer counts as a success.
    if (!it->StopReason.empty() && it->StopReason != "end_turn") return;
    break;
  }
  std::string text = latestAssistantText(messages);
  if (memory::SummarizeOutcome(text).empty()) return;
  // RecordSuccess summarises the text itself; a failed record costs the user nothing.
  (void)mem->RecordSuccess(playbookRef, text);
}

}  // namespace harness
