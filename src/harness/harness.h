// The harness: the one owner of the conversation's live state. It binds a session, queues prompts
// and runs them one turn at a time on a worker thread, composes each turn's inputs, asks the user
// before risky tool calls, and repairs and continues turns that a crash cut off.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "config/config.h"
#include "env/execution_env.h"
#include "harness/error.h"
#include "session/store.h"
#include "tools/registry.h"
#include "toviai/client.h"
#include "types/types.h"

namespace computeruse {
class Session;
}  // namespace computeruse
namespace memory {
class Store;
struct Snapshot;
}  // namespace memory
namespace skills {
class Store;
struct Info;
}  // namespace skills

namespace harness {

using EventHandler = std::function<void(const types::AgentEvent&)>;
using ErrorCallback = std::function<void(const base::Error&)>;

// Tools that act on the machine in ways that are hard to undo; they wait for the user's answer.
inline bool NeedsApproval(std::string_view toolName) {
  return toolName == "bash" || toolName == "act_ui";
}

// Fixed texts.
inline constexpr const char* kTitleImagesOnly = "图片";
inline constexpr const char* kApprovalAlreadyPending = "another tool approval is already pending";
inline constexpr const char* kNoSessionToContinue = "no session to continue";
inline constexpr const char* kStoreMissing = "session store not initialized";
inline constexpr const char* kSkillsStoreMissing = "skills store not initialized";
inline constexpr const char* kMemoryStoreMissing = "memory store not initialized";
inline constexpr const char* kExecEnvMissing = "execution env not initialized";

// Optional parts given at construction instead of the ones built from the settings.
struct Overrides {
  // The model client (tests and benchmarks put a scripted or loopback provider here).
  std::shared_ptr<toviai::Client> Client;
};

// The inputs of one turn, frozen when the turn starts.
struct turnSnapshot {
  std::vector<types::Message> messages;
  toviai::Model model;
  std::shared_ptr<toviai::Client> models;
  std::shared_ptr<tools::Registry> tools;
  std::string systemPrompt;
  types::ThinkingLevel thinking;
  int maxTurns = 0;
  std::string apiKey;
  std::string baseURL;
  double temperature = 0;
  std::string sessionID;
  std::string matchedPlaybook;
};

// The answer to one tool approval: room for one value, which the waiting call takes at most once.
// Offers never block, and an offer after the value was taken fails instead of vanishing.
class toolDecision {
 public:
  bool Offer(bool run);
  // The answer, or the token's error; the token wins when both are there.
  base::Result<bool> Take(const base::Context& ctx);

 private:
  std::shared_ptr<base::detail::WaitCore> core_ = std::make_shared<base::detail::WaitCore>();
  std::optional<bool> value_;  // GUARDED_BY(core_->mu)
  bool closed_ = false;        // GUARDED_BY(core_->mu)
};

// What ActiveSession reports.
struct ActiveSessionState {
  std::string SessionID;  // empty when none is bound
  std::string Phase;
  std::vector<types::Message> Messages;
  std::string RecoveryNotice;
  // The tool call that waits for the user's answer right now. Its "tool_approval" event may have
  // gone out before the page listening now existed (a continuation at start-up asks at once), so
  // every page that loads later learns of it here.
  std::optional<types::ToolApprovalPayload> PendingApproval;
  base::Status Err;  // a failed load; the other fields are still filled
};

// What repairing an interrupted session did, and the failure that stopped it, if one did: the
// calls answered before the failure stay answered, so the caller learns of them too.
struct RecoveryOutcome {
  types::RecoveringPayload Payload;
  base::Status Err;
};

class Harness : public std::enable_shared_from_this<Harness> {
 public:
  // workDir: the workspace, or empty for the one the settings name. The store must stay open
  // until the last turn has finished (AbortAndWait).
  static base::Result<std::shared_ptr<Harness>> New(std::shared_ptr<session::Store> store,
                                                    std::string_view workDir, EventHandler onEvent,
                                                    config::Config cfg, Overrides overrides = {});

  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;
  ~Harness();

  // Fails for images the active model is known not to see.
  base::Status CheckVision(const std::vector<types::ImageAttachment>& images);

  // --- Queue and turns ---
  // Queues a prompt; it starts at once when nothing runs or waits, otherwise it waits for the
  // user's approval. The turn's token derives from ctx, so ctx must live as long as the prompt
  // may run (not a per-call context). Failures of its turn go to onErr, on the worker thread.
  // Never fails.
  base::Status StartPrompt(const base::Context& ctx, std::string text,
                           std::vector<types::ImageAttachment> images, ErrorCallback onErr);
  base::Status ApprovePrompt(const std::string& id);
  base::Status RejectPrompt(const std::string& id);
  void ApproveAll();
  void ClearQueue();
  types::QueueStatus QueueStatus();
  std::string Phase();
  // Cancels the running turn, empties the queue and denies a pending approval; does not wait.
  void Abort();
  // Abort, then waits for the running turn to end or ctx to end (its error).
  base::Status AbortAndWait(const base::Context& ctx);
  // Waits until no turn runs and no approved prompt is about to start (prompts that wait for the
  // user's approval do not count), or ctx ends (its error).
  base::Status WaitIdle(const base::Context& ctx);

