#include "platform/linux_desktop/atspi_tree.h"

#include <atspi/atspi.h>
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/text.h"
#include "platform/linux_desktop/main_context_call.h"

namespace platform::linux_desktop {
namespace {

using base::Error;

// Every call into another application waits at most this long: a hung application costs one
// such wait, after which the walk stops.
constexpr int kCallTimeoutMs = 1000;
// In the window's own program, where calls run on its main loop: how long a call waits for the
// loop to take it up (a few cross-process calls' worth), and how long it may then hold the loop
// (a walk: its node budget at a responsive pace; past this it is told to stop).
constexpr std::chrono::milliseconds kMainLoopStart{3000};
constexpr std::chrono::milliseconds kMainLoopRun{15000};
// Longest text value read from an editable element.
constexpr int kMaxValueChars = 4000;
// GTK reports widgets that were never drawn at this coordinate.
constexpr int kUndrawn = -2147483648;

// Owned GObject references and GLib strings.
struct Unref {
  void operator()(void* p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using Ref = std::unique_ptr<T, Unref>;
struct GFree {
  void operator()(void* p) const { g_free(p); }
};
using GStr = std::unique_ptr<char, GFree>;

// One failed call: the walk ends there (an application that does not answer one call will not
// answer the next either, and each would cost the full time-out).
struct CallError {
  GError* err = nullptr;
  ~CallError() {
    if (err) g_error_free(err);
  }
  GError** out() {
    if (err) g_clear_error(&err);
    return &err;
  }
  bool failed() const { return err != nullptr; }
  // libdbus's time-out ("Did not receive a reply ..."), as opposed to a peer that is gone.
  bool timedOut() const {
    // A peer that exits with a call pending answers "NoReply" too, but says it disconnected.
    return err && err->message && !std::strstr(err->message, "disconnected") &&
           (std::strstr(err->message, "Did not receive a reply") ||
            std::strstr(err->message, "NoReply") || std::strstr(err->message, "Timeout"));
  }
  std::string text() const { return err && err->message ? err->message : "AT-SPI call failed"; }
};

}  // namespace

// AT-SPI roles in the session's names. Kinds without a counterpart there keep their number
// ("ctl-<n>"): documents, table cells and rows, canvases, headings' containers and the like.
std::string RoleName(int role) {
  switch (role) {
    case ATSPI_ROLE_PUSH_BUTTON:
    case ATSPI_ROLE_TOGGLE_BUTTON:
    case ATSPI_ROLE_PUSH_BUTTON_MENU:
      return "button";
    case ATSPI_ROLE_CALENDAR:
      return "calendar";
    case ATSPI_ROLE_CHECK_BOX:
      return "checkbox";
    case ATSPI_ROLE_COMBO_BOX:
      return "combobox";
    case ATSPI_ROLE_ENTRY:
    case ATSPI_ROLE_TEXT:
    case ATSPI_ROLE_PASSWORD_TEXT:
    case ATSPI_ROLE_EDITBAR:
    case ATSPI_ROLE_TERMINAL:
      return "edit";
    case ATSPI_ROLE_LINK:
      return "hyperlink";
    case ATSPI_ROLE_IMAGE:
    case ATSPI_ROLE_ICON:
      return "image";
    case ATSPI_ROLE_LIST_ITEM:
      return "listitem";
    case ATSPI_ROLE_LIST:
    case ATSPI_ROLE_LIST_BOX:
      return "list";
    case ATSPI_ROLE_MENU:
    case ATSPI_ROLE_POPUP_MENU:
      return "menu";
    case ATSPI_ROLE_MENU_BAR:
      return "menubar";
    case ATSPI_ROLE_MENU_ITEM:
    case ATSPI_ROLE_CHECK_MENU_ITEM:
    case ATSPI_ROLE_RADIO_MENU_ITEM:
    case ATSPI_ROLE_TEAROFF_MENU_ITEM:
      return "menuitem";
    case ATSPI_ROLE_PROGRESS_BAR:
    case ATSPI_ROLE_LEVEL_BAR:
      return "progressbar";
    case ATSPI_ROLE_RADIO_BUTTON:
      return "radiobutton";
    case ATSPI_ROLE_SCROLL_BAR:
      return "scrollbar";
    case ATSPI_ROLE_SLIDER:
    case ATSPI_ROLE_DIAL:
      return "slider";
    case ATSPI_ROLE_SPIN_BUTTON:
      return "spinner";
    case ATSPI_ROLE_STATUS_BAR:
      return "statusbar";
    case ATSPI_ROLE_PAGE_TAB_LIST:
      return "tab";
    case ATSPI_ROLE_PAGE_TAB:
      return "tabitem";
    case ATSPI_ROLE_LABEL:
    case ATSPI_ROLE_STATIC:
    case ATSPI_ROLE_CAPTION:
    case ATSPI_ROLE_HEADING:
    case ATSPI_ROLE_PARAGRAPH:
    case ATSPI_ROLE_ACCELERATOR_LABEL:
      return "text";
    case ATSPI_ROLE_TOOL_BAR:
      return "toolbar";
    case ATSPI_ROLE_TOOL_TIP:
      return "tooltip";
    case ATSPI_ROLE_TREE:
    case ATSPI_ROLE_TREE_TABLE:
      return "tree";
    case ATSPI_ROLE_TREE_ITEM:
      return "treeitem";
    case ATSPI_ROLE_PANEL:
    case ATSPI_ROLE_FILLER:
    case ATSPI_ROLE_SECTION:
    case ATSPI_ROLE_GROUPING:
    case ATSPI_ROLE_FORM:
    case ATSPI_ROLE_LANDMARK:
      return "group";
    case ATSPI_ROLE_FRAME:
    case ATSPI_ROLE_WINDOW:
    case ATSPI_ROLE_DIALOG:
    case ATSPI_ROLE_ALERT:
    case ATSPI_ROLE_FILE_CHOOSER:
    case ATSPI_ROLE_INTERNAL_FRAME:
      return "window";
    case ATSPI_ROLE_SCROLL_PANE:
    case ATSPI_ROLE_VIEWPORT:
    case ATSPI_ROLE_SPLIT_PANE:
    case ATSPI_ROLE_ROOT_PANE:
    case ATSPI_ROLE_LAYERED_PANE:
    case ATSPI_ROLE_GLASS_PANE:
    case ATSPI_ROLE_OPTION_PANE:
      return "pane";
    case ATSPI_ROLE_HEADER:
      return "header";
    case ATSPI_ROLE_COLUMN_HEADER:
    case ATSPI_ROLE_ROW_HEADER:
    case ATSPI_ROLE_TABLE_COLUMN_HEADER:
    case ATSPI_ROLE_TABLE_ROW_HEADER:
      return "headeritem";
    case ATSPI_ROLE_TABLE:
      return "table";
    case ATSPI_ROLE_TITLE_BAR:
      return "titlebar";
    case ATSPI_ROLE_SEPARATOR:
      return "separator";
    default:
      return "ctl-" + std::to_string(role);
  }
}

namespace {

bool isEditRole(AtspiRole role) {
  return role == ATSPI_ROLE_ENTRY || role == ATSPI_ROLE_TEXT || role == ATSPI_ROLE_PASSWORD_TEXT ||
         role == ATSPI_ROLE_EDITBAR || role == ATSPI_ROLE_TERMINAL;
}

std::string takeString(char* s) {
  GStr owned(s);
  return s ? base::ValidUTF8(s) : std::string();
}

// Screen extents, all zeros when unknown (GTK's never-drawn widgets included).
ScreenRect extentsOf(AtspiAccessible* obj, CallError& ce) {
  Ref<AtspiComponent> comp(atspi_accessible_get_component_iface(obj));
  if (!comp) return {};
  AtspiRect* r = atspi_component_get_extents(comp.get(), ATSPI_COORD_TYPE_SCREEN, ce.out());
  if (!r) return {};
  ScreenRect out;
  if (r->x != kUndrawn && r->y != kUndrawn && r->width >= 0 && r->height >= 0) {
    out = {double(r->x), double(r->y), double(r->x + r->width), double(r->y + r->height)};
  }
  g_free(r);
  return out;
}

// The element's value as text: an editable element's text (never a password's), else the
// current value of a range (scroll bars, sliders, progress bars, spin buttons).
std::string valueOf(AtspiAccessible* obj, AtspiRole role, CallError& ce) {
  if (role == ATSPI_ROLE_PASSWORD_TEXT) return {};
  if (Ref<AtspiEditableText> et{atspi_accessible_get_editable_text_iface(obj)}) {
    Ref<AtspiText> text(atspi_accessible_get_text_iface(obj));
    if (!text) return {};
    gint n = atspi_text_get_character_count(text.get(), ce.out());
    if (ce.failed() || n <= 0) return {};
    return takeString(
        atspi_text_get_text(text.get(), 0, std::min<gint>(n, kMaxValueChars), ce.out()));
  }
  if (Ref<AtspiValue> value{atspi_accessible_get_value_iface(obj)}) {
    double v = atspi_value_get_current_value(value.get(), ce.out());
    if (ce.failed()) return {};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.15g", v);
    return buf;
  }
  return {};
}

struct Walk {
  int count = 0;
  int maxNodes = 0;
  int maxDepth = 0;
  const std::atomic<bool>* cancelled = nullptr;
  std::string failure;  // the first failed call, which ended the walk
  bool hung = false;    // that call timed out

