// Text recognition with tesseract in this process: one engine (English and Simplified Chinese),
// set up at the first recognition and kept.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/desktop.h"

namespace tesseract {
class TessBaseAPI;
}

namespace platform::linux_desktop {

class OcrEngine {
 public:
  OcrEngine();
  ~OcrEngine();

  // Nothing when the language data is installed; otherwise which is missing.
  static base::Status Unavailable();

  base::Result<std::vector<OcrLine>> Recognise(const RgbaImage& image, const base::Context& ctx);

 private:
  std::mutex mu_;  // one recognition at a time: the engine is not reentrant
  std::unique_ptr<tesseract::TessBaseAPI> api_;  // GUARDED_BY(mu_)
  bool initFailed_ = false;                      // GUARDED_BY(mu_)
};

}  // namespace platform::linux_desktop
