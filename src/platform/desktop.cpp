#include "platform/desktop.h"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>

namespace platform {
namespace {

// Where nothing can work: every call fails with the reason.
class UnavailableDesktop final : public Desktop {
 public:
  explicit UnavailableDesktop(base::Error why) : why_(std::move(why)) {}
  base::Status Unavailable() override { return why_; }
  base::Result<std::vector<DesktopWindow>> ListWindows() override { return why_; }
  base::Result<DesktopWindow> Window(uint64_t) override { return why_; }
  base::Result<uint64_t> WindowAt(double, double) override { return why_; }
  base::Result<UiNode> CaptureTree(uint64_t, int, int, const base::Context&) override {
    return why_;
  }
  base::Status Focus(uint64_t) override { return why_; }
  base::Status Click(double, double) override { return why_; }
  base::Status Scroll(double, double, int, int) override { return why_; }
  base::Status TypeText(std::string_view) override { return why_; }
  base::Status PressKey(Key) override { return why_; }
  base::Status Invoke(uint64_t, double, double) override { return why_; }
  base::Status SetValue(uint64_t, double, double, std::string_view) override { return why_; }
  base::Result<WindowCapture> Capture(uint64_t) override { return why_; }
  base::Result<std::vector<OcrLine>> Recognise(const RgbaImage&, const base::Context&) override {
    return why_;
  }

 private:
  base::Error why_;
};

// The module carries its own copy of the error and context code (it links none of this program's
// libraries), so its cancellation sentinels are not ours: a call that failed under a cancelled
// context reports this side's ctx.Err(), which callers test with Is().
class ModuleDesktop final : public Desktop {
 public:
  explicit ModuleDesktop(Desktop* impl) : impl_(impl) {}
  base::Status Unavailable() override {
    if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY")) return noDisplay();
    return impl_->Unavailable();
  }
  base::Result<std::vector<DesktopWindow>> ListWindows() override { return impl_->ListWindows(); }
  base::Result<DesktopWindow> Window(uint64_t id) override { return impl_->Window(id); }
  base::Result<uint64_t> WindowAt(double x, double y) override { return impl_->WindowAt(x, y); }
  base::Result<UiNode> CaptureTree(uint64_t window, int maxNodes, int maxDepth,
                                   const base::Context& ctx) override {
    auto r = impl_->CaptureTree(window, maxNodes, maxDepth, ctx);
    if (!r.ok() && ctx.Done()) return *ctx.Err();
    return r;
  }
  base::Status Focus(uint64_t window) override { return impl_->Focus(window); }
  base::Status Click(double x, double y) override { return impl_->Click(x, y); }
  base::Status Scroll(double x, double y, int vertical, int horizontal) override {
    return impl_->Scroll(x, y, vertical, horizontal);
  }
  base::Status TypeText(std::string_view utf8) override { return impl_->TypeText(utf8); }
  base::Status PressKey(Key key) override { return impl_->PressKey(key); }
  base::Status Invoke(uint64_t window, double x, double y) override {
    return impl_->Invoke(window, x, y);
  }
  base::Status SetValue(uint64_t window, double x, double y, std::string_view text) override {
    return impl_->SetValue(window, x, y, text);
  }
  base::Result<WindowCapture> Capture(uint64_t window) override { return impl_->Capture(window); }
  base::Result<std::vector<OcrLine>> Recognise(const RgbaImage& image,
                                               const base::Context& ctx) override {
    auto r = impl_->Recognise(image, ctx);
    if (!r.ok() && ctx.Done()) return *ctx.Err();
    return r;
  }

  static base::Error noDisplay() {
    return base::Error(
        "computer use needs an X11 display with XTest and an accessibility bus: DISPLAY is not set");
  }

 private:
  Desktop* impl_;  // the module's, never destroyed: its threads may outlive every caller
};

// The desktop layer links X11, XTest, libatspi and tesseract (some sixty shared libraries). It is a
// module beside the program, loaded on first use, so that commands that never touch the desktop
// start without them.
std::shared_ptr<Desktop> load() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    return std::make_shared<UnavailableDesktop>(
        base::Error("computer use is not available: cannot locate this program: " + ec.message()));
  }
  std::string path = (self.parent_path() / "tovi-desktop.so").string();
  if (!std::filesystem::exists(path, ec)) {
    return std::make_shared<UnavailableDesktop>(base::Error(
        "computer use is not available: its desktop module " + path + " is not installed"));
  }
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    return std::make_shared<UnavailableDesktop>(base::Error(
        "computer use is not available: cannot load " + path + ": " + (why ? why : "unknown")));
  }
  using Create = Desktop* (*)();
  auto create = reinterpret_cast<Create>(dlsym(handle, "tovi_desktop_create"));
  Desktop* impl = create ? create() : nullptr;
  if (!impl) {
    return std::make_shared<UnavailableDesktop>(
        base::Error("computer use is not available: " + path + " is not a desktop module"));
  }
  return std::make_shared<ModuleDesktop>(impl);
}

}  // namespace

std::shared_ptr<Desktop> SystemDesktop() {
  // Without a display nothing of the module could work; say so without loading it.
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return std::make_shared<UnavailableDesktop>(ModuleDesktop::noDisplay());
  static std::mutex mu;
  static std::shared_ptr<Desktop> desktop;  // GUARDED_BY(mu)
  std::lock_guard lk(mu);
  if (!desktop) desktop = load();
  return desktop;
}

}  // namespace platform
