// One Xlib connection to the display: the window list, focus, XTest input and window pixels.
// Not thread-safe; the owner serialises the calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/desktop.h"

typedef struct _XDisplay Display;

namespace platform::linux_desktop {

class X11Display {
 public:
  // Opens $DISPLAY; the error names what is missing (the display, the XTest extension).
  static base::Result<std::unique_ptr<X11Display>> Open();
  ~X11Display();
  X11Display(const X11Display&) = delete;
  X11Display& operator=(const X11Display&) = delete;

  // False once the connection to the server is lost.
  bool Alive() const;

  base::Result<std::vector<DesktopWindow>> ListWindows();
  base::Result<DesktopWindow> Window(uint64_t id);
  base::Result<uint64_t> WindowAt(double x, double y);
  base::Status Focus(uint64_t id);

  base::Status Click(double x, double y);
  base::Status Scroll(double x, double y, int vertical, int horizontal);
  base::Status TypeText(std::string_view utf8);
  base::Status PressKey(Key key);

  base::Result<WindowCapture> Capture(uint64_t id);

 private:
  struct Atoms;
  X11Display(Display* dpy);

  // The record of a window, or nothing when it is gone.
  std::optional<DesktopWindow> readWindow(unsigned long w, bool managed);
  unsigned long windowManagerCheck();
  unsigned long frameOf(unsigned long w);
  unsigned long serverTime();
  base::Status pressKeycode(unsigned char keycode, bool shift);
  base::Status flush(const char* what);
  void settleAfterClick();

  Display* dpy_;
  unsigned long root_;
  unsigned long timeWindow_ = 0;  // ours, for reading the server's clock
  std::unique_ptr<Atoms> atoms_;
  // A run of keycodes with no symbol at all, lent to characters the keyboard map lacks.
  int spareFirst_ = 0;
  int spareCount_ = 0;
  // The lent keycodes are not lent again, nor taken back, before this time.
  std::chrono::steady_clock::time_point spareFreeAt_{};
  // Types keysyms the map lacks through the spare keycodes, a batch per mapping change.
  base::Status typeLent(const std::vector<unsigned long>& keysyms);
  base::Status typeKeysyms(const std::vector<unsigned long>& keysyms);
  std::chrono::steady_clock::time_point lastClick_{};
};

}  // namespace platform::linux_desktop
