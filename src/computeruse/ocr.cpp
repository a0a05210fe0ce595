#include "computeruse/ocr.h"

#include <algorithm>

#include "base/text.h"

namespace computeruse {

platform::RgbaImage ScaleForOCR(const platform::RgbaImage& img) {
  int longer = std::max(img.width, img.height);
  if (longer <= kOCRMaxSide) return img;
  double s = static_cast<double>(kOCRMaxSide) / longer;
  platform::RgbaImage out;
  out.width = std::max(1, static_cast<int>(img.width * s));
  out.height = std::max(1, static_cast<int>(img.height * s));
  out.pixels.resize(static_cast<size_t>(out.width) * out.height * 4);
  for (int y = 0; y < out.height; y++) {
    int sy = std::min(img.height - 1, static_cast<int>(y / s));
    for (int x = 0; x < out.width; x++) {
      int sx = std::min(img.width - 1, static_cast<int>(x / s));
      const uint8_t* from = &img.pixels[(static_cast<size_t>(sy) * img.width + sx) * 4];
      uint8_t* to = &out.pixels[(static_cast<size_t>(y) * out.width + x) * 4];
      std::copy(from, from + 4, to);
    }
  }
  return out;
}

std::vector<OcrLine> MapOCRLines(const std::vector<platform::OcrLine>& lines,
                                 const platform::WindowCapture& capture,
                                 const platform::RgbaImage& scaled) {
  double fx = scaled.width > 0 ? static_cast<double>(capture.image.width) / scaled.width : 1;
  double fy = scaled.height > 0 ? static_cast<double>(capture.image.height) / scaled.height : 1;
  std::vector<OcrLine> out;
  for (const auto& l : lines) {
    std::string text = base::TrimSpace(l.text);
    if (text.empty()) continue;
    out.push_back(OcrLine{
        std::move(text), Rect{l.rect.left * fx + capture.left, l.rect.top * fy + capture.top,
                              l.rect.right * fx + capture.left, l.rect.bottom * fy + capture.top}});
  }
  return out;
}

Node OCRGroup(const std::vector<OcrLine>& lines) {
  Node group;
  group.Role = "ocr";
  group.Name = "visual text";
  for (const auto& l : lines) {
    Node n;
    n.Role = "ocr-line";
    n.Name = l.Text;
    n.Rect = l.Rect;
    group.Children.push_back(std::move(n));
  }
  return group;
}

base::Result<std::vector<OcrLine>> OCRWindow(platform::Desktop& desktop, uint64_t window,
                                             const base::Context& ctx) {
  TRY(auto capture, desktop.Capture(window));
  if (capture.image.width <= 1 || capture.image.height <= 1) {
    return base::Error("window too small");
  }
  // Most windows need no reduction; their pixels go to recognition as captured.
  bool reduce = std::max(capture.image.width, capture.image.height) > kOCRMaxSide;
  platform::RgbaImage reduced = reduce ? ScaleForOCR(capture.image) : platform::RgbaImage{};
  const platform::RgbaImage& scaled = reduce ? reduced : capture.image;
  auto lines = desktop.Recognise(scaled, ctx);
  if (!lines.ok()) {
    // A stopped recognition says so plainly, so the caller sees the turn's own cancellation.
    if (auto err = ctx.Err()) return *err;
    return base::Wrap("OCR", lines.error());
  }
  return MapOCRLines(*lines, capture, scaled);
}

}  // namespace computeruse
