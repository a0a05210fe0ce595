#include "shell/preview_width.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace shell {

std::optional<int> WidenedWidth(int width, int available) {
  // 98 %, in whole pixels, without floating point.
  int roomy = static_cast<int>(static_cast<long long>(available) * 98 / 100);
  int target = std::min(width + kPreviewWidening, std::max(width, roomy));
  if (target > width + 1) return target;
  return std::nullopt;
}

std::optional<int> PreviewWidening::Open(const WindowWidthState& w) {
  if (w.maximised || before_) return std::nullopt;
  before_ = w.width;
  return WidenedWidth(w.width, w.available);
}

std::optional<int> PreviewWidening::Close(const WindowWidthState& w) {
  std::optional<int> before = std::exchange(before_, std::nullopt);
  if (!before || w.maximised || std::abs(w.width - *before) <= 1) return std::nullopt;
  return before;
}

}  // namespace shell
