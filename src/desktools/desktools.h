// Desk tools: maintenance tasks the user starts from the tools page, outside any conversation.
// One runs at a time (the application keeps the flag); progress reaches the page line by line.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace desktools {

inline constexpr const char* kEnvSetup = "env-setup";
inline constexpr const char* kConfigManage = "config-manage";

struct ToolInfo {
  std::string ID;
  std::string Name;
  std::string Description;
  std::vector<std::string> Steps;
  bool RequiresAdmin = false;
  bool Available = false;
  std::string UnavailableReason;  // left out of the JSON when empty
};
std::string ToJSONText(const std::vector<ToolInfo>& tools);

// The catalogue: "env-setup", then "config-manage".
std::vector<ToolInfo> ListDeskTools();

// Receives each progress line (without its line break). May be absent: lines are dropped.
using LogFunc = std::function<void(const std::string& line)>;

// Runs a tool to its end. "env-setup" where it is unavailable fails with its reason before
// anything is made; "config-manage" fails with "请使用导出 / 导入 / 清除操作"; another id with
// "未知工具: <id>". Cancelling ctx kills the set-up's whole process group and returns ctx's error.
base::Status Run(const base::Context& ctx, std::string_view id, const LogFunc& log);

// The set-up run: writes the carried script to a fresh private temporary folder, starts PowerShell
// on it and follows its log file until it exits. The folder is removed on every path.
base::Status runEnvSetup(const base::Context& ctx, const LogFunc& log);

// Follows a growing file: every interval, and once more when ctx ends, hands each new complete,
// non-empty line to log (CRLF and lone CR count as line breaks, a leading byte-order mark is
// dropped); a last line without a break is handed over at the end.
void tailLogFile(const base::Context& ctx, const std::string& path, const LogFunc& log,
                 std::chrono::milliseconds interval = std::chrono::milliseconds(250));

}  // namespace desktools
