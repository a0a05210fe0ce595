// e2e_window_probe SCREENSHOT.png: opens the real window on the table of test operations and,
// once the page has loaded, checks from inside it that
//   - a call the page made came back (the page shows the version it asked for),
//   - call() resolves with a result and rejects with the error text,
//   - an event published by the back end reaches the page (the start-up error banner),
//   - navigating away from the app is refused,
// then saves a screenshot of the window, closes it with the page's own close button and exits 0.
// Anything else prints "FAIL: ..." and exits 1; so does taking longer than 60 seconds.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "shell/assets.h"
#include "shell/window.h"
#include "test_ops.h"

namespace {

struct Probe {
  shell::Bridge* bridge = nullptr;
  std::shared_ptr<shell::Host> host;
  WebKitWebView* view = nullptr;
  GtkWidget* window = nullptr;
  std::string screenshot;
  bool started = false;
  int status = 1;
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

// Asks expr every 100 ms until it gives want, at most tries times.
void waitFor(const std::string& expr, const std::string& want, int tries,
             std::function<void()> then) {
  run("return String(" + expr + ");", [=](std::string got) {
    if (got == want) return then();
    if (tries <= 0) return fail(expr + " is " + got + ", want " + want);
    g_timeout_add(
        100,
        [](gpointer p) -> gboolean {
          std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(p));
          (*f)();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>([=] { waitFor(expr, want, tries - 1, then); }));
  });
}

void expect(const std::string& body, const std::string& want, std::function<void()> then) {
  run(body, [=](std::string got) {
    if (got != want) return fail(body + " gave " + got + ", want " + want);
    then();
  });
}

void takeScreenshot() {
  GdkWindow* w = gtk_widget_get_window(probe.window);
  int width = gdk_window_get_width(w);
  int height = gdk_window_get_height(w);
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(w, 0, 0, width, height);
  if (!shot) return fail("no screenshot");
  GError* err = nullptr;
  if (!gdk_pixbuf_save(shot, probe.screenshot.c_str(), "png", &err, nullptr)) {
    std::string text = err ? err->message : "";
    g_clear_error(&err);
    g_object_unref(shot);
    return fail("save screenshot: " + text);
  }
  g_object_unref(shot);
  char size[64];
  std::snprintf(size, sizeof size, "%dx%d", width, height);
  std::printf("ok %s title=%s decorated=%s\n", size, gtk_window_get_title(GTK_WINDOW(probe.window)),
              gtk_window_get_decorated(GTK_WINDOW(probe.window)) ? "yes" : "no");
  std::fflush(stdout);
  // The frameless window closes from the page's own title bar; the run must then end by itself
  // (possibly before this script's answer comes back).
  probe.status = 0;
  run("if (document.querySelectorAll('.resize-edge').length !== 8) return 'without edges';"
      "const b = document.querySelector('.window-controls button[aria-label=\"关闭\"]');"
      "if (!b) return 'missing'; b.click(); return 'clicked';",
      [](std::string got) {
        if (got != "clicked") fail("close button " + got);
      });
}

void checks() {
  waitFor("document.querySelector('#version')?.textContent", "版本 1.8.1", 100, [] {
    expect("return String(await window.__tovi.call('Add', 2, 3));", "5", [] {
      expect(
          "try { await window.__tovi.call('Fail', '不行'); return 'resolved'; }"
          " catch (e) { return e.message; }",
          "不行", [] {
            probe.bridge->Publish("app:init_error", "\"测试：事件已送达\"");
            waitFor("document.querySelector('[role=alert]')?.textContent",
                    "后端初始化失败：测试：事件已送达", 100, [] {
                      run("location.href = 'http://127.0.0.1:9/elsewhere'; return 'sent';",
                          [](std::string) {
                            g_timeout_add(
                                500,
                                [](gpointer) -> gboolean {
                                  const char* uri = webkit_web_view_get_uri(probe.view);
                                  if (std::string(uri ? uri : "") != "tovi://app/") {
                                    fail(std::string("navigated to ") + (uri ? uri : ""));
                                  } else {
                                    takeScreenshot();
                                  }
                                  return G_SOURCE_REMOVE;
                                },
                                nullptr);
                          });
                    });
          });
    });
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: e2e_window_probe SCREENSHOT.png\n");
    return 2;
  }
  probe.screenshot = argv[1];
  shell::Bridge bridge;
  probe.bridge = &bridge;
  e2e::BindTestOps(bridge, {});

  shell::Hooks hooks;
  hooks.startup = [](std::shared_ptr<shell::Host> host) {
    probe.host = host;
    g_timeout_add_seconds(
        60,
        [](gpointer) -> gboolean {
          fail("timed out");
          return G_SOURCE_REMOVE;
        },
        nullptr);
  };
  hooks.shutdown = [] {
    e2e::JoinTestThreads();
    probe.host.reset();
  };
  shell::WindowOptions opts;
  opts.assets = shell::FrontendAssets();
  opts.onLoaded = [](const shell::WindowHandles& h) {
    if (probe.started) return;
    probe.started = true;
    probe.window = GTK_WIDGET(h.window);
    probe.view = WEBKIT_WEB_VIEW(h.webView);
    checks();
  };
  int status = shell::RunWindow(bridge, hooks, opts);
  return status != 0 ? status : probe.status;
}
