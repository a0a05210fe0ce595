// The desk tools as the front end reaches them: the catalogue, the running flag and a run whose
// progress lines arrive as "desktool:log" events. A run blocks its caller (a bridge worker, never
// the window's thread) until the tool ends.
#include "app/app.h"
#include "base/json.h"
#include "base/text.h"
#include "desktools/desktools.h"
#include "shell/bridge.h"

namespace app {

base::Status App::RunDeskTool(const std::string& rawID) {
  const std::string id = base::TrimSpace(rawID);
  if (id.empty()) return base::Error("tool id required");
  {
    std::lock_guard lk(mu_);
    if (!host_) return base::Error(kContextNotReady);
  }
  {
    std::lock_guard lk(deskMu_);
    if (deskRunning_) return base::Error("已有工具正在运行");
    deskRunning_ = true;
  }
  base::Status result;
  try {
    result = desktools::Run(ctx_, id, [this, &id](const std::string& line) {
      base::OJson j = base::OJson::object();
      j["toolId"] = id;
      j["line"] = line;
      publish_("desktool:log", base::Dump(j));
    });
  } catch (const std::exception& e) {
    result = base::Error(e.what());
  }
  {
    std::lock_guard lk(deskMu_);
    deskRunning_ = false;
  }
  deskDone_.notify_all();
  return result;
}

bool App::IsDeskToolRunning() {
  std::lock_guard lk(deskMu_);
  return deskRunning_;
}

void App::BindDeskTools(shell::Bridge& b) {
  b.Op("ListDeskTools", [] { return shell::JsonText{desktools::ToJSONText(desktools::ListDeskTools())}; });
  b.Op("IsDeskToolRunning", [this] { return IsDeskToolRunning(); });
  b.Op("RunDeskTool", [this](const std::string& id) { return RunDeskTool(id); });
}

}  // namespace app
