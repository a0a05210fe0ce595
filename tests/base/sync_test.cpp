/*
 * Tests the synchronisation primitives. Queue is a bounded FIFO: Push and PushAll block while it
 * is full and PopBatch blocks while it is empty, and they wake on room, data, Close or the context
 * firing. TryPush never waits. After Close, items already queued are still read; then Pop fails
 * with no error set, while pushes return QueueClosed. A context that has already fired wins over a
 * ready value or free room. Handover holds a single item that Offer fills without waiting, and
 * Signal fires once and wakes every waiter.
 */
#include "base/sync.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

TEST(Queue, OrderCapacityAndClose) {
  base::Queue<int> q(2);
  auto bg = base::Context::Background();
  // Push returns a Status, so false means the value went in.
  EXPECT_FALSE(q.Push(bg, 1));
  EXPECT_TRUE(q.TryPush(2));
  EXPECT_FALSE(q.TryPush(3));  // full
  EXPECT_EQ(*q.Pop(bg), 1);
  EXPECT_EQ(*q.Pop(bg), 2);
  q.Close();
  base::Status err;
  // err stays empty after a Pop on a closed, drained queue, which tells a close apart from a
  // cancel.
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
  // The capacity is 1 and already taken, so this Push waits until the cancel 20 ms later.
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
  // The context fires before the calls, so Pop fails although 1 is waiting, Push adds nothing, and
  // the size stays 1.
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
    // With capacity 3 the producer blocks again and again. Close after the last push is what ends
    // the consumer's loop.
    for (int i = 0; i < 1000; i++) ASSERT_FALSE(q.Push(bg, i));
    q.Close();
  });
  std::vector<int> got;
  while (auto v = q.Pop(bg)) got.push_back(*v);
  producer.join();
  ASSERT_EQ(got.size(), 1000u);
  for (int i = 0; i < 1000; i++) EXPECT_EQ(got[i], i);
}

TEST(Queue, BatchesKeepOrderAcrossTheRingsWrap) {
  base::Queue<std::string> q(5);
  auto bg = base::Context::Background();
  std::vector<std::string> in = {"a", "b", "c"};
  ASSERT_FALSE(q.PushAll(bg, in.begin(), in.end()));
  std::vector<std::string> out;
  // PopBatch appends at most 2 items to out, leaving c behind.
  ASSERT_TRUE(q.PopBatch(bg, out, 2));  // at most 2
  EXPECT_EQ(out, (std::vector<std::string>{"a", "b"}));
  // The ring's start has moved on: these wrap round its end.
  in = {"d", "e", "f", "g"};
  // With five slots and c at the third, d and e fill the last two slots and f and g wrap to the
  // first two.
  ASSERT_FALSE(q.PushAll(bg, in.begin(), in.end()));
  EXPECT_EQ(q.Size(), 5u);
  EXPECT_FALSE(q.TryPush("h"));
  out.clear();
  ASSERT_TRUE(q.PopBatch(bg, out, 100));
  EXPECT_EQ(out, (std::vector<std::string>{"c", "d", "e", "f", "g"}));
  q.Close();
  base::Status err;
  EXPECT_FALSE(q.PopBatch(bg, out, 100, &err));
  EXPECT_FALSE(err);
  EXPECT_TRUE(base::Is(q.PushAll(bg, in.begin(), in.end()), base::QueueClosed()));
}

TEST(Queue, PushAllWaitsForRoomAndStopsWhereTheTokenFires) {
  // More than fits: the first two go in at once, the rest wait for a reader.
  base::Queue<int> q(2);
  auto bg = base::Context::Background();
  std::vector<int> in(1000);
  for (int i = 0; i < 1000; ++i) in[i] = i;
  std::thread producer([&] {
    ASSERT_FALSE(q.PushAll(bg, in.begin(), in.end()));
    q.Close();
  });
  std::vector<int> got;
  // PopBatch appends to got without clearing it, and returns false only once the producer has
  // closed and the queue is drained.
  while (q.PopBatch(bg, got, 7)) {
  }
  producer.join();
  EXPECT_EQ(got, in);

  base::Queue<int> full(2);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  // Five values into two slots: 0 and 1 go in, the push then waits, and the cancel stops it. What
  // went in stays in.
  auto err = full.PushAll(ctx, in.begin(), in.begin() + 5);  // nobody reads
  t.join();
  EXPECT_TRUE(base::Is(err, base::Canceled()));
  EXPECT_EQ(full.Size(), 2u);
  std::vector<int> out;
  EXPECT_TRUE(full.PopBatch(bg, out, 10));
  EXPECT_EQ(out, (std::vector<int>{0, 1}));
  // A fired token: nothing goes in, nothing comes out.
  EXPECT_TRUE(base::Is(full.PushAll(ctx, in.begin(), in.end()), base::Canceled()));
  // TryPush takes no context, so 9 goes in. PopBatch with the fired context then leaves it there,
  // and the size stays 1.
  full.TryPush(9);
  base::Status perr;
  EXPECT_FALSE(full.PopBatch(ctx, out, 10, &perr));
  EXPECT_TRUE(base::Is(perr, base::Canceled()));
  EXPECT_EQ(full.Size(), 1u);
}

TEST(Queue, ABlockedBatchReaderWakesForAWriterAndOnCancel) {
  base::Queue<int> q(4);
  std::vector<int> got;
  std::thread writer([&] {
    std::this_thread::sleep_for(20ms);
    q.TryPush(1);
  });
  // Blocks on the empty queue until the writer pushes 20 ms later.
  EXPECT_TRUE(q.PopBatch(base::Context::Background(), got, 4));
  writer.join();
  EXPECT_EQ(got, std::vector<int>{1});

  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20ms);
  base::Status err;
  EXPECT_FALSE(q.PopBatch(ctx, got, 4, &err));
  EXPECT_TRUE(base::Is(err, base::DeadlineExceeded()));
}

TEST(Handover, OfferNeverBlocks) {
  base::Handover<std::string> h;
  EXPECT_TRUE(h.Offer("a"));
  // Offer reports the taken slot by returning false rather than waiting.
  EXPECT_FALSE(h.Offer("b"));  // slot taken
  EXPECT_EQ(*h.Take(base::Context::Background()), "a");
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10ms);
  // The slot is empty after the first Take, so this Take waits out the 10 ms timeout.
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
  // Returns an empty status once Fire runs on the other thread.
  EXPECT_FALSE(s.Wait(base::Context::Background()));
  t.join();
  EXPECT_TRUE(s.Fired());
  EXPECT_TRUE(s.WaitFor(0ms));
  base::Signal never;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  // Wait on a signal that never fires returns the error of the context that has already fired.
  EXPECT_TRUE(base::Is(never.Wait(ctx), base::Canceled()));
}

}  // namespace
