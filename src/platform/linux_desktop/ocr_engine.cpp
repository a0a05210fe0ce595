#include "platform/linux_desktop/ocr_engine.h"

#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>
#include <tesseract/resultiterator.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/text.h"

namespace platform::linux_desktop {
namespace {

constexpr const char* kLanguages = "eng+chi_sim";

// Where Debian's tesseract-ocr-* packages put the language data, unless TESSDATA_PREFIX says.
std::string dataDir() {
  if (const char* p = std::getenv("TESSDATA_PREFIX"); p && *p) return p;
  for (const char* d : {"/usr/share/tesseract-ocr/5/tessdata", "/usr/share/tesseract-ocr/4.00/tessdata",
                        "/usr/share/tessdata"}) {
    if (std::filesystem::exists(std::string(d) + "/eng.traineddata")) return d;
  }
  return "/usr/share/tesseract-ocr/5/tessdata";
}

bool cancelled(void* ctx, int) { return static_cast<const base::Context*>(ctx)->Done(); }

}  // namespace

OcrEngine::OcrEngine() = default;
OcrEngine::~OcrEngine() {
  if (api_) api_->End();
}

base::Status OcrEngine::Unavailable() {
  std::string dir = dataDir();
  for (const char* lang : {"eng", "chi_sim"}) {
    std::error_code ec;
    if (!std::filesystem::exists(dir + "/" + lang + ".traineddata", ec)) {
      return base::Error("computer use needs OCR language data: " + dir + "/" + lang +
                         ".traineddata is missing (install tesseract-ocr-" +
                         (std::string(lang) == "eng" ? "eng" : "chi-sim") + ")");
    }
  }
  return std::nullopt;
}

base::Result<std::vector<OcrLine>> OcrEngine::Recognise(const RgbaImage& image,
                                                        const base::Context& ctx) {
  if (image.width <= 1 || image.height <= 1 ||
      image.pixels.size() < static_cast<size_t>(image.width) * image.height * 4) {
    return base::Error("window too small");
  }
  std::lock_guard lk(mu_);
  if (auto err = ctx.Err()) return *err;
  if (!api_ && !initFailed_) {
    TRY_VOID(Unavailable());
    auto api = std::make_unique<tesseract::TessBaseAPI>();
    if (api->Init(dataDir().c_str(), kLanguages, tesseract::OEM_LSTM_ONLY) != 0) {
      initFailed_ = true;
    } else {
      // Window text is laid out in blocks and columns; Chinese comes out without spaces between
      // glyphs only when spaces the page has are kept as they are.
      api->SetPageSegMode(tesseract::PSM_AUTO);
      api->SetVariable("preserve_interword_spaces", "1");
      api->SetVariable("debug_file", "/dev/null");
      api_ = std::move(api);
    }
  }
  if (!api_) return base::Error("OCR engine cannot start with the languages " + std::string(kLanguages));

  api_->SetImage(image.pixels.data(), image.width, image.height, 4, image.width * 4);
  tesseract::ETEXT_DESC monitor;
  monitor.cancel = cancelled;
  monitor.cancel_this = const_cast<base::Context*>(&ctx);
  int rc = api_->Recognize(&monitor);
  if (auto err = ctx.Err()) {
    api_->Clear();
    return *err;
  }
  if (rc != 0) {
    api_->Clear();
    return base::Error("OCR failed");
  }
  std::vector<OcrLine> lines;
  std::unique_ptr<tesseract::ResultIterator> it(api_->GetIterator());
  if (it) {
    do {
      std::unique_ptr<char[]> text(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
      if (!text) continue;
      std::string t = base::TrimSpace(base::ValidUTF8(text.get()));
      if (t.empty()) continue;
      int l, tp, r, b;
      if (!it->BoundingBox(tesseract::RIL_TEXTLINE, &l, &tp, &r, &b)) continue;
      lines.push_back({std::move(t), {double(l), double(tp), double(r), double(b)}});
    } while (it->Next(tesseract::RIL_TEXTLINE));
  }
  api_->Clear();
  return lines;
}

}  // namespace platform::linux_desktop
