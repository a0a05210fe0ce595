#include "platform/linux_desktop/x11_display.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
// Xlib's macro would turn base::Status into base::int.
#undef Status

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "base/text.h"

namespace platform::linux_desktop {
namespace {

using base::Error;
using XWindow = ::Window;

// Xlib's error handler is one per process, and its default ends the process. Ours records errors
// on our own connections (a window that vanished between two requests is an everyday event for a
// window list) and hands every other connection's errors to the handler that was there before,
// such as GDK's in the window's program.
std::array<std::atomic<Display*>, 8> gOurDisplays{};
XErrorHandler gPreviousHandler = nullptr;
thread_local int tLastError = 0;

bool isOurs(Display* d) {
  for (auto& o : gOurDisplays) {
    if (o.load() == d) return true;
  }
  return false;
}

int onXError(Display* d, XErrorEvent* e) {
  if (isOurs(d)) {
    tLastError = e->error_code;
    return 0;
  }
  return gPreviousHandler ? gPreviousHandler(d, e) : 0;
}

// A lost connection would otherwise exit the process; instead the connection is marked dead and
// the next call opens a new one.
std::array<std::atomic<Display*>, 8> gDeadDisplays{};

void onIOErrorExit(Display* d, void*) {
  for (auto& o : gDeadDisplays) {
    Display* expected = nullptr;
    if (o.compare_exchange_strong(expected, d)) break;
  }
}

void registerDisplay(Display* d) {
  static std::once_flag once;
  std::call_once(once, [] { gPreviousHandler = XSetErrorHandler(onXError); });
  for (auto& o : gOurDisplays) {
    Display* expected = nullptr;
    if (o.compare_exchange_strong(expected, d)) break;
  }
  XSetIOErrorExitHandler(d, onIOErrorExit, nullptr);
}

std::string hexId(uint64_t id) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(id));
  return buf;
}

// How long lent keycodes keep their characters after the last press through them has reached
// the server: the time the application may take to handle those key events. An application reads
// a changed map only when it comes to handle the events that follow the change, and may be busy
// (or slow, on a loaded machine) for a while; each press it has to work through lengthens that.
constexpr auto kSpareHold = std::chrono::milliseconds(500);
constexpr auto kSpareHoldPerPress = std::chrono::milliseconds(40);

Error windowGone(uint64_t id) { return Error("window " + hexId(id) + " no longer exists"); }

std::string latin1ToUtf8(const unsigned char* s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n && s[i]; i++) base::AppendRune(out, s[i]);
  return out;
}

}  // namespace

struct X11Display::Atoms {
  Atom netClientListStacking, netClientList, netWmName, utf8String, netWmPid, netWmState,
      netWmStateHidden, netActiveWindow, netSupportingWmCheck, wmState;
};

base::Result<std::unique_ptr<X11Display>> X11Display::Open() {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) {
    return Error(
        "computer use needs an X11 display with XTest and an accessibility bus: DISPLAY is not set");
  }
  Display* dpy = XOpenDisplay(name);
  if (!dpy) {
    return Error("computer use needs an X11 display with XTest and an accessibility bus: cannot "
                 "open display " + std::string(name));
  }
  int event, error, major, minor;
  if (!XTestQueryExtension(dpy, &event, &error, &major, &minor)) {
    XCloseDisplay(dpy);
    return Error("computer use needs an X11 display with XTest and an accessibility bus: display " +
                 std::string(name) + " has no XTest extension");
  }
  registerDisplay(dpy);
  // Our own synthetic events must not wait behind a grab another client holds.
  XTestGrabControl(dpy, True);
  return std::unique_ptr<X11Display>(new X11Display(dpy));
}

