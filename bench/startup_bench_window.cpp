// startup_bench_window: the desktop window as `tovi` runs it (the real App, every bound operation,
// the built front end, shell::RunWindow), with clocks around start-up; driven by startup_bench.
//
// The one difference from src/main.cpp: GetVersion, the page's first call, goes through a
// forwarder that notes when the App's own handler answered it (the App binds a second table that
// the forwarder calls). Nothing else is wrapped, so the session calls pay nothing extra.
//
// Standard output, one line each (times are CLOCK_MONOTONIC nanoseconds, comparable with the
// driver's clock):
//   READY startup main=T app_begin=T app_end=T version_answered=T load_finished=T page_version=T
//     once the page has loaded, its GetVersion call was answered and the page shows the version;
//   READY session count=N call_begin=T call_end=T reloaded=T rendered=T shown=K
//     after "load ID N": the page called LoadSession(ID) (N messages back), then was reloaded and
//     shows the session it now continues (its start-up GetActiveSession call); K: the number of
//     messages the page shows;
//   FAIL text   on any failure (then it exits 1).
// Standard input: "load ID N", "quit" (end of input also quits).
#include <gtk/gtk.h>
#include <time.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "app/app.h"
#include "base/json.h"
#include "shell/assets.h"
#include "shell/bridge.h"
#include "shell/window.h"

namespace {

int64_t nowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

enum class Phase { Starting, Ready, Reloading, Done };

// GTK thread only, except the atomics.
struct Bench {
  int64_t mainNs = 0;
  std::atomic<int64_t> appBeginNs{0};
  std::atomic<int64_t> appEndNs{0};
  std::atomic<int64_t> versionNs{0};
  int64_t loadFinishedNs = 0;
  std::shared_ptr<shell::Host> host;
  WebKitWebView* view = nullptr;
  Phase phase = Phase::Starting;
  bool confirming = false;
  // The session step.
  int want = 0;
  int count = 0;
  int64_t callBeginNs = 0, callEndNs = 0, reloadedNs = 0;
  int status = 0;
};

Bench bench;

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void fail(const std::string& why) {
  say("FAIL " + why);
  bench.status = 1;
  bench.phase = Phase::Done;
  if (bench.host) bench.host->Quit(1);
}

void onLoop(std::function<void()> fn) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// Runs body (an async function body) in the page and hands its result, as text, to then.
void run(const std::string& body, std::function<void(std::string)> then) {
  auto* cb = new std::function<void(std::string)>(std::move(then));
  webkit_web_view_call_async_javascript_function(
      bench.view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* obj, GAsyncResult* res, gpointer p) {
        std::unique_ptr<std::function<void(std::string)>> cb(
            static_cast<std::function<void(std::string)>*>(p));
        GError* err = nullptr;
        JSCValue* v =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(obj), res, &err);
        if (!v) {
          std::string text = err ? err->message : "no value";
          g_clear_error(&err);
          return fail("script failed: " + text);
        }
        char* s = jsc_value_to_string(v);
        std::string text = s ? s : "";
        g_free(s);
        g_object_unref(v);
        (*cb)(text);
      },
      cb);
}

// Resolves once cond (an expression) holds, checking every animation frame; rejects after ms.
std::string waitScript(const std::string& cond, int ms) {
  return "await new Promise((ok, no) => { const t0 = performance.now();"
         " const f = () => { if (" +
         cond +
         ") return ok();"
         " if (performance.now() - t0 > " +
         std::to_string(ms) + ") return no(new Error('timed out waiting for: ' + " +
         base::Dump(base::Json(cond)) +
         "));"
         " requestAnimationFrame(f); }; f(); });";
}

// Start-up is over once the page has loaded and the answer to its GetVersion call is on screen.
void maybeReady() {
  if (bench.phase != Phase::Starting || bench.confirming) return;
  if (bench.loadFinishedNs == 0 || bench.versionNs.load() == 0) return;
  bench.confirming = true;
  run(waitScript("document.querySelector('#version')?.textContent", 20000) + " return 'ok';",
      [](std::string) {
        int64_t shown = nowNs();
        bench.phase = Phase::Ready;
        std::ostringstream o;
        o << "READY startup main=" << bench.mainNs << " app_begin=" << bench.appBeginNs.load()
          << " app_end=" << bench.appEndNs.load() << " version_answered=" << bench.versionNs.load()
          << " load_finished=" << bench.loadFinishedNs << " page_version=" << shown;
        say(o.str());
      });
}

