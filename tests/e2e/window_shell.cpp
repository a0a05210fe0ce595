// e2e_window_shell MODE DIR: the real application in the real window (settings from the
// environment, as `tovi` starts), exercising what only the desktop window has. It prints "ok ..."
// and exits 0, or prints "FAIL: ..." and exits 1 (also after 90 s).
//
// MODE "dialogs": the page's own bridge calls ExportConfig, ImportConfig and OpenWorkspace with no
// path, so the application shows its GTK file choosers. The probe finds each chooser among the
// window's toplevels, checks its title, kind, default name and filters, picks a file or folder
// under DIR (a folder DIR/ws must exist) and presses its accept button, the way a user would; once
// more it presses the cancel button. Prints "ok dialogs".
//
// MODE "preview": the workspace (TVK_WORKSPACE_DIR, holding note.txt) is open; the probe clicks
// note.txt in the page's tree so the preview opens, then "关闭预览", and reads the window's width
// before, with and after the preview: once at the default width, once at 1300 px (where the work
// area limits the widening), once maximised (needs a window manager), once near the work area's
// right edge (the window moves left while it is wider), with the window's left edge at each step.
// Prints "ok W0 W1 W2 @X0 X1 X2 | ... | maximised ... | right edge W0 W1 W2 @X0 X1 X2".
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "shell/assets.h"
#include "shell/bridge.h"
#include "shell/host.h"
#include "shell/window.h"

