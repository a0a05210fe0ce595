/*
 * Tests the cancellation tree. WithCancel, WithTimeout and WithDeadline derive a child context
 * from a parent, and cancelling a parent, or reaching its deadline, marks every descendant done
 * with the matching error, while cancelling a child leaves its parent alone. OnCancel returns a
 * registration that runs the callback once. Dropping, resetting or destroying the registration
 * stops the callback, and Reset also waits for a callback that is already running. Sleep returns
 * an empty status when it runs to its end and an error once the context fires.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace std::chrono_literals;

namespace {

TEST(Context, CancelReachesChildrenAndCallbacks) {
  auto [parent, cancel] = base::WithCancel(base::Context::Background());
  auto [child, cancelChild] = base::WithCancel(parent);
  auto [grandchild, cg] = base::WithTimeout(child, 10s);
  std::atomic<int> calls{0};
  // reg must stay alive: a destroyed registration no longer fires, as
  // RegistrationResetStopsCallback shows.
  auto reg = grandchild.OnCancel([&] { calls++; });
  EXPECT_FALSE(grandchild.Done());
  EXPECT_FALSE(grandchild.Err());
  cancel();
  // The grandchild has a 10 s timeout, yet after the root cancel it reports Canceled rather than
  // DeadlineExceeded.
  for (const auto* c : {&parent, &child, &grandchild}) {
    ASSERT_TRUE(c->Done());
    EXPECT_TRUE(base::Is(*c->Err(), base::Canceled()));
    EXPECT_EQ(c->Err()->Message(), "context canceled");
  }
  EXPECT_EQ(calls, 1);
  cancel();  // a second cancel changes nothing
  EXPECT_EQ(calls, 1);
  // Registering on a cancelled context runs at once.
  auto late = grandchild.OnCancel([&] { calls++; });
  EXPECT_EQ(calls, 2);
}

TEST(Context, ChildCancelLeavesParentAlone) {
  auto [parent, cancel] = base::WithCancel(base::Context::Background());
  auto [child, cancelChild] = base::WithCancel(parent);
  cancelChild();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
}

TEST(Context, DeadlineFiresCallbacksAndPropagates) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30ms);
  auto [child, cc] = base::WithCancel(ctx);
  std::atomic<bool> fired{false};
  auto reg = child.OnCancel([&] { fired = true; });
  auto start = base::Clock::now();
  // The 30 ms deadline of the parent wakes the child's 5 s sleep. The 2 s bound leaves room for a
  // slow machine.
  auto err = child.Sleep(5s);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(*err, base::DeadlineExceeded()));
  EXPECT_EQ(err->Message(), "context deadline exceeded");
  EXPECT_LT(base::Clock::now() - start, 2s);
  EXPECT_TRUE(fired);
  // The child has no timeout of its own but reports the one it inherits.
  ASSERT_TRUE(child.Deadline());
}

TEST(Context, ExpiredDeadlineIsDoneAtOnce) {
  auto [ctx, cancel] = base::WithDeadline(base::Context::Background(), base::Clock::now() - 1s);
  EXPECT_TRUE(base::Is(ctx.Err(), base::DeadlineExceeded()));
  // A later parent deadline does not replace an earlier one.
  auto [p, pc] = base::WithTimeout(base::Context::Background(), 1h);
  auto [c, cc] = base::WithTimeout(p, 2h);
  // The child asks for 2 h but keeps the parent's earlier 1 h deadline.
  EXPECT_EQ(*c.Deadline(), *p.Deadline());
}

TEST(Context, SleepCompletesAndCancelWakesIt) {
  EXPECT_FALSE(base::Context::Background().Sleep(1ms));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The thread takes its own copy of cancel and fires it after 20 ms, while the main thread is
  // inside Sleep.
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  auto start = base::Clock::now();
  auto err = ctx.Sleep(10s);
  t.join();
  EXPECT_TRUE(base::Is(err, base::Canceled()));
  EXPECT_LT(base::Clock::now() - start, 2s);
}

TEST(Context, RegistrationResetStopsCallback) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  int calls = 0;
  {
    // reg is destroyed at the closing brace, which unregisters the callback before the cancel.
    auto reg = ctx.OnCancel([&] { calls++; });
  }
  auto reg2 = ctx.OnCancel([&] { calls += 10; });
  reg2.Drop();
  cancel();
  EXPECT_EQ(calls, 0);
}

TEST(Context, ResetWaitsForRunningCallback) {
  // Reset on another thread must not return while the callback still runs (it may touch our frame).
  for (int i = 0; i < 20; i++) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::atomic<bool> running{false}, finished{false};
    auto reg = ctx.OnCancel([&] {
      running = true;
      std::this_thread::sleep_for(2ms);
      finished = true;
    });
    std::thread t([c = cancel] { c(); });
    while (!running) std::this_thread::yield();
    reg.Reset();
    EXPECT_TRUE(finished);
    t.join();
  }
}

}  // namespace
