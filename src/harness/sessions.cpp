// The front end's session operations: they bind the session that the next prompt continues, and
// nothing about sessions changes while a turn runs.
#include "base/text.h"
#include "harness/harness.h"

namespace harness {

base::Result<types::SessionInfo> Harness::CreateSession(const std::string& title) {
  std::lock_guard lk(mu_);
  if (phase_ != types::kPhaseIdle) return newBusyError();
  if (!store_) return NewError(kCodeSession, "create session failed", base::Error(kStoreMissing));
  auto created = store_->CreateSession(title);
  if (!created.ok()) return NewError(kCodeSession, "create session failed", created.error());
  sessionID_ = created->ID;
  parentEntryID_.clear();
  return *created;
}

base::Status Harness::NewSession() {
  std::lock_guard lk(mu_);
  if (phase_ != types::kPhaseIdle) return newBusyError();
  // The recovery notice stays: it is about what happened, not about the binding.
  sessionID_.clear();
  parentEntryID_.clear();
  return std::nullopt;
}

base::Result<std::vector<types::Message>> Harness::LoadSession(const std::string& sessionID) {
  // Deciding to seal and sealing happen under writeMu_: a prompt that starts meanwhile stores its
  // message only after the seal, on the sealed chain.
  std::unique_lock w(writeMu_);
  std::string phase, bound;
  {
    std::lock_guard lk(mu_);
    phase = phase_;
    bound = sessionID_;
  }
  if (!store_) return base::Error(kStoreMissing);
  if (phase != types::kPhaseIdle) {
    w.unlock();
    // The running turn's own session may be looked at, as stored; sealing it now would answer
    // the calls that are running.
    if (sessionID != bound) return newBusyError();
    return store_->GetMessages(sessionID);
  }
  TRY(auto msgs, loadSealedWriting(sessionID));
  std::lock_guard lk(mu_);
  if (phase_ == types::kPhaseIdle) {
    sessionID_ = sessionID;
    parentEntryID_ = msgs.empty() ? "" : msgs.back().ID;
  } else if (sessionID_ != sessionID) {
    return newBusyError();
  }
  return msgs;
}

ActiveSessionState Harness::ActiveSession() {
  ActiveSessionState out;
  std::unique_lock w(writeMu_);
  {
    std::lock_guard lk(mu_);
    out.SessionID = sessionID_;
    out.Phase = phase_;
    out.RecoveryNotice = recoveryNotice_;
    out.PendingApproval = pendingApproval_;
  }
  if (out.SessionID.empty()) return out;
  if (!store_) {
    out.Err = base::Error(kStoreMissing);
    return out;
  }
  if (out.Phase != types::kPhaseIdle) {
    w.unlock();
    auto msgs = store_->GetMessages(out.SessionID);
    if (msgs.ok()) {
      out.Messages = std::move(*msgs);
    } else {
      out.Err = msgs.error();
    }
    return out;
  }
  auto msgs = loadSealedWriting(out.SessionID);
  if (!msgs.ok()) {
    out.Err = msgs.error();
    return out;
  }
  out.Messages = std::move(*msgs);
  if (!out.Messages.empty()) {
    std::lock_guard lk(mu_);
    // Only while nothing has moved on: a turn started meanwhile owns the parent, and an older one
    // written over it would make that turn's next append fail.
    if (phase_ == types::kPhaseIdle && sessionID_ == out.SessionID) {
      parentEntryID_ = out.Messages.back().ID;
    }
  }
  return out;
}

base::Result<std::vector<types::SessionInfo>> Harness::ListSessions() {
  if (!store_) return base::Error(kStoreMissing);
  return store_->ListSessions();
}

base::Status Harness::DeleteSession(const std::string& sessionID) {
  std::lock_guard lk(mu_);
  if (phase_ != types::kPhaseIdle) return newBusyError();
  if (!store_) return base::Error(kStoreMissing);
  TRY_VOID(store_->Delete(sessionID));
  // The store trims the ID it is given; so does the comparison with the binding.
  if (base::TrimSpace(sessionID) == sessionID_) {
    sessionID_.clear();
    parentEntryID_.clear();
    recoveryNotice_.clear();
  }
  return std::nullopt;
}

base::Status Harness::RenameSession(const std::string& sessionID, const std::string& title) {
  std::lock_guard lk(mu_);
  if (phase_ != types::kPhaseIdle) return newBusyError();
  if (!store_) return base::Error(kStoreMissing);
  return store_->SetTitle(sessionID, title);
}

base::Status Harness::ClearSessions() {
  std::lock_guard lk(mu_);
  if (phase_ != types::kPhaseIdle) return newBusyError();
  if (!store_) return base::Error(kStoreMissing);
  TRY_VOID(store_->ClearAll());
  sessionID_.clear();
  parentEntryID_.clear();
  recoveryNotice_.clear();
  return std::nullopt;
}

void Harness::ClearRecoveryNotice() {
  std::lock_guard lk(mu_);
  recoveryNotice_.clear();
}

}  // namespace harness
