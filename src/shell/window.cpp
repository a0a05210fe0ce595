#include "shell/window.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/json.h"
#include "base/text.h"
#include "shell/preview_width.h"
#include "shell/window_dialogs.h"
#include "shell/workers.h"

namespace shell {

namespace {

constexpr char kScheme[] = "tovi";
constexpr char kAppOrigin[] = "tovi://app";
// The trailing slash matters: isAppURI tests for this whole prefix, and LoadPage loads exactly
// this URI.
constexpr char kAppPrefix[] = "tovi://app/";
constexpr char kHandlerName[] = "tovi";
constexpr char kControlHandlerName[] = "toviwin";
// restarts_ is never reset, so this caps web process terminations over the whole run; the fourth
// one quits with status 1.
constexpr int kMaxWebProcessRestarts = 3;

// Injected into the top frame of the app origin before any of the page's own scripts run. The
// page gets call() and on(); replies and events cross as JSON text, parsed here.
constexpr char kBridgeScript[] = R"JS((() => {
  'use strict';
  if (window.top !== window || window.__tovi) return;
  const post = window.webkit.messageHandlers.tovi;
  const control = window.webkit.messageHandlers.toviwin;
  const listeners = new Map();
  const call = (op, ...args) =>
    post.postMessage(JSON.stringify({ op: String(op), args })).then((text) => {
      const reply = JSON.parse(text);
      if ('error' in reply) throw new Error(reply.error);
      return reply.result;
    });
  const on = (name, cb) => {
    let set = listeners.get(name);
    if (!set) listeners.set(name, (set = new Set()));
    const entry = (data) => cb(data);
    set.add(entry);
    return () => { set.delete(entry); };
  };
  const emit = (name, text) => {
    const set = listeners.get(name);
    if (!set || set.size === 0) return;
    const data = JSON.parse(text);
    for (const cb of [...set]) {
      try { cb(data); } catch (e) { console.error(e); }
    }
  };
  // The window has no frame of its own: the page's title bar moves, minimises, maximises and
  // closes it through these; the file preview asks for room beside the task panel.
  const windowControl = (action) => { control.postMessage(String(action)); };
  Object.defineProperty(window, '__tovi', {
    value: Object.freeze({ call, on, windowControl, transport: 'window' }),
  });
  Object.defineProperty(window, '__tovi_emit', { value: emit });
})();)JS";

bool isAppURI(const char* uri) { return uri && std::string_view(uri).rfind(kAppPrefix, 0) == 0; }

bool isExternalScheme(const char* uri) {
  if (!uri) return false;
  // Only these three schemes are handed to OpenExternalURI; anything else a link points at is just
  // ignored.
  const char* scheme = g_uri_peek_scheme(uri);  // lower-cased and interned: not freed
  if (!scheme) return false;
  std::string_view s = scheme;
  return s == "http" || s == "https" || s == "mailto";
}

// Used for script arguments in onDrainEvents and for the text of every error envelope, so quotes
// and control characters in the text are escaped.
std::string jsString(const std::string& s) { return base::Dump(base::Json(s)); }

class Window;

using WindowHost = DetachableHost<Window>;

// Owns the GTK window, the web view and the main loop. Build must run before LoadPage or Run; the
// fields marked GTK thread are touched only from signal handlers and idle callbacks.
class Window {
 public:
  // Only the loop is created here; the window and view stay null until Build.
  Window(Bridge& bridge, const WindowOptions& opts)
      : bridge_(bridge), opts_(opts), loop_(g_main_loop_new(nullptr, 0)) {}

  ~Window() {
    if (window_) gtk_widget_destroy(window_);
    g_main_loop_unref(loop_);
  }

