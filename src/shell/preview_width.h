// How the window makes room for the file preview: wider by 420 px while the preview is open (as
// far as the screen allows, moved left when the wider window would cross the work area's right
// edge), its own width and place again once it closes. Pure arithmetic; the window
// feeds it what GTK reports and applies what it answers.
#pragma once

#include <optional>

namespace shell {

inline constexpr int kPreviewWidening = 420;

// What the window looks like at the moment the preview opens or closes.
struct WindowWidthState {
  int width = 0;           // the window's current width
  bool maximised = false;  // maximised or full-screen: the size is not ours to change
  int available = 0;       // width of the work area of the monitor the window is on
  int x = 0;               // the window's left edge, in screen coordinates
  int areaX = 0;           // the work area's left edge, in screen coordinates
};

// What to change: a width, a left edge, both or neither.
struct WindowWidthChange {
  std::optional<int> width;
  std::optional<int> x;
  bool operator==(const WindowWidthChange&) const = default;
};

class PreviewWidening {
 public:
  // The preview opened: the width to set, and the left edge to move to when the wider window
  // would cross the work area's right edge (never left of the work area), or nothing to change.
  // The width before is remembered unless the window is maximised; a second open before a close
  // keeps the first width.
  WindowWidthChange Open(const WindowWidthState& w);
  // The preview closed: the remembered width when the window is not maximised and its width
  // differs from it by more than a pixel (also when the user resized it meanwhile), and its left
  // edge from before when the opening moved it and it is still where it was moved to (one the
  // user moved since stays). Forgets both either way.
  WindowWidthChange Close(const WindowWidthState& w);

 private:
  std::optional<int> before_;
  std::optional<int> beforeX_;  // set when the opening moved the window
  int movedTo_ = 0;
};

// The wider width for a window `width` wide on a work area `available` wide: 420 px more, but no
// more than 98 % of the work area unless the window is already that wide; nothing when that
// gains no more than a pixel.
std::optional<int> WidenedWidth(int width, int available);

}  // namespace shell