X11Display::X11Display(Display* dpy) : dpy_(dpy), root_(DefaultRootWindow(dpy)) {
  atoms_ = std::make_unique<Atoms>();
  const char* names[] = {"_NET_CLIENT_LIST_STACKING", "_NET_CLIENT_LIST", "_NET_WM_NAME",
                         "UTF8_STRING", "_NET_WM_PID", "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN",
                         "_NET_ACTIVE_WINDOW", "_NET_SUPPORTING_WM_CHECK", "WM_STATE"};
  Atom got[10];
  XInternAtoms(dpy_, const_cast<char**>(names), 10, False, got);
  *atoms_ = Atoms{got[0], got[1], got[2], got[3], got[4], got[5], got[6], got[7], got[8], got[9]};

  int minKc = 0, maxKc = 0, per = 0;
  XDisplayKeycodes(dpy_, &minKc, &maxKc);
  KeySym* map = XGetKeyboardMapping(dpy_, static_cast<KeyCode>(minKc), maxKc - minKc + 1, &per);
  if (map) {
    // The longest run of empty keycodes (at most 32): one mapping change lends them all. Every
    // change makes each client (the window manager too) read the map again, so they are few.
    int run = 0;
    for (int kc = minKc; kc <= maxKc; kc++) {
      const KeySym* syms = map + static_cast<size_t>(kc - minKc) * per;
      bool empty = std::all_of(syms, syms + per, [](KeySym s) { return s == NoSymbol; });
      run = empty ? run + 1 : 0;
      if (run > spareCount_ && run <= 32) {
        spareCount_ = run;
        spareFirst_ = kc - run + 1;
      }
    }
    XFree(map);
  }
}

// The server's current time, which window managers weigh activation requests by: the time of a
// property change on a window of our own.
unsigned long X11Display::serverTime() {
  if (!timeWindow_) {
    XSetWindowAttributes attrs{};
    attrs.event_mask = PropertyChangeMask;
    timeWindow_ = XCreateWindow(dpy_, root_, -10, -10, 1, 1, 0, 0, InputOnly, CopyFromParent,
                                CWEventMask, &attrs);
  }
  unsigned char nothing = 0;
  XChangeProperty(dpy_, timeWindow_, XA_WM_NAME, XA_STRING, 8, PropModeAppend, &nothing, 0);
  XEvent ev;
  auto isOurs = [](Display*, XEvent* e, XPointer w) -> Bool {
    return e->type == PropertyNotify && e->xproperty.window == *reinterpret_cast<XWindow*>(w);
  };
  XIfEvent(dpy_, &ev, isOurs, reinterpret_cast<XPointer>(&timeWindow_));
  return ev.xproperty.time;
}

X11Display::~X11Display() {
  if (timeWindow_ && Alive()) XDestroyWindow(dpy_, timeWindow_);
  for (auto& o : gOurDisplays) {
    Display* expected = dpy_;
    o.compare_exchange_strong(expected, nullptr);
  }
  if (Alive()) XCloseDisplay(dpy_);
  // A dead connection is left as it is: closing it would only report the lost server again.
}

bool X11Display::Alive() const {
  for (auto& o : gDeadDisplays) {
    if (o.load() == dpy_) return false;
  }
  return true;
}

namespace {

// A window property as raw items (format 8: bytes; format 32: longs), empty when absent.
struct Property {
  Atom type = None;
  int format = 0;
  std::vector<unsigned char> bytes;
  std::vector<long> longs;
};

Property getProperty(Display* dpy, XWindow w, Atom prop, Atom type, long maxItems = 1 << 16) {
  Property p;
  Atom actualType;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy, w, prop, 0, maxItems, False, type, &actualType, &format, &n, &after,
                         &data) != Success) {
    return p;
  }
  if (data && actualType != None) {
    p.type = actualType;
    p.format = format;
    if (format == 8) {
      p.bytes.assign(data, data + n);
    } else if (format == 32) {
      auto* l = reinterpret_cast<long*>(data);  // Xlib hands 32-bit items over as longs
      p.longs.assign(l, l + n);
    }
  }
  if (data) XFree(data);
  return p;
}

std::vector<XWindow> getWindows(Display* dpy, XWindow w, Atom prop) {
  auto p = getProperty(dpy, w, prop, XA_WINDOW);
  return {p.longs.begin(), p.longs.end()};
}

}  // namespace

