// Queue operations from several threads while turns run (also run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "harness_fixture.h"

namespace harness_test {
namespace {

// Drives the harness's queue from several threads at once against replies that stream slowly. It
// then checks that the stored session, the recorded events and the provider's call count still
// agree. One test mixes prompts, random approvals and rejections, and read-only calls; the other
// aborts every few milliseconds while prompts are sent and approved.
TEST_F(HarnessTest, QueueOperationsFromManyThreadsWhileTurnsRun) {
  constexpr int kPrompts = 40;
  for (int i = 0; i < kPrompts; i++) {
    // Each reply streams two chunks with a 1 ms pause per event, so turns overlap the other
    // threads' calls.
    ScriptedReply r = TextReply(std::vector<std::string>{"an", "swer"});
    r.eventDelay = 1ms;
    provider->Add(std::move(r));
  }
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::vector<std::thread> threads;

  threads.emplace_back([&] {
    for (int i = 0; i < kPrompts; i++) {
      h->StartPrompt(base::Context::Background(), "prompt " + std::to_string(i), {}, nullptr);
      sent++;
      std::this_thread::sleep_for(2ms);
    }
  });
  // Approve or reject whatever waits, picking items as the status shows them.
  for (int seed = 0; seed < 2; seed++) {
    // Each thread seeds its own generator; about one pick in five is rejected, the rest approved.
    threads.emplace_back([&, seed] {
      std::mt19937 rng(seed);
      while (!stop) {
        auto q = h->QueueStatus();
        if (!q.Pending.empty()) {
          const auto& item = q.Pending[rng() % q.Pending.size()];
          if (rng() % 5 == 0) {
            (void)h->RejectPrompt(item.ID);
          } else {
            (void)h->ApprovePrompt(item.ID);
          }
        }
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  // Cycles approve-all and lookup calls so they contend with the running turns.
  threads.emplace_back([&] {
    int i = 0;
    while (!stop) {
      switch (i++ % 6) {
        case 0:
          h->ApproveAll();
          break;
        case 1:
          (void)h->Phase();
          break;
        case 2:
          (void)h->ActiveSession();
          break;
        case 3:
          (void)h->ResolveToolApproval("", true);
          break;
        case 4:
          (void)h->ListSessions();
          break;
        case 5:
          (void)h->LoadSession(BoundSession());
          break;
      }
      std::this_thread::sleep_for(1ms);
    }
  });

  threads[0].join();
  // The pause lets the approvers handle the last queued prompts; ApproveAll then releases whatever
  // is still waiting.
  std::this_thread::sleep_for(50ms);
  stop = true;
  for (size_t i = 1; i < threads.size(); i++) threads[i].join();
  h->ApproveAll();
  ASSERT_TRUE(WaitQuiet());

  EXPECT_EQ(h->Phase(), "idle");
  EXPECT_TRUE(h->QueueStatus().Pending.empty());
  // Every prompt that ran is stored once with its answer, in one unbroken chain.
  const std::string sid = BoundSession();
  auto stored = Stored(sid);
  size_t users = 0;
  // Each user message must be followed at once by the joined answer; with the size check below, no
  // other message exists.
  for (size_t i = 0; i < stored.size(); i++) {
    if (stored[i].Role != "user") continue;
    users++;
    ASSERT_LT(i + 1, stored.size());
    EXPECT_EQ(stored[i + 1].Role, "assistant");
    EXPECT_EQ(stored[i + 1].Content, "answer");
  }
  EXPECT_EQ(stored.size(), 2 * users);
  EXPECT_EQ(Recorder::countOf(rec->Events(), "turn_end"), users);
  // Rejected prompts never run, so each counted user message has exactly one turn_end and one
  // provider call.
  EXPECT_EQ(provider->Calls(), users);
  EXPECT_EQ(Recorder::countOf(rec->Events(), "error"), 0u);
  EXPECT_GE(users, 1u);
  EXPECT_LE(users, static_cast<size_t>(kPrompts));
  EXPECT_FALSE(OpenTurn(sid));
}

TEST_F(HarnessTest, AbortRacingPromptsNeverLeavesATurnBehind) {
  for (int i = 0; i < 30; i++) {
    ScriptedReply r = TextReply(std::vector<std::string>{"a", "b", "c"});
    r.eventDelay = 2ms;
    provider->Add(std::move(r));
  }
  std::atomic<bool> stop{false};
  // Aborts land at random points in turns while the loop below keeps sending and approving
  // prompts.
  std::thread aborter([&] {
    while (!stop) {
      h->Abort();
      std::this_thread::sleep_for(3ms);
    }
  });
  for (int i = 0; i < 30; i++) {
    h->StartPrompt(base::Context::Background(), "p" + std::to_string(i), {}, nullptr);
    h->ApproveAll();
    std::this_thread::sleep_for(2ms);
  }
  stop = true;
  aborter.join();
  ASSERT_TRUE(WaitQuiet());
  EXPECT_EQ(h->Phase(), "idle");
  auto sid = BoundSession();
  EXPECT_FALSE(OpenTurn(sid));
  EXPECT_EQ(Recorder::countOf(rec->Events(), "error"), 0u);
  // Cancelled turns keep their prompts; none leaves half an answer.
  for (const auto& m : Stored(sid)) {
    if (m.Role == "assistant") {
      EXPECT_EQ(m.Content, "abc");
    }
  }
}

}  // namespace
}  // namespace harness_test
