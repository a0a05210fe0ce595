// Ordered, never-blocking event publication: one queue and one dispatcher thread per sink.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace shell {

class EventSink {
 public:
  // deliver(name, dataJSON) runs on the dispatcher thread, one event at a time, in order.
  explicit EventSink(std::function<void(const std::string&, const std::string&)> deliver);
  ~EventSink();  // delivers what is queued, then stops
  EventSink(const EventSink&) = delete;
  EventSink& operator=(const EventSink&) = delete;

  // Never blocks on the receiver.
  void Publish(std::string name, std::string dataJSON);
  // Waits until everything published so far has been delivered.
  void Flush();

 private:
  void loop();

  std::function<void(const std::string&, const std::string&)> deliver_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<std::string, std::string>> pending_;  // GUARDED_BY(mu_)
  uint64_t published_ = 0;                                   // GUARDED_BY(mu_)
  uint64_t delivered_ = 0;                                   // GUARDED_BY(mu_)
  bool stopping_ = false;                                    // GUARDED_BY(mu_)
  std::thread thread_;
};

}  // namespace shell
