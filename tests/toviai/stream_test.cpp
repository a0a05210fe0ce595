/*
 * Tests Stream, which runs a provider in the background and hands its events to a reader through a
 * bounded queue. Each test scripts one reply on a ScriptedProvider and starts a stream. It then
 * reads with Collect, which passes events to a callback, or with Result, which drops them and
 * keeps only the answer. The cases cover the event order around start and done or error, provider
 * failures and exceptions, and cancellation before, during and after the provider runs. They also
 * cover callback failures and a handle dropped mid-run. TearDown waits for background tasks so no
 * producer outlives its test.
 */
#include "toviai/stream.h"

#include <gtest/gtest.h>

#include <thread>

#include "toviai/scripted_provider.h"

namespace toviai {
namespace {

using namespace std::chrono_literals;
using scripted::ErrorReply;
using scripted::MakeEvent;
using scripted::ScriptedCall;
using scripted::ScriptedProvider;
using scripted::ScriptedReply;
using scripted::TextReply;
using scripted::ToolCallReply;

// One model shared by every test, under the same provider ID as the scripted provider.
const Model kModel{"m", "M", "openai", kAPIOpenAICompletions, "", 0, false, false};

class StreamTest : public ::testing::Test {
 protected:
  // Every test leaves no producer or drain task behind.
  void TearDown() override { EXPECT_TRUE(WaitStreamTasks(10s)); }

  std::shared_ptr<Stream> start(const base::Context& ctx, ScriptedReply reply) {
    provider_->Add(std::move(reply));
    // The reply is queued before Start, so it is there when the background producer calls the
    // provider. Replies are consumed in order, one per call.
    return Stream::Start(ctx, provider_, kModel, Context{}, AuthResult{}, StreamOptions{});
  }

  // A bounded wait, so that a fault shows as a failure rather than a hang.
  static base::Context bounded() {
    return base::WithTimeout(base::Context::Background(), 10s).first;
  }

  std::shared_ptr<ScriptedProvider> provider_ = std::make_shared<ScriptedProvider>("openai");
};

struct Seen {
  std::vector<Event> events;
  // The callback captures this, so a Seen must outlive the Collect that uses it.
  Stream::EventCallback cb() {
    return [this](const Event& ev) -> base::Status {
      events.push_back(ev);
      return std::nullopt;
    };
  }
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.Type);
    return out;
  }
};

TEST_F(StreamTest, CollectDeliversEveryEventInOrder) {
  // The third case clears the stop reason, yet the done event must still report end_turn.
  ScriptedReply noReason = TextReply("x");
  noReason.message->Reason.clear();
  struct Case {
    std::string name;
    ScriptedReply reply;
    std::vector<std::string> wantTypes;
    std::string wantReason;
  };
  // The stream adds start before and done after the provider's own events.
  std::vector<Case> cases = {
      {"text",
       TextReply(std::vector<std::string>{"Hel", "lo"}),
       {"start", "text_start", "text_delta", "text_delta", "text_end", "done"},
       "end_turn"},
      {"tool call",
       ToolCallReply({{"c1", "read", R"({"path":"a"})"}}),
       {"start", "toolcall_start", "toolcall_delta", "toolcall_end", "done"},
       "tool_use"},
      {"no stop reason",
       noReason,
       {"start", "text_start", "text_delta", "text_end", "done"},
       "end_turn"},
  };
  for (auto& c : cases) {
    auto s = start(base::Context::Background(), c.reply);
    Seen seen;
    auto out = s->Collect(bounded(), seen.cb());
    ASSERT_TRUE(out.ok()) << c.name << ": " << out.error().Message();
    ASSERT_TRUE(out->has_value()) << c.name;
    EXPECT_EQ(seen.types(), c.wantTypes) << c.name;
    EXPECT_EQ(seen.events.back().Reason, c.wantReason) << c.name;
    // The answer returned by Collect carries the same text as the scripted message.
    EXPECT_EQ((*out)->TextContent(), c.reply.message->TextContent()) << c.name;
    EXPECT_TRUE(s->Done());
  }
}

