// The workspace browser: opening and closing the workspace folder, listing one folder level,
// reading a file for preview, handing a file to its default program, and the two change
// watchers. Every relative path is confined to the workspace by the path guard, and files are
// read through a confined directory handle, so a link swapped in after the check cannot lead out.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "app/app.h"
#include "app/file_url.h"
#include "app/mime_sniff.h"
#include "app/workspace_watch.h"
#include "base/base64.h"
#include "base/json.h"
#include "base/text.h"
#include "platform/confined_dir.h"
#include "platform/os_error.h"
#include "shell/bridge.h"
#include "shell/host.h"
#include "wsguard/lexical_path.h"
#include "wsguard/resolve.h"

namespace app {

namespace {

constexpr const char* kOpenWorkspaceTitle = "打开工作区";

// Lower case by the Unicode simple mapping, for the listing order.
std::string lowerName(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = base::DecodeRune(s, i, r);
    base::AppendRune(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(r))));
    i += n;
  }
  return out;
}

std::string lastElement(const std::string& path) { return wsguard::Base(path); }

// The canonical path of rel inside the workspace (the guard's error unchanged), and the same path
// relative to the canonical workspace, for the confined handle.
struct resolved {
  std::string abs;
  std::string root;
  std::string rel;  // "." for the root itself
};

base::Result<resolved> resolveWorkspaceRel(const std::string& workspace, std::string_view rel) {
  std::string cleaned = normalizeWorkspaceRel(rel);
  TRY(auto abs, wsguard::Resolve(workspace, cleaned));
  TRY(auto root, wsguard::Resolve(workspace, ""));
  TRY(auto inside, wsguard::Rel(root, abs));
  return resolved{std::move(abs), std::move(root), std::move(inside)};
}

}  // namespace

std::string normalizeWorkspaceRel(std::string_view rel) {
  std::string s = base::TrimSpace(rel);
  std::replace(s.begin(), s.end(), '\\', '/');
  size_t b = s.find_first_not_of('/');
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of('/');
  return s.substr(b, e - b + 1);
}

bool shouldSkipWorkspaceName(std::string_view name) {
  static constexpr std::string_view hidden[] = {
      ".git", ".svn", ".hg",   ".vs",         ".idea",        ".venv", "venv",
      ".next", ".cache", ".turbo", "__pycache__", "node_modules", "dist",  "build"};
  for (auto h : hidden) {
    if (base::EqualFoldASCII(name, h)) return true;
  }
  return false;
}

std::string ToJSONText(const WorkspaceInfo& w) {
  base::OJson j = base::OJson::object();
  j["path"] = w.Path;
  j["name"] = w.Name;
  j["open"] = w.Open;
  base::OJson recent = base::OJson::array();
  for (const auto& r : w.Recent) recent.push_back({{"path", r.Path}, {"name", r.Name}});
  j["recent"] = std::move(recent);
  return base::Dump(j);
}

std::string ToJSONText(const std::vector<WorkspaceEntry>& entries) {
  // Thousands of entries: each name is escaped by the JSON library, the frame around it is
  // written directly instead of building a JSON object per entry.
  std::string out = "[";
  out.reserve(entries.size() * 64 + 2);
  for (const auto& e : entries) {
    if (out.size() > 1) out += ',';
    out += "{\"name\":";
    out += base::Dump(base::Json(e.Name));
    out += ",\"path\":";
    out += base::Dump(base::Json(e.Path));
    out += e.IsDir ? ",\"isDir\":true}" : ",\"isDir\":false}";
  }
  out += ']';
  return out;
}

namespace {

// The fields before the content, as one JSON object without its closing brace.
std::string previewHead(const std::string& name, const std::string& path, const std::string& mime,
                        int64_t size, int64_t modTime) {
  base::OJson j = base::OJson::object();
  j["name"] = name;
  j["path"] = path;
  j["mimeType"] = mime;
  j["size"] = size;
  j["modTime"] = modTime;
  std::string out = base::Dump(j);
  out.pop_back();
  return out;
}

constexpr std::string_view kContentKey = ",\"content\":\"";
constexpr std::string_view kContentEnd = "\"}";

}  // namespace