  bool over() const { return count >= maxNodes || !failure.empty() || cancelled->load(); }

  // Pre-order: the node, then its children while the budget lasts.
  std::optional<UiNode> visit(AtspiAccessible* obj, int depth) {
    if (over()) return std::nullopt;
    count++;
    CallError ce;
    UiNode n;
    auto role = atspi_accessible_get_role(obj, ce.out());
    if (ce.failed()) return fail(ce);
    n.role = RoleName(role);
    n.name = takeString(atspi_accessible_get_name(obj, ce.out()));
    if (ce.failed()) return fail(ce);
    n.rect = extentsOf(obj, ce);
    if (ce.failed()) return fail(ce);
    n.value = valueOf(obj, role, ce);
    if (ce.failed()) return fail(ce);
    if (depth > maxDepth) return n;
    gint kids = atspi_accessible_get_child_count(obj, ce.out());
    if (ce.failed()) {
      fail(ce);
      return n;
    }
    // libatspi answers for an application it has seen leave without asking it, and without an
    // error: no count, no child.
    if (kids < 0) {
      gone();
      return n;
    }
    for (gint i = 0; i < kids && !over(); i++) {
      Ref<AtspiAccessible> child(atspi_accessible_get_child_at_index(obj, i, ce.out()));
      if (ce.failed()) {
        fail(ce);
        break;
      }
      if (!child) {
        gone();
        break;
      }
      if (auto c = visit(child.get(), depth + 1)) n.children.push_back(std::move(*c));
    }
    return n;
  }