TEST_F(StreamTest, ProviderFailureEndsWithAnErrorEvent) {
  struct Case {
    std::string name;
    ScriptedReply reply;
    std::string wantErr;
  };
  ScriptedReply afterText = TextReply("partial");
  // Text events go out before this error, yet the stream must still end with an error event.
  afterText.error = "read stream: unexpected EOF";
  std::vector<Case> cases = {
      {"error", ErrorReply("provider error 500: boom"), "provider error 500: boom"},
      {"error after text", afterText, "read stream: unexpected EOF"},
      {"neither answer nor error", ScriptedReply{},
       "provider \"openai\" returned an empty response"},
  };
  for (auto& c : cases) {
    auto s = start(base::Context::Background(), c.reply);
    Seen seen;
    auto out = s->Collect(bounded(), seen.cb());
    ASSERT_FALSE(out.ok()) << c.name;
    EXPECT_EQ(out.error().Message(), c.wantErr) << c.name;
    ASSERT_FALSE(seen.events.empty()) << c.name;
    EXPECT_EQ(seen.events.front().Type, "start") << c.name;
    const Event& last = seen.events.back();
    // The final error event carries reason error and the same message Collect returns.
    EXPECT_EQ(last.Type, "error") << c.name;
    EXPECT_EQ(last.Reason, "error") << c.name;
    EXPECT_EQ(last.ErrorMessage, c.wantErr) << c.name;
  }
}

class ThrowingProvider : public ScriptedProvider {
 public:
  base::Result<std::optional<AssistantMessage>> Stream(const base::Context&, const Model&,
                                                       const Context&, const AuthResult&,
                                                       const StreamOptions&, EventQueue*) override {
    // Throws instead of returning. The stream is expected to turn this into an error prefixed with
    // the provider ID, after only start.
    throw std::runtime_error("bad state");
  }
};

TEST_F(StreamTest, AnExceptionInTheProviderIsAnError) {
  auto s = Stream::Start(base::Context::Background(), std::make_shared<ThrowingProvider>(), kModel,
                         Context{}, AuthResult{}, StreamOptions{});
  Seen seen;
  auto out = s->Collect(bounded(), seen.cb());
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().Message(), "provider \"openai\": bad state");
  EXPECT_EQ(seen.types(), (std::vector<std::string>{"start", "error"}));
}

TEST_F(StreamTest, CancelledBeforeStartNeverCallsTheProvider) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  // The token is already cancelled at Start, so not even start is delivered, and the provider is
  // never entered.
  auto s = start(ctx, TextReply("never"));
  Seen seen;
  auto out = s->Collect(bounded(), seen.cb());
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(base::Is(out.error(), base::Canceled()));
  EXPECT_TRUE(seen.events.empty());
  // Waits for background tasks before counting calls, so a late producer would still be counted.
  ASSERT_TRUE(WaitStreamTasks(10s));
  EXPECT_EQ(provider_->Calls(), 0u);
}

// The reader gets the token's error at once, even while the provider has not noticed the abort.
TEST_F(StreamTest, CollectReturnsPromptlyWhenTheTokenFires) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ScriptedReply reply = TextReply("partial");
  reply.message.reset();
  // gate holds the provider after its events without it watching the token, and reached tells the
  // aborter those events are out.
  reply.gate = std::make_shared<base::Signal>();
  reply.reached = std::make_shared<base::Signal>();
  auto s = start(ctx, reply);
  // Cancels only once every event was sent, from another thread while Collect is blocked.
  std::thread aborter([&, cancel = cancel] {
    reply.reached->Wait(bounded());
    cancel();
  });
  // Reads with the cancellable token and no callback, and must return the cancellation while the
  // provider is still held at the gate.
  auto out = s->Collect(ctx, nullptr);
  aborter.join();
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(base::Is(out.error(), base::Canceled()));
  EXPECT_FALSE(s->Done());  // the provider is still stuck
  // Releasing the gate lets the producer finish. The provider then returns no message, yet the
  // stored result stays the cancellation rather than an empty-response error.
  reply.gate->Fire();
  ASSERT_TRUE(WaitStreamTasks(10s));
  auto final = s->Result(bounded());
  EXPECT_TRUE(base::Is(final.status(), base::Canceled()));
}