unsigned long X11Display::windowManagerCheck() {
  auto check = getWindows(dpy_, root_, atoms_->netSupportingWmCheck);
  if (check.empty()) return 0;
  // The check window names itself; a stale property left by a window manager that died does not.
  auto self = getWindows(dpy_, check[0], atoms_->netSupportingWmCheck);
  return !self.empty() && self[0] == check[0] ? check[0] : 0;
}

unsigned long X11Display::frameOf(unsigned long w) {
  XWindow cur = w;
  for (int guard = 0; guard < 64; guard++) {
    XWindow rootRet, parent;
    XWindow* children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(dpy_, cur, &rootRet, &parent, &children, &n)) return 0;
    if (children) XFree(children);
    if (parent == root_ || parent == None) return cur;
    cur = parent;
  }
  return cur;
}

std::optional<DesktopWindow> X11Display::readWindow(unsigned long w, bool managed) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(dpy_, w, &a)) return std::nullopt;
  DesktopWindow d;
  d.id = w;

  auto name = getProperty(dpy_, w, atoms_->netWmName, atoms_->utf8String);
  if (!name.bytes.empty()) {
    d.title = base::ValidUTF8(std::string(name.bytes.begin(), name.bytes.end()));
  } else {
    XTextProperty tp{};
    if (XGetWMName(dpy_, w, &tp) && tp.value) {
      if (tp.encoding == XA_STRING) {
        d.title = latin1ToUtf8(tp.value, tp.nitems);
      } else if (tp.encoding == atoms_->utf8String) {
        d.title = base::ValidUTF8(std::string(reinterpret_cast<char*>(tp.value), tp.nitems));
      } else {
        char** list = nullptr;
        int count = 0;
        if (Xutf8TextPropertyToTextList(dpy_, &tp, &list, &count) >= Success && list) {
          if (count > 0 && list[0]) d.title = base::ValidUTF8(list[0]);
          XFreeStringList(list);
        }
      }
      XFree(tp.value);
    }
  }

  auto pid = getProperty(dpy_, w, atoms_->netWmPid, XA_CARDINAL);
  if (!pid.longs.empty()) d.pid = static_cast<uint32_t>(pid.longs[0]);

  XWindow owner = None;
  d.owned = (XGetTransientForHint(dpy_, w, &owner) && owner != None) || a.override_redirect;

  auto state = getProperty(dpy_, w, atoms_->netWmState, XA_ATOM);
  for (long s : state.longs) {
    if (static_cast<Atom>(s) == atoms_->netWmStateHidden) d.minimized = true;
  }
  auto wmState = getProperty(dpy_, w, atoms_->wmState, atoms_->wmState);
  if (!wmState.longs.empty() && wmState.longs[0] == IconicState) d.minimized = true;
  // A managed window is shown unless withdrawn, minimised or not; elsewhere, mapped is shown.
  d.visible = managed ? (wmState.longs.empty() || wmState.longs[0] != WithdrawnState)
                      : a.map_state == IsViewable;

  XWindow frame = frameOf(w);
  XWindowAttributes fa;
  if (frame && XGetWindowAttributes(dpy_, frame, &fa)) {
    d.rect = {double(fa.x), double(fa.y), double(fa.x + fa.width + 2 * fa.border_width),
              double(fa.y + fa.height + 2 * fa.border_width)};
  } else {
    int x = 0, y = 0;
    XWindow child;
    XTranslateCoordinates(dpy_, w, root_, 0, 0, &x, &y, &child);
    d.rect = {double(x), double(y), double(x + a.width), double(y + a.height)};
  }
  return d;
}