std::string ToJSONText(const WorkspaceFileContent& f) {
  // Base64 needs no escaping: the content (up to 56 MB of it) is written straight in rather than
  // copied through a JSON value and escaped byte by byte.
  std::string out = previewHead(f.Name, f.Path, f.MimeType, f.Size, f.ModTime);
  out.reserve(out.size() + kContentKey.size() + base::Base64EncodedSize(f.Content.size()) +
              kContentEnd.size());
  out += kContentKey;
  base::Base64Append(out, f.Content);
  out += kContentEnd;
  return out;
}

void App::SetFolderDialog(FolderDialog dialog) {
  std::lock_guard lk(mu_);
  folderDialog_ = std::move(dialog);
}

void App::startWatchers() {
  auto watch = std::make_shared<fileWatcher>([this](const WorkspaceFileChangedEvent& ev) {
    publish_("workspace:file_changed", ToJSONText(ev));
  });
  auto dirWatch = std::make_shared<dirWatcher>([this](const WorkspaceDirChangedEvent& ev) {
    publish_("workspace:dir_changed", ToJSONText(ev));
  });
  std::lock_guard lk(mu_);
  watch_ = std::move(watch);
  dirWatch_ = std::move(dirWatch);
}

// Joins the watchers' loops with mu_ held: they never take mu_, and once this returns no
// delivery about the old workspace is under way.
void App::stopWatchersLocked() {
  if (watch_) watch_->Stop();
  if (dirWatch_) dirWatch_->Stop();
}

WorkspaceInfo App::workspaceInfoLocked() {
  WorkspaceInfo info;
  info.Path = base::TrimSpace(cfg_.WorkspaceDir);
  if (!info.Path.empty()) info.Name = lastElement(info.Path);
  info.Open = !info.Path.empty();
  for (const auto& r : cfg_.RecentWorkspaces) {
    std::string p = base::TrimSpace(r);
    if (p.empty()) continue;
    info.Recent.push_back({p, lastElement(p)});
  }
  return info;
}

base::Result<std::string> App::openWorkspaceRoot() {
  std::lock_guard lk(mu_);
  std::string ws = base::TrimSpace(cfg_.WorkspaceDir);
  if (ws.empty()) return base::Error(kNoWorkspace);
  return ws;
}

base::Result<WorkspaceInfo> App::openWorkspacePath(const std::string& path) {
  std::string trimmed = base::TrimSpace(path);
  if (trimmed.empty()) return base::Error("workspace path required");
  auto abs = wsguard::Abs(trimmed);
  if (!abs.ok()) return base::Wrap("resolve workspace", abs.error());
  struct stat st;
  if (stat(abs->c_str(), &st) != 0) {
    return base::Wrap("stat workspace", platform::OSError("stat", *abs, errno));
  }
  if (!S_ISDIR(st.st_mode)) return base::Error("workspace must be a directory");

  std::lock_guard lk(mu_);
  if (!harness_) return base::Error(kHarnessNotInitialized);
  if (auto err = harness_->SetWorkspace(*abs)) return *err;
  stopWatchersLocked();
  cfg_.WorkspaceDir = *abs;
  cfg_.RecentWorkspaces = config::PushRecentWorkspace(cfg_.RecentWorkspaces, *abs);
  // The switch stands even when it cannot be saved; the caller learns why.
  if (auto err = config::Save(cfg_)) return *err;
  return workspaceInfoLocked();
}

base::Result<WorkspaceInfo> App::OpenWorkspace() {
  FolderDialog dialog;
  {
    std::lock_guard lk(mu_);
    if (!harness_) return base::Error(kHarnessNotInitialized);
    if (!host_) return base::Error(kContextNotReady);
    dialog = folderDialog_;
  }
  if (!dialog) return base::Error(kNoDialog);
  // The dialog stays open for as long as the user likes: no lock is held meanwhile.
  TRY(auto chosen, dialog(kOpenWorkspaceTitle));
  if (base::IsBlank(chosen)) return base::Error(kCancelled);
  return openWorkspacePath(chosen);
}