// After an abort, what the provider returns (an echo of the abort, or its own text) is never
// reported as a provider "error" event: the token's error is the outcome.
TEST_F(StreamTest, NoErrorEventAfterAnAbort) {
  // Runs once with no provider error and once with the provider's own error text.
  for (std::optional<std::string> providerErr :
       {std::optional<std::string>(), std::optional<std::string>("connection reset by peer")}) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    ScriptedReply reply = TextReply("partial");
    reply.message.reset();
    reply.error = providerErr;
    // The provider waits on the token, then fails with its own text if set, else with the token's
    // error wrapped as a transport would.
    reply.blockUntilCancelled = true;
    reply.reached = std::make_shared<base::Signal>();
    auto s = start(ctx, reply);
    // Wait returns no error once reached fires, so every event is out before the cancel.
    ASSERT_FALSE(reply.reached->Wait(bounded()));
    cancel();
    // Read with a live token to see everything the producer sent.
    Seen seen;
    auto out = s->Collect(bounded(), seen.cb());
    ASSERT_FALSE(out.ok());
    EXPECT_TRUE(base::Is(out.error(), base::Canceled())) << out.error().Message();
    // The events end after text_end, with neither an error event nor done.
    EXPECT_EQ(seen.types(),
              (std::vector<std::string>{"start", "text_start", "text_delta", "text_end"}));
  }
}

// A full queue when the answer is ready: the token fires before "done" is taken.
TEST_F(StreamTest, TokenFiringBeforeDoneIsDeliveredWins) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // text_start, capacity minus 3 deltas and text_end make capacity minus 1 provider events. With
  // the stream's start that fills the queue, so done has no room until a read, and the cancel
  // comes first.
  ScriptedReply reply = TextReply(std::vector<std::string>(kEventQueueCapacity - 3, "x"));
  reply.reached = std::make_shared<base::Signal>();
  auto s = start(ctx, reply);
  ASSERT_FALSE(reply.reached->Wait(bounded()));
  cancel();
  // Although the provider produced an answer, Result reports the cancellation.
  auto out = s->Result(bounded());
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(base::Is(out.error(), base::Canceled()));
}

// Events already taken from the queue are not delivered once the token fires.
TEST_F(StreamTest, TokenFiringWhileEventsAreInHandStopsAtOnce) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Three queues' worth of events keeps the producer sending while the callback cancels on its
  // second call.
  auto s = start(ctx, TextReply(std::vector<std::string>(3 * kEventQueueCapacity, "x")));
  int calls = 0;
  auto out = s->Collect(ctx, [&, cancel = cancel](const Event&) -> base::Status {
    if (++calls == 2) cancel();
    return std::nullopt;
  });
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(base::Is(out.error(), base::Canceled()));
  // No third call, so events already taken from the queue are dropped once the token fires.
  EXPECT_EQ(calls, 2);
}

TEST_F(StreamTest, CallbackErrorReturnsAtOnceAndTheProducerStillFinishes) {
  auto s = start(base::Context::Background(), TextReply(std::vector<std::string>(200, "x")));
  int calls = 0;
  auto out = s->Collect(bounded(), [&](const Event&) -> base::Status {
    ++calls;
    return base::Error("handler failed");
  });
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().Message(), "handler failed");
  // Collect stops at the first failing callback, while the producer's remaining events are drained
  // in the background.
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(WaitStreamTasks(10s));  // the producer ran to its end: its events were drained
  EXPECT_TRUE(s->Done());
}

TEST_F(StreamTest, CallbackExceptionIsAnError) {
  auto s = start(base::Context::Background(), TextReply(std::vector<std::string>(100, "x")));
  auto out =
      s->Collect(bounded(), [](const Event&) -> base::Status { throw std::runtime_error("oops"); });
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().Message(), "stream callback: oops");
}

TEST_F(StreamTest, ResultDiscardsEvents) {
  // Each delta is the two bytes "ab", so 3 × capacity deltas give 6 × capacity bytes. Result gets
  // past the full queue by discarding events.
  auto s = start(base::Context::Background(),
                 TextReply(std::vector<std::string>(3 * kEventQueueCapacity, "ab")));
  auto out = s->Result(bounded());
  ASSERT_TRUE(out.ok());
  EXPECT_EQ((*out)->TextContent().size(), 6 * kEventQueueCapacity);
  // Once finished, the answer stays.
  auto again = s->Result(bounded());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)->TextContent(), (*out)->TextContent());
}

TEST_F(StreamTest, ADroppedHandleDoesNotStrandTheProducer) {
  ScriptedReply reply = TextReply(std::vector<std::string>(200, "x"));
  reply.eventDelay = 1ms;  // still running when the handle goes
  auto s = start(base::Context::Background(), reply);
  // With a 1ms wait before each of 200 events, the producer is still running when the handle is
  // released. WaitStreamTasks shows it still finishes.
  s.reset();
  EXPECT_TRUE(WaitStreamTasks(10s));
}

}  // namespace
}  // namespace toviai
