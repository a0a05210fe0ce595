/*
 * Computes the window changes for opening and closing the file preview. Open remembers the width
 * and, when it moves the window, the old left edge. Close returns to them when that still applies,
 * and clears both.
 */
#include "shell/preview_width.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace shell {

std::optional<int> WidenedWidth(int width, int available) {
  // 98 %, in whole pixels, without floating point.
  int roomy = static_cast<int>(static_cast<long long>(available) * 98 / 100);
  // Available 1920 gives roomy 1881. Width 1000 becomes 1420; width 1800 becomes 1881; width 1900
  // stays, giving nothing.
  int target = std::min(width + kPreviewWidening, std::max(width, roomy));
  if (target > width + 1) return target;
  return std::nullopt;
}

WindowWidthChange PreviewWidening::Open(const WindowWidthState& w) {
  if (w.maximised || before_) return {};
  before_ = w.width;
  beforeX_.reset();
  WindowWidthChange change;
  change.width = WidenedWidth(w.width, w.available);
  if (!change.width) return change;
  int right = w.areaX + w.available;
  // With x 1200, areaX 0, available 1920 and new width 1420, the right edge 2620 passes 1920, so x
  // becomes 500.
  if (w.x + *change.width > right) {
    int x = std::max(w.areaX, right - *change.width);
    if (x != w.x) {
      change.x = x;
      beforeX_ = w.x;
      movedTo_ = x;
    }
  }
  return change;
}

WindowWidthChange PreviewWidening::Close(const WindowWidthState& w) {
  std::optional<int> before = std::exchange(before_, std::nullopt);
  std::optional<int> beforeX = std::exchange(beforeX_, std::nullopt);
  if (!before || w.maximised) return {};
  WindowWidthChange change;
  if (std::abs(w.width - *before) > 1) change.width = before;
  // The old left edge comes back only while the window is within a pixel of where Open moved it.
  if (beforeX && std::abs(w.x - movedTo_) <= 1) change.x = beforeX;
  return change;
}

}  // namespace shell