namespace {

struct Probe {
  std::shared_ptr<shell::Host> host;
  WebKitWebView* view = nullptr;
  GtkWindow* window = nullptr;
  std::string mode, dir;
  std::string result = "ok";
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

void expect(const std::string& body, const std::string& want, std::function<void()> then) {
  run(body, [=](std::string got) {
    if (got != want) return fail(body + "\n gave " + got + "\n want " + want);
    then();
  });
}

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

// Asks ready() every 50 ms until it is true, at most tries times.
void poll(std::function<bool()> ready, int tries, std::function<void()> then,
          const std::string& what) {
  if (ready()) return then();
  if (tries <= 0) return fail("never happened: " + what);
  later(50, [=] { poll(ready, tries - 1, then, what); });
}

// Asks expr in the page every 100 ms until it is true.
void waitUntil(const std::string& expr, int tries, std::function<void()> then) {
  run("return String(Boolean(" + expr + "));", [=](std::string got) {
    if (got == "true") return then();
    if (tries <= 0) return fail("never true: " + expr);
    later(100, [=] { waitUntil(expr, tries - 1, then); });
  });
}

// A button by its visible text or accessible name.
std::string button(const std::string& name) {
  return "[...document.querySelectorAll('button')].find((b) => (b.getAttribute('aria-label') || "
         "b.textContent).trim() === '" +
         name + "')";
}

// ---------------------------------------------------------------------------------------------
// File choosers

// The visible file chooser dialog with this title, if one is up.
GtkWidget* chooser(const std::string& title) {
  GtkWidget* found = nullptr;
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l; l = l->next) {
    GtkWidget* w = GTK_WIDGET(l->data);
    if (!GTK_IS_FILE_CHOOSER_DIALOG(w) || !gtk_widget_get_visible(w)) continue;
    const char* t = gtk_window_get_title(GTK_WINDOW(w));
    if (t && title == t) found = w;
  }
  g_list_free(tops);
  return found;
}

std::string filterNames(GtkFileChooser* fc) {
  std::string out;
  GSList* filters = gtk_file_chooser_list_filters(fc);
  for (GSList* l = filters; l; l = l->next) {
    if (!out.empty()) out += ",";
    out += gtk_file_filter_get_name(GTK_FILE_FILTER(l->data));
  }
  g_slist_free(filters);
  return out;
}

std::string takeString(char* s) {
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

// Presses the dialog's button for that response, as a click does.
bool press(GtkWidget* dialog, int response) {
  GtkWidget* b = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
  if (!b || !GTK_IS_BUTTON(b)) return false;
  gtk_button_clicked(GTK_BUTTON(b));
  return true;
}

// Starts op in the page (its answer kept in window.__answer), waits for the chooser titled title,
// checks it, lets pick() point it somewhere and presses accept (or cancel when pick is empty);
// then hands the page's answer ({"ok":…} or {"error":"…"}) to then.
void withChooser(const std::string& op, const std::string& title, GtkFileChooserAction action,
                 std::function<void(GtkWidget*, std::function<void()>)> pick,
                 std::function<void(std::string)> then) {
  run("window.__answer = window.__tovi.call('" + op +
          "').then((r) => ({ ok: r ?? null }), (e) => ({ error: String(e.message) }));"
          "return 'asked';",
      [=](std::string) {
        poll([=] { return chooser(title) != nullptr; }, 200,
             [=] {
               GtkWidget* d = chooser(title);
               GtkFileChooser* fc = GTK_FILE_CHOOSER(d);
               if (gtk_file_chooser_get_action(fc) != action) return fail(title + ": wrong kind");
               // It belongs to the window and keeps the page from being used meanwhile.
               if (gtk_window_get_transient_for(GTK_WINDOW(d)) != probe.window ||
                   !gtk_window_get_modal(GTK_WINDOW(d))) {
                 return fail(title + ": not modal over the window");
               }
               auto answer = [=] {
                 run("return JSON.stringify(await window.__answer);", then);
               };
               if (!pick) {
                 if (!press(d, GTK_RESPONSE_CANCEL)) return fail(title + ": no cancel button");
                 return answer();
               }
               pick(d, [=] {
                 if (!press(d, GTK_RESPONSE_ACCEPT)) return fail(title + ": no accept button");
                 answer();
               });
             },
             "the chooser \"" + title + "\"");
      });
}

// Points a chooser at a folder and, once it shows that folder, runs then.
void showFolder(GtkWidget* d, const std::string& folder, std::function<void()> then) {
  GtkFileChooser* fc = GTK_FILE_CHOOSER(d);
  gtk_file_chooser_set_current_folder(fc, folder.c_str());
  poll([=] { return takeString(gtk_file_chooser_get_current_folder(fc)) == folder; }, 100, then,
       "the chooser showing " + folder);
}

// Selects a file or folder in a chooser and, once it is selected, runs then.
void select(GtkWidget* d, const std::string& path, std::function<void()> then) {
  GtkFileChooser* fc = GTK_FILE_CHOOSER(d);
  gtk_file_chooser_select_filename(fc, path.c_str());
  poll([=] { return takeString(gtk_file_chooser_get_filename(fc)) == path; }, 100, then,
       "the chooser selecting " + path);
}

void dialogs() {
  const std::string exported = probe.dir + "/exported.yaml";
  const std::string ws = probe.dir + "/ws";
  // Export: the save chooser with its title, default name and filters; a name typed in a folder.
  withChooser(
      "ExportConfig", "导出 Tovi 配置", GTK_FILE_CHOOSER_ACTION_SAVE,
      [=](GtkWidget* d, std::function<void()> accept) {
        GtkFileChooser* fc = GTK_FILE_CHOOSER(d);
        std::string name = takeString(gtk_file_chooser_get_current_name(fc));
        if (name != "tvk-config.yaml") return fail("default name " + name);
        if (filterNames(fc) != "YAML,All files") return fail("filters " + filterNames(fc));
        showFolder(d, probe.dir, [=] {
          gtk_file_chooser_set_current_name(fc, "exported.yaml");
          accept();
        });
      },
      [=](std::string got) {
        if (got.find("\"ok\"") == std::string::npos) return fail("export answered " + got);
        struct stat st {};
        if (stat(exported.c_str(), &st) != 0) return fail("nothing exported to " + exported);
        if ((st.st_mode & 0777) != 0600) return fail("exported file is not 0600");
        // Closed without a choice.
        withChooser("ExportConfig", "导出 Tovi 配置", GTK_FILE_CHOOSER_ACTION_SAVE, nullptr,
                    [=](std::string got) {
          if (got != R"({"error":"cancelled"})") return fail("cancel answered " + got);
          // Import: a setting changed since the export comes back from the file.
          expect("await window.__tovi.call('SetThinkingLevel', 'high'); return 'set';", "set", [=] {
            withChooser(
                "ImportConfig", "导入 Tovi 配置", GTK_FILE_CHOOSER_ACTION_OPEN,
                [=](GtkWidget* d, std::function<void()> accept) {
                  std::string filters = filterNames(GTK_FILE_CHOOSER(d));
                  if (filters != "YAML,All files") return fail("import filters " + filters);
                  select(d, exported, accept);
                },
                [=](std::string got) {
                  if (got.find("\"ok\"") == std::string::npos) {
                    return fail("import answered " + got);
                  }
                  expect(
                      "const c = await window.__tovi.call('GetConfig');"
                      "return c.Agent.ThinkingLevel;",
                      "off", [=] {
                        // The folder chooser of the workspace panel.
                        withChooser(
                            "OpenWorkspace", "打开工作区", GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                            [=](GtkWidget* d, std::function<void()> accept) {
                              showFolder(d, probe.dir, [=] { select(d, ws, accept); });
                            },
                            [=](std::string got) {
                              if (got.find("\"path\":\"" + ws + "\"") == std::string::npos) {
                                return fail("open workspace answered " + got);
                              }
                              finish(0, "ok dialogs");
                            });
                      });
                });
          });
        });
      });
}

// ---------------------------------------------------------------------------------------------
// Preview widening

int width() {
  int w = 0, h = 0;
  gtk_window_get_size(probe.window, &w, &h);
  return w;
}

int left() {
  int x = 0, y = 0;
  gtk_window_get_position(probe.window, &x, &y);
  return x;
}

// Waits until the width has settled (unchanged for 300 ms) and hands it on.
void settledWidth(std::function<void(int)> then, int last = -1, int stable = 0, int tries = 60) {
  int w = width();
  stable = w == last ? stable + 1 : 0;
  if (stable >= 6 || tries <= 0) return then(w);
  later(50, [=] { settledWidth(then, w, stable, tries - 1); });
}

// Opens the preview of note.txt, closes it, and hands on the widths before, with and after.
void previewRound(std::function<void(std::string)> then) {
  settledWidth([=](int before) {
    int beforeX = left();
    run(button("note.txt") + ".click(); return 'clicked';", [=](std::string) {
      waitUntil(button("关闭预览"), 100, [=] {
        settledWidth([=](int with) {
          int withX = left();
          run(button("关闭预览") + ".click(); return 'closed';", [=](std::string) {
            waitUntil("!" + button("关闭预览"), 100, [=] {
              settledWidth([=](int after) {
                then(std::to_string(before) + " " + std::to_string(with) + " " +
                     std::to_string(after) + " @" + std::to_string(beforeX) + " " +
                     std::to_string(withX) + " " + std::to_string(left()));
              });
            });
          });
        });
      });
    });
  });
}

void preview() {
  waitUntil(button("note.txt"), 100, [] {
    previewRound([](std::string first) {
      probe.result += " " + first;
      // Wider to start with: the work area's 98 % limits the widening.
      gtk_window_resize(probe.window, 1300, 768);
      poll([] { return width() == 1300; }, 100, [] {
        previewRound([](std::string second) {
          probe.result += " | " + second;
          run("window.__tovi.windowControl('toggleMaximize'); return 'asked';", [](std::string) {
            poll([] { return gtk_window_is_maximized(probe.window) != 0; }, 100, [] {
              previewRound([](std::string third) {
                if (!gtk_window_is_maximized(probe.window)) return fail("no longer maximised");
                gtk_window_unmaximize(probe.window);
                probe.result += " | maximised " + third;
                // Near the right edge: the wider window moves left to stay on the work area,
                // and back where it was once the preview closes.
                poll([] { return !gtk_window_is_maximized(probe.window); }, 100, [] {
                  gtk_window_resize(probe.window, 1024, 768);
                  gtk_window_move(probe.window, 1000, 50);
                  poll([] { return width() == 1024 && left() == 1000; }, 100, [] {
                    previewRound([](std::string fourth) {
                      finish(0, probe.result + " | right edge " + fourth);
                    });
                  }, "the window 1024 px wide at x 1000");
                }, "the window unmaximised");
              });
            }, "the window maximised (is a window manager running?)");
          });
        });
      }, "the window 1300 px wide");
    });
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || (std::string(argv[1]) != "dialogs" && std::string(argv[1]) != "preview")) {
    std::fprintf(stderr, "usage: e2e_window_shell dialogs|preview DIR\n");
    return 2;
  }
  probe.mode = argv[1];
  probe.dir = argv[2];
  shell::Bridge bridge;
  app::App application([&bridge](std::string name, std::string data) {
    bridge.Publish(std::move(name), std::move(data));
  });
  application.Bind(bridge);
  shell::Hooks hooks;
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
  opts.onLoaded = [](const shell::WindowHandles& h) {
    if (probe.started) return;
    probe.started = true;
    probe.window = GTK_WINDOW(h.window);
    probe.view = WEBKIT_WEB_VIEW(h.webView);
    waitUntil("window.__tovi && document.body.textContent.includes('已连接')", 100, [] {
      if (probe.mode == "dialogs") {
        dialogs();
      } else {
        preview();
      }
    });
  };
  int status = shell::RunWindow(bridge, hooks, opts);
  return status != 0 ? status : probe.status;
}