  void gone() {
    if (failure.empty()) failure = "the application no longer exists";
  }

  std::optional<UiNode> fail(CallError& ce) {
    if (failure.empty()) {
      failure = ce.text();
      hung = ce.timedOut();
    }
    return std::nullopt;
  }
};

// The application's top-level accessible for the window: its frame whose name is the window's
// title, else its first frame, window or dialog.
Ref<AtspiAccessible> findWindow(const WindowKey& key, std::string* why) {
  Ref<AtspiAccessible> desktop(atspi_get_desktop(0));
  if (!desktop) {
    *why = "the accessibility registry does not answer";
    return nullptr;
  }
  CallError ce;
  gint apps = atspi_accessible_get_child_count(desktop.get(), ce.out());
  if (ce.failed()) {
    *why = "the accessibility registry does not answer: " + ce.text();
    return nullptr;
  }
  Ref<AtspiAccessible> fallback;
  bool sawApp = false;
  for (gint i = 0; i < apps; i++) {
    Ref<AtspiAccessible> app(atspi_accessible_get_child_at_index(desktop.get(), i, ce.out()));
    if (!app) continue;
    if (key.pid) {
      // Answered by the bus itself, never by the application: a hung one costs nothing here.
      guint pid = atspi_accessible_get_process_id(app.get(), ce.out());
      if (ce.failed() || pid != key.pid) continue;
    }
    sawApp = true;
    gint frames = atspi_accessible_get_child_count(app.get(), ce.out());
    if (ce.failed()) {
      *why = "the application does not answer: " + ce.text();
      continue;
    }
    for (gint j = 0; j < frames; j++) {
      Ref<AtspiAccessible> f(atspi_accessible_get_child_at_index(app.get(), j, ce.out()));
      if (!f) {
        if (ce.failed()) break;
        continue;
      }
      std::string name = takeString(atspi_accessible_get_name(f.get(), ce.out()));
      if (ce.failed()) break;
      if (name == key.title) return f;
      if (!fallback && key.pid) {
        auto role = atspi_accessible_get_role(f.get(), ce.out());
        if (role == ATSPI_ROLE_FRAME || role == ATSPI_ROLE_WINDOW || role == ATSPI_ROLE_DIALOG) {
          fallback = std::move(f);
        }
      }
    }
  }
  if (fallback) return fallback;
  if (why->empty()) {
    *why = sawApp ? "the application shows no accessible window titled " + base::Quote(key.title)
                  : "no accessible application owns the window (its toolkit's accessibility is "
                    "off, or it is not registered on the accessibility bus)";
  }
  return nullptr;
}

// The deepest element at the screen point, starting from the window.
Ref<AtspiAccessible> elementAt(AtspiAccessible* window, double x, double y, std::string* why) {
  Ref<AtspiAccessible> cur(static_cast<AtspiAccessible*>(g_object_ref(window)));
  gint px = static_cast<gint>(x + 0.5), py = static_cast<gint>(y + 0.5);
  for (int depth = 0; depth < 64; depth++) {
    Ref<AtspiComponent> comp(atspi_accessible_get_component_iface(cur.get()));
    if (!comp) break;
    CallError ce;
    Ref<AtspiAccessible> next(
        atspi_component_get_accessible_at_point(comp.get(), px, py, ATSPI_COORD_TYPE_SCREEN,
                                                ce.out()));
    if (ce.failed()) {
      *why = ce.text();
      return nullptr;
    }
    if (!next || next.get() == cur.get()) break;
    cur = std::move(next);
  }
  return cur;
}

}  // namespace

AtspiTree::AtspiTree() { thread_ = std::thread([this] { loop(); }); }

AtspiTree::~AtspiTree() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void AtspiTree::loop() {
  // In a process whose toolkit already speaks on the accessibility bus (the window's own
  // program), libatspi shares the toolkit bridge's connection, and its handlers for incoming
  // signals run wherever the toolkit's main loop runs. libatspi is not thread-safe, so there
  // every call is made on that thread too (each walk then holds the window's loop for its
  // duration), each with a bounded wait: the loop may be busy, or have quit at shut-down while a
  // press is in flight. Elsewhere this thread has a main context of its own, iterated between
  // calls.
  bool bridged = dlopen("libatk-bridge-2.0.so.0", RTLD_NOW | RTLD_NOLOAD) != nullptr;
  GMainContext* mc = nullptr;
  if (!bridged) {
    mc = g_main_context_new();
    g_main_context_push_thread_default(mc);
  }
  // Set up on the thread that makes the calls, with the first of them (in the window's program
  // its loop may not run yet when this thread starts).
  auto ensureInit = [this, mc, done = std::make_shared<std::atomic<bool>>(false)] {
    if (done->exchange(true)) return;
    int rc = atspi_init();
    if (rc > 1 || !atspi_get_a11y_bus()) {
      initError_ = Error("computer use needs an X11 display with XTest and an accessibility bus: "
                         "the AT-SPI accessibility bus cannot be reached (is at-spi2-core "
                         "installed and a session bus running?)");
      return;
    }
    if (mc) atspi_set_main_context(mc);
    atspi_set_timeout(kCallTimeoutMs, kCallTimeoutMs);
  };
  MainLoopWatch watch;
  while (true) {
    Job job;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return stop_ || !jobs_.empty(); });
      if (stop_ && jobs_.empty()) break;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    if (bridged) {
      auto refused = RunOnMainContext(
          nullptr,
          [ensureInit, run = job.run](const std::atomic<bool>&) {
            ensureInit();
            run();
          },
          kMainLoopStart, kMainLoopRun, &watch);
      if (refused) job.abandon(Error("accessibility: " + refused->Message()));
      continue;
    }
    ensureInit();
    // Signals that arrived meanwhile (applications coming and going) are taken in first.
    while (g_main_context_iteration(mc, FALSE)) {
    }
    job.run();
  }
  if (mc) g_main_context_pop_thread_default(mc);
}

template <class T>
base::Result<T> AtspiTree::run(std::function<base::Result<T>(const std::atomic<bool>&)> fn,
                               const base::Context& ctx) {
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<base::Result<T>> result;  // GUARDED_BY(mu)
    std::atomic<bool> cancelled{false};  // the caller's context, or the call was given up
    bool ctxDone = false;                 // GUARDED_BY(mu)
  };
  auto slot = std::make_shared<Slot>();
  auto finish = [slot](base::Result<T> r) {
    std::lock_guard lk(slot->mu);
    if (!slot->result) slot->result.emplace(std::move(r));
    slot->cv.notify_all();
  };
  {
    std::lock_guard lk(mu_);
    Job job;
    job.run = [this, slot, finish, fn = std::move(fn)] {
      auto r = [&]() -> base::Result<T> {
        if (slot->cancelled) return Error("canceled");
        if (initError_) return *initError_;
        try {
          return fn(slot->cancelled);
        } catch (const std::exception& e) {
          return Error(std::string("accessibility: ") + e.what());
        }
      }();
      finish(std::move(r));
    };
    job.abandon = [slot, finish](const base::Error& why) {
      finish(why);
      slot->cancelled = true;  // a walk still running on the loop ends at its next node
    };
    jobs_.push_back(std::move(job));
  }
  cv_.notify_all();
  auto reg = ctx.OnCancel([slot] {
    slot->cancelled = true;
    std::lock_guard lk(slot->mu);
    slot->ctxDone = true;
    slot->cv.notify_all();
  });
  std::unique_lock lk(slot->mu);
  slot->cv.wait(lk, [&] { return slot->result.has_value() || slot->ctxDone; });
  if (!slot->result) return ctx.Err() ? *ctx.Err() : Error("canceled");
  return std::move(*slot->result);
}

