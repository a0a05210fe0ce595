/*
 * Runs submitted jobs on a pool that grows on demand up to max_ threads. Submit queues jobs under
 * mu_, and each worker in loop takes jobs until Stop, which clears the queue, wakes every worker
 * and joins them.
 */
#include "shell/workers.h"

#include <exception>

namespace shell {

Workers::Workers(size_t maxThreads) : max_(maxThreads ? maxThreads : 1) {}

Workers::~Workers() { Stop(); }

void Workers::Submit(std::function<void()> job) {
  std::lock_guard lk(mu_);
  if (stopping_) return;
  jobs_.push_back(std::move(job));
  // Starts a thread only when queued jobs outnumber idle workers and fewer than max_ threads run;
  // for example, 1 idle worker and 2 queued jobs start one.
  if (idle_ < jobs_.size() && threads_.size() < max_) {
    threads_.emplace_back([this] { loop(); });
  }
  cv_.notify_one();
}

void Workers::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    jobs_.clear();
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

void Workers::loop() {
  std::unique_lock lk(mu_);
  for (;;) {
    idle_++;
    cv_.wait(lk, [&] { return stopping_ || !jobs_.empty(); });
    idle_--;
    if (stopping_) return;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lk.unlock();
    try {
      job();
    } catch (...) {
      // A call's failure belongs to that call; the worker goes on.
    }
    job = nullptr;  // captured state is released outside the lock
    lk.lock();
  }
}

}  // namespace shell