base::Result<std::vector<DesktopWindow>> X11Display::ListWindows() {
  std::vector<DesktopWindow> out;
  if (windowManagerCheck()) {
    auto clients = getWindows(dpy_, root_, atoms_->netClientListStacking);
    if (clients.empty()) clients = getWindows(dpy_, root_, atoms_->netClientList);
    // Stacking order is bottom to top; callers want the front-most first.
    for (auto it = clients.rbegin(); it != clients.rend(); ++it) {
      if (auto d = readWindow(*it, true)) out.push_back(std::move(*d));
    }
  } else {
    XWindow rootRet, parent;
    XWindow* children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(dpy_, root_, &rootRet, &parent, &children, &n)) {
      return Error("cannot read the root window's children");
    }
    std::vector<XWindow> kids(children, children + n);
    if (children) XFree(children);
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) {
      XWindowAttributes a;
      if (!XGetWindowAttributes(dpy_, *it, &a)) continue;  // gone meanwhile
      if (a.map_state != IsViewable || a.c_class == InputOnly) continue;
      if (auto d = readWindow(*it, false)) out.push_back(std::move(*d));
    }
  }
  if (!Alive()) return Error("the connection to the X display was lost");
  return out;
}

base::Result<DesktopWindow> X11Display::Window(uint64_t id) {
  auto d = readWindow(id, windowManagerCheck() != 0);
  if (!d) return windowGone(id);
  return std::move(*d);
}

base::Result<uint64_t> X11Display::WindowAt(double x, double y) {
  TRY(auto list, ListWindows());
  for (const auto& w : list) {
    if (!w.visible || w.minimized) continue;
    if (x >= w.rect.left && x < w.rect.right && y >= w.rect.top && y < w.rect.bottom) return w.id;
  }
  return uint64_t{0};
}

base::Status X11Display::flush(const char* what) {
  tLastError = 0;
  XSync(dpy_, False);
  if (!Alive()) return Error(std::string(what) + ": the connection to the X display was lost");
  if (tLastError) {
    char text[128] = {0};
    XGetErrorText(dpy_, tLastError, text, sizeof text);
    return Error(std::string(what) + ": " + text);
  }
  return std::nullopt;
}

