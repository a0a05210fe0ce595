// File and folder dialogs as the application asks for them. The window shows GTK file choosers;
// `tovi serve` has no desktop to show one on, so there the page sends a path instead.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace shell {

// Where no dialog can be shown (the loopback server): the page then offers a path field.
inline constexpr const char* kNoDialogHere = "此模式下无法打开文件对话框，请填写路径";
// The user closed the dialog without a choice.
inline constexpr const char* kDialogCancelled = "cancelled";

enum class DialogKind { SaveFile, OpenFile, Folder };

struct FileFilter {
  std::string Name;     // "YAML"
  std::string Pattern;  // "*.yaml;*.yml"
};

struct DialogRequest {
  DialogKind Kind = DialogKind::OpenFile;
  std::string Title;
  std::string DefaultName;  // save dialogs: the proposed file name
  std::vector<FileFilter> Filters;
};

// Shows dialogs on the desktop's own thread; Show waits there for the user's answer and must not
// be called on that thread.
class DialogShower {
 public:
  virtual ~DialogShower() = default;
  // The chosen path, or empty when the dialog was closed without a choice.
  virtual base::Result<std::string> Show(const DialogRequest& req) = 0;
};

// The patterns of a filter ("*.yaml;*.yml" gives "*.yaml" and "*.yml"), trimmed, empties dropped.
std::vector<std::string> SplitFilterPattern(std::string_view pattern);

}  // namespace shell
