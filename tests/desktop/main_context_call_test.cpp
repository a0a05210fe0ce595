// Calls made on another thread's GLib main loop (the window program's accessibility calls): they
// are bounded whether the loop never runs, runs too long, or has quit.
#include "platform/linux_desktop/main_context_call.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace platform::linux_desktop {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(MainContextCall, BoundedWhateverTheLoopDoes) {
  GMainContext* mc = g_main_context_new();
  MainLoopWatch watch;
  std::atomic<int> ran{0};

  // Nobody owns the context yet: the call runs on the calling thread.
  std::thread::id where;
  auto st = RunOnMainContext(mc, [&](const std::atomic<bool>&) {
    ran++;
    where = std::this_thread::get_id();
  }, 1s, 1s, &watch);
  EXPECT_FALSE(st) << st->Message();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(where, std::this_thread::get_id());
  EXPECT_FALSE(watch.seenRunning);

  // Another thread owns it and does not iterate it (a busy loop): the call is given up after the
  // start bound, and when the loop later takes it up it does nothing.
  std::atomic<bool> owned{false}, letGo{false};
  std::thread owner([&] {
    g_main_context_acquire(mc);
    owned = true;
    while (!letGo) std::this_thread::sleep_for(5ms);
    while (g_main_context_iteration(mc, FALSE)) {
    }
    g_main_context_release(mc);
  });
  while (!owned) std::this_thread::sleep_for(5ms);
  auto began = Clock::now();
  st = RunOnMainContext(mc, [&](const std::atomic<bool>&) { ran++; }, 200ms, 1s, &watch);
  EXPECT_LT(Clock::now() - began, 1s);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Message(), "the window's main loop does not answer");
  letGo = true;
  owner.join();
  EXPECT_EQ(ran, 1);
  EXPECT_FALSE(watch.seenRunning);

  // A loop running on its own thread takes calls up there.
  GMainLoop* loop = g_main_loop_new(mc, FALSE);
  std::thread::id loopThread;
  std::thread t([&] {
    loopThread = std::this_thread::get_id();
    g_main_loop_run(loop);
  });
  // The loop owns the context from before it counts as running.
  while (!g_main_loop_is_running(loop)) std::this_thread::sleep_for(5ms);
  st = RunOnMainContext(mc, [&](const std::atomic<bool>&) {
    ran++;
    where = std::this_thread::get_id();
  }, 3s, 3s, &watch);
  EXPECT_FALSE(st) << st->Message();
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(where, loopThread);
  EXPECT_TRUE(watch.seenRunning);

  // A call that holds the loop too long is given up at the run bound and told to stop.
  std::atomic<bool> stopped{false};
  began = Clock::now();
  st = RunOnMainContext(mc, [&](const std::atomic<bool>& stop) {
    auto until = Clock::now() + 10s;
    while (!stop && Clock::now() < until) std::this_thread::sleep_for(5ms);
    stopped = stop.load();
  }, 3s, 300ms, &watch);
  EXPECT_LT(Clock::now() - began, 3s);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Message(), "the window's main loop is busy for too long");

  // Once the loop has quit, calls are refused at once instead of waiting.
  g_main_loop_quit(loop);
  t.join();
  EXPECT_TRUE(stopped);
  began = Clock::now();
  st = RunOnMainContext(mc, [&](const std::atomic<bool>&) { ran++; }, 3s, 3s, &watch);
  EXPECT_LT(Clock::now() - began, 500ms);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Message(), "the window's main loop has ended");
  EXPECT_EQ(ran, 2);

  g_main_loop_unref(loop);
  g_main_context_unref(mc);
}

}  // namespace
}  // namespace platform::linux_desktop
