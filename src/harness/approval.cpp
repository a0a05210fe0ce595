// Asking the user before a tool call that is hard to undo, and taking the answer.
#include "harness/harness.h"

namespace harness {

bool toolDecision::Offer(bool run) {
  std::lock_guard lk(core_->mu);
  if (value_ || closed_) return false;
  value_ = run;
  core_->cv.notify_all();
  return true;
}

base::Result<bool> toolDecision::Take(const base::Context& ctx) {
  std::unique_lock lk(core_->mu);
  auto err = base::detail::WaitFor(ctx, core_, lk, [&] { return value_.has_value(); });
  // Closed either way: a late answer is refused as already resolved, never silently dropped.
  closed_ = true;
  if (err) return *err;
  return *value_;
}

base::Status Harness::awaitToolApproval(const base::Context& ctx, const std::string& toolCallID,
                                        const std::string& name, const std::string& args) {
  if (!NeedsApproval(name)) return std::nullopt;
  // After an abort nothing more is asked: the call ends with the token's error.
  if (auto err = ctx.Err()) return err;

  std::shared_ptr<toolDecision> decision;
  {
    std::lock_guard lk(mu_);
    if (autoApprove_) return std::nullopt;
    if (toolDecision_) return base::Error(kApprovalAlreadyPending);
    decision = std::make_shared<toolDecision>();
    toolDecision_ = decision;
    pendingToolID_ = toolCallID;
    pendingApproval_ = types::ToolApprovalPayload{toolCallID, name, args};
  }

  publish("tool_approval", "", types::ToolApprovalPayload{toolCallID, name, args});

  // The token and an answer may arrive together; the token wins, so an aborted turn never runs
  // the call.
  base::Result<bool> answer = decision->Take(ctx);
  {
    std::lock_guard lk(mu_);
    if (toolDecision_ == decision) {
      toolDecision_.reset();
      pendingToolID_.clear();
      pendingApproval_.reset();
    }
  }
  if (!answer.ok()) return answer.error();
  if (!*answer) return base::Error("user denied " + name);
  return std::nullopt;
}

base::Status Harness::ResolveToolApproval(const std::string& toolCallID, bool approve) {
  std::shared_ptr<toolDecision> decision;
  std::string pendingID;
  {
    std::lock_guard lk(mu_);
    decision = toolDecision_;
    pendingID = pendingToolID_;
  }
  if (!decision) return NewError(kCodeTool, "no pending tool approval");
  if (!toolCallID.empty() && !pendingID.empty() && toolCallID != pendingID) {
    return NewError(kCodeTool, "tool approval id mismatch");
  }
  if (!decision->Offer(approve)) return NewError(kCodeTool, "tool approval already resolved");
  // Answered: a page that loads before the waiting call takes the answer asks nothing any more.
  std::lock_guard lk(mu_);
  if (toolDecision_ == decision) pendingApproval_.reset();
  return std::nullopt;
}

void Harness::rejectPendingToolLocked() {
  // A full slot (an answer not yet taken) is left as it is; the token decides anyway.
  if (toolDecision_ && toolDecision_->Offer(false)) pendingApproval_.reset();
}

void Harness::SetAutoApproveTools(bool on) {
  std::lock_guard lk(mu_);
  autoApprove_ = on;
  cfg_.Agent.AutoApproveTools = on;
  if (on && toolDecision_ && toolDecision_->Offer(true)) pendingApproval_.reset();
}

bool Harness::AutoApproveTools() {
  std::lock_guard lk(mu_);
  return autoApprove_;
}

}  // namespace harness
