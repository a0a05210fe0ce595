/*
 * Tests Workers, a job pool with a fixed limit. At most that many jobs run at once, and Stop drops
 * the queued jobs that have not started. Submit after Stop runs nothing, and an exception thrown
 * by one job does not end the worker that ran it.
 */
#include "shell/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

namespace shell {
namespace {

using namespace std::chrono_literals;

TEST(Workers, RunsUpToItsLimitAtOnceAndDropsWhatHasNotStartedWhenStopped) {
  Workers w(3);
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, peak = 0;
  bool release = false;
  std::atomic<int> done{0};
  for (int i = 0; i < 5; i++) {
    w.Submit([&] {
      std::unique_lock lk(mu);
      running++;
      peak = std::max(peak, running);
      cv.notify_all();
      cv.wait(lk, [&] { return release; });
      running--;
      done++;
    });
  }
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return running == 3; }));
  }
  // Stop is called on its own thread so the test can release the blocked jobs while it runs. The
  // sleep lets Stop begin first, after which the two queued jobs must never start.
  std::thread stopper([&] { w.Stop(); });
  std::this_thread::sleep_for(50ms);
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  stopper.join();
  EXPECT_EQ(peak, 3);
  EXPECT_EQ(done, 3) << "queued jobs ran after Stop";
  w.Submit([&] { done++; });
  EXPECT_EQ(done, 3);
}

TEST(Workers, AThrowingJobDoesNotStopTheWorker) {
  Workers w(1);
  std::atomic<int> done{0};
  w.Submit([] { throw std::runtime_error("x"); });
  w.Submit([&] { done++; });
  for (int i = 0; i < 500 && done == 0; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(done, 1);
}

}  // namespace
}  // namespace shell
