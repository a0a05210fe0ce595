// The web_fetch tool: one public page, as truncated Markdown for HTML and as text otherwise.
#pragma once

#include <chrono>
#include <memory>

#include "tools/tool.h"
#include "tools/web_client.h"

namespace tools {

struct WebFetchOptions {
  // The process's shared client when empty.
  std::shared_ptr<WebClient> client;
  std::chrono::milliseconds timeout{30'000};
};

inline constexpr size_t kWebFetchDownloadCap = 512 * 1024;
inline constexpr size_t kWebFetchTextCap = 12000;

std::shared_ptr<Tool> NewWebFetchTool(WebFetchOptions opts = {});

}  // namespace tools