base::Result<WorkspaceInfo> App::CloseWorkspace() {
  std::lock_guard lk(mu_);
  if (!harness_) return base::Error(kHarnessNotInitialized);
  stopWatchersLocked();
  // The agent keeps working in the default folder while no workspace is shown as open.
  std::string fallback = wsguard::Join(cfg_.DataDir, "workspace");
  if (auto err = harness_->SetWorkspace(fallback)) return *err;
  cfg_.WorkspaceDir.clear();
  if (auto err = config::Save(cfg_)) return *err;
  return workspaceInfoLocked();
}

base::Result<std::vector<WorkspaceEntry>> App::ListWorkspaceEntries(const std::string& rel) {
  TRY(auto ws, openWorkspaceRoot());
  TRY(auto r, resolveWorkspaceRel(ws, rel));
  auto root = platform::Dir::OpenConfined(r.root);
  if (!root.ok()) return base::Wrap("list workspace", root.error());
  auto dir = root->OpenDir(r.rel);
  if (!dir.ok()) return base::Wrap("list workspace", dir.error());
  auto list = dir->List();
  if (!list.ok()) return base::Wrap("list workspace", list.error());

  const std::string prefix = normalizeWorkspaceRel(rel);
  struct keyed {
    WorkspaceEntry entry;
    std::string key;
  };
  std::vector<keyed> out;
  out.reserve(list->size());
  for (auto& e : *list) {
    if (shouldSkipWorkspaceName(e.name)) continue;
    keyed k;
    k.entry.IsDir = e.kind == platform::FileKind::kDirectory;  // a link to a folder is a file
    k.entry.Path = prefix.empty() ? e.name : prefix + "/" + e.name;
    k.key = lowerName(e.name);
    k.entry.Name = std::move(e.name);
    out.push_back(std::move(k));
  }
  std::sort(out.begin(), out.end(), [](const keyed& a, const keyed& b) {
    if (a.entry.IsDir != b.entry.IsDir) return a.entry.IsDir;
    return a.key < b.key;
  });
  std::vector<WorkspaceEntry> entries;
  entries.reserve(out.size());
  for (auto& k : out) entries.push_back(std::move(k.entry));
  return entries;
}