base::Status X11Display::Focus(uint64_t id) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(dpy_, id, &a)) return windowGone(id);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  auto viewable = [&] {
    XWindowAttributes fa;
    XWindow frame = frameOf(id);
    return frame && XGetWindowAttributes(dpy_, frame, &fa) && fa.map_state == IsViewable &&
           XGetWindowAttributes(dpy_, id, &fa) && fa.map_state == IsViewable;
  };
  if (windowManagerCheck()) {
    // Mapping an iconic window asks the window manager to restore it; a maximised one is left
    // as it is (nothing here touches _NET_WM_STATE_MAXIMIZED_*).
    if (!viewable()) XMapWindow(dpy_, id);
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = id;
    ev.xclient.message_type = atoms_->netActiveWindow;
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = 2;  // from a pager: not subject to focus-stealing prevention
    ev.xclient.data.l[1] = static_cast<long>(serverTime());
    XSendEvent(dpy_, root_, False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    TRY_VOID(flush("focus window"));
    auto fallback = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    bool direct = false;
    while (true) {
      auto active = getWindows(dpy_, root_, atoms_->netActiveWindow);
      if (!active.empty() && active[0] == id && viewable()) return std::nullopt;
      XWindow focus = None;
      int revert = 0;
      XGetInputFocus(dpy_, &focus, &revert);
      if (direct && focus == id && viewable()) return std::nullopt;
      // A window manager that declines the request (focus-stealing prevention weighing the
      // user's last input elsewhere) is overruled the way a window without one is focused.
      if (!direct && std::chrono::steady_clock::now() > fallback && viewable()) {
        direct = true;
        XRaiseWindow(dpy_, frameOf(id));
        XSetInputFocus(dpy_, id, RevertToParent, CurrentTime);
        flush("focus window");
      }
      if (std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!XGetWindowAttributes(dpy_, id, &a)) return windowGone(id);
    XWindow focus = None;
    int revert = 0;
    XGetInputFocus(dpy_, &focus, &revert);
    auto active = getWindows(dpy_, root_, atoms_->netActiveWindow);
    return Error("focus window " + hexId(id) + ": the window manager did not activate it (shown " +
                 (viewable() ? "yes" : "no") + ", focus " + hexId(focus) + ", active " +
                 (active.empty() ? "none" : hexId(active[0])) + ")");
  }
  XMapRaised(dpy_, id);
  TRY_VOID(flush("focus window"));
  while (!viewable()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return Error("focus window " + hexId(id) + ": it was not shown");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  XSetInputFocus(dpy_, id, RevertToParent, CurrentTime);
  return flush("focus window");
}

namespace {
int roundPixel(double v) { return static_cast<int>(std::floor(v + 0.5)); }
}  // namespace

base::Status X11Display::Click(double x, double y) {
  XTestFakeMotionEvent(dpy_, -1, roundPixel(x), roundPixel(y), CurrentTime);
  XTestFakeButtonEvent(dpy_, 1, True, CurrentTime);
  XTestFakeButtonEvent(dpy_, 1, False, CurrentTime);
  lastClick_ = std::chrono::steady_clock::now();
  return flush("click");
}

// A window manager that focuses on click holds the press until it has looked at it and then
// replays it to the window; keys sent meanwhile overtake it and reach whatever had the focus
// before the click. Keys wait until a click is that old.
void X11Display::settleAfterClick() {
  auto ready = lastClick_ + std::chrono::milliseconds(150);
  auto now = std::chrono::steady_clock::now();
  if (now < ready) std::this_thread::sleep_for(ready - now);
}

base::Status X11Display::Scroll(double x, double y, int vertical, int horizontal) {
  XTestFakeMotionEvent(dpy_, -1, roundPixel(x), roundPixel(y), CurrentTime);
  // One wheel button press per notch of 120, at least one for any amount.
  auto turn = [&](int amount, unsigned int positive, unsigned int negative) {
    if (amount == 0) return;
    int notches = std::max(1, std::abs(amount) / 120);
    unsigned int button = amount > 0 ? positive : negative;
    for (int i = 0; i < notches; i++) {
      XTestFakeButtonEvent(dpy_, button, True, CurrentTime);
      XTestFakeButtonEvent(dpy_, button, False, CurrentTime);
    }
  };
  turn(vertical, 4, 5);    // up, down
  turn(horizontal, 7, 6);  // right, left
  return flush("scroll");
}

base::Status X11Display::pressKeycode(unsigned char keycode, bool shift) {
  KeyCode shiftKc = shift ? XKeysymToKeycode(dpy_, XK_Shift_L) : 0;
  if (shiftKc) XTestFakeKeyEvent(dpy_, shiftKc, True, CurrentTime);
  XTestFakeKeyEvent(dpy_, keycode, True, CurrentTime);
  XTestFakeKeyEvent(dpy_, keycode, False, CurrentTime);
  if (shiftKc) XTestFakeKeyEvent(dpy_, shiftKc, False, CurrentTime);
  return flush("type");
}

namespace {

// The keysym of a character: Latin-1 ones are their own, others live at 0x1000000 + code point.
KeySym keysymFor(char32_t c) {
  if (c == '\n' || c == '\r') return XK_Return;
  if (c == '\t') return XK_Tab;
  if ((c >= 0x20 && c < 0x7f) || (c >= 0xa0 && c <= 0xff)) return c;
  return 0x1000000 + c;
}

// Where a keysym sits on the current keyboard map: its keycode and whether Shift is needed. Only
// the first group's two plain levels count; anything needing AltGr is typed through a spare key.
struct KeyPlace {
  unsigned char keycode;
  bool shift;
};

std::unordered_map<KeySym, KeyPlace> readKeyboardMap(Display* dpy) {
  std::unordered_map<KeySym, KeyPlace> places;
  int minKc = 0, maxKc = 0, per = 0;
  XDisplayKeycodes(dpy, &minKc, &maxKc);
  KeySym* map = XGetKeyboardMapping(dpy, static_cast<KeyCode>(minKc), maxKc - minKc + 1, &per);
  if (!map) return places;
  for (int kc = minKc; kc <= maxKc; kc++) {
    const KeySym* syms = map + static_cast<size_t>(kc - minKc) * per;
    KeySym lower = syms[0];
    KeySym upper = per > 1 ? syms[1] : NoSymbol;
    if (lower == NoSymbol) continue;
    if (upper == NoSymbol) {
      KeySym l, u;
      XConvertCase(lower, &l, &u);
      lower = l;
      upper = u;
    }
    auto k = static_cast<unsigned char>(kc);
    places.try_emplace(lower, KeyPlace{k, false});
    if (upper != NoSymbol && upper != lower) places.try_emplace(upper, KeyPlace{k, true});
  }
  XFree(map);
  return places;
}

}  // namespace

base::Status X11Display::typeLent(const std::vector<unsigned long>& keysyms) {
  if (spareCount_ == 0) return Error("type: the keyboard map has no spare keycode for a character");
  for (size_t i = 0; i < keysyms.size();) {
    // The next characters, as long as their distinct keysyms fit the spare keycodes.
    std::vector<KeySym> batch;
    size_t j = i;
    for (; j < keysyms.size(); j++) {
      if (std::find(batch.begin(), batch.end(), keysyms[j]) != batch.end()) continue;
      if (int(batch.size()) == spareCount_) break;
      batch.push_back(keysyms[j]);
    }
    // The keycodes are lent again only once the application has had time to handle the presses
    // made through them (see kSpareHold).
    if (auto now = std::chrono::steady_clock::now(); now < spareFreeAt_) {
      std::this_thread::sleep_for(spareFreeAt_ - now);
    }
    std::vector<KeySym> syms(size_t(spareCount_) * 2, NoSymbol);
    for (size_t k = 0; k < batch.size(); k++) syms[2 * k] = syms[2 * k + 1] = batch[k];
    XChangeKeyboardMapping(dpy_, spareFirst_, 2, syms.data(), spareCount_);
    TRY_VOID(flush("type"));
    size_t presses = j - i;
    for (; i < j; i++) {
      size_t k = std::find(batch.begin(), batch.end(), keysyms[i]) - batch.begin();
      // Set before the press, so that a failed press still holds the keycodes.
      spareFreeAt_ = std::chrono::steady_clock::now() + kSpareHold +
                     kSpareHoldPerPress * static_cast<int>(presses);
      TRY_VOID(pressKeycode(static_cast<unsigned char>(spareFirst_ + k), false));
    }
    // From the moment the server has them all (pressKeycode waits for it).
    spareFreeAt_ = std::chrono::steady_clock::now() + kSpareHold +
                   kSpareHoldPerPress * static_cast<int>(presses);
  }
  return std::nullopt;
}

base::Status X11Display::typeKeysyms(const std::vector<unsigned long>& keysyms) {
  settleAfterClick();
  auto places = readKeyboardMap(dpy_);
  base::Status err;
  bool lent = false;
  for (size_t i = 0; i < keysyms.size() && !err;) {
    if (auto it = places.find(keysyms[i]); it != places.end()) {
      err = pressKeycode(it->second.keycode, it->second.shift);
      i++;
      continue;
    }
    size_t j = i;
    while (j < keysyms.size() && !places.count(keysyms[j])) j++;
    lent = true;
    err = typeLent({keysyms.begin() + i, keysyms.begin() + j});
    i = j;
  }
  if (lent) {
    if (auto now = std::chrono::steady_clock::now(); now < spareFreeAt_) {
      std::this_thread::sleep_for(spareFreeAt_ - now);
    }
    std::vector<KeySym> none(size_t(spareCount_) * 2, NoSymbol);
    XChangeKeyboardMapping(dpy_, spareFirst_, 2, none.data(), spareCount_);
    auto restored = flush("type");
    if (!err) err = restored;
  }
  return err;
}

base::Status X11Display::TypeText(std::string_view utf8) {
  std::vector<unsigned long> keysyms;
  for (size_t i = 0; i < utf8.size();) {
    char32_t c;
    i += base::DecodeRune(utf8, i, c);
    if (c == '\r' && i < utf8.size() && utf8[i] == '\n') continue;  // CR LF is one Return
    keysyms.push_back(keysymFor(c));
  }
  return typeKeysyms(keysyms);
}

base::Status X11Display::PressKey(Key key) {
  KeySym ks = NoSymbol;
  switch (key) {
    case Key::Return: ks = XK_Return; break;
    case Key::Tab: ks = XK_Tab; break;
    case Key::Escape: ks = XK_Escape; break;
    case Key::BackSpace: ks = XK_BackSpace; break;
    case Key::Delete: ks = XK_Delete; break;
    case Key::Up: ks = XK_Up; break;
    case Key::Down: ks = XK_Down; break;
    case Key::Left: ks = XK_Left; break;
    case Key::Right: ks = XK_Right; break;
    case Key::Home: ks = XK_Home; break;
    case Key::End: ks = XK_End; break;
    case Key::Space: ks = XK_space; break;
  }
  return typeKeysyms({ks});
}

base::Result<WindowCapture> X11Display::Capture(uint64_t id) {
  XWindow frame = frameOf(id);
  XWindowAttributes a;
  if (!frame || !XGetWindowAttributes(dpy_, frame, &a)) return windowGone(id);
  if (a.width <= 1 || a.height <= 1) return Error("window too small");
  if (a.map_state != IsViewable) return Error("window " + hexId(id) + " is not shown");
  // The part on the screen: a window reaching past an edge cannot be read there.
  int left = a.x + a.border_width, top = a.y + a.border_width;
  int screenW = DisplayWidth(dpy_, DefaultScreen(dpy_));
  int screenH = DisplayHeight(dpy_, DefaultScreen(dpy_));
  int x0 = std::max(0, -left), y0 = std::max(0, -top);
  int x1 = std::min(a.width, screenW - left), y1 = std::min(a.height, screenH - top);
  if (x1 - x0 <= 1 || y1 - y0 <= 1) return Error("window " + hexId(id) + " is off the screen");

  tLastError = 0;
  XImage* img = XGetImage(dpy_, frame, x0, y0, static_cast<unsigned>(x1 - x0),
                          static_cast<unsigned>(y1 - y0), AllPlanes, ZPixmap);
  if (!img) {
    if (!XGetWindowAttributes(dpy_, frame, &a)) return windowGone(id);
    return Error("XGetImage failed");
  }
  WindowCapture cap;
  cap.left = left + x0;
  cap.top = top + y0;
  cap.image.width = img->width;
  cap.image.height = img->height;
  cap.image.pixels.resize(static_cast<size_t>(img->width) * img->height * 4);
  auto shiftOf = [](unsigned long mask) {
    int s = 0;
    while (mask && !(mask & 1)) {
      mask >>= 1;
      s++;
    }
    return s;
  };
  int rs = shiftOf(img->red_mask), gs = shiftOf(img->green_mask), bs = shiftOf(img->blue_mask);
  bool fast = img->bits_per_pixel == 32 && img->byte_order == LSBFirst &&
              img->red_mask == 0xff0000 && img->green_mask == 0xff00 && img->blue_mask == 0xff;
  uint8_t* out = cap.image.pixels.data();
  for (int y = 0; y < img->height; y++) {
    const auto* row = reinterpret_cast<const uint8_t*>(img->data) + static_cast<size_t>(y) * img->bytes_per_line;
    for (int x = 0; x < img->width; x++, out += 4) {
      if (fast) {
        out[0] = row[x * 4 + 2];
        out[1] = row[x * 4 + 1];
        out[2] = row[x * 4];
      } else {
        unsigned long p = XGetPixel(img, x, y);
        out[0] = static_cast<uint8_t>((p & img->red_mask) >> rs);
        out[1] = static_cast<uint8_t>((p & img->green_mask) >> gs);
        out[2] = static_cast<uint8_t>((p & img->blue_mask) >> bs);
      }
      out[3] = 255;
    }
  }
  XDestroyImage(img);
  return cap;
}

}  // namespace platform::linux_desktop