  // The scheme, the message handlers and the injected bridge script are all set up before the view
  // exists, so the first page load already finds them.
  void Build() {
    WebKitWebContext* ctx = webkit_web_context_get_default();
    WebKitSecurityManager* sec = webkit_web_context_get_security_manager(ctx);
    // Secure: the page is a secure context like one served over https. CORS-enabled: the module
    // scripts the build emits load with crossorigin.
    webkit_security_manager_register_uri_scheme_as_secure(sec, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, kScheme);
    // this is passed without a destroy notify, so the Window must outlive any request on the
    // scheme.
    webkit_web_context_register_uri_scheme(ctx, kScheme, &Window::onScheme, this, nullptr);

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    // A handler registered with reply: onCall must answer every message through the
    // WebKitScriptMessageReply, including rejected ones.
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kHandlerName,
                                                                           nullptr);
    g_signal_connect(ucm, "script-message-with-reply-received::tovi", G_CALLBACK(&Window::onCall),
                     this);
    webkit_user_content_manager_register_script_message_handler(ucm, kControlHandlerName);
    g_signal_connect(ucm, "script-message-received::toviwin", G_CALLBACK(&Window::onControl), this);
    // Injection is limited to app-origin pages, so a page from anywhere else gets no __tovi
    // object.
    const char* allow[] = {"tovi://app/*", nullptr};
    WebKitUserScript* script =
        webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);

    WebKitSettings* settings = webkit_settings_new();
    // The page cannot open windows on its own, and developer tools, file-URL access and swipe
    // navigation are off.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);

    view_ =
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx,
                                     "user-content-manager", ucm, "settings", settings, nullptr));
    // The view holds its own references to the content manager and the settings, so ours are
    // dropped here.
    g_object_unref(ucm);
    g_object_unref(settings);
    GdkRGBA white{1, 1, 1, 1};
    webkit_web_view_set_background_color(view_, &white);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&Window::onPolicy), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&Window::onLoadChanged), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&Window::onWebProcessEnded), this);
    g_signal_connect(view_, "permission-request", G_CALLBACK(&Window::onPermission), this);
    g_signal_connect(view_, "button-press-event", G_CALLBACK(&Window::onButtonPress), this);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), "Tovi");
    gtk_window_set_default_size(GTK_WINDOW(window_), 1024, 768);
    // The front end draws its own title bar.
    gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
    GdkRGBA bg{1, 1, 1, 1};
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_widget_override_background_color(window_, GTK_STATE_FLAG_NORMAL, &bg);
    G_GNUC_END_IGNORE_DEPRECATIONS
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "delete-event", G_CALLBACK(&Window::onDelete), this);
    gtk_widget_show_all(window_);
    // The dialogs reach the GTK thread through RunOnLoop, so they can be called from a worker.
    dialogs_ = std::make_shared<GtkDialogs>(
        [this](std::function<void()> fn) { RunOnLoop(std::move(fn)); }, window_);
  }

  // File and folder choosers; a call waits off the GTK thread for the user's answer.
  std::shared_ptr<DialogShower> Dialogs() { return dialogs_; }
  // The loop has ended: a dialog still waited for ends as cancelled.
  void CloseDialogs() {
    if (dialogs_) dialogs_->Close();
  }

  // The path of this URI is what onScheme passes to FindAsset.
  void LoadPage() { webkit_web_view_load_uri(view_, kAppPrefix); }

  // Any thread.
  void RunOnLoop(std::function<void()> fn) {
    // Heap-boxed so it survives until the idle source runs; the destroy notify frees it after its
    // single run.
    auto* boxed = new std::function<void()>(std::move(fn));
    // Always queued, never run here: g_main_context_invoke would run it on this very thread
    // whenever the loop is not running at that moment.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  }

  // A Quit that comes before Run would otherwise leave the loop running, because quitting a loop
  // that is not running does nothing. A Quit that lands between the check and the run is still
  // caught by its queued idle source.
  void Run() {
    if (!quitRequested_) g_main_loop_run(loop_);
  }

  // Callable from any thread, since status_ and quitRequested_ are atomic and the quit itself goes
  // through an idle source on the loop.
  void Quit(int status) {
    status_ = status;
    quitRequested_ = true;
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(p));
          return G_SOURCE_REMOVE;
        },
        loop_, nullptr);
  }

  int Status() const { return status_; }
  bool Failed() const { return !failure_.empty(); }
  const std::string& Failure() const { return failure_; }

  // Events from the sink's thread, handed to the GTK thread in order.
  void Deliver(const std::string& name, const std::string& dataJSON) {
    // Only the event that finds no drain pending schedules one. Three events queued before the
    // drain runs give one idle source and a batch of three.
    bool schedule = false;
    {
      std::lock_guard lk(eventsMu_);
      if (eventsStopped_) return;
      events_.emplace_back(name, dataJSON);
      schedule = !drainScheduled_;
      drainScheduled_ = true;
    }
    // Scheduled outside the lock; the flag is already set, so a concurrent Deliver does not
    // schedule a second drain.
    if (schedule) g_idle_add_full(G_PRIORITY_DEFAULT, &Window::onDrainEvents, this, nullptr);
  }

  // Later Deliver calls return at once, and anything still queued is discarded.
  void StopEvents() {
    std::lock_guard lk(eventsMu_);
    eventsStopped_ = true;
    events_.clear();
  }

  void StopWorkers() { workers_.Stop(); }

 private:
  // Swapping takes the whole queue in one step and clears the flag under the same lock, so an
  // event delivered afterwards schedules a new drain.
  static gboolean onDrainEvents(gpointer p) {
    auto* self = static_cast<Window*>(p);
    std::deque<std::pair<std::string, std::string>> batch;
    {
      std::lock_guard lk(self->eventsMu_);
      batch.swap(self->events_);
      self->drainScheduled_ = false;
    }
    // Events that come before an app page has committed, or after the web process has ended, are
    // lost rather than held back.
    if (!self->pageReady_) return G_SOURCE_REMOVE;  // nobody listens yet: dropped
    for (const auto& [name, data] : batch) {
      // Both texts go in as string literals, so nothing in them can ever be run as script.
      std::string script = "window.__tovi_emit && window.__tovi_emit(" + jsString(name) + ", " +
                           jsString(data) + ")";
      // Fire and forget: no callback is given, so errors from the script are not seen here.
      webkit_web_view_evaluate_javascript(self->view_, script.data(),
                                          static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    }
    return G_SOURCE_REMOVE;
  }

  static void onScheme(WebKitURISchemeRequest* req, gpointer p) {
    auto* self = static_cast<Window*>(p);
    const char* uri = webkit_uri_scheme_request_get_uri(req);
    const Asset* a = isAppURI(uri) || std::string_view(uri ? uri : "") == kAppOrigin
                         ? FindAsset(self->opts_.assets, webkit_uri_scheme_request_get_path(req))
                         : nullptr;
    if (!a) {
      GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
      webkit_uri_scheme_request_finish_error(req, err);
      g_error_free(err);
      return;
    }
    // No destroy notify is given, so the stream reads the asset's bytes in place, and they must
    // outlive the response.
    GInputStream* in = g_memory_input_stream_new_from_data(
        a->data.data(), static_cast<gssize>(a->data.size()), nullptr);
    WebKitURISchemeResponse* resp =
        webkit_uri_scheme_response_new(in, static_cast<gint64>(a->data.size()));
    // The same type is set both as the response's content type and as its Content-Type header.
    std::string type(ContentTypeFor(a->path));
    webkit_uri_scheme_response_set_content_type(resp, type.c_str());
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // Every asset carries the content security policy and nosniff, so the browser cannot
    // reinterpret a file's type.
    soup_message_headers_replace(h, "Content-Security-Policy", kContentSecurityPolicy);
    soup_message_headers_replace(h, "X-Content-Type-Options", "nosniff");
    soup_message_headers_replace(h, "Content-Type", type.c_str());
    webkit_uri_scheme_response_set_http_headers(resp, h);  // takes h
    webkit_uri_scheme_request_finish_with_response(req, resp);
    g_object_unref(resp);
    g_object_unref(in);
  }

  static gboolean onPolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                           WebKitPolicyDecisionType type, gpointer) {
    // Response decisions and any other kind fall through to WebKit's default handling.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // Only a top-level navigation inside the app origin is allowed to proceed.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && isAppURI(uri)) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    // Everything else stays out of the window; a link the user followed goes to the browser.
    bool followed =
        type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
        webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    if (followed && isExternalScheme(uri)) {
      if (auto err = OpenExternalURI(uri)) std::fprintf(stderr, "%s\n", err->Message().c_str());
    }
    // Ignored in every case that reaches here, including after a link has been opened externally.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  // pageReady_ is set at commit rather than at finish, so events reach a page that is still
  // loading its scripts; onLoaded runs only for a page that committed on the app origin.
  static void onLoadChanged(WebKitWebView* view, WebKitLoadEvent ev, gpointer p) {
    auto* self = static_cast<Window*>(p);
    if (ev == WEBKIT_LOAD_COMMITTED) {
      self->pageReady_ = isAppURI(webkit_web_view_get_uri(view));
    } else if (ev == WEBKIT_LOAD_FINISHED && self->pageReady_ && self->opts_.onLoaded) {
      self->opts_.onLoaded(WindowHandles{self->window_, self->view_});
    }
  }

  static void onWebProcessEnded(WebKitWebView* view, WebKitWebProcessTerminationReason,
                                gpointer p) {
    auto* self = static_cast<Window*>(p);
    // Cleared so that events are dropped until the reloaded page commits.
    self->pageReady_ = false;
    // With a limit of 3, the first three terminations reload the page and the fourth quits.
    if (++self->restarts_ > kMaxWebProcessRestarts) {
      self->failure_ = "the web view stopped working";
      self->Quit(1);
      return;
    }
    std::fprintf(stderr, "web view process ended; reloading\n");
    self->LoadPage();
  }

  // Every permission request, of any kind, is refused.
  static gboolean onPermission(WebKitWebView*, WebKitPermissionRequest* req, gpointer) {
    webkit_permission_request_deny(req);
    return TRUE;
  }

  static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer p) {
    static_cast<Window*>(p)->Quit(0);
    // Returning TRUE stops GTK from destroying the window here; the destructor destroys it.
    return TRUE;  // the window goes when the run ends
  }

  // The press a title-bar drag starts from (the page asks for the drag while the button is down).
  static gboolean onButtonPress(GtkWidget*, GdkEventButton* ev, gpointer p) {
    // Coordinates are root-relative, which is what the move and resize drags expect. valid is
    // never cleared, so a later drag reuses the most recent press.
    auto* self = static_cast<Window*>(p);
    self->lastPress_ = {ev->button, ev->x_root, ev->y_root, ev->time, true};
    return FALSE;  // the page still gets the click
  }

  // A plain message with no reply. It is ignored unless the current page is on the app origin and
  // the message is a string; unknown actions do nothing.
  static void onControl(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer p) {
    auto* self = static_cast<Window*>(p);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!isAppURI(webkit_web_view_get_uri(self->view_)) || !jsc_value_is_string(value)) return;
    char* raw = jsc_value_to_string(value);
    std::string action = raw ? raw : "";
    g_free(raw);
    GtkWindow* w = GTK_WINDOW(self->window_);
    if (action == "minimize") {
      gtk_window_iconify(w);
    } else if (action == "toggleMaximize") {
      if (gtk_window_is_maximized(w)) {
        gtk_window_unmaximize(w);
      } else {
        gtk_window_maximize(w);
      }
    } else if (action == "close") {
      self->Quit(0);
    } else if (action == "previewOpened" || action == "previewClosed") {
      // The file preview takes room beside the task panel: the window makes it while it is open.
      WindowWidthState st = self->widthState();
      // The widening logic decides from the current geometry whether to move the window, resize
      // it, both, or do neither.
      WindowWidthChange change = action == "previewOpened" ? self->widening_.Open(st)
                                                           : self->widening_.Close(st);
      if (change.x) {
        int x = 0, y = 0;
        gtk_window_get_position(w, &x, &y);
        // Only x changes; the current y is kept.
        gtk_window_move(w, *change.x, y);
      }
      if (change.width) {
        int cur = 0, height = 0;
        gtk_window_get_size(w, &cur, &height);
        // Only the width changes; the current height is kept.
        gtk_window_resize(w, *change.width, height);
      }
    } else if (action == "drag" && self->lastPress_.valid) {
      const auto& b = self->lastPress_;
      gtk_window_begin_move_drag(w, static_cast<gint>(b.button), static_cast<gint>(b.x),
                                 static_cast<gint>(b.y), b.time);
    } else if (action.rfind("resize:", 0) == 0 && self->lastPress_.valid) {
      // Without a frame there are no edges to grab: the page draws thin ones and asks here.
      static const std::pair<const char*, GdkWindowEdge> edges[] = {
          {"n", GDK_WINDOW_EDGE_NORTH},       {"s", GDK_WINDOW_EDGE_SOUTH},
          {"e", GDK_WINDOW_EDGE_EAST},        {"w", GDK_WINDOW_EDGE_WEST},
          {"ne", GDK_WINDOW_EDGE_NORTH_EAST}, {"nw", GDK_WINDOW_EDGE_NORTH_WEST},
          {"se", GDK_WINDOW_EDGE_SOUTH_EAST}, {"sw", GDK_WINDOW_EDGE_SOUTH_WEST}};
      // For example, "resize:ne" gives "ne" and starts a north-east drag; an edge name that is not
      // in the table does nothing.
      const std::string edge = action.substr(7);
      for (const auto& [name, value] : edges) {
        if (edge != name) continue;
        const auto& b = self->lastPress_;
        gtk_window_begin_resize_drag(w, value, static_cast<gint>(b.button), static_cast<gint>(b.x),
                                     static_cast<gint>(b.y), b.time);
      }
    }
  }

  // The window's width, whether the window manager has it maximised or full-screen, and the width
  // of the work area of the monitor it is on (the whole monitor where no window manager says).
  WindowWidthState widthState() {
    WindowWidthState st;
    int height = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &st.width, &height);
    int y = 0;
    gtk_window_get_position(GTK_WINDOW(window_), &st.x, &y);
    GdkWindow* gw = gtk_widget_get_window(window_);
    // Before the window is realised there is no GdkWindow, so the maximised state and the
    // work-area fields keep their defaults.
    if (!gw) return st;
    GdkWindowState state = gdk_window_get_state(gw);
    st.maximised = (state & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN)) != 0;
    if (GdkMonitor* mon = gdk_display_get_monitor_at_window(gdk_window_get_display(gw), gw)) {
      GdkRectangle area{};
      gdk_monitor_get_workarea(mon, &area);
      st.available = area.width;
      st.areaX = area.x;
    }
    return st;
  }

  void reply(WebKitScriptMessageReply* r, JSCContext* ctx, const std::string& envelope) {
    JSCValue* v = jsc_value_new_string(ctx, envelope.c_str());
    webkit_script_message_reply_return_value(r, v);
    g_object_unref(v);
  }

  // Returns TRUE in each path, telling WebKit the reply is given now or later.
  static gboolean onCall(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* r,
                         gpointer p) {
    auto* self = static_cast<Window*>(p);
    JSCContext* ctx = jsc_value_get_context(value);
    auto fail = [&](const std::string& text) {
      self->reply(r, ctx, "{\"error\":" + jsString(text) + "}");
      return TRUE;
    };
    // The page's address is checked again here, since the handler would also answer a page that
    // was not served from the app origin.
    if (!isAppURI(webkit_web_view_get_uri(self->view_))) return fail("forbidden");
    if (!jsc_value_is_string(value)) return fail("bad message: want a JSON text");
    char* raw = jsc_value_to_string(value);
    std::string text = raw ? raw : "";
    g_free(raw);

    // A call may be tens of MiB: it is parsed on a worker, so painting and events go on meanwhile.
    webkit_script_message_reply_ref(r);
    g_object_ref(ctx);
    // The worker captures a raw self pointer, so workers must be stopped before the Window is
    // destroyed, which RunWindow does.
    self->workers_.Submit([self, r, ctx, text = std::move(text)] {
      std::string envelope = self->answer(text);
      self->RunOnLoop([self, r, ctx, envelope = std::move(envelope)] {
        self->reply(r, ctx, envelope);
        webkit_script_message_reply_unref(r);
        g_object_unref(ctx);
      });
    });
    return TRUE;
  }

  // On a worker: the reply envelope for one call's JSON text.
  std::string answer(const std::string& text) {
    auto fail = [](const std::string& msg) { return "{\"error\":" + jsString(msg) + "}"; };
    auto parsed = base::ParseJson(text);
    if (!parsed.ok() || !parsed->is_object()) return fail("bad message: want a JSON object");
    auto opIt = parsed->find("op");
    if (opIt == parsed->end() || !opIt->is_string()) {
      return fail("bad message: \"op\" must be an operation name");
    }
    std::string op = opIt->get<std::string>();
    base::Json args = base::Json::array();
    if (auto it = parsed->find("args"); it != parsed->end()) args = std::move(*it);
    auto result = bridge_.Call(op, args);
    return result.ok() ? "{\"result\":" + *result + "}" : fail(result.error().Message());
  }

  Bridge& bridge_;
  const WindowOptions opts_;
  GMainLoop* loop_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  // Set on commit of an app page and cleared when the web process ends; it gates both event drains
  // and onLoaded.
  bool pageReady_ = false;  // GTK thread
  struct {
    guint button = 0;
    double x = 0, y = 0;
    guint32 time = 0;
    bool valid = false;
  } lastPress_;          // GTK thread
  int restarts_ = 0;     // GTK thread
  PreviewWidening widening_;  // GTK thread
  std::string failure_;  // GTK thread
  // Atomic because Quit may come from other threads through the host.
  std::atomic<bool> quitRequested_{false};
  std::atomic<int> status_{0};
  Workers workers_;
  std::shared_ptr<GtkDialogs> dialogs_;  // set by Build, before the loop runs

  // Guards the three fields below, which Deliver, StopEvents and onDrainEvents share across
  // threads.
  std::mutex eventsMu_;
  std::deque<std::pair<std::string, std::string>> events_;  // GUARDED_BY(eventsMu_)
  bool drainScheduled_ = false;                             // GUARDED_BY(eventsMu_)
  bool eventsStopped_ = false;                              // GUARDED_BY(eventsMu_)
};

