// startup_bench_floor [--about-blank | --exit-at-main]: the floor for the desktop window's start-up
// and memory: a bare GTK 3 window with a WebKitGTK 4.1 view (the libraries the shell uses, nothing
// of ours) that loads an empty HTML page from a custom scheme, as the shell loads its page (or
// about:blank). It draws the way the shell does: through shared memory when there is no GPU
// render node. --exit-at-main returns from main() at once: what loading those libraries costs a
// command that never opens a window.
//
// Standard output (CLOCK_MONOTONIC nanoseconds, comparable with startup_bench's clock):
//   READY startup main=T shown=T load_finished=T
// Standard input: "quit" (end of input also quits).
#include <gtk/gtk.h>
#include <time.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

int64_t nowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

constexpr char kEmptyPage[] =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title></title></head><body></body></html>";

int64_t mainNs = 0;
int64_t shownNs = 0;
bool reported = false;
GMainLoop* loop = nullptr;

void onScheme(WebKitURISchemeRequest* req, gpointer) {
  GInputStream* in =
      g_memory_input_stream_new_from_data(kEmptyPage, sizeof kEmptyPage - 1, nullptr);
  webkit_uri_scheme_request_finish(req, in, sizeof kEmptyPage - 1, "text/html");
  g_object_unref(in);
}

void onLoadChanged(WebKitWebView*, WebKitLoadEvent ev, gpointer) {
  if (ev != WEBKIT_LOAD_FINISHED || reported) return;
  reported = true;
  std::printf("READY startup main=%lld shown=%lld load_finished=%lld\n",
              static_cast<long long>(mainNs), static_cast<long long>(shownNs),
              static_cast<long long>(nowNs()));
  std::fflush(stdout);
}

// The same choice as the shell's: without a GPU render node WebKit must draw through shared memory.
void chooseRenderer() {
  if (std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER")) return;
  GDir* dir = g_dir_open("/dev/dri", 0, nullptr);
  bool renderNode = false;
  if (dir) {
    while (const char* name = g_dir_read_name(dir)) {
      if (g_str_has_prefix(name, "renderD")) renderNode = true;
    }
    g_dir_close(dir);
  }
  if (!renderNode) setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
}

}  // namespace

int main(int argc, char** argv) {
  mainNs = nowNs();
  if (argc > 1 && std::strcmp(argv[1], "--exit-at-main") == 0) return 0;
  bool aboutBlank = argc > 1 && std::strcmp(argv[1], "--about-blank") == 0;
  chooseRenderer();
  if (!gtk_init_check(nullptr, nullptr)) {
    std::printf("FAIL cannot open display\n");
    return 1;
  }
  loop = g_main_loop_new(nullptr, FALSE);
  WebKitWebContext* ctx = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(ctx, "floor", onScheme, nullptr, nullptr);
  GtkWidget* view = webkit_web_view_new_with_context(ctx);
  g_signal_connect(view, "load-changed", G_CALLBACK(onLoadChanged), nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1024, 768);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) {
                     g_main_loop_quit(loop);
                     return TRUE;
                   }),
                   nullptr);
  gtk_widget_show_all(window);
  shownNs = nowNs();
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), aboutBlank ? "about:blank" : "floor://page/");

  std::thread([] {
    char c;
    std::string line;
    while (read(STDIN_FILENO, &c, 1) == 1) {
      if (c != '\n') {
        line.push_back(c);
        continue;
      }
      if (line == "quit") break;
      line.clear();
    }
    g_idle_add(
        [](gpointer) -> gboolean {
          g_main_loop_quit(loop);
          return G_SOURCE_REMOVE;
        },
        nullptr);
  }).detach();
  g_main_loop_run(loop);
  gtk_widget_destroy(window);
  std::fflush(stdout);
  _exit(0);
}