namespace {

base::Error tooLargeForPreview(int64_t size) {
  return base::Error("file too large for preview (" + std::to_string(size >> 20) + " MB > " +
                     std::to_string(kPreviewLimit >> 20) + " MB limit)");
}

// The file at r, opened through a path-only handle first: a FIFO or device is reported, never
// read, and a file over the limit when it is looked at is refused before any reading.
base::Result<platform::OpenFile> openForPreview(const resolved& r) {
  auto root = platform::Dir::OpenConfined(r.root);
  if (!root.ok()) return base::Wrap("stat file", root.error());
  auto file = root->Open(r.rel);
  if (!file.ok()) return base::Wrap("stat file", file.error());
  const platform::FileInfo& info = file->Info();
  if (info.kind == platform::FileKind::kDirectory) return base::Error("path is a directory");
  if (info.kind != platform::FileKind::kRegular) {
    return base::Wrap("read file", base::WrapText(r.abs + ": not a regular file",
                                                  platform::ErrNotRegular()));
  }
  if (info.size > kPreviewLimit) return tooLargeForPreview(info.size);
  return std::move(file).value();
}

// Tens of megabytes of fresh memory, filled once from start to end: in large pages, a few dozen
// faults instead of thousands. Only advice; where the system has none to give, nothing changes.
void adviseLargePages(char* p, size_t n) {
  constexpr uintptr_t kLarge = uintptr_t{2} << 20;
  uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + kLarge - 1) & ~(kLarge - 1);
  uintptr_t end = (reinterpret_cast<uintptr_t>(p) + n) & ~(kLarge - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// A file that grew past the limit since it was looked at.
base::Error grewTooLarge(const platform::OpenFile& file, int64_t read) {
  auto now = file.Stat();
  return tooLargeForPreview(now.ok() ? now->size : read);
}

}  // namespace

base::Result<WorkspaceFileContent> App::ReadWorkspaceFile(const std::string& rel) {
  TRY(auto ws, openWorkspaceRoot());
  TRY(auto r, resolveWorkspaceRel(ws, rel));
  TRY(auto file, openForPreview(r));
  WorkspaceFileContent out;
  // One byte beyond the limit tells a file that grew since it was looked at.
  if (auto err = file.ReadAll(out.Content, static_cast<size_t>(kPreviewLimit) + 1)) {
    return base::Wrap("read file", *err);
  }
  if (static_cast<int64_t>(out.Content.size()) > kPreviewLimit) {
    return grewTooLarge(file, static_cast<int64_t>(out.Content.size()));
  }
  out.Name = lastElement(r.abs);
  out.Path = normalizeWorkspaceRel(rel);
  out.MimeType = detectWorkspaceMime(out.Name, out.Content);
  out.Size = static_cast<int64_t>(out.Content.size());
  out.ModTime = file.Info().mtimeNs / 1000000;
  return out;
}

base::Result<std::string> App::ReadWorkspaceFileJSON(const std::string& rel) {
  TRY(auto ws, openWorkspaceRoot());
  TRY(auto r, resolveWorkspaceRel(ws, rel));
  TRY(auto file, openForPreview(r));
  // The file goes through one small buffer straight into the reply, slice by slice, rather than
  // whole into a buffer of its own and then into the reply: half the memory touched, and the
  // slice stays in cache. A multiple of three bytes, so each slice's base64 joins the next.
  constexpr size_t kSlice = size_t{3} << 16;
  auto buf = std::make_unique_for_overwrite<char[]>(kSlice);
  auto got = file.PRead(buf.get(), kSlice, 0);
  if (!got.ok()) return base::Wrap("read file", got.error());

  // The size is the one looked at; should the file change while it is read, the head is
  // written again with what was read.
  const std::string name = lastElement(r.abs);
  const std::string path = normalizeWorkspaceRel(rel);
  const std::string mime = detectWorkspaceMime(name, std::string_view(buf.get(), *got));
  const int64_t modTime = file.Info().mtimeNs / 1000000;
  const int64_t told = file.Info().size;
  std::string out = previewHead(name, path, mime, told, modTime);
  const size_t headSize = out.size();
  out.reserve(headSize + kContentKey.size() + base::Base64EncodedSize(static_cast<size_t>(told)) +
              kContentEnd.size());
  adviseLargePages(out.data(), out.capacity());
  out += kContentKey;
  int64_t total = 0;
  for (;;) {
    total += static_cast<int64_t>(*got);
    if (total > kPreviewLimit) return grewTooLarge(file, total);
    base::Base64Append(out, std::string_view(buf.get(), *got));
    if (*got < kSlice) break;  // the end of the file
    got = file.PRead(buf.get(), kSlice, total);
    if (!got.ok()) return base::Wrap("read file", got.error());
  }
  out += kContentEnd;
  if (total != told) out.replace(0, headSize, previewHead(name, path, mime, total, modTime));
  return out;
}

base::Status App::OpenWorkspaceFile(const std::string& rel) {
  TRY(auto ws, openWorkspaceRoot());
  std::shared_ptr<shell::Host> host;
  {
    std::lock_guard lk(mu_);
    host = host_;
  }
  if (!host) return base::Error(kContextNotReady);
  TRY(auto r, resolveWorkspaceRel(ws, rel));
  struct stat st;
  if (stat(r.abs.c_str(), &st) != 0) {
    return base::Wrap("stat file", platform::OSError("stat", r.abs, errno));
  }
  if (S_ISDIR(st.st_mode)) return base::Error("path is a directory");
  return host->OpenFileURL(pathToFileURL(r.abs));
}

base::Status App::WatchWorkspaceFile(const std::string& rel) {
  std::shared_ptr<fileWatcher> watch;
  {
    std::lock_guard lk(mu_);
    watch = watch_;
  }
  if (!watch) return base::Error("file watcher not ready");
  TRY(auto ws, openWorkspaceRoot());
  TRY(auto r, resolveWorkspaceRel(ws, rel));
  struct stat st;
  if (stat(r.abs.c_str(), &st) != 0) {
    // A file that does not exist yet is reported when it appears.
    if (errno != ENOENT) return base::Wrap("stat file", platform::OSError("stat", r.abs, errno));
  } else if (S_ISDIR(st.st_mode)) {
    return base::Error("path is a directory");
  }
  // Registered under mu_, so that a workspace switch (which stops the watchers under mu_) cannot
  // slip between the check above and the registration and leave an old file watched.
  std::lock_guard lk(mu_);
  if (base::TrimSpace(cfg_.WorkspaceDir) != ws) return base::Error(kNoWorkspace);
  return watch->Watch(normalizeWorkspaceRel(rel), r.abs);
}

base::Status App::WatchWorkspaceDir(const std::string& rel) {
  std::shared_ptr<dirWatcher> watch;
  {
    std::lock_guard lk(mu_);
    watch = dirWatch_;
  }
  if (!watch) return base::Error("dir watcher not ready");
  TRY(auto ws, openWorkspaceRoot());
  TRY(auto r, resolveWorkspaceRel(ws, rel));
  struct stat st;
  if (stat(r.abs.c_str(), &st) != 0) {
    return base::Wrap("stat dir", platform::OSError("stat", r.abs, errno));
  }
  if (!S_ISDIR(st.st_mode)) return base::Error("path is not a directory");
  std::lock_guard lk(mu_);
  if (base::TrimSpace(cfg_.WorkspaceDir) != ws) return base::Error(kNoWorkspace);
  return watch->Watch(normalizeWorkspaceRel(rel), r.abs);
}

void App::BindWorkspace(shell::Bridge& b) {
  auto info = [](const base::Result<WorkspaceInfo>& r) -> base::Result<shell::JsonText> {
    if (!r.ok()) return r.error();
    return shell::JsonText{ToJSONText(*r)};
  };
  b.Op("GetWorkspace", [this] {
    std::lock_guard lk(mu_);
    return shell::JsonText{ToJSONText(workspaceInfoLocked())};
  });
  b.Op("OpenWorkspace", [this, info]() { return info(OpenWorkspace()); });
  b.Op("OpenWorkspacePath", [this, info](const std::string& path) -> base::Result<shell::JsonText> {
    if (!GetHarness()) return base::Error(kHarnessNotInitialized);
    return info(openWorkspacePath(path));
  });
  b.Op("CloseWorkspace", [this, info]() { return info(CloseWorkspace()); });
  b.Op("ListWorkspaceEntries",
       [this](const std::string& rel) -> base::Result<shell::TrustedJsonText> {
         TRY(auto entries, ListWorkspaceEntries(rel));
         return shell::TrustedJsonText{ToJSONText(entries)};
       });
  b.Op("ReadWorkspaceFile", [this](const std::string& rel) -> base::Result<shell::TrustedJsonText> {
    TRY(auto json, ReadWorkspaceFileJSON(rel));
    return shell::TrustedJsonText{std::move(json)};
  });
  b.Op("OpenWorkspaceFile", [this](const std::string& rel) { return OpenWorkspaceFile(rel); });
  b.Op("WatchWorkspaceFile", [this](const std::string& rel) { return WatchWorkspaceFile(rel); });
  b.Op("UnwatchWorkspaceFile", [this](const std::string& rel) {
    std::shared_ptr<fileWatcher> watch;
    {
      std::lock_guard lk(mu_);
      watch = watch_;
    }
    if (watch) watch->Unwatch(normalizeWorkspaceRel(rel));
  });
  b.Op("WatchWorkspaceDir", [this](const std::string& rel) { return WatchWorkspaceDir(rel); });
  b.Op("UnwatchWorkspaceDir", [this](const std::string& rel) {
    std::shared_ptr<dirWatcher> watch;
    {
      std::lock_guard lk(mu_);
      watch = dirWatch_;
    }
    if (watch) watch->Unwatch(normalizeWorkspaceRel(rel));
  });
}

}  // namespace app
