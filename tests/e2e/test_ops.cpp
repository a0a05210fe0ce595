/*
 * Registers the test operations on a bridge and plays canned streamed answers for SendPrompt. Each
 * SendPrompt starts a thread that publishes events through the same bridge, and those threads are
 * kept in a vector guarded by one mutex. JoinTestThreads takes that vector and joins every thread
 * in it, so it belongs in the shutdown hook. Because each thread holds the bridge by reference,
 * the bridge has to outlive the threads until JoinTestThreads returns.
 */
#include "test_ops.h"

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "base/ids.h"
#include "base/json.h"

namespace e2e {

namespace {

// Guards threads; SendPrompt appends each thread it starts, and only JoinTestThreads removes them.
std::mutex threadsMu;
std::vector<std::thread> threads;

// The queue event has no sessionId, unlike the agent events, and is published under "agent:queue".
std::string queueEvent(bool running) {
  base::OJson ev = {{"type", "queue"}, {"payload", {{"running", running}}}};
  return base::Dump(ev);
}

// Publishes queue-running, the user message, three text deltas 30 ms apart, the assistant message,
// turn end and queue-idle. For prompt "hi", full becomes "你好，我收到了：hi", which matches the
// concatenated deltas.
void playAnswer(shell::Bridge& b, std::string prompt) {
  const std::string session = base::NewUUID();
  auto agent = [&](const std::string& type, base::OJson payload) {
    base::OJson ev = {{"type", type}, {"sessionId", session}, {"payload", std::move(payload)}};
    b.Publish("agent:" + type, base::Dump(ev));
  };
  b.Publish("agent:queue", queueEvent(true));
  agent("message_end", {{"message",
                         {{"id", base::NewUUID()},
                          {"role", "user"},
                          {"content", prompt},
                          {"createdAt", "2026-01-01T00:00:00Z"}}}});
  // One id shared by the deltas and the final assistant message ties them together.
  const std::string id = base::NewUUID();
  const std::vector<std::string> pieces = {"你好，", "我收到了：", prompt};
  std::string full;
  for (const auto& p : pieces) {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    full += p;
    agent("text_delta", {{"messageId", id}, {"delta", p}});
  }
  agent("message_end", {{"message",
                         {{"id", id},
                          {"role", "assistant"},
                          {"content", full},
                          {"stopReason", "end_turn"},
                          {"createdAt", "2026-01-01T00:00:01Z"}}}});
  agent("turn_end", {{"sessionId", session}});
  b.Publish("agent:queue", queueEvent(false));
}

}  // namespace

void BindTestOps(shell::Bridge& b, const TestOptions& opts) {
  b.Op("GetVersion", [] { return std::string("1.8.1"); });
  std::string initError = opts.initError;
  b.Op("GetInitError", [initError] { return initError; });
  b.Op("GetQueueStatus", [] { return shell::JsonText{"{\"running\":false}"}; });
  // images is ignored; an empty prompt is refused before any thread starts.
  b.Op("SendPrompt", [&b](std::string text, base::JsonValue images) -> base::Status {
    if (text.empty()) return base::Error("empty prompt");
    std::lock_guard lk(threadsMu);
    threads.emplace_back([&b, text] { playAnswer(b, text); });
    return std::nullopt;
  });
  b.Op("Echo", [](base::JsonValue v) { return v; });
  b.Op("Add", [](int64_t a, int64_t c) { return a + c; });
  b.Op("Fail", [](std::string text) -> base::Status { return base::Error(text); });
  b.Op("Sleep", [](int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return ms;
  });
  b.Op("Emit",
       [&b](std::string name, base::JsonValue data) { b.Publish(name, base::Dump(*data)); });
  // count events of size bytes each, published as fast as the sink takes them.
  b.Op("Flood", [&b](int count, int size) {
    // Dumped once as a JSON string of size 'x' characters, so each event carries size + 2 bytes
    // once the quotes are counted.
    std::string data = base::Dump(base::Json(std::string(static_cast<size_t>(size), 'x')));
    for (int i = 0; i < count; i++) b.Publish("test:flood", data);
  });
  b.Op("Big", [](int size) { return std::string(static_cast<size_t>(size), 'y'); });
  b.Op("BadResult", [] { return shell::JsonText{"{not json"}; });
  b.Op("Throw", []() -> base::Status { throw std::runtime_error("boom"); });
}

// Swapping under the lock and joining outside it means a SendPrompt arriving during the join is
// not blocked; its thread lands in the fresh vector and this call does not join it.
void JoinTestThreads() {
  std::vector<std::thread> ts;
  {
    std::lock_guard lk(threadsMu);
    ts.swap(threads);
  }
  for (auto& t : ts) t.join();
}

}  // namespace e2e
