/*
 * Queues published events under one mutex and hands them in order to one thread, which calls
 * deliver without the lock held. published_ and delivered_ let Flush wait for exactly the events
 * queued before it was called. The destructor drains the queue before joining.
 */
#include "shell/event_sink.h"

#include <exception>

namespace shell {

EventSink::EventSink(std::function<void(const std::string&, const std::string&)> deliver)
    : deliver_(std::move(deliver)), thread_([this] { loop(); }) {}

EventSink::~EventSink() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void EventSink::Publish(std::string name, std::string dataJSON) {
  {
    std::lock_guard lk(mu_);
    pending_.emplace_back(std::move(name), std::move(dataJSON));
    published_++;
  }
  cv_.notify_all();
}

void EventSink::Flush() {
  std::unique_lock lk(mu_);
  uint64_t target = published_;
  cv_.wait(lk, [&] { return delivered_ >= target; });
}

void EventSink::loop() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return stopping_ || !pending_.empty(); });
    // Returns only once the queue is empty, so events published before destruction are still
    // delivered.
    if (pending_.empty() && stopping_) return;
    auto ev = std::move(pending_.front());
    pending_.pop_front();
    lk.unlock();
    try {
      deliver_(ev.first, ev.second);
    } catch (const std::exception&) {
      // A receiver that throws loses that one event; the sink goes on.
    }
    lk.lock();
    // Counted even when deliver threw, so Flush is never held up by a lost event.
    delivered_++;
    cv_.notify_all();
  }
}

}  // namespace shell