  // --- Tool approval ---
  // toolCallID may be empty (answers whatever waits).
  base::Status ResolveToolApproval(const std::string& toolCallID, bool approve);
  void SetAutoApproveTools(bool on);
  bool AutoApproveTools();

  // --- Sessions ---
  base::Result<types::SessionInfo> CreateSession(const std::string& title);
  base::Status NewSession();
  base::Result<std::vector<types::Message>> LoadSession(const std::string& sessionID);
  ActiveSessionState ActiveSession();
  base::Result<std::vector<types::SessionInfo>> ListSessions();
  base::Status DeleteSession(const std::string& sessionID);
  base::Status RenameSession(const std::string& sessionID, const std::string& title);
  base::Status ClearSessions();

  // --- Interrupted turns ---
  // Repairs every session whose turn was cut off and continues the newest one. Called once at
  // start-up.
  base::Status RecoverInterrupted();
  // Repairs one session without continuing it and without the "recovering" event.
  RecoveryOutcome ResolveInterruptedSession(const std::string& sessionID);
  void ClearRecoveryNotice();

  // --- Workspace ---
  // Points the execution environment at another folder (made absolute and created when missing)
  // and rebuilds the tool set; the settings' workspace field is the caller's. Busy during a turn.
  // Errors: "workspace path required", "resolve workspace: %w", the environment's own.
  base::Status SetWorkspace(std::string_view path);
  // --- Live settings ---
  // Guarded operations fail with the busy error while a turn runs; every fallible step comes
  // first, so a failure changes nothing. Writing the settings file is the caller's business.
  base::Status SetModel(toviai::Model model);
  // A new model client and model from the section ("resolve model: …"); thinking and tools stay.
  base::Status ApplyLLMConfig(const config::LLMConfig& llm);
  // The whole configuration at once (import, reset); the data directory never changes.
  base::Status ReplaceUserConfig(config::Config cfg);
  base::Status SetThinkingLevel(const types::ThinkingLevel& level);
  base::Status SetGlobalTools(bool on);
  // Switching on fails with the platform's reason where computer use is not available.
  base::Status SetComputerUse(bool on);
  bool ComputerUse();
  // A copy of the harness's configuration as it is now.
  config::Config UserConfig();
  types::ThinkingLevel ThinkingLevel();
  // The tool definitions the next turn is offered, in order.
  std::vector<std::string> ToolNames();

  // --- Memory and skills ---
  base::Result<std::string> SkillsRoot();
  base::Result<std::vector<skills::Info>> ListSkills();
  base::Status SetSkillEnabled(std::string_view name, bool on);
  base::Result<std::vector<skills::Info>> InstallSkillFromPath(std::string_view path, bool force);
  base::Status DeleteSkill(std::string_view name);
  base::Status ClearCustomSkills();
  base::Result<memory::Snapshot> GetMemory();
  base::Status SaveUserMemory(std::string_view text);
  base::Result<std::string> DeleteMemory(std::string_view name);
  base::Status ClearMemory();

  // --- Read-only views ---
  std::string WorkDir();
  std::string DataDir();
  toviai::Model ActiveModel();

 private:
  struct queuedPrompt {
    std::string id;
    std::string text;
    std::vector<types::ImageAttachment> images;
    base::Context ctx = base::Context::Background();
    ErrorCallback onErr;
    bool approved = false;
  };
  // Work that waits until the lock is released and the operation's "queue" event is out:
  // cancelling a token (which runs its callbacks) and starting a turn's worker.
  using Deferred = std::vector<std::function<void()>>;

  Harness() = default;

  void publish(std::string type, std::string sessionID, types::EventPayload payload);

  // Queue machinery.
  template <class Fn>
  auto mutateQueue(Fn&& fn);
  void pumpLocked(Deferred& after);
  void startTurnLocked(base::Context parent, std::function<base::Status(const base::Context&)> body,
                       ErrorCallback onErr, Deferred& after);
  void abandonTurn(const std::shared_ptr<base::Signal>& done, const base::CancelFunc& cancel,
                   const ErrorCallback& onErr, const base::Error& err);
  void runTurnAsync(base::Context ctx, base::CancelFunc cancel,
                    std::function<base::Status(const base::Context&)> body, ErrorCallback onErr);
  base::Status runPrompt(const base::Context& ctx, std::string text,
                         std::vector<types::ImageAttachment> images);
  base::Status runAgentTurn(const base::Context& ctx, const std::string& skillName,
                            const std::string& playbookRef);
  void finishTurn();
  void releaseTurn(const std::shared_ptr<base::Signal>& done);
  void joinIdleWorker();
  types::QueueStatus queueStatusLocked() const;
  void emitQueueStatus();
  void clearQueueLocked();