base::Status AtspiTree::Unavailable(const base::Context& ctx) {
  auto r = run<bool>(
      [](const std::atomic<bool>&) -> base::Result<bool> {
        Ref<AtspiAccessible> desktop(atspi_get_desktop(0));
        CallError ce;
        if (desktop) atspi_accessible_get_child_count(desktop.get(), ce.out());
        if (!desktop || ce.failed()) {
          return Error("computer use needs an X11 display with XTest and an accessibility bus: the "
                       "accessibility registry does not answer" +
                       (ce.failed() ? ": " + ce.text() : std::string()));
        }
        return true;
      },
      ctx);
  return r.status();
}

base::Result<UiNode> AtspiTree::Capture(const WindowKey& window, int maxNodes, int maxDepth,
                                        const base::Context& ctx, Ending* ending) {
  auto end = std::make_shared<std::atomic<Ending>>(Ending::Complete);
  auto r = run<UiNode>(
      [window, maxNodes, maxDepth, end](const std::atomic<bool>& cancelled)
          -> base::Result<UiNode> {
        std::string why;
        Ref<AtspiAccessible> root = findWindow(window, &why);
        if (!root) {
          *end = Ending::Failed;
          return Error("accessibility tree: " + why);
        }
        Walk walk;
        walk.maxNodes = maxNodes;
        walk.maxDepth = maxDepth;
        walk.cancelled = &cancelled;
        auto tree = walk.visit(root.get(), 0);
        if (cancelled) return Error("canceled");
        if (!walk.failure.empty()) *end = walk.hung ? Ending::Hung : Ending::Failed;
        if (!tree || *end == Ending::Failed) return Error("accessibility tree: " + walk.failure);
        return std::move(*tree);
      },
      ctx);
  if (ending) *ending = end->load();
  return r;
}