// WebKit hands frames to GTK as DMA buffers, which needs a GPU render node; without one (a virtual
// machine, Xvfb, a remote X display) the view stays blank. Then it must draw through shared memory.
void chooseRenderer() {
  // A value the user has already set is left alone.
  if (std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER")) return;
  GDir* dir = g_dir_open("/dev/dri", 0, nullptr);
  bool renderNode = false;
  if (dir) {
    while (const char* name = g_dir_read_name(dir)) {
      // Any renderD entry counts as a usable render node.
      if (g_str_has_prefix(name, "renderD")) renderNode = true;
    }
    g_dir_close(dir);
  }
  // Set without overwrite, and before gtk_init_check and the first web view, which is where it
  // needs to be in place.
  if (!renderNode) setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
}

}  // namespace

int RunWindow(Bridge& bridge, const Hooks& hooks, const WindowOptions& opts) {
  g_set_prgname("tovi");
  chooseRenderer();
  // Fails without a display; the error names $DISPLAY, or (none) when it is unset or empty.
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    std::fprintf(stderr, "Error: cannot open display %s\n",
                 display && *display ? display : "(none)");
    return 1;
  }
  Window window(bridge, opts);
  window.Build();
  // The host holds a raw pointer to the stack Window and is detached once the loop ends, so hooks
  // that keep it cannot reach a dead window.
  auto host = std::make_shared<WindowHost>(&window);
  bridge.SetEventReceiver(
      [&window](const std::string& name, const std::string& data) { window.Deliver(name, data); });

  // Start-up runs beside the loop so the window paints meanwhile; the page loads only once it is
  // done, so no call ever meets a half-built back end.
  std::thread startup([&] {
    if (hooks.startup) {
      try {
        hooks.startup(host);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "Error: start-up: %s\n", e.what());
      }
    }
    window.RunOnLoop([&window] { window.LoadPage(); });
  });
  // Returns after Quit, whether it came from the close button, the page, the host, or too many web
  // process failures.
  window.Run();
  startup.join();

  // Teardown order: the host first, then the dialogs, so a worker waiting on one ends cancelled;
  // the event receiver is cleared before events stop, so nothing new is queued; the shutdown hook
  // runs before the workers are stopped.
  host->Detach();
  window.CloseDialogs();
  bridge.SetEventReceiver(nullptr);
  window.StopEvents();
  if (hooks.shutdown) {
    try {
      hooks.shutdown();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "Error: shut-down: %s\n", e.what());
    }
  }
  window.StopWorkers();
  // A web view failure overrides any status passed to Quit and returns 1.
  if (window.Failed()) {
    std::fprintf(stderr, "Error: %s\n", window.Failure().c_str());
    return 1;
  }
  return window.Status();
}

}  // namespace shell
