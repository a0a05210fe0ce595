// The threads that run bridge calls, so that no call ever runs on (or blocks) a loop thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace shell {

class Workers {
 public:
  // Threads are started as calls need them, up to maxThreads; later calls wait their turn.
  explicit Workers(size_t maxThreads = 16);
  ~Workers();  // Stop()
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Never blocks. A job submitted after Stop() is dropped. Exceptions from a job are swallowed.
  void Submit(std::function<void()> job);
  // Drops the jobs not yet started, waits for the running ones and joins every thread.
  void Stop();

 private:
  void loop();

  const size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;  // GUARDED_BY(mu_)
  size_t idle_ = 0;                         // GUARDED_BY(mu_)
  bool stopping_ = false;                   // GUARDED_BY(mu_)
  std::vector<std::thread> threads_;        // GUARDED_BY(mu_)
};

}  // namespace shell
