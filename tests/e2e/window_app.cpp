// e2e_window_app OUTDIR: the real application in the real window (settings and provider from the
// environment, as `tovi` starts), driven from inside the page the way a user works it: type a
// prompt and press Enter, wait for the command's approval card, press "允许", wait for the answer.
// Saves OUTDIR/window-app-light.png, then asks GTK for the dark variant and, once the page has
// followed it, OUTDIR/window-app-dark.png. Prints "ok light dark" (or "ok light" when the page
// did not follow the system to dark) and exits 0; anything else prints "FAIL: ..." and exits 1.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "app/app.h"
#include "shell/assets.h"
#include "shell/bridge.h"
#include "shell/host.h"
#include "shell/window.h"

namespace {

// Shared by the C callbacks, which capture nothing. status starts at 1, so the run counts as
// failed unless finish(0) is reached; result gathers the variants shot so far.
struct Probe {
  std::shared_ptr<shell::Host> host;
  WebKitWebView* view = nullptr;
  GtkWidget* window = nullptr;
  std::string outDir;
  std::string result = "ok";
  bool started = false;
  int status = 1;
};

Probe probe;

// Records status for main and quits the host, which makes RunWindow return.
void finish(int status, const std::string& message) {
  std::printf("%s\n", message.c_str());
  std::fflush(stdout);
  probe.status = status;
  if (probe.host) probe.host->Quit(status);
}

void fail(const std::string& why) { finish(1, "FAIL: " + why); }

// The continuation goes on the heap because the GLib callback gets only a pointer, and the
// unique_ptr frees it on both paths. When the script fails, then never runs and fail ends the run
// instead.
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

// Uses the same ownership scheme as run; returning G_SOURCE_REMOVE makes the timeout fire only
// once.
void later(int ms, std::function<void()> fn) {
  g_timeout_add(
      ms,
      [](gpointer p) -> gboolean {
        std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(p));
        (*f)();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)));
}

// Asks expr every 100 ms until it is true, at most tries times; orElse runs when it never is.
void waitUntil(const std::string& expr, int tries, std::function<void()> then,
               std::function<void()> orElse = {}) {
  // String(Boolean(...)) makes the answer exactly "true" or "false", so a missing element reads as
  // false. With tries 100 the wait is about 10 s plus the scripts' own time.
  run("return String(Boolean(" + expr + "));", [=](std::string got) {
    if (got == "true") return then();
    if (tries <= 0) return orElse ? orElse() : fail("never true: " + expr);
    later(100, [=] { waitUntil(expr, tries - 1, then, orElse); });
  });
}

// Captures the whole GdkWindow from its origin. It returns false when no pixbuf is obtained or the
// PNG save fails.
bool screenshot(const std::string& name) {
  GdkWindow* w = gtk_widget_get_window(probe.window);
  GdkPixbuf* shot =
      gdk_pixbuf_get_from_window(w, 0, 0, gdk_window_get_width(w), gdk_window_get_height(w));
  if (!shot) return false;
  bool ok = gdk_pixbuf_save(shot, (probe.outDir + "/" + name).c_str(), "png", nullptr, nullptr);
  g_object_unref(shot);
  return ok;
}

// A button by its visible text or accessible name.
std::string button(const std::string& name) {
  // Returns a JS expression that yields the button or undefined, so it serves both as a waitUntil
  // condition and before ".click()". name goes inside single quotes as is, so it must contain
  // none.
  return "[...document.querySelectorAll('button')].find((b) => (b.getAttribute('aria-label') || "
         "b.textContent).trim() === '" +
         name + "')";
}

void drive() {
  // Calls the prototype's value setter directly, then dispatches bubbling input and Enter keydown
  // events so listeners on ancestors also receive them.
  const std::string typeAndSend =
      "const box = document.querySelector('textarea[aria-label=\"任务描述\"]');"
      "const set = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set;"
      "set.call(box, '列出文件');"
      "box.dispatchEvent(new Event('input', { bubbles: true }));"
      "box.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));"
      "return 'sent';";
  waitUntil("document.querySelector('textarea[aria-label=\"任务描述\"]') && "
            "document.body.textContent.includes('已连接')",
            100, [=] {
              run(typeAndSend, [](std::string) {
                // Up to 300 tries, about 30 s, for the approval card.
                waitUntil("document.body.textContent.includes('等待批准') && " + button("允许"),
                          300, [] {
                            run(button("允许") + ".click(); return 'ok';", [](std::string) {
                              waitUntil(
                                  "document.body.textContent.includes('命令已执行，窗口里一切正常。') && " +
                                      button("发送"),
                                  300, [] {
                                    later(300, [] {
                                      if (!screenshot("window-app-light.png"))
                                        return fail("light screenshot");
                                      probe.result += " light";
                                      // The dark step is optional: if the page's theme does not
                                      // turn dark within 50 tries (about 5 s), orElse finishes
                                      // with status 0 and "ok light".
                                      g_object_set(gtk_settings_get_default(),
                                                   "gtk-application-prefer-dark-theme", TRUE,
                                                   nullptr);
                                      waitUntil(
                                          "document.documentElement.dataset.theme === 'dark'", 50,
                                          [] {
                                            later(300, [] {
                                              if (!screenshot("window-app-dark.png"))
                                                return fail("dark screenshot");
                                              finish(0, probe.result + " dark");
                                            });
                                          },
                                          [] { finish(0, probe.result); });
                                    });
                                  });
                            });
                          });
              });
            });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: e2e_window_app OUTDIR\n");
    return 2;
  }
  probe.outDir = argv[1];
  shell::Bridge bridge;
  app::App application([&bridge](std::string name, std::string data) {
    bridge.Publish(std::move(name), std::move(data));
  });
  application.Bind(bridge);
  shell::Hooks hooks;
  // The host is stored so finish can quit it; the 90 s watchdog is registered only after Startup
  // returns.
  hooks.startup = [&application](std::shared_ptr<shell::Host> host) {
    probe.host = host;
    application.Startup(host);
    g_timeout_add_seconds(
        90,
        [](gpointer) -> gboolean {
          fail("timed out");
          return G_SOURCE_REMOVE;
        },
        nullptr);
  };
  hooks.shutdown = [&application] {
    application.Shutdown();
    probe.host.reset();
  };
  shell::WindowOptions opts;
  opts.assets = shell::FrontendAssets();
  // started makes drive run once even if onLoaded fires again.
  opts.onLoaded = [](const shell::WindowHandles& h) {
    if (probe.started) return;
    probe.started = true;
    probe.window = GTK_WIDGET(h.window);
    probe.view = WEBKIT_WEB_VIEW(h.webView);
    drive();
  };
  int status = shell::RunWindow(bridge, hooks, opts);
  // A nonzero RunWindow status wins; otherwise probe.status, which is 0 only after finish(0).
  return status != 0 ? status : probe.status;
}
