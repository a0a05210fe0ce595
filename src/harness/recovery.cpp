// Turns cut off by a crash: every tool call gets a result again (the reading ones by running them
// once more, the others with a note to check first), and the newest such turn continues.
#include <filesystem>
#include <set>

#include "base/ids.h"
#include "base/text.h"
#include "base/timeutil.h"
#include "harness/harness.h"

namespace harness {

namespace {

// Calls that only read are safe to run twice.
bool rerunOnRecovery(const std::string& toolName) {
  return toolName == "read" || toolName == "grep" || toolName == "recall";
}

std::vector<std::string> distinctInOrder(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& n : names) {
    if (seen.insert(n).second) out.push_back(n);
  }
  return out;
}

}  // namespace

std::string recoveringTip(const types::RecoveringPayload& p) {
  std::string tip = "检测到未完成任务，正在自动恢复";
  if (!p.Retried.empty()) tip += "；已静默重试：" + base::Join(distinctInOrder(p.Retried), "、");
  if (!p.Parked.empty()) {
    tip += "；写操作/命令已挂起待核对：" + base::Join(distinctInOrder(p.Parked), "、");
  }
  return tip + "。";
}

base::Status Harness::RecoverInterrupted() {
  if (!store_) return base::Error(kStoreMissing);
  TRY(auto open, store_->ListOpenTurnSessions());
  if (open.empty()) return std::nullopt;

  // Older interrupted sessions are only closed: sealed with "interrupted" results, nothing re-run,
  // no notice. Their failures change nothing for the newest one.
  for (size_t i = 1; i < open.size(); i++) {
    (void)getMessagesSealed(open[i].ID);
    (void)store_->SetOpenTurn(open[i].ID, false);
  }

  const std::string sessionID = open.front().ID;
  auto repaired = resolveInterruptedSession(sessionID);
  if (repaired.Err) {
    // Not again at the next start: a session that cannot be repaired would fail every time.
    (void)store_->SetOpenTurn(sessionID, false);
    return repaired.Err;
  }
  publish("recovering", sessionID, repaired.Payload);

  Deferred after;
  {
    std::lock_guard lk(mu_);
    recoveryNotice_ = repaired.Payload.Message;
    if (phase_ == types::kPhaseIdle) {
      sessionID_ = sessionID;
      // A root of its own: the continuation belongs to no prompt's caller.
      startTurnLocked(
          base::Context::Background(),
          [this](const base::Context& ctx) { return runContinue(ctx); }, nullptr, after);
    }
  }
  for (auto& f : after) f();
  return std::nullopt;
}

RecoveryOutcome Harness::ResolveInterruptedSession(const std::string& sessionID) {
  return resolveInterruptedSession(sessionID);
}

// The registry that re-runs a cut-off turn's reading calls: the one of the folder the turn worked
// in. Absent when that folder is gone; its calls are then parked like any other, since running
// them elsewhere would answer about files the model never looked at.
std::shared_ptr<tools::Registry> Harness::rerunRegistry(
    const std::string& turnWorkspace, const std::shared_ptr<tools::Registry>& current) {
  if (!execEnv_ || turnWorkspace.empty() || turnWorkspace == execEnv_->WorkDir()) return current;
  std::error_code ec;
  if (!std::filesystem::is_directory(turnWorkspace, ec)) return nullptr;
  auto env = env::ExecutionEnv::New(turnWorkspace);
  if (!env.ok()) return nullptr;
  (*env)->SetOS(execEnv_->OS());
  (*env)->SetGlobalAccess(execEnv_->GlobalAccess());
  (*env)->SetSkillsRoot(execEnv_->SkillsDir());
  return buildRegistryFor(*env);
}

RecoveryOutcome Harness::resolveInterruptedSession(const std::string& sessionID) {
  // The events go out once writeMu_ is released, in the order they happened.
  std::vector<std::pair<std::string, types::EventPayload>> shown;
  RecoveryOutcome out;
  {
    std::lock_guard w(writeMu_);
    out = repairWriting(sessionID, shown);
  }
  for (auto& [type, payload] : shown) publish(type, sessionID, std::move(payload));
  return out;
}

