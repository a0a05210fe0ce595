// The prompt queue, the turn worker, aborting and the harness's error record.
#include <gtest/gtest.h>

#include "harness/error.h"
#include "harness_fixture.h"

namespace harness_test {
namespace {

// Covers the prompt queue and the turn worker end to end. It checks immediate starts while idle,
// approval order for prompts that arrive mid-turn, rejection and clearing, and aborts from the
// harness or from the caller's context. It also checks how failures surface as error events,
// callbacks and coded harness errors. The pure error-wrapping and title helpers come first; the
// rest run through HarnessTest, often holding a turn open with a gated or hanging reply so the
// queue can be inspected. lastQueue returns the newest recorded queue status, or a default one
// when none was published.
types::QueueStatus lastQueue(const Recorder& rec) {
  auto qs = rec.Payloads<types::QueueStatus>("queue");
  return qs.empty() ? types::QueueStatus{} : qs.back();
}

TEST(HarnessError, TextCodeAndCause) {
  auto plain = harness::NewError("queue", "queued prompt not found");
  EXPECT_EQ(plain.Message(), "queued prompt not found");
  EXPECT_EQ(harness::ErrorCode(plain), "queue");

  auto cancelled = base::Wrap("llm chat", base::Canceled());
  auto wrapped = harness::NewError("turn", "agent turn failed", cancelled);
  // Message() joins each wrapping layer with ": ", and base::Is still finds the cancellation
  // underneath.
  EXPECT_EQ(wrapped.Message(), "agent turn failed: llm chat: context canceled");
  EXPECT_TRUE(base::Is(wrapped, base::Canceled()));
  // AsError finds the harness error inside the chain and exposes only its own message. ErrorCode
  // reads the code even through an outer Wrap, and a plain base::Error has no code.
  ASSERT_NE(harness::AsError(wrapped), nullptr);
  EXPECT_EQ(harness::AsError(wrapped)->Message, "agent turn failed");
  EXPECT_EQ(harness::ErrorCode(base::Wrap("outer", wrapped)), "turn");
  EXPECT_EQ(harness::ErrorCode(base::Error("plain")), "");
  EXPECT_EQ(harness::newBusyError().Message(), "harness is busy");
}

TEST(Titles, CutToFortyCodePointsWithQuestionMark) {
  struct Case {
    std::string text;
    bool images;
    std::string want;
  };
  std::string forty;
  for (int i = 0; i < 40; i++) forty += "字";
  // Forty code points stay whole, while a forty-first cuts the text to forty plus "?". Empty text
  // gets a fixed title only when images are attached, and non-empty text always wins.
  for (const auto& c : std::vector<Case>{
           {forty, false, forty},
           {forty + "多", false, forty + "?"},
           {"", true, "图片"},
           {"", false, ""},
           {"hello", true, "hello"},
       }) {
    EXPECT_EQ(harness::truncateTitle(c.text, c.images), c.want) << c.text;
  }
}

TEST_F(HarnessTest, PromptWhileIdleStartsAtOnceAndStoresTheTurn) {
  provider->Add(TextReply(std::vector<std::string>{"Hel", "lo"}));
  ErrorSink errs;
  h->StartPrompt(base::Context::Background(), "say hello", {}, errs.Callback());
  // The first queue event already shows the prompt running with nothing pending, because an idle
  // harness starts it at once.
  auto first = rec->Payloads<types::QueueStatus>("queue").front();
  EXPECT_TRUE(first.Running);
  EXPECT_TRUE(first.Pending.empty());
  ASSERT_TRUE(WaitQuiet());

  // The user message's message_end comes first, then one text_delta per streamed chunk, the
  // assistant's message_end, and turn_end.
  EXPECT_EQ(rec->Types(), (std::vector<std::string>{"message_end", "text_delta", "text_delta",
                                                    "message_end", "turn_end"}));
  EXPECT_TRUE(errs.Errors().empty());
  EXPECT_FALSE(lastQueue(*rec).Running);

  const std::string sid = BoundSession();
  ASSERT_FALSE(sid.empty());
  for (const auto& ev : rec->Events()) {
    if (ev.Type != "queue") {
      EXPECT_EQ(ev.SessionID, sid) << ev.Type;
    }
  }
  auto stored = Stored(sid);
  EXPECT_EQ(Roles(stored), (std::vector<std::string>{"user", "assistant"}));
  EXPECT_EQ(stored[0].Content, "say hello");
  // The chunks "Hel" and "lo" are stored as one assistant message.
  EXPECT_EQ(stored[1].Content, "Hello");
  EXPECT_FALSE(OpenTurn(sid));
  auto sessions = h->ListSessions();
  ASSERT_TRUE(sessions.ok());
  ASSERT_EQ(sessions->size(), 1u);
  EXPECT_EQ(sessions->front().Title, "say hello");

  // The next prompt continues the same session from its newest entry.
  provider->Add(TextReply("again"));
  RunPrompt("once more");
  EXPECT_EQ(BoundSession(), sid);
  EXPECT_EQ(Roles(Stored(sid)),
            (std::vector<std::string>{"user", "assistant", "user", "assistant"}));
  // The second request carries the earlier user and assistant messages plus the new prompt: three.
  EXPECT_EQ(provider->Requests().back().context.Messages.size(), 3u);
}

TEST_F(HarnessTest, PromptsDuringATurnWaitForApprovalInQueueOrder) {
  auto reached = std::make_shared<base::Signal>();
  auto gate = std::make_shared<base::Signal>();
  ScriptedReply slow = TextReply("first done");
  // reached fires when the first reply starts, and gate holds it open until fired, so the next two
  // prompts arrive mid-turn.
  slow.reached = reached;
  slow.gate = gate;
  provider->Add(std::move(slow)).Add(TextReply("second done")).Add(TextReply("third done"));

  h->StartPrompt(base::Context::Background(), "first", {}, nullptr);
  ASSERT_TRUE(reached->WaitFor(10s));
  h->StartPrompt(base::Context::Background(), "second", {}, nullptr);
  h->StartPrompt(base::Context::Background(), "third", {}, nullptr);
  auto q = h->QueueStatus();
  // Prompts sent during a turn wait unapproved, in arrival order.
  ASSERT_EQ(q.Pending.size(), 2u);
  EXPECT_TRUE(q.Running);
  EXPECT_FALSE(q.Pending[0].Approved);
  EXPECT_EQ(q.Pending[0].Text, "second");
  const std::string secondID = q.Pending[0].ID, thirdID = q.Pending[1].ID;

  // Only the second of two waiting prompts approved: nothing may overtake the first.
  ASSERT_FALSE(h->ApprovePrompt(thirdID).has_value());
  gate->Fire();
  ASSERT_TRUE(WaitQuiet());
  // Only the first turn ran; the approved third prompt still waits behind the unapproved second.
  EXPECT_EQ(provider->Calls(), 1u);
  q = h->QueueStatus();
  EXPECT_FALSE(q.Running);
  ASSERT_EQ(q.Pending.size(), 2u);
  EXPECT_TRUE(q.Pending[1].Approved);

  // Approving the head starts it; the already approved one follows when it ends.
  ASSERT_FALSE(h->ApprovePrompt(secondID).has_value());
  // Three turn_end events cover the first turn and both queued ones, which run in queue order.
  ASSERT_TRUE(rec->WaitFor("turn_end", 3));
  ASSERT_TRUE(WaitQuiet());
  EXPECT_EQ(provider->Calls(), 3u);
  std::vector<std::string> users;
  for (const auto& m : Stored(BoundSession())) {
    if (m.Role == "user") users.push_back(m.Content);
  }
  EXPECT_EQ(users, (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_TRUE(h->QueueStatus().Pending.empty());
}

TEST_F(HarnessTest, QueueOperationsOnUnknownItemsFailAndStillPublish) {
  struct Case {
    std::string name;
    std::function<base::Status()> op;
  };
  for (const auto& c : std::vector<Case>{
           {"approve", [&] { return h->ApprovePrompt("nope"); }},
           {"reject", [&] { return h->RejectPrompt("nope"); }},
       }) {
    rec->Clear();
    auto err = c.op();
    ASSERT_TRUE(err.has_value()) << c.name;
    EXPECT_EQ(err->Message(), "queued prompt not found") << c.name;
    EXPECT_EQ(harness::ErrorCode(err), "queue") << c.name;
    // Even a failed operation publishes exactly one queue event, with no session ID.
    auto evs = rec->Events();
    ASSERT_EQ(evs.size(), 1u) << c.name;
    EXPECT_EQ(evs[0].Type, "queue");
    EXPECT_TRUE(evs[0].SessionID.empty());
  }
}

TEST_F(HarnessTest, RejectAndClearRemoveWaitingPromptsOnly) {
  auto reached = std::make_shared<base::Signal>();
  provider->Add(HangingReply(reached));
  h->StartPrompt(base::Context::Background(), "running", {}, nullptr);
  ASSERT_TRUE(reached->WaitFor(10s));
  for (auto text : {"a", "b", "c"}) h->StartPrompt(base::Context::Background(), text, {}, nullptr);
  auto q = h->QueueStatus();
  ASSERT_EQ(q.Pending.size(), 3u);

  // Rejecting the middle item keeps the other two in order.
  ASSERT_FALSE(h->RejectPrompt(q.Pending[1].ID).has_value());
  q = h->QueueStatus();
  ASSERT_EQ(q.Pending.size(), 2u);
  EXPECT_EQ(q.Pending[0].Text, "a");
  EXPECT_EQ(q.Pending[1].Text, "c");

  h->ClearQueue();
  q = h->QueueStatus();
  EXPECT_TRUE(q.Pending.empty());
  EXPECT_TRUE(q.Running) << "clearing the queue leaves the running turn alone";
  EXPECT_EQ(h->Phase(), "turn");
}

TEST_F(HarnessTest, AbortDuringStreamEndsQuietlyAndEmptiesTheQueue) {
  auto reached = std::make_shared<base::Signal>();
  provider->Add(HangingReply(reached));
  ErrorSink errs;
  h->StartPrompt(base::Context::Background(), "long answer", {}, errs.Callback());
  ASSERT_TRUE(rec->WaitFor("text_delta"));
  h->StartPrompt(base::Context::Background(), "queued", {}, nullptr);
  const std::string sid = BoundSession();
  EXPECT_TRUE(OpenTurn(sid));

  h->Abort();
  // Abort empties the queue at once, before the cancelled turn has finished.
  EXPECT_TRUE(h->QueueStatus().Pending.empty());
  ASSERT_TRUE(WaitQuiet());

  // There is no second message_end and no error event; the cancelled turn ends with turn_end alone
  // and never reaches the callback.
  EXPECT_EQ(rec->Types(), (std::vector<std::string>{"message_end", "text_delta", "turn_end"}));
  EXPECT_TRUE(errs.Errors().empty());
  // The cut-off answer leaves nothing behind; the prompt stays.
  EXPECT_EQ(Roles(Stored(sid)), (std::vector<std::string>{"user"}));
  EXPECT_FALSE(OpenTurn(sid));
  EXPECT_EQ(provider->Calls(), 1u);
}

TEST_F(HarnessTest, AbortWhileACallerContextIsCancelledStillEndsTheTurn) {
  auto reached = std::make_shared<base::Signal>();
  provider->Add(HangingReply(reached));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  h->StartPrompt(ctx, "cancel me from the caller", {}, nullptr);
  ASSERT_TRUE(rec->WaitFor("text_delta"));
  // The prompt's own context reaches the turn's token.
  cancel();
  ASSERT_TRUE(WaitQuiet());
  // Cancelling the context given to StartPrompt ends the turn just as Abort does.
  EXPECT_EQ(rec->Types(), (std::vector<std::string>{"message_end", "text_delta", "turn_end"}));
}

TEST_F(HarnessTest, AbortAndWaitReturnsTheContextErrorOnlyWhileATurnRuns) {
  auto [ended, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  // With nothing running, even an already cancelled context gets no error.
  EXPECT_FALSE(h->AbortAndWait(ended).has_value()) << "nothing runs";

  // A listener that is slow to return keeps the turn from ending after the abort.
  auto inHook = std::make_shared<base::Signal>();
  auto release = std::make_shared<base::Signal>();
  // Blocks for up to 30 s on the first text_delta after signalling that the hook was reached.
  rec->SetHook([inHook, release](const types::AgentEvent& ev) {
    if (ev.Type != "text_delta") return;
    inHook->Fire();
    release->WaitFor(30s);
  });
  provider->Add(TextReply("hello"));
  h->StartPrompt(base::Context::Background(), "hi", {}, nullptr);
  ASSERT_TRUE(inHook->WaitFor(10s));

  // While the turn is stuck, AbortAndWait returns the waiting context's own error: Canceled for a
  // cancelled context, DeadlineExceeded once 50 ms pass.
  auto err = h->AbortAndWait(ended);
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(base::Is(*err, base::Canceled()));
  auto [shortCtx, cancelShort] = base::WithTimeout(base::Context::Background(), 50ms);
  err = h->AbortAndWait(shortCtx);
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(base::Is(*err, base::DeadlineExceeded()));
  cancelShort();
  EXPECT_EQ(h->Phase(), "turn");

  // Releasing the hook lets the aborted turn end, so the wait succeeds and the phase returns to
  // idle.
  release->Fire();
  auto [ctx, cancelCtx] = base::WithTimeout(base::Context::Background(), 10s);
  EXPECT_FALSE(h->AbortAndWait(ctx).has_value());
  cancelCtx();
  EXPECT_EQ(h->Phase(), "idle");
}

TEST_F(HarnessTest, FailedTurnPublishesErrorThenTurnEndAndCallsBack) {
  provider->Add(toviai::scripted::ErrorReply("rate limited"));
  ErrorSink errs;
  RunPrompt("hi", &errs);
  // The provider's failure is reported as it happens, then as the failure of the turn.
  EXPECT_EQ(rec->Types(), (std::vector<std::string>{"message_end", "error", "error", "turn_end"}));
  auto payloads = rec->Payloads<types::ErrorPayload>("error");
  // The first event carries the provider code. The second carries the turn code, with a message
  // lacking the "agent turn failed" prefix that the callback's error has.
  EXPECT_EQ(payloads[0].Code, "provider");
  EXPECT_EQ(payloads[1].Code, "turn");
  EXPECT_EQ(payloads[1].Message, "llm chat: rate limited");
  auto got = errs.Errors();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Message(), "agent turn failed: llm chat: rate limited");
  EXPECT_EQ(harness::ErrorCode(got[0]), "turn");
  EXPECT_FALSE(OpenTurn(BoundSession()));
}

TEST_F(HarnessTest, TurnFailingBeforeTheLoopPublishesNeitherErrorNorTurnEnd) {
  // A forced playbook that does not exist fails composition, after the prompt was stored.
  ErrorSink errs;
  RunPrompt("/pb:missing-book do the thing", &errs);
  // A failure before the loop publishes no error event and no turn_end, but it still reaches the
  // callback with the memory code.
  EXPECT_EQ(rec->Types(), (std::vector<std::string>{"message_end"}));
  auto got = errs.Errors();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(harness::ErrorCode(got[0]), "memory");
  EXPECT_EQ(got[0].Message().rfind("load memory failed: ", 0), 0u) << got[0].Message();
  EXPECT_EQ(provider->Calls(), 0u);
  EXPECT_EQ(Roles(Stored(BoundSession())), (std::vector<std::string>{"user"}));
  // A closing queue status that is not running is still published.
  EXPECT_FALSE(lastQueue(*rec).Running);
}

TEST_F(HarnessTest, StoreFailuresEndTheTurnWithSessionErrors) {
  struct Case {
    std::string name;
    bool bindFirst;
    std::string want;
  };
  // Without a bound session, creating one fails; with a session bound by CreateSession, storing
  // the user message fails.
  for (const auto& c : std::vector<Case>{
           {"no session yet", false, "create session failed: "},
           {"bound session", true, "persist user message failed: "},
       }) {
    // Each case opens a new store handle and a harness on it, then closes the store before
    // prompting.
    auto st = session::Store::Open(dir.Path() + "/data");
    ASSERT_TRUE(st.ok());
    store = std::move(*st);
    Open();
    if (c.bindFirst) {
      ASSERT_TRUE(h->CreateSession("t").ok());
    }
    ASSERT_FALSE(store->Close().has_value());
    ErrorSink errs;
    RunPrompt("hello", &errs);
    auto got = errs.Errors();
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(harness::ErrorCode(got[0]), "session") << c.name;
    EXPECT_EQ(got[0].Message().rfind(c.want, 0), 0u) << got[0].Message();
    // The failure leaves the harness idle and the provider uncalled.
    EXPECT_EQ(h->Phase(), "idle");
    EXPECT_EQ(provider->Calls(), 0u);
  }
}

TEST_F(HarnessTest, ImagesOnlyPromptIsTitledAndSent) {
  provider->Add(TextReply("a cat"));
  types::ImageAttachment img{"image/png", "aGVsbG8=", "", ""};
  // An empty prompt with one image still runs; the session gets the fixed image title, and the
  // image is stored as given.
  h->StartPrompt(base::Context::Background(), "", {img}, nullptr);
  ASSERT_TRUE(WaitQuiet());
  auto sessions = h->ListSessions();
  ASSERT_TRUE(sessions.ok());
  EXPECT_EQ(sessions->front().Title, "图片");
  auto stored = Stored(BoundSession());
  ASSERT_FALSE(stored.empty());
  EXPECT_EQ(stored[0].Images, std::vector<types::ImageAttachment>{img});
}

TEST_F(HarnessTest, CheckVisionRefusesOnlyKnownTextModels) {
  types::ImageAttachment img{"image/png", "aGVsbG8=", "", ""};
  EXPECT_FALSE(h->CheckVision({img}).has_value()) << "gpt-4o sees images";

  Open([](config::Config& c) { c.LLM.Model = "text-only"; });
  // No images passes even for a text-only model.
  EXPECT_FALSE(h->CheckVision({}).has_value());
  auto err = h->CheckVision({img});
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message(), "model text-only does not support images; switch to a vision model");

  // A model the provider does not list is not refused.
  Open([](config::Config& c) { c.LLM.Model = "my-custom-model"; });
  EXPECT_FALSE(h->CheckVision({img}).has_value()) << "unknown models are given the benefit";
}

TEST_F(HarnessTest, GuardedOperationsFailBusyDuringATurn) {
  auto other = store->CreateSession("other");
  ASSERT_TRUE(other.ok());
  auto reached = std::make_shared<base::Signal>();
  provider->Add(HangingReply(reached));
  h->StartPrompt(base::Context::Background(), "busy now", {}, nullptr);
  ASSERT_TRUE(reached->WaitFor(10s));
  const std::string sid = BoundSession();

  struct Case {
    std::string name;
    std::function<base::Status()> op;
  };
  // Each operation that would change sessions fails with the busy code while the turn runs.
  for (const auto& c : std::vector<Case>{
           {"CreateSession", [&] { return h->CreateSession("x").status(); }},
           {"NewSession", [&] { return h->NewSession(); }},
           {"LoadSession other", [&] { return h->LoadSession(other->ID).status(); }},
           {"DeleteSession", [&] { return h->DeleteSession(other->ID); }},
           {"RenameSession", [&] { return h->RenameSession(other->ID, "y"); }},
           {"ClearSessions", [&] { return h->ClearSessions(); }},
           {"ResolveInterruptedSession",
            [&] { return h->ResolveInterruptedSession(other->ID).Err; }},
       }) {
    auto err = c.op();
    ASSERT_TRUE(err.has_value()) << c.name;
    EXPECT_EQ(err->Message(), "harness is busy") << c.name;
    EXPECT_EQ(harness::ErrorCode(err), "busy") << c.name;
  }
  // The running session itself can be looked at, as stored.
  auto running = h->LoadSession(sid);
  ASSERT_TRUE(running.ok());
  // Mid-turn only the user message is stored, and the bound session stays the same.
  EXPECT_EQ(Roles(*running), (std::vector<std::string>{"user"}));
  EXPECT_EQ(BoundSession(), sid);
  auto sessions = h->ListSessions();
  ASSERT_TRUE(sessions.ok());
  // Both the running session and the other one are listed.
  EXPECT_EQ(sessions->size(), 2u);
}

}  // namespace
}  // namespace harness_test
