// The Linux desktop: X11 for windows, input and pixels, AT-SPI for accessibility trees, tesseract
// for text. Built as the module tovi-desktop.so, which SystemDesktop() loads on first use.
#include <atomic>
#include <memory>
#include <mutex>

#include "platform/desktop.h"
#include "platform/linux_desktop/atspi_tree.h"
#include "platform/linux_desktop/ocr_engine.h"
#include "platform/linux_desktop/x11_display.h"

namespace platform::linux_desktop {
namespace {

class LinuxDesktop final : public Desktop {
 public:
  base::Status Unavailable() override {
    {
      std::lock_guard lk(mu_);
      if (auto r = displayLocked(); !r.ok()) return r.error();
    }
    // The accessibility bus, once it has answered, is taken to stay: asking again would queue
    // behind a walk in progress.
    if (!atspiAnswered_) {
      TRY_VOID(atspi_.Unavailable(base::Context::Background()));
      atspiAnswered_ = true;
    }
    return OcrEngine::Unavailable();
  }

  base::Result<std::vector<DesktopWindow>> ListWindows() override {
    std::lock_guard lk(mu_);
    TRY(auto* x, displayLocked());
    return x->ListWindows();
  }

  base::Result<DesktopWindow> Window(uint64_t id) override {
    std::lock_guard lk(mu_);
    TRY(auto* x, displayLocked());
    return x->Window(id);
  }

  base::Result<uint64_t> WindowAt(double px, double py) override {
    std::lock_guard lk(mu_);
    TRY(auto* x, displayLocked());
    return x->WindowAt(px, py);
  }

  base::Result<UiNode> CaptureTree(uint64_t window, int maxNodes, int maxDepth,
                                   const base::Context& ctx) override {
    TRY(auto key, keyOf(window));
    if (maxNodes <= 0) return base::Error("accessibility tree: no nodes allowed");
    auto ending = AtspiTree::Ending::Complete;
    auto tree = atspi_.Capture(key, maxNodes, maxDepth, ctx, &ending);
    if (ctx.Done()) return *ctx.Err();
    // A walk that broke off because the application went away is an error, named after the
    // window when it has closed; one that merely stopped answering leaves a partial tree. The
    // window is looked at after every walk: one that closed while it ran is an error whatever
    // was read.
    if (auto gone = Window(window); !gone.ok()) return gone.error();
    return tree;
  }

  base::Status Focus(uint64_t window) override {
    std::lock_guard lk(mu_);
    TRY(auto* x, displayLocked());
    return x->Focus(window);
  }

  base::Status Click(double px, double py) override {
    std::lock_guard lk(mu_);
    TRY(auto* x, displayLocked());
    return x->Click(px, py);
  }

  base::Status Scroll(double px, double py, int vertical, int horizontal) override {
    std::lock_guard lk(mu_);
    TRY(auto* x, displayLocked());
    return x->Scroll(px, py, vertical, horizontal);
  }

  base::Status TypeText(std::string_view utf8) override {
    std::lock_guard lk(mu_);
    TRY(auto* x, displayLocked());
    return x->TypeText(utf8);
  }

  base::Status PressKey(Key key) override {
    std::lock_guard lk(mu_);
    TRY(auto* x, displayLocked());
    return x->PressKey(key);
  }

  base::Status Invoke(uint64_t window, double px, double py) override {
    TRY(auto key, keyOf(window));
    return atspi_.Invoke(key, px, py, base::Context::Background());
  }

  base::Status SetValue(uint64_t window, double px, double py, std::string_view text) override {
    TRY(auto key, keyOf(window));
    return atspi_.SetValue(key, px, py, std::string(text), base::Context::Background());
  }

  base::Result<WindowCapture> Capture(uint64_t window) override {
    std::lock_guard lk(mu_);
    TRY(auto* x, displayLocked());
    return x->Capture(window);
  }

  base::Result<std::vector<OcrLine>> Recognise(const RgbaImage& image,
                                               const base::Context& ctx) override {
    return ocr_.Recognise(image, ctx);
  }

 private:
  // The connection, opened (again, after a lost one) on demand.
  base::Result<X11Display*> displayLocked() {
    if (x_ && !x_->Alive()) x_.reset();
    if (!x_) {
      TRY(auto x, X11Display::Open());
      x_ = std::move(x);
    }
    return x_.get();
  }

  base::Result<WindowKey> keyOf(uint64_t window) {
    TRY(auto w, Window(window));
    return WindowKey{w.pid, w.title};
  }

  std::mutex mu_;
  std::unique_ptr<X11Display> x_;  // GUARDED_BY(mu_)
  AtspiTree atspi_;
  std::atomic<bool> atspiAnswered_{false};
  OcrEngine ocr_;
};

}  // namespace
}  // namespace platform::linux_desktop

// The module's one entry point. The object lives as long as the process.
extern "C" __attribute__((visibility("default"))) platform::Desktop* tovi_desktop_create() {
  return new platform::linux_desktop::LinuxDesktop();
}