RecoveryOutcome Harness::repairWriting(
    const std::string& sessionID, std::vector<std::pair<std::string, types::EventPayload>>& shown) {
  RecoveryOutcome out;
  types::RecoveringPayload& payload = out.Payload;
  payload.SessionID = sessionID;
  // Whatever was done when a step fails is handed back with the failure, notice included.
  auto failed = [&](base::Error err) {
    payload.Message = recoveringTip(payload);
    out.Err = std::move(err);
    return out;
  };

  std::shared_ptr<tools::Registry> registry;
  {
    std::lock_guard lk(mu_);
    if (phase_ != types::kPhaseIdle) return failed(newBusyError());
    sessionID_ = sessionID;
    parentEntryID_.clear();
    registry = tools_;
  }
  if (!store_) return failed(base::Error(kStoreMissing));
  auto loaded = store_->GetMessages(sessionID);
  if (!loaded.ok()) {
    // A session that cannot be read is not left bound: the next prompt would only fail on it.
    std::lock_guard lk(mu_);
    if (phase_ == types::kPhaseIdle && sessionID_ == sessionID) {
      sessionID_.clear();
      parentEntryID_.clear();
    }
    return failed(loaded.error());
  }
  std::vector<types::Message> msgs = std::move(*loaded);
  std::string parent = msgs.empty() ? "" : msgs.back().ID;
  setParentEntryID(parent);

  std::set<std::string> answered;
  for (const auto& m : msgs) {
    if (m.Role == types::kRoleTool && !m.ToolCallID.empty()) answered.insert(m.ToolCallID);
  }
  std::vector<types::ToolCall> unpaired;
  for (const auto& m : msgs) {
    if (m.Role != types::kRoleAssistant) continue;
    for (const auto& call : m.ToolCalls) {
      if (call.ID.empty() || !answered.insert(call.ID).second) continue;
      unpaired.push_back(call);
    }
  }

  std::shared_ptr<tools::Registry> workspaceRegistry;
  if (!unpaired.empty()) {
    // Unknown for a turn marked before the folder was recorded: the current one, as before.
    auto turnWorkspace = store_->OpenTurnWorkspace(sessionID);
    workspaceRegistry = rerunRegistry(turnWorkspace.ok() ? *turnWorkspace : "", registry);
  }

  for (const auto& call : unpaired) {
    types::Message result;
    // The memory does not depend on the folder; the workspace tools do.
    const auto& runner = call.Name == "recall" ? registry : workspaceRegistry;
    if (rerunOnRecovery(call.Name) && runner) {
      // Nothing cancels a re-run: it happens once, at start-up, before anything else runs.
      auto ran = runner->Execute(base::Context::Background(), call.Name, call.Arguments);
      std::string errText = ran.ok() ? "" : ran.error().Message();
      result.ID = base::NewUUID();
      result.Role = types::kRoleTool;
      result.Content = ran.ok() ? *ran : errText;
      result.ToolCallID = call.ID;
      result.CreatedAt = base::Now();
      payload.Retried.push_back(call.Name);
      shown.emplace_back("tool_call_end",
                         types::ToolCallEndPayload{call.ID, call.Name, result.Content, errText});
    } else {
      result = session::InterruptedToolResult(call.Name, call.ID);
      payload.Parked.push_back(call.Name);
    }
    auto entry = store_->AppendMessage(sessionID, parent, result);
    if (!entry.ok()) return failed(entry.error());
    shown.emplace_back("message_end", types::MessageEndPayload{result});
    parent = *entry;
    // Kept in step after every append, so that a failure further on leaves the binding's parent
    // on the session's real newest entry.
    setParentEntryID(parent);
  }
  payload.Message = recoveringTip(payload);
  return out;
}

base::Status Harness::runContinue(const base::Context& ctx) {
  if (auto err = ctx.Err()) return err;
  const std::string sessionID = sessionPointer().first;
  if (sessionID.empty()) return base::Error(kNoSessionToContinue);
  // Marked again, so that a crash during the continuation is recovered at the next start too.
  TRY_VOID(store_->SetOpenTurn(sessionID, true, WorkDir()));
  return runAgentTurn(ctx, "", "");
}

}  // namespace harness