void loadSession(const std::string& id, int want) {
  if (bench.phase != Phase::Ready) return fail("load before start-up finished");
  bench.want = want;
  bench.callBeginNs = nowNs();
  run("const m = await window.__tovi.call('LoadSession', " + base::Dump(base::Json(id)) +
          "); return String(m.length);",
      [](std::string n) {
        bench.callEndNs = nowNs();
        bench.count = std::atoi(n.c_str());
        if (bench.count != bench.want) {
          return fail("LoadSession gave " + n + " messages, want " + std::to_string(bench.want));
        }
        // A page opened while a session is bound shows it: the page's own start-up call
        // (GetActiveSession) brings the messages, as after a restart of the window.
        bench.phase = Phase::Reloading;
        webkit_web_view_reload(bench.view);
      });
}

void onSessionPageLoaded() {
  bench.reloadedNs = nowNs();
  // A page that keeps some messages out of the DOM is measured once it has settled on what it
  // shows (the wait gives up after 5 s); at least one message must be there.
  std::string count = "document.querySelectorAll('#messages .message').length";
  run("const t0 = performance.now(); await new Promise((ok) => { const f = () => (" + count +
          " >= " + std::to_string(bench.want) +
          " || performance.now() - t0 > 5000) ? ok() : requestAnimationFrame(f); f(); });"
          " return String(" +
          count + ");",
      [](std::string shown) {
        int64_t rendered = nowNs();
        if (std::atoi(shown.c_str()) < 1) return fail("the reloaded page shows no message");
        bench.phase = Phase::Done;
        std::ostringstream o;
        o << "READY session count=" << bench.count << " call_begin=" << bench.callBeginNs
          << " call_end=" << bench.callEndNs << " reloaded=" << bench.reloadedNs
          << " rendered=" << rendered << " shown=" << shown;
        say(o.str());
      });
}

void command(const std::string& line) {
  std::istringstream in(line);
  std::string word;
  in >> word;
  if (word == "quit") {
    if (bench.host) bench.host->Quit(bench.status);
  } else if (word == "load") {
    std::string id;
    int n = 0;
    in >> id >> n;
    loadSession(id, n);
  } else if (!word.empty()) {
    fail("unknown command " + word);
  }
}

// Commands from the driver, handed to the GTK thread; end of input quits.
void readCommands() {
  std::thread([] {
    std::string line;
    char c;
    while (read(STDIN_FILENO, &c, 1) == 1) {
      if (c != '\n') {
        line.push_back(c);
        continue;
      }
      onLoop([line] { command(line); });
      line.clear();
    }
    onLoop([] { command("quit"); });
  }).detach();
}

}  // namespace

int main() {
  bench.mainNs = nowNs();
  shell::Bridge bridge;
  app::App application([&bridge](std::string name, std::string data) {
    bridge.Publish(std::move(name), std::move(data));
  });
  application.Bind(bridge);
  // The App's own GetVersion, reached through a forwarder that notes when it answered.
  shell::Bridge appOps;
  application.Bind(appOps);
  bridge.BindRaw("GetVersion", 0, [&appOps](const nlohmann::json& args) {
    auto r = appOps.Call("GetVersion", args);
    int64_t expected = 0;
    if (bench.versionNs.compare_exchange_strong(expected, nowNs())) onLoop(maybeReady);
    return r;
  });

  shell::Hooks hooks;
  hooks.startup = [&application](std::shared_ptr<shell::Host> host) {
    bench.appBeginNs = nowNs();
    application.Startup(host);
    bench.appEndNs = nowNs();
    onLoop([host, &application] {
      bench.host = host;
      std::string err = application.GetInitError();
      if (!err.empty()) fail("start-up: " + err);
    });
  };
  hooks.shutdown = [&application] {
    application.Shutdown();
    bench.host.reset();
  };
  g_timeout_add_seconds(
      120,
      [](gpointer) -> gboolean {
        fail("timed out");
        return G_SOURCE_REMOVE;
      },
      nullptr);

  shell::WindowOptions opts;
  opts.assets = shell::FrontendAssets();
  opts.onLoaded = [](const shell::WindowHandles& h) {
    bench.view = WEBKIT_WEB_VIEW(h.webView);
    if (bench.phase == Phase::Starting && bench.loadFinishedNs == 0) {
      bench.loadFinishedNs = nowNs();
      maybeReady();
    } else if (bench.phase == Phase::Reloading) {
      onSessionPageLoaded();
    }
  };
  readCommands();
  int status = shell::RunWindow(bridge, hooks, opts);
  std::fflush(stdout);
  // The command reader may still be blocked on standard input.
  _exit(status != 0 ? status : bench.status);
}
