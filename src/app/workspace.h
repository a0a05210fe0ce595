// The records of the workspace browser as the front end receives them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace app {

inline constexpr int64_t kPreviewLimit = int64_t{40} << 20;  // a file of exactly this size is read
inline constexpr const char* kNoWorkspace = "no workspace open";
// What a dialog operation answers where no desktop dialog can be shown (`tovi serve`).
inline constexpr const char* kNoDialog = "此模式下无法打开文件对话框，请填写路径";
inline constexpr const char* kCancelled = "cancelled";

struct WorkspaceRecent {
  std::string Path;
  std::string Name;
};

struct WorkspaceInfo {
  std::string Path;  // absolute; empty when none is open
  std::string Name;
  bool Open = false;
  std::vector<WorkspaceRecent> Recent;
};
std::string ToJSONText(const WorkspaceInfo& w);

struct WorkspaceEntry {
  std::string Name;
  std::string Path;  // relative, forward slashes
  bool IsDir = false;
};

std::string ToJSONText(const std::vector<WorkspaceEntry>& entries);

struct WorkspaceFileContent {
  std::string Name;
  std::string Path;
  std::string MimeType;
  int64_t Size = 0;
  int64_t ModTime = 0;  // milliseconds since the Unix epoch
  std::string Content;  // the raw bytes (base64 on the wire)
};
std::string ToJSONText(const WorkspaceFileContent& f);

// Surrounding white space trimmed, backslashes to slashes, leading and trailing slashes removed.
std::string normalizeWorkspaceRel(std::string_view rel);
// Names left out of listings (compared without regard to case): version-control folders, editor
// and tool caches, dependency and build output.
bool shouldSkipWorkspaceName(std::string_view name);

}  // namespace app