  // Session binding.
  std::pair<std::string, std::string> sessionPointer();
  std::pair<std::string, std::string> bindSession(const std::string& sessionID);
  void setParentEntryID(const std::string& entryID);
  std::string parentEntryIDLocked();  // takes the lock itself
  base::Result<std::vector<types::Message>> getMessagesSealed(const std::string& sessionID);
  // getMessagesSealed for a caller that holds writeMu_.
  base::Result<std::vector<types::Message>> loadSealedWriting(const std::string& sessionID);

  // Composition.
  base::Result<turnSnapshot> createTurnSnapshot(const std::string& skillName,
                                                const std::string& playbookRef);
  void recordPlaybookSuccess(const std::string& playbookRef,
                             const std::vector<types::Message>& messages);

  // Approval.
  base::Status awaitToolApproval(const base::Context& ctx, const std::string& toolCallID,
                                 const std::string& name, const std::string& args);
  void rejectPendingToolLocked();

  // Recovery.
  RecoveryOutcome resolveInterruptedSession(const std::string& sessionID);
  // The repair itself, with writeMu_ held; the events it would publish are handed back in order.
  RecoveryOutcome repairWriting(const std::string& sessionID,
                                std::vector<std::pair<std::string, types::EventPayload>>& shown);
  std::shared_ptr<tools::Registry> rerunRegistry(const std::string& turnWorkspace,
                                                 const std::shared_ptr<tools::Registry>& current);
  base::Status runContinue(const base::Context& ctx);

  // Also creates the computer-use session when computer use is on and available, and drops it
  // otherwise.
  std::shared_ptr<tools::Registry> buildRegistryLocked();
  // The tool set over env; the computer-use tools only with a session.
  std::shared_ptr<tools::Registry> buildRegistryFor(
      const std::shared_ptr<env::ExecutionEnv>& env,
      const std::shared_ptr<computeruse::Session>& cu = nullptr);
  void rebuildToolsLocked();

  // Set by New, never changed afterwards.
  std::shared_ptr<session::Store> store_;
  std::shared_ptr<env::ExecutionEnv> execEnv_;
  std::shared_ptr<memory::Store> memory_;
  std::shared_ptr<skills::Store> skills_;
  EventHandler onEvent_;

  // Held from reading a session's newest entry until the append after it is done, by every writer
  // that can run while no turn does (sealing loads, the prompt's user message, recovery): a
  // sealing load and a starting prompt would otherwise both append after the same leaf, and one
  // of them fail. Taken before mu_, never while holding it.
  std::mutex writeMu_;

  mutable std::mutex mu_;
  config::Config cfg_;                          // GUARDED_BY(mu_)
  std::shared_ptr<toviai::Client> models_;      // GUARDED_BY(mu_)
  std::shared_ptr<tools::Registry> tools_;      // GUARDED_BY(mu_)
  // GUARDED_BY(mu_); present while computer use is on and the desktop supports it
  std::shared_ptr<computeruse::Session> cu_;
  std::string phase_ = types::kPhaseIdle;       // GUARDED_BY(mu_)
  std::string sessionID_;                       // GUARDED_BY(mu_)
  std::string parentEntryID_;                   // GUARDED_BY(mu_)
  toviai::Model model_;                         // GUARDED_BY(mu_)
  types::ThinkingLevel thinking_;               // GUARDED_BY(mu_)
  bool autoApprove_ = false;                    // GUARDED_BY(mu_)
  std::deque<queuedPrompt> queue_;              // GUARDED_BY(mu_)
  base::CancelFunc cancel_;                     // GUARDED_BY(mu_) absent while idle
  // GUARDED_BY(mu_); absent once the last turn has published its last event
  std::shared_ptr<base::Signal> turnDone_;
  std::shared_ptr<toolDecision> toolDecision_;  // GUARDED_BY(mu_) absent when none
  std::string pendingToolID_;                   // GUARDED_BY(mu_)
  // The question itself, kept while toolDecision_ is: shown to pages that connect later.
  std::optional<types::ToolApprovalPayload> pendingApproval_;  // GUARDED_BY(mu_)
  std::string recoveryNotice_;                  // GUARDED_BY(mu_)
  // GUARDED_BY(mu_); the session whose "turn_end" finishTurn publishes, set once the agent loop of
  // the running turn has ended (absent for a turn that never reached it)
  std::optional<std::string> turnEndSession_;
  // Taken after mu_ when both are needed, never the other way.
  std::mutex workerMu_;
  std::thread worker_;  // GUARDED_BY(workerMu_) the newest turn worker, until joined
};

// The model the settings make active, resolved by client: the active provider's model with the
// base URL configured for that provider (none when the settings only hold a default, so that the
// provider's own address applies). Whoever rebuilds the client from new settings resolves with it.
toviai::Model resolveActiveModel(const toviai::Client& client, const config::Config& cfg);

// "…" helpers of the title and the compaction summary: the first n code points followed by a
// single "?" when the text is longer.
std::string truncateUTF8(std::string_view s, size_t n);
// The session title drawn from a prompt: the text, or "图片" for a prompt of images alone, cut to
// 40 code points plus "?".
std::string truncateTitle(std::string_view text, bool hasImages);
// The notice shown after a recovery.
std::string recoveringTip(const types::RecoveringPayload& p);

}  // namespace harness
