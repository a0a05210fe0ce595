// A harness over a real session database in a temporary folder, the real workspace tools, and an
// in-process scripted model provider; every published event is recorded.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/ids.h"
#include "base/timeutil.h"
#include "fixtures/temp_tree.h"
#include "harness/harness.h"
#include "toviai/scripted_provider.h"

namespace harness_test {

using namespace std::chrono_literals;
using toviai::scripted::ScriptedCall;
using toviai::scripted::ScriptedProvider;
using toviai::scripted::ScriptedReply;
using toviai::scripted::TextReply;
using toviai::scripted::ToolCallReply;

class Recorder {
 public:
  void Add(const types::AgentEvent& ev) {
    std::function<void(const types::AgentEvent&)> hook;
    {
      std::lock_guard lk(mu_);
      events_.push_back(ev);
      cv_.notify_all();
      hook = hook_;
    }
    if (hook) hook(ev);
  }
  // Runs on the publishing thread after each event is recorded (a slow listener, say).
  void SetHook(std::function<void(const types::AgentEvent&)> hook) {
    std::lock_guard lk(mu_);
    hook_ = std::move(hook);
  }
  std::vector<types::AgentEvent> Events() const {
    std::lock_guard lk(mu_);
    return events_;
  }
  void Clear() {
    std::lock_guard lk(mu_);
    events_.clear();
  }
  // Waits up to 10 s for pred over the events so far.
  bool WaitUntil(const std::function<bool(const std::vector<types::AgentEvent>&)>& pred,
                 std::chrono::milliseconds limit = 10s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return pred(events_); });
  }
  bool WaitFor(const std::string& type, size_t count = 1) {
    return WaitUntil([&](const auto& evs) { return countOf(evs, type) >= count; });
  }
  // Types in order, "queue" events left out (they come from several threads).
  std::vector<std::string> Types() const {
    std::vector<std::string> out;
    for (const auto& e : Events()) {
      if (e.Type != "queue") out.push_back(e.Type);
    }
    return out;
  }
  template <class P>
  std::vector<P> Payloads(const std::string& type) const {
    std::vector<P> out;
    for (const auto& e : Events()) {
      if (e.Type == type) out.push_back(std::get<P>(e.Payload));
    }
    return out;
  }
  static size_t countOf(const std::vector<types::AgentEvent>& evs, const std::string& type) {
    size_t n = 0;
    for (const auto& e : evs) n += e.Type == type;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<types::AgentEvent> events_;
  std::function<void(const types::AgentEvent&)> hook_;
};

// Collects the errors handed to a prompt's error callback.
struct ErrorSink {
  std::mutex mu;
  std::vector<base::Error> errors;
  harness::ErrorCallback Callback() {
    return [this](const base::Error& e) {
      std::lock_guard lk(mu);
      errors.push_back(e);
    };
  }
  std::vector<base::Error> Errors() {
    std::lock_guard lk(mu);
    return errors;
  }
};

class HarnessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir.Path() + "/data");
    std::filesystem::create_directories(dir.Path() + "/ws");
    provider = std::make_shared<ScriptedProvider>(
        "openai",
        std::vector<toviai::Model>{
            {"gpt-4o", "GPT-4o", "openai", "openai-completions", "", 128000, false, true},
            {"text-only", "Text only", "openai", "openai-completions", "", 8192, false, false}});
    client = std::make_shared<toviai::Client>();
    client->Register(provider);
    auto st = session::Store::Open(dir.Path() + "/data");
    ASSERT_TRUE(st.ok()) << st.error().Message();
    store = std::move(*st);
    Open();
  }

  void TearDown() override { Settle(); }

  config::Config Config() const {
    config::Config cfg = config::Default();
    cfg.DataDir = dir.Path() + "/data";
    cfg.WorkspaceDir = Workspace();
    cfg.LLM.Provider = "openai";
    cfg.LLM.Model = "gpt-4o";
    cfg.LLM.APIKey = "test-key";
    cfg.LLM.BaseURL = "";
    return cfg;
  }

  // A fresh harness on the same database, the way a restarted process gets one.
  void Open(std::function<void(config::Config&)> tweak = nullptr) {
    if (h) Settle();
    auto cfg = Config();
    if (tweak) tweak(cfg);
    rec = std::make_shared<Recorder>();
    auto r = harness::Harness::New(
        store, "", [rec = rec](const types::AgentEvent& ev) { rec->Add(ev); }, cfg,
        harness::Overrides{client});
    ASSERT_TRUE(r.ok()) << r.error().Message();
    h = *r;
  }

  std::string Workspace() const { return dir.Path() + "/ws"; }

  // Stops whatever runs and waits until the last worker has published its closing event.
  void Settle() {
    if (!h) return;
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
    ASSERT_FALSE(h->AbortAndWait(ctx).has_value());
    ASSERT_TRUE(WaitQuiet());
    cancel();
  }

  // Idle, and the last event is the "queue" event that closes a turn.
  bool WaitQuiet() {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
    if (h->WaitIdle(ctx)) return false;
    cancel();
    return rec->WaitUntil([&](const auto& evs) {
      if (evs.empty()) return true;
      const auto& last = evs.back();
      return last.Type == "queue" && !std::get<types::QueueStatus>(last.Payload).Running;
    });
  }

  // Sends a prompt and waits for its turn (and any that follow) to end.
  void RunPrompt(const std::string& text, ErrorSink* errs = nullptr) {
    h->StartPrompt(base::Context::Background(), text, {},
                   errs ? errs->Callback() : harness::ErrorCallback());
    ASSERT_TRUE(WaitQuiet());
  }

  std::string BoundSession() { return h->ActiveSession().SessionID; }

  std::vector<types::Message> Stored(const std::string& sessionID) {
    auto msgs = store->GetMessages(sessionID);
    EXPECT_TRUE(msgs.ok()) << msgs.error().Message();
    return msgs.ok() ? *msgs : std::vector<types::Message>{};
  }

  std::vector<std::string> Roles(const std::vector<types::Message>& msgs) {
    std::vector<std::string> out;
    for (const auto& m : msgs) out.push_back(m.Role);
    return out;
  }

  bool OpenTurn(const std::string& sessionID) {
    auto open = store->ListOpenTurnSessions();
    EXPECT_TRUE(open.ok());
    for (const auto& s : *open) {
      if (s.ID == sessionID) return true;
    }
    return false;
  }

  // A reply that streams a little text and then hangs until the turn is cancelled.
  static ScriptedReply HangingReply(std::shared_ptr<base::Signal> reached) {
    ScriptedReply r = TextReply("partial");
    r.message.reset();
    r.blockUntilCancelled = true;
    r.reached = std::move(reached);
    return r;
  }

  fixtures::TempTree dir;
  std::shared_ptr<ScriptedProvider> provider;
  std::shared_ptr<toviai::Client> client;
  std::shared_ptr<session::Store> store;
  std::shared_ptr<Recorder> rec;
  std::shared_ptr<harness::Harness> h;
};

inline types::Message Msg(std::string role, std::string content,
                          std::vector<types::ToolCall> calls = {}, std::string toolCallID = "") {
  types::Message m;
  m.ID = base::NewUUID();
  m.Role = std::move(role);
  m.Content = std::move(content);
  m.ToolCalls = std::move(calls);
  m.ToolCallID = std::move(toolCallID);
  m.CreatedAt = base::Now();
  return m;
}

}  // namespace harness_test