base::Status AtspiTree::Invoke(const WindowKey& window, double x, double y,
                               const base::Context& ctx) {
  auto r = run<bool>(
      [window, x, y](const std::atomic<bool>&) -> base::Result<bool> {
        std::string why;
        Ref<AtspiAccessible> root = findWindow(window, &why);
        if (!root) return Error("no invoke pattern");
        Ref<AtspiAccessible> el = elementAt(root.get(), x, y, &why);
        if (!el) return Error("no invoke pattern");
        CallError ce;
        // An entry's only action is "activate", which submits it: not a press.
        auto role = atspi_accessible_get_role(el.get(), ce.out());
        if (ce.failed() || isEditRole(role)) return Error("no invoke pattern");
        Ref<AtspiAction> action(atspi_accessible_get_action_iface(el.get()));
        if (!action) return Error("no invoke pattern");
        gint n = atspi_action_get_n_actions(action.get(), ce.out());
        if (ce.failed() || n <= 0) return Error("no invoke pattern");
        atspi_action_do_action(action.get(), 0, ce.out());
        if (ce.failed()) return Error("invoke: " + ce.text());
        return true;
      },
      ctx);
  return r.status();
}

base::Status AtspiTree::SetValue(const WindowKey& window, double x, double y,
                                 const std::string& text, const base::Context& ctx) {
  auto r = run<bool>(
      [window, x, y, text](const std::atomic<bool>&) -> base::Result<bool> {
        std::string why;
        Ref<AtspiAccessible> root = findWindow(window, &why);
        if (!root) return Error("no value pattern");
        Ref<AtspiAccessible> el = elementAt(root.get(), x, y, &why);
        if (!el) return Error("no value pattern");
        Ref<AtspiEditableText> et(atspi_accessible_get_editable_text_iface(el.get()));
        if (!et) return Error("no value pattern");
        CallError ce;
        Ref<AtspiStateSet> states(atspi_accessible_get_state_set(el.get()));
        if (states && !atspi_state_set_contains(states.get(), ATSPI_STATE_EDITABLE)) {
          return Error("no value pattern");
        }
        if (!atspi_editable_text_set_text_contents(et.get(), text.c_str(), ce.out()) ||
            ce.failed()) {
          return Error("set value: " + (ce.failed() ? ce.text() : std::string("refused")));
        }
        return true;
      },
      ctx);
  return r.status();
}

}  // namespace platform::linux_desktop
