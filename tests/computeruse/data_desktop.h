// A desktop made of data, for the session's own rules (references, states, texts, the order of
// input): windows, trees and recognised lines are whatever the test puts in; input is recorded.
// Tests of the real desktop run against the system's own under Xvfb.
#pragma once

#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/desktop.h"

namespace computeruse::testing {

// Implements platform::Desktop from public fields that a test fills in, and appends a text to
// calls for each input, so nothing touches a real screen; a test sets windows, trees, captures and
// recognition results, runs the session, then compares calls and the counters.
class DataDesktop : public platform::Desktop {
 public:
  std::vector<platform::DesktopWindow> windows;
  // Keyed by window id; CaptureTree fails with "window gone" for any id that has no entry here,
  // even if the window is listed.
  std::map<uint64_t, platform::UiNode> trees;
  // An entry here is returned as is and replaces the blank image that Capture otherwise builds
  // from the window's rectangle.
  std::map<uint64_t, platform::WindowCapture> captures;
  std::vector<platform::OcrLine> ocrLines;
  // When set, Recognise returns this error instead of ocrLines, after counting the attempt.
  std::optional<base::Error> ocrError;
  // Returned unchanged by Unavailable; left empty, the desktop counts as usable.
  std::optional<base::Error> unavailable;
  // Elements (by their centre) without an own action or editable value.
  bool invokeWorks = true;
  bool setValueWorks = true;
  // Every call of input and recognition, in order ("click 10,20", "type hé", ...).
  std::vector<std::string> calls;
  // Counts every Recognise call, including those that then fail on a cancelled context or on
  // ocrError.
  int recognitions = 0;
  // Counts only CaptureTree calls that get past the context check, whether or not the window has a
  // tree.
  int treeCaptures = 0;

  // Only id, title, pid and rectangle are set; every other field keeps its default, and tests
  // change visible, owned or minimized afterwards.
  static platform::DesktopWindow window(uint64_t id, std::string title, uint32_t pid = 4242,
                                        platform::ScreenRect r = {0, 0, 800, 600}) {
    platform::DesktopWindow w;
    w.id = id;
    w.title = std::move(title);
    w.pid = pid;
    w.rect = r;
    return w;
  }

  base::Status Unavailable() override { return unavailable; }
  base::Result<std::vector<platform::DesktopWindow>> ListWindows() override { return windows; }
  base::Result<platform::DesktopWindow> Window(uint64_t id) override {
    for (const auto& w : windows) {
      if (w.id == id) return w;
    }
    return base::Error("window gone");
  }
  // Returns the first listed window that is visible and whose rectangle holds the point, with left
  // and top edges inclusive and right and bottom exclusive, so a window earlier in the list covers
  // the ones after it; 0 means no window is there.
  base::Result<uint64_t> WindowAt(double x, double y) override {
    for (const auto& w : windows) {
      if (w.visible && x >= w.rect.left && x < w.rect.right && y >= w.rect.top &&
          y < w.rect.bottom) {
        return w.id;
      }
    }
    return uint64_t{0};
  }
  base::Result<platform::UiNode> CaptureTree(uint64_t window, int, int,
                                             const base::Context& ctx) override {
    // A cancelled context fails before the capture is counted.
    if (auto err = ctx.Err()) return *err;
    treeCaptures++;
    auto it = trees.find(window);
    if (it == trees.end()) return base::Error("window gone");
    return it->second;
  }
  base::Status Focus(uint64_t window) override {
    calls.push_back("focus " + std::to_string(window));
    return std::nullopt;
  }
  base::Status Click(double x, double y) override {
    calls.push_back("click " + num(x) + "," + num(y));
    return std::nullopt;
  }
  base::Status Scroll(double x, double y, int v, int h) override {
    calls.push_back("scroll " + num(x) + "," + num(y) + " " + std::to_string(v) + " " +
                    std::to_string(h));
    return std::nullopt;
  }
  base::Status TypeText(std::string_view t) override {
    calls.push_back("type " + std::string(t));
    return std::nullopt;
  }
  base::Status PressKey(platform::Key k) override {
    // Keys are recorded by their enum value, so tests expect texts such as "key 0" rather than key
    // names.
    calls.push_back("key " + std::to_string(static_cast<int>(k)));
    return std::nullopt;
  }
  base::Status Invoke(uint64_t, double x, double y) override {
    // When disabled, the call fails without being recorded, so only the session's fallback input
    // shows up in calls.
    if (!invokeWorks) return base::Error("no invoke pattern");
    calls.push_back("invoke " + num(x) + "," + num(y));
    return std::nullopt;
  }
  base::Status SetValue(uint64_t, double x, double y, std::string_view t) override {
    if (!setValueWorks) return base::Error("no value pattern");
    calls.push_back("setvalue " + num(x) + "," + num(y) + " " + std::string(t));
    return std::nullopt;
  }
  base::Result<platform::WindowCapture> Capture(uint64_t window) override {
    auto it = captures.find(window);
    if (it != captures.end()) return it->second;
    for (const auto& w : windows) {
      if (w.id == window) {
        platform::WindowCapture c;
        // Without a stored capture, the image is an all-zero RGBA buffer the size of the window
        // rectangle, placed at its top-left corner; the default 800 by 600 window gives 800 × 600
        // × 4 = 1,920,000 bytes.
        c.image = {static_cast<int>(w.rect.right - w.rect.left),
                   static_cast<int>(w.rect.bottom - w.rect.top),
                   {}};
        c.image.pixels.resize(size_t(c.image.width) * c.image.height * 4);
        c.left = w.rect.left;
        c.top = w.rect.top;
        return c;
      }
    }
    return base::Error("window gone");
  }
  base::Result<std::vector<platform::OcrLine>> Recognise(const platform::RgbaImage&,
                                                         const base::Context& ctx) override {
    // Counted before the context check, so a cancelled call still counts as an attempt.
    recognitions++;
    if (auto err = ctx.Err()) return *err;
    if (ocrError) return *ocrError;
    return ocrLines;
  }

 private:
  // %g drops a trailing .0, so 150.0 is written 150 while 10.5 stays 10.5.
  static std::string num(double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%g", v);
    return b;
  }
};

// Arguments come in the order role, name, rectangle, children, value; the rectangle defaults to an
// empty one.
inline platform::UiNode Ui(std::string role, std::string name, platform::ScreenRect r = {},
                           std::vector<platform::UiNode> kids = {}, std::string value = "") {
  platform::UiNode n;
  n.role = std::move(role);
  n.name = std::move(name);
  n.value = std::move(value);
  n.rect = r;
  n.children = std::move(kids);
  return n;
}

}  // namespace computeruse::testing
