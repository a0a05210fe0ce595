// An App with its bridge table, started from the settings file and the environment of a temporary
// home, recording every published event.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/app.h"
#include "base/json.h"
#include "fixtures/scoped_env.h"
#include "fixtures/temp_tree.h"
#include "shell/bridge.h"
#include "shell/host.h"

namespace apptest {

using namespace std::chrono_literals;

// A shell that records what the application asks of it.
class RecordingHost : public shell::Host {
 public:
  void Quit(int status) override { quitStatus = status; }
  base::Status OpenURL(const std::string&) override { return base::Error("not here"); }
  base::Status OpenFileURL(const std::string& uri) override {
    std::lock_guard lk(mu);
    opened.push_back(uri);
    return std::nullopt;
  }
  std::mutex mu;
  std::vector<std::string> opened;
  int quitStatus = -1;
};

struct Event {
  std::string name;
  base::Json data;
  std::chrono::steady_clock::time_point at;
};

class RunningApp {
 public:
  RunningApp() : app_([this](std::string n, std::string d) { add(std::move(n), std::move(d)); }) {
    app_.Bind(bridge_);
  }
  app::App& App() { return app_; }

  // {"result": …} or {"error": "…"}, as a front end would see the call end.
  base::Json Call(const std::string& op, const base::Json& args = base::Json::array()) {
    auto r = bridge_.Call(op, args);
    if (!r.ok()) return {{"error", r.error().Message()}};
    return {{"result", base::ParseJson(*r).value()}};
  }
  // The reply's JSON text itself (for replies too large to parse in a test).
  base::Result<std::string> CallRaw(const std::string& op, const base::Json& args) {
    return bridge_.Call(op, args);
  }
  std::string Error(const std::string& op, const base::Json& args = base::Json::array()) {
    auto r = Call(op, args);
    return r.contains("error") ? r["error"].get<std::string>() : "(no error)";
  }

  std::vector<Event> Events(const std::string& name = "") {
    std::lock_guard lk(mu_);
    std::vector<Event> out;
    for (const auto& e : events_) {
      if (name.empty() || e.name == name) out.push_back(e);
    }
    return out;
  }
  // Waits until `count` events of that name have arrived; false after limit.
  bool WaitFor(const std::string& name, size_t count = 1, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] {
      size_t n = 0;
      for (const auto& e : events_) n += e.name == name;
      return n >= count;
    });
  }
  void ClearEvents() {
    std::lock_guard lk(mu_);
    events_.clear();
  }
  // Runs on the publishing thread before the event is recorded (to hold a watcher's loop).
  void SetOnEvent(std::function<void(const std::string&)> f) {
    std::lock_guard lk(hookMu_);
    onEvent_ = std::move(f);
  }

 private:
  void add(std::string name, std::string data) {
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard lk(hookMu_);
      hook = onEvent_;
    }
    if (hook) hook(name);
    std::lock_guard lk(mu_);
    events_.push_back({std::move(name), base::ParseJson(data).value(),
                       std::chrono::steady_clock::now()});
    cv_.notify_all();
  }
  std::mutex hookMu_;
  std::function<void(const std::string&)> onEvent_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  shell::Bridge bridge_;
  app::App app_;
};

// A temporary home whose settings name no provider server: nothing here sends a prompt.
class AppEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.UnsetPrefix("TVK_");
    env_.Set("HOME", tree_.Path() + "/home");
    env_.Set("XDG_CONFIG_HOME", tree_.Path() + "/home/.config");
    env_.Set("XDG_STATE_HOME", tree_.Path() + "/state");
    env_.Set("TVK_DATA_DIR", dataDir());
    env_.Set("TVK_LLM_PROVIDER", "openai");
    env_.Set("TVK_LLM_MODEL", "gpt-4o");
    env_.Set("TVK_LLM_API_KEY", "sk-workspace-test");
  }
  std::string dataDir() const { return tree_.Path() + "/data"; }

  fixtures::TempTree tree_;
  fixtures::ScopedEnv env_;
};

}  // namespace apptest
