#include "base/sync.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

TEST(Queue, OrderCapacityAndClose) {
  base::Queue<int> q(2);
  auto bg = base::Context::Background();
  EXPECT_FALSE(q.Push(bg, 1));
  EXPECT_TRUE(q.TryPush(2));
  EXPECT_FALSE(q.TryPush(3));  // full
  EXPECT_EQ(*q.Pop(bg), 1);
  EXPECT_EQ(*q.Pop(bg), 2);
  q.Close();
  base::Status err;
  EXPECT_FALSE(q.Pop(bg, &err));
  EXPECT_FALSE(err);  // closed, not cancelled
  EXPECT_TRUE(base::Is(q.Push(bg, 4), base::QueueClosed()));
}

TEST(Queue, ItemsQueuedBeforeCloseAreStillRead) {
  base::Queue<int> q(4);
  auto bg = base::Context::Background();
  q.TryPush(7);
  q.Close();
  EXPECT_EQ(*q.Pop(bg), 7);
  EXPECT_FALSE(q.Pop(bg));
}

TEST(Queue, BlockedPushAndPopWakeOnCancel) {
  base::Queue<int> q(1);
  q.TryPush(1);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  auto err = q.Push(ctx, 2);  // blocks on a full queue until the cancel
  t.join();
  EXPECT_TRUE(base::Is(err, base::Canceled()));

  base::Queue<int> empty(1);
  auto [ctx2, cancel2] = base::WithTimeout(base::Context::Background(), 20ms);
  base::Status perr;
  EXPECT_FALSE(empty.Pop(ctx2, &perr));
  EXPECT_TRUE(base::Is(perr, base::DeadlineExceeded()));
}

TEST(Queue, FiredContextWinsOverReadyValue) {
  base::Queue<int> q(4);
  q.TryPush(1);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  base::Status err;
  EXPECT_FALSE(q.Pop(ctx, &err));
  EXPECT_TRUE(base::Is(err, base::Canceled()));
  EXPECT_TRUE(base::Is(q.Push(ctx, 2), base::Canceled()));
  EXPECT_EQ(q.Size(), 1u);
}

TEST(Queue, ProducerConsumerKeepOrder) {
  base::Queue<int> q(3);
  auto bg = base::Context::Background();
  std::thread producer([&] {
    for (int i = 0; i < 1000; i++) ASSERT_FALSE(q.Push(bg, i));
    q.Close();
  });
  std::vector<int> got;
  while (auto v = q.Pop(bg)) got.push_back(*v);
  producer.join();
  ASSERT_EQ(got.size(), 1000u);
  for (int i = 0; i < 1000; i++) EXPECT_EQ(got[i], i);
}

TEST(Handover, OfferNeverBlocks) {
  base::Handover<std::string> h;
  EXPECT_TRUE(h.Offer("a"));
  EXPECT_FALSE(h.Offer("b"));  // slot taken
  EXPECT_EQ(*h.Take(base::Context::Background()), "a");
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10ms);
  auto r = h.Take(ctx);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), base::DeadlineExceeded()));
}

TEST(Signal, FiresOnceWakesWaiters) {
  base::Signal s;
  EXPECT_FALSE(s.Fired());
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    s.Fire();
  });
  EXPECT_FALSE(s.Wait(base::Context::Background()));
  t.join();
  EXPECT_TRUE(s.Fired());
  EXPECT_TRUE(s.WaitFor(0ms));
  base::Signal never;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_TRUE(base::Is(never.Wait(ctx), base::Canceled()));
}

}  // namespace
