// e2e_app_window_probe: the real application in the real window, as `tovi` runs it (settings and
// data directory from the environment), started on a data directory where a killed process left a
// turn open. Recovery continues that turn at start-up and the model asks to run a command before
// the page exists; the probe holds the page back until the question is out, so its event is
// certainly missed. Once the page has loaded, it checks through the page's own bridge that
//   - GetActiveSession carries the waiting question beside the messages,
//   - answering it lets the command run and the turn end, after which the question is gone,
// then prints "ok" and exits 0. Anything else prints "FAIL: ..." and exits 1 (also after 90 s).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app/app.h"
#include "base/ids.h"
#include "base/timeutil.h"
#include "session/store.h"
#include "shell/assets.h"
#include "shell/bridge.h"
#include "shell/window.h"

namespace {

struct Probe {
  std::shared_ptr<shell::Host> host;
  WebKitWebView* view = nullptr;
  bool started = false;
  int status = 1;
  std::string callID;
  // Set once the question has been published (to nobody: no page yet).
  std::mutex mu;
  std::condition_variable cv;
  bool asked = false;
};

Probe probe;

void finish(int status, const std::string& message) {
  std::printf("%s\n", message.c_str());
  std::fflush(stdout);
  probe.status = status;
  if (probe.host) probe.host->Quit(status);
}

void fail(const std::string& why) { finish(1, "FAIL: " + why); }

// Runs body (an async function body) in the page and hands its result as text to then.
void run(const std::string& body, std::function<void(std::string)> then) {
  auto* cb = new std::function<void(std::string)>(std::move(then));
  webkit_web_view_call_async_javascript_function(
      probe.view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* obj, GAsyncResult* res, gpointer p) {
        std::unique_ptr<std::function<void(std::string)>> cb(
            static_cast<std::function<void(std::string)>*>(p));
        GError* err = nullptr;
        JSCValue* v =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(obj), res, &err);
        if (!v) {
          std::string text = err ? err->message : "no value";
          g_clear_error(&err);
          fail("script failed: " + text);
          return;
        }
        char* s = jsc_value_to_string(v);
        std::string text = s ? s : "";
        g_free(s);
        g_object_unref(v);
        (*cb)(text);
      },
      cb);
}

void expect(const std::string& body, const std::string& want, std::function<void()> then) {
  run(body, [=](std::string got) {
    if (got != want) return fail(body + "\n gave " + got + "\n want " + want);
    then();
  });
}

// What a killed process leaves: the user's message stored and the session's turn marked open.
bool prepareInterruptedTurn(const std::string& dataDir) {
  auto store = session::Store::Open(dataDir);
  if (!store.ok()) return false;
  auto s = (*store)->CreateSession("接着做");
  if (!s.ok()) return false;
  types::Message user;
  user.ID = base::NewUUID();
  user.Role = types::kRoleUser;
  user.Content = "记下已批准";
  user.CreatedAt = base::Now();
  if (!(*store)->AppendMessage(s->ID, "", user).ok()) return false;
  if ((*store)->SetOpenTurn(s->ID, true)) return false;
  return !(*store)->Close();
}

void checks() {
  static const std::string snapshot = "const s = await window.__tovi.call('GetActiveSession');";
  // The page starts from the snapshot; the question it never saw an event for is in it.
  expect(snapshot +
             "return JSON.stringify([s.phase, s.pendingApproval,"
             " s.messages.map((m) => m.role)]);",
         R"(["turn",{"toolCallId":")" + probe.callID +
             R"(","name":"bash","arguments":"{\"command\":\"echo approved > asked.txt\"}"},)"
             R"(["user","assistant"]])",
         [] {
           expect("await window.__tovi.call('ResolveToolApproval', '" + probe.callID +
                      "', true); return 'answered';",
                  "answered", [] {
                    // The turn runs the command, the model answers, and the question is gone.
                    expect("for (let i = 0; i < 300; i++) {" + snapshot +
                               " if (s.phase === 'idle') return JSON.stringify(["
                               "'pendingApproval' in s, s.messages.map((m) => m.role)]);"
                               " await new Promise((r) => setTimeout(r, 100)); }"
                               " return 'still running';",
                           R"([false,["user","assistant","tool","assistant"]])",
                           [] { finish(0, "ok"); });
                  });
         });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: e2e_app_window_probe CALL_ID\n");
    return 2;
  }
  probe.callID = argv[1];
  const char* dataDir = std::getenv("TVK_DATA_DIR");
  if (!dataDir || !prepareInterruptedTurn(dataDir)) {
    std::printf("FAIL: cannot prepare the data directory\n");
    return 1;
  }

  shell::Bridge bridge;
  app::Options opts;
  opts.onAgentEvent = [](const types::AgentEvent& ev) {
    if (ev.Type != "tool_approval") return;
    std::lock_guard lk(probe.mu);
    probe.asked = true;
    probe.cv.notify_all();
  };
  app::App application(
      [&bridge](std::string name, std::string data) {
        bridge.Publish(std::move(name), std::move(data));
      },
      opts);
  application.Bind(bridge);

  shell::Hooks hooks;
  hooks.startup = [&application](std::shared_ptr<shell::Host> host) {
    probe.host = host;
    g_timeout_add_seconds(
        90,
        [](gpointer) -> gboolean {
          fail("timed out");
          return G_SOURCE_REMOVE;
        },
        nullptr);
    application.Startup(host);
    // The page loads once start-up returns; holding it until the question is out makes sure the
    // page can only learn of it from the snapshot.
    std::unique_lock lk(probe.mu);
    if (!probe.cv.wait_for(lk, std::chrono::seconds(60), [] { return probe.asked; })) {
      lk.unlock();
      fail("the continuation never asked: " + application.GetInitError());
    }
  };
  hooks.shutdown = [&application] {
    application.Shutdown();
    probe.host.reset();
  };
  shell::WindowOptions wopts;
  wopts.assets = shell::FrontendAssets();
  wopts.onLoaded = [](const shell::WindowHandles& h) {
    if (probe.started) return;
    probe.started = true;
    probe.view = WEBKIT_WEB_VIEW(h.webView);
    checks();
  };
  int status = shell::RunWindow(bridge, hooks, wopts);
  return status != 0 ? status : probe.status;
}
