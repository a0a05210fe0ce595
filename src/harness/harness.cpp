#include "harness/harness.h"

#include <exception>
#include <filesystem>
#include <thread>
#include <utility>

#include "agent/loop.h"
#include "base/ids.h"
#include "base/text.h"
#include "base/timeutil.h"
#include "harness/compose.h"
#include "computeruse/session.h"
#include "memory/store.h"
#include "platform/computer_use_support.h"
#include "platform/desktop.h"
#include "skills/store.h"
#include "tools/computer_use_tools.h"
#include "tools/memory_tools.h"
#include "tools/skill_tools.h"
#include "tools/tool_set.h"
#include "toviai/providers.h"

namespace harness {

namespace {

constexpr size_t kTitleRunes = 40;

base::Error fromException(std::string_view what, const char* detail) {
  return base::Error(std::string(what) + ": " + detail);
}

// The model client of the settings: every provider's saved key and base URL (the active one's
// taken from the main fields), with a base URL that only restates a default left out so that each
// provider's own address applies.
std::shared_ptr<toviai::Client> llmClient(const config::Config& cfg) {
  return toviai::ClientFromLLM(config::ActiveModelSettings(cfg).Profiles);
}

}  // namespace

toviai::Model resolveActiveModel(const toviai::Client& client, const config::Config& cfg) {
  auto active = config::ActiveModelSettings(cfg);
  return client.ResolveModel(active.Provider, active.Model, active.BaseURL);
}

std::string truncateUTF8(std::string_view s, size_t n) { return base::CutRunes(s, n, "?"); }

std::string truncateTitle(std::string_view text, bool hasImages) {
  std::string candidate(text);
  if (candidate.empty() && hasImages) candidate = kTitleImagesOnly;
  return truncateUTF8(candidate, kTitleRunes);
}

// ---------------------------------------------------------------------------------------------
// Construction

base::Result<std::shared_ptr<Harness>> Harness::New(std::shared_ptr<session::Store> store,
                                                    std::string_view workDir, EventHandler onEvent,
                                                    config::Config cfg, Overrides overrides) {
  std::shared_ptr<Harness> h(new Harness());
  if (cfg.DataDir.empty()) cfg.DataDir = config::DefaultDataDir();
  std::string workspace = workDir.empty() ? cfg.Workspace() : std::string(workDir);
  auto env = env::ExecutionEnv::New(workspace);
  if (!env.ok()) return base::Wrap("create execution env", env.error());
  auto execEnv = *env;
  execEnv->SetOS(config::NormalizeOS(cfg.System.OS));
  execEnv->SetGlobalAccess(cfg.System.GlobalTools);

  auto mem = memory::Store::Open((std::filesystem::path(cfg.DataDir) / "memory").string());
  if (!mem.ok()) return base::Wrap("open memory store", mem.error());

  auto skillStore = skills::Store::Open(cfg.DataDir);
  if (!skillStore.ok()) return base::Wrap("open skills store", skillStore.error());
  execEnv->SetSkillsRoot((*skillStore)->Root());

  auto client = overrides.Client ? overrides.Client : llmClient(cfg);
  toviai::Model model = resolveActiveModel(*client, cfg);

  h->store_ = std::move(store);
  h->execEnv_ = std::move(execEnv);
  h->memory_ = std::move(*mem);
  h->skills_ = std::move(*skillStore);
  h->onEvent_ = std::move(onEvent);
  std::lock_guard lk(h->mu_);
  h->thinking_ = cfg.Agent.ThinkingLevel;
  h->autoApprove_ = cfg.Agent.AutoApproveTools;
  h->cfg_ = std::move(cfg);
  h->models_ = std::move(client);
  h->model_ = std::move(model);
  h->tools_ = h->buildRegistryLocked();
  return h;
}

Harness::~Harness() {
  std::thread t;
  {
    std::lock_guard lk(workerMu_);
    t = std::move(worker_);
  }
  if (!t.joinable()) return;
  // The last reference went with the worker itself: it is in its final steps.
  if (t.get_id() == std::this_thread::get_id()) {
    t.detach();
  } else {
    t.join();
  }
}

// The tools of every turn: the built-in ones, then the memory, skill and computer-use tools. A
// running turn keeps the registry it started with; a rebuild only replaces the pointer.
std::shared_ptr<tools::Registry> Harness::buildRegistryLocked() {
  // The computer-use session lives as long as computer use stays on and available, so its saved
  // observations survive every rebuild in between.
  if (cfg_.System.ComputerUse && !platform::ComputerUseUnavailable()) {
    if (!cu_) cu_ = std::make_shared<computeruse::Session>(platform::SystemDesktop());
  } else {
    cu_.reset();
  }
  return buildRegistryFor(execEnv_, cu_);
}

std::shared_ptr<tools::Registry> Harness::buildRegistryFor(
    const std::shared_ptr<env::ExecutionEnv>& env,
    const std::shared_ptr<computeruse::Session>& cu) {
  std::vector<std::shared_ptr<tools::Tool>> further;
  if (memory_) {
    for (auto& t : tools::MemoryTools(memory_)) further.push_back(std::move(t));
  }
  if (skills_) {
    for (auto& t : tools::SkillTools(skills_, env)) further.push_back(std::move(t));
  }
  if (cu) {
    for (auto& t : tools::ComputerUseTools(cu)) further.push_back(std::move(t));
  }
  return tools::NewRegistry(env, further);
}

// ---------------------------------------------------------------------------------------------
// Events

void Harness::publish(std::string type, std::string sessionID, types::EventPayload payload) {
  if (!onEvent_) return;
  types::AgentEvent ev;
  ev.Type = std::move(type);
  ev.SessionID = std::move(sessionID);
  ev.Payload = std::move(payload);
  try {
    onEvent_(ev);
  } catch (...) {
    // A failing listener must not break the turn or the caller's operation.
  }
}

types::QueueStatus Harness::queueStatusLocked() const {
  types::QueueStatus st;
  st.Running = phase_ == types::kPhaseTurn;
  st.Pending.reserve(queue_.size());
  for (const auto& item : queue_) st.Pending.push_back({item.id, item.text, item.approved});
  return st;
}

types::QueueStatus Harness::QueueStatus() {
  std::lock_guard lk(mu_);
  return queueStatusLocked();
}

void Harness::emitQueueStatus() { publish("queue", "", QueueStatus()); }

std::string Harness::Phase() {
  std::lock_guard lk(mu_);
  return phase_;
}

// ---------------------------------------------------------------------------------------------
// Queue

// Every queue change: the change under the lock, then exactly one "queue" event after it, also
// when the change failed.
template <class Fn>
auto Harness::mutateQueue(Fn&& fn) {
  Deferred after;
  std::unique_lock lk(mu_);
  auto result = fn(after);
  types::QueueStatus status = queueStatusLocked();
  lk.unlock();
  publish("queue", "", std::move(status));
  for (auto& f : after) f();
  return result;
}

base::Status Harness::StartPrompt(const base::Context& ctx, std::string text,
                                  std::vector<types::ImageAttachment> images, ErrorCallback onErr) {
  mutateQueue([&](Deferred& after) {
    queuedPrompt item;
    item.id = base::NewUUID();
    item.text = std::move(text);
    item.images = std::move(images);
    item.ctx = ctx;
    item.onErr = std::move(onErr);
    // Only a prompt sent while nothing runs and nothing waits skips the user's approval.
    item.approved = phase_ != types::kPhaseTurn && queue_.empty();
    queue_.push_back(std::move(item));
    pumpLocked(after);
    return 0;
  });
  return std::nullopt;
}

base::Status Harness::ApprovePrompt(const std::string& id) {
  return mutateQueue([&](Deferred& after) -> base::Status {
    for (auto& item : queue_) {
      if (item.id != id) continue;
      item.approved = true;
      pumpLocked(after);
      return std::nullopt;
    }
    return NewError(kCodeQueue, "queued prompt not found");
  });
}

void Harness::ApproveAll() {
  mutateQueue([&](Deferred& after) {
    for (auto& item : queue_) item.approved = true;
    pumpLocked(after);
    return 0;
  });
}

base::Status Harness::RejectPrompt(const std::string& id) {
  return mutateQueue([&](Deferred&) -> base::Status {
    size_t before = queue_.size();
    std::erase_if(queue_, [&](const queuedPrompt& item) { return item.id == id; });
    if (queue_.size() == before) return NewError(kCodeQueue, "queued prompt not found");
    // No pump: an approved prompt behind the rejected one starts at the next pump.
    return std::nullopt;
  });
}

void Harness::clearQueueLocked() { queue_.clear(); }

void Harness::ClearQueue() {
  mutateQueue([&](Deferred&) {
    clearQueueLocked();
    return 0;
  });
}

void Harness::pumpLocked(Deferred& after) {
  if (phase_ != types::kPhaseIdle || queue_.empty() || !queue_.front().approved) return;
  queuedPrompt item = std::move(queue_.front());
  queue_.pop_front();
  startTurnLocked(
      item.ctx,
      [this, text = std::move(item.text),
       images = std::move(item.images)](const base::Context& ctx) mutable {
        return runPrompt(ctx, std::move(text), std::move(images));
      },
      std::move(item.onErr), after);
}

void Harness::startTurnLocked(base::Context parent,
                              std::function<base::Status(const base::Context&)> body,
                              ErrorCallback onErr, Deferred& after) {
  phase_ = types::kPhaseTurn;
  auto [ctx, cancel] = base::WithCancel(parent);
  cancel_ = cancel;
  auto done = std::make_shared<base::Signal>();
  turnDone_ = done;
  // The worker starts once the lock is released and the operation's own "queue" event is out, so
  // that this event always comes before everything the turn publishes (a turn can end before the
  // starting thread gets to publish). The phase already says "turn": no second worker can start.
  after.push_back([self = shared_from_this(), ctx = ctx, cancel = cancel, done,
                   body = std::move(body), onErr = std::move(onErr)]() mutable {
    // Workers are joined, never detached: a thread still running when the process exits keeps
    // what it allocated per thread (OpenSSL's error and random state among it) unfreed. Each
    // worker joins the one before it (often the very thread starting it, in its last steps), and
    // the harness keeps the newest for a waiter or its destructor to join.
    std::string failure;
    {
      std::lock_guard lk(self->workerMu_);
      auto prev = std::make_shared<std::thread>(std::move(self->worker_));
      try {
        // The worker owns a reference to the harness: whatever happens to the caller's
        // reference, everything the turn touches stays alive until finishTurn has run.
        self->worker_ = std::thread([self, prev, ctx, cancel, body = std::move(body), onErr] {
          if (prev->joinable()) prev->join();
          self->runTurnAsync(ctx, cancel, body, onErr);
        });
      } catch (const std::exception& e) {
        self->worker_ = std::move(*prev);
        failure = e.what();
      }
    }
    if (!failure.empty()) {
      self->abandonTurn(done, cancel, onErr, fromException("start turn", failure.c_str()));
    }
  });
}

// Joins the newest worker once it has published its turn's last event and no turn has started
// since; the lock order (mu_, then workerMu_) keeps a turn from starting in between.
void Harness::joinIdleWorker() {
  std::thread t;
  {
    std::lock_guard lk(mu_);
    if (phase_ != types::kPhaseIdle || turnDone_) return;
    std::lock_guard wk(workerMu_);
    if (!worker_.joinable() || worker_.get_id() == std::this_thread::get_id()) return;
    t = std::move(worker_);
  }
  t.join();
}

// A turn whose worker could not start ends as if it had failed at once.
void Harness::abandonTurn(const std::shared_ptr<base::Signal>& done, const base::CancelFunc& cancel,
                          const ErrorCallback& onErr, const base::Error& err) {
  cancel();
  if (onErr) {
    try {
      onErr(err);
    } catch (...) {
    }
  }
  types::QueueStatus status;
  {
    std::lock_guard lk(mu_);
    if (turnDone_ == done) {
      phase_ = types::kPhaseIdle;
      cancel_ = nullptr;
    }
    status = queueStatusLocked();
  }
  publish("queue", "", std::move(status));
  releaseTurn(done);
}

// The turn's waiters learn of its end only after its last event: one of them may be shutting
// down whatever the event handler publishes through.
void Harness::releaseTurn(const std::shared_ptr<base::Signal>& done) {
  done->Fire();
  std::lock_guard lk(mu_);
  if (turnDone_ == done) turnDone_.reset();
}

void Harness::runTurnAsync(base::Context ctx, base::CancelFunc cancel,
                           std::function<base::Status(const base::Context&)> body,
                           ErrorCallback onErr) {
  base::Status err;
  try {
    err = body(ctx);
  } catch (const std::exception& e) {
    err = fromException("turn failed", e.what());
  } catch (...) {
    err = base::Error("turn failed: unknown exception");
  }
  if (err && onErr) {
    try {
      onErr(*err);
    } catch (...) {
      // The callback's failure has nowhere to go; the turn still ends properly.
    }
  }
  // A server the turn started was there for the turn: it ends with it (after an abort too), and
  // before the turn counts as finished, so that a shut-down waiting for the turn finds it gone.
  if (execEnv_) execEnv_->EndBackgroundJobs();
  try {
    finishTurn();
  } catch (...) {
  }
  cancel();
}

void Harness::finishTurn() {
  // The open-turn mark goes first, while the phase still says "turn": once the phase is idle a
  // queued prompt may start and mark its own turn open on the same session, and clearing after
  // that would erase the mark of a turn that a crash could then no longer be recovered from. The
  // binding cannot change while the phase is "turn".
  std::string sessionID;
  {
    std::lock_guard lk(mu_);
    sessionID = sessionID_;
  }
  if (!sessionID.empty() && store_) {
    // A failure leaves the mark set; the next start then recovers the session.
    (void)store_->SetOpenTurn(sessionID, false);
  }

  // The phase turns idle here, but turnDone_ stays until the last event is out (releaseTurn),
  // unless the next approved prompt starts at once and brings its own. "turn_end" follows the
  // change to idle, so whoever reacts to it finds the harness free (or busy with the next approved
  // prompt, which the "queue" event after it announces); the next turn's worker starts only after
  // both events.
  std::shared_ptr<base::Signal> done;
  Deferred after;
  types::QueueStatus status;
  std::optional<std::string> ended;
  {
    std::lock_guard lk(mu_);
    phase_ = types::kPhaseIdle;
    done = turnDone_;
    cancel_ = nullptr;
    ended = std::exchange(turnEndSession_, std::nullopt);
    pumpLocked(after);
    status = queueStatusLocked();
  }
  if (ended) publish("turn_end", *ended, types::TurnEndPayload{*ended});
  publish("queue", "", std::move(status));
  if (done) releaseTurn(done);
  for (auto& f : after) f();
}

void Harness::Abort() {
  mutateQueue([&](Deferred& after) {
    // The token is cancelled after the lock is released: cancelling runs the token's callbacks
    // (stream wake-ups, process kills) on the cancelling thread.
    if (cancel_) after.push_back(cancel_);
    clearQueueLocked();
    rejectPendingToolLocked();
    return 0;
  });
}

base::Status Harness::AbortAndWait(const base::Context& ctx) {
  auto done = mutateQueue([&](Deferred& after) {
    if (cancel_) after.push_back(cancel_);
    clearQueueLocked();
    rejectPendingToolLocked();
    return turnDone_;
  });
  if (done) {
    // An ended context wins over a turn that happens to end at the same moment.
    if (auto err = ctx.Err()) return err;
    TRY_VOID(done->Wait(ctx));
  }
  joinIdleWorker();
  return std::nullopt;
}

base::Status Harness::WaitIdle(const base::Context& ctx) {
  for (;;) {
    std::shared_ptr<base::Signal> done;
    {
      std::lock_guard lk(mu_);
      bool idle = phase_ == types::kPhaseIdle && (queue_.empty() || !queue_.front().approved);
      if (idle && !turnDone_) break;
      done = turnDone_;
    }
    if (done && !done->Fired()) {
      TRY_VOID(done->Wait(ctx));
    } else {
      // Between a turn's end and the start of the next approved prompt, or between the last
      // event's signal and its clearing: a moment, no signal.
      TRY_VOID(ctx.Sleep(std::chrono::milliseconds(1)));
    }
  }
  joinIdleWorker();
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Turns

base::Status Harness::runPrompt(const base::Context& ctx, std::string text,
                                std::vector<types::ImageAttachment> images) {
  if (auto err = ctx.Err()) return err;
  if (!store_) return NewError(kCodeSession, "create session failed", base::Error(kStoreMissing));

  Activation act = parseActivation(text);

  auto [sessionID, parentID] = sessionPointer();
  std::string title = truncateTitle(act.promptText, !images.empty());
  if (sessionID.empty()) {
    auto created = store_->CreateSession(title);
    if (!created.ok()) return NewError(kCodeSession, "create session failed", created.error());
    std::tie(sessionID, parentID) = bindSession(created->ID);
  } else if (parentID.empty()) {
    (void)store_->SetTitleIfDefault(sessionID, title);
  }

  types::Message user;
  user.ID = base::NewUUID();
  user.Role = types::kRoleUser;
  user.Content = act.promptText;
  user.Images = std::move(images);
  user.CreatedAt = base::Now();
  {
    std::lock_guard w(writeMu_);
    if (!parentID.empty()) {
      // Calls an earlier turn left without a result (a failed store, say) are answered before
      // the new question: providers refuse a history in which a user message comes between a
      // tool call and its result, on this turn and every later one.
      auto sealed = loadSealedWriting(sessionID);
      if (!sealed.ok()) {
        return NewError(kCodeSession, "persist user message failed", sealed.error());
      }
      if (!sealed->empty()) parentID = sealed->back().ID;
    }
    auto entry = store_->AppendMessage(sessionID, parentID, user);
    if (!entry.ok()) return NewError(kCodeSession, "persist user message failed", entry.error());
    setParentEntryID(*entry);
  }
  publish("message_end", sessionID, types::MessageEndPayload{user});

  if (auto err = ctx.Err()) return err;
  if (auto err = store_->SetOpenTurn(sessionID, true, WorkDir())) {
    return NewError(kCodeSession, "mark open turn failed", *err);
  }
  return runAgentTurn(ctx, act.skillName, act.playbookRef);
}

base::Status Harness::runAgentTurn(const base::Context& ctx, const std::string& skillName,
                                   const std::string& playbookRef) {
  auto snapshot = createTurnSnapshot(skillName, playbookRef);
  if (!snapshot.ok()) return snapshot.error();
  const turnSnapshot& snap = *snapshot;
  const std::string sessionID = snap.sessionID;

  agent::LoopConfig lc;
  lc.Client = snap.models;
  lc.Model = snap.model;
  lc.Tools = snap.tools;
  lc.SystemPrompt = snap.systemPrompt;
  lc.Thinking = snap.thinking;
  lc.MaxTurns = snap.maxTurns;
  lc.APIKey = snap.apiKey;
  lc.BaseURL = snap.baseURL;
  lc.Temperature = snap.temperature;
  lc.ApproveTool = [this](const base::Context& c, const std::string& id, const std::string& name,
                          const std::string& args) { return awaitToolApproval(c, id, name, args); };
  lc.OnMessage = [this, sessionID](const types::Message& m) -> base::Status {
    auto entry = store_->AppendMessage(sessionID, parentEntryIDLocked(), m);
    if (!entry.ok()) return entry.error();
    setParentEntryID(*entry);
    return std::nullopt;
  };
  lc.OnEvent = [this, sessionID](const types::AgentEvent& ev) {
    publish(ev.Type, sessionID, ev.Payload);
  };

  agent::LoopResult result = agent::RunLoop(ctx, snap.messages, std::move(lc));
  // "turn_end" itself goes out from finishTurn, once the phase is idle: a page that reacts to it
  // with a settings change must find the harness free.
  {
    std::lock_guard lk(mu_);
    turnEndSession_ = sessionID;
  }
  if (result.Err && !base::Is(*result.Err, base::Canceled())) {
    publish("error", sessionID, types::ErrorPayload{kCodeTurn, result.Err->Message()});
    return NewError(kCodeTurn, "agent turn failed", result.Err);
  }
  if (!result.Err && result.Messages) recordPlaybookSuccess(snap.matchedPlaybook, *result.Messages);
  // A cancelled turn ends the same way, silently: the user asked for it.
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Session binding

std::pair<std::string, std::string> Harness::sessionPointer() {
  std::lock_guard lk(mu_);
  return {sessionID_, parentEntryID_};
}

std::pair<std::string, std::string> Harness::bindSession(const std::string& sessionID) {
  std::lock_guard lk(mu_);
  if (sessionID_.empty()) {
    sessionID_ = sessionID;
    parentEntryID_.clear();
  }
  return {sessionID_, parentEntryID_};
}

void Harness::setParentEntryID(const std::string& entryID) {
  std::lock_guard lk(mu_);
  parentEntryID_ = entryID;
}

std::string Harness::parentEntryIDLocked() {
  std::lock_guard lk(mu_);
  return parentEntryID_;
}

base::Result<std::vector<types::Message>> Harness::getMessagesSealed(const std::string& sessionID) {
  std::lock_guard w(writeMu_);
  return loadSealedWriting(sessionID);
}

base::Result<std::vector<types::Message>> Harness::loadSealedWriting(const std::string& sessionID) {
  if (!store_) return base::Error(kStoreMissing);
  TRY(auto loaded, store_->GetMessages(sessionID));
  auto [all, added] = session::SealUnpairedToolCalls(loaded);
  std::string parent = loaded.empty() ? "" : loaded.back().ID;
  for (const auto& m : added) {
    TRY(parent, store_->AppendMessage(sessionID, parent, m));
  }
  return std::move(all);
}

// ---------------------------------------------------------------------------------------------
// Read-only views

std::string Harness::WorkDir() { return execEnv_ ? execEnv_->WorkDir() : ""; }

std::string Harness::DataDir() {
  std::lock_guard lk(mu_);
  return cfg_.DataDir;
}

toviai::Model Harness::ActiveModel() {
  std::lock_guard lk(mu_);
  return model_;
}

base::Status Harness::CheckVision(const std::vector<types::ImageAttachment>& images) {
  if (images.empty()) return std::nullopt;
  toviai::Model model;
  std::shared_ptr<toviai::Client> client;
  {
    std::lock_guard lk(mu_);
    model = model_;
    client = models_;
  }
  if (model.Vision || !client) return std::nullopt;
  auto known = client->GetModel(model.Provider, model.ID);
  // A model the catalogue does not know (a custom name) may well see images.
  if (known && !known->Vision) {
    return base::Error("model " + model.ID + " does not support images; switch to a vision model");
  }
  return std::nullopt;
}

}  // namespace harness
