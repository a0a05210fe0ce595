// Turns cut off by a crash: every tool call gets a result again (the reading ones by running them
// once more, the others with a note to check first), and the newest such turn continues.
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
  auto payload = resolveInterruptedSession(sessionID);
  if (!payload.ok()) {
    // Not again at the next start: a session that cannot be repaired would fail every time.
    (void)store_->SetOpenTurn(sessionID, false);
    return payload.error();
  }
  publish("recovering", sessionID, *payload);

  Deferred after;
  {
    std::lock_guard lk(mu_);
    recoveryNotice_ = payload->Message;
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

base::Result<types::RecoveringPayload> Harness::ResolveInterruptedSession(
    const std::string& sessionID) {
  return resolveInterruptedSession(sessionID);
}

base::Result<types::RecoveringPayload> Harness::resolveInterruptedSession(
    const std::string& sessionID) {
  std::shared_ptr<tools::Registry> registry;
  {
    std::lock_guard lk(mu_);
    if (phase_ != types::kPhaseIdle) return newBusyError();
    sessionID_ = sessionID;
    parentEntryID_.clear();
    registry = tools_;
  }
  if (!store_) return base::Error(kStoreMissing);
  auto loaded = store_->GetMessages(sessionID);
  if (!loaded.ok()) {
    // A session that cannot be read is not left bound: the next prompt would only fail on it.
    std::lock_guard lk(mu_);
    if (phase_ == types::kPhaseIdle && sessionID_ == sessionID) {
      sessionID_.clear();
      parentEntryID_.clear();
    }
    return loaded.error();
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

  types::RecoveringPayload payload;
  payload.SessionID = sessionID;
  for (const auto& call : unpaired) {
    types::Message result;
    if (rerunOnRecovery(call.Name) && registry) {
      // Nothing cancels a re-run: it happens once, at start-up, before anything else runs.
      auto out = registry->Execute(base::Context::Background(), call.Name, call.Arguments);
      std::string errText = out.ok() ? "" : out.error().Message();
      result.ID = base::NewUUID();
      result.Role = types::kRoleTool;
      result.Content = out.ok() ? *out : errText;
      result.ToolCallID = call.ID;
      result.CreatedAt = base::Now();
      payload.Retried.push_back(call.Name);
      publish("tool_call_end", sessionID,
              types::ToolCallEndPayload{call.ID, call.Name, result.Content, errText});
    } else {
      result = session::InterruptedToolResult(call.Name, call.ID);
      payload.Parked.push_back(call.Name);
    }
    auto entry = store_->AppendMessage(sessionID, parent, result);
    if (!entry.ok()) return entry.error();
    publish("message_end", sessionID, types::MessageEndPayload{result});
    parent = *entry;
    // Kept in step after every append, so that a failure further on leaves the binding's parent
    // on the session's real newest entry.
    setParentEntryID(parent);
  }
  payload.Message = recoveringTip(payload);
  return payload;
}

base::Status Harness::runContinue(const base::Context& ctx) {
  if (auto err = ctx.Err()) return err;
  const std::string sessionID = sessionPointer().first;
  if (sessionID.empty()) return base::Error(kNoSessionToContinue);
  // Marked again, so that a crash during the continuation is recovered at the next start too.
  TRY_VOID(store_->SetOpenTurn(sessionID, true));
  return runAgentTurn(ctx, "", "");
}

}  // namespace harness
