// The desktop as computer use sees it: top-level windows, their accessibility trees, synthetic
// input, window pixels and text recognition. The computer-use session keeps every rule of its own
// (refs, states, limits, texts); an implementation only reaches the system.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace platform {

// Screen pixels.
struct ScreenRect {
  double left = 0;
  double top = 0;
  double right = 0;
  double bottom = 0;
};

// A top-level window as the window list reports it.
struct DesktopWindow {
  uint64_t id = 0;     // the system's window handle (an X11 window id here)
  std::string title;   // UTF-8
  uint32_t pid = 0;    // owning process, 0 when the system does not say
  ScreenRect rect;     // the window's outer frame
  bool visible = true; // shown (mapped, not withdrawn)
  bool minimized = false;
  bool owned = false;  // transient for another window (dialogs, menus)
};

// One accessibility element, read once during a bounded walk.
struct UiNode {
  std::string role;    // "button", "edit", "text", ... (the session's role names) or "ctl-<n>"
  std::string name;
  std::string value;   // the element's text value, when it has one
  ScreenRect rect;     // all zeros when unknown
  std::vector<UiNode> children;
};

// Pixels, RGBA, rows top-down, width * height * 4 bytes.
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;
};

struct WindowCapture {
  RgbaImage image;     // the whole window
  double left = 0;     // its position on the screen
  double top = 0;
};

// One recognised line of text, in the pixels of the image it was read from.
struct OcrLine {
  std::string text;
  ScreenRect rect;
};

// The named keys computer use can press (no modifiers, no combinations).
enum class Key { Return, Tab, Escape, BackSpace, Delete, Up, Down, Left, Right, Home, End, Space };

class Desktop {
 public:
  virtual ~Desktop() = default;

  // Nothing when windows can be observed and operated here; otherwise an error naming what is
  // missing (no display, no XTest, no accessibility bus, no OCR language data, ...).
  virtual base::Status Unavailable() = 0;

  // Top-level windows, front-most first. Every window is reported; the caller filters.
  virtual base::Result<std::vector<DesktopWindow>> ListWindows() = 0;
  // The same record, read afresh; an error when the window is gone.
  virtual base::Result<DesktopWindow> Window(uint64_t id) = 0;
  // The front-most top-level window containing the point, 0 when none does.
  virtual base::Result<uint64_t> WindowAt(double x, double y) = 0;

  // The window's accessibility tree: at most maxNodes nodes in pre-order, children read for
  // nodes at depth 0..maxDepth (the window is depth 0). Every call into another process is
  // bounded in time, so a hung application yields an error or a partial tree, never a hang;
  // cancelling ctx ends the walk. A window that vanishes during the walk is an error.
  virtual base::Result<UiNode> CaptureTree(uint64_t window, int maxNodes, int maxDepth,
                                           const base::Context& ctx) = 0;

  // Brings the window to the front and gives it the focus; a minimised window is restored, a
  // maximised one stays maximised.
  virtual base::Status Focus(uint64_t window) = 0;

  // Synthetic input at screen points.
  virtual base::Status Click(double x, double y) = 0;
  // Wheel units as on Windows: 120 is one notch; positive vertical scrolls up (away from the
  // user), positive horizontal scrolls right. Both may be given.
  virtual base::Status Scroll(double x, double y, int vertical, int horizontal) = 0;
  // Types the text exactly as given, characters the keyboard map lacks included.
  virtual base::Status TypeText(std::string_view utf8) = 0;
  virtual base::Status PressKey(Key key) = 0;

  // The accessibility element at the point inside the window: its default action, or its
  // editable text set to `text`. Fail with "no invoke pattern" / "no value pattern" when the
  // element offers none, so the caller falls back to clicking and typing.
  virtual base::Status Invoke(uint64_t window, double x, double y) = 0;
  virtual base::Status SetValue(uint64_t window, double x, double y, std::string_view text) = 0;

  // The window's pixels ("window too small" when 1 pixel wide or high or less).
  virtual base::Result<WindowCapture> Capture(uint64_t window) = 0;
  // The text lines of the image, in reading order; cancelling ctx stops the recognition.
  virtual base::Result<std::vector<OcrLine>> Recognise(const RgbaImage& image,
                                                       const base::Context& ctx) = 0;
};

// This machine's desktop. Never null; where nothing can work, Unavailable() says why and every
// other call fails with that text.
std::shared_ptr<Desktop> SystemDesktop();

}  // namespace platform
