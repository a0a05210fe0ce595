// Reading a window's text from its pixels: the image is reduced for recognition and the lines found
// are put back on the screen, as nodes the actions can click.
#pragma once

#include <string>
#include <vector>

#include "computeruse/tree.h"
#include "platform/desktop.h"

namespace computeruse {

// Recognition gets at most this many pixels on the longer side.
inline constexpr int kOCRMaxSide = 2000;

// One recognised line in screen pixels.
struct OcrLine {
  std::string Text;
  ::computeruse::Rect Rect;
};

// The image unchanged when its longer side is at most 2000 pixels, else a copy reduced to that
// (nearest neighbour, each side at least 1 pixel).
platform::RgbaImage ScaleForOCR(const platform::RgbaImage& img);

// The lines read from `scaled` (a reduction of the window's capture) in screen pixels; lines with
// nothing but white space are dropped, the rest trimmed, in the order given.
std::vector<OcrLine> MapOCRLines(const std::vector<platform::OcrLine>& lines,
                                 const platform::WindowCapture& capture,
                                 const platform::RgbaImage& scaled);

// The group node holding the lines ("ocr" / "visual text", one "ocr-line" child per line).
Node OCRGroup(const std::vector<OcrLine>& lines);

// Captures the window and recognises its text, in screen pixels. Capture errors come back as the
// desktop gives them; recognition errors as "OCR: <cause>".
base::Result<std::vector<OcrLine>> OCRWindow(platform::Desktop& desktop, uint64_t window,
                                             const base::Context& ctx);

}  // namespace computeruse
